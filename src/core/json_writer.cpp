/*
 * Turns numbers, strings, lists and nlohmann documents into compact JSON text, appended to the one
 * string a Writer holds. Creating an object or array scope writes the opening bracket and
 * destroying it writes the closing one, so C++ scoping gives the nesting. Asking for a key or a
 * next element writes the separators and hands back the same Writer, into which the caller must
 * put exactly one value before asking again.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

namespace tavik::json {
namespace {

// Lay out the shortest round-trip digits by the exponent ranges of the format.
template <typename F>
void append_float(std::string& out, F v, int lo, int hi) {
    // This has to come first: for infinity and NaN to_chars gives "inf" or "nan", with no exponent
    // for the parsing below to find.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same F, so 0.1f
    // yields 1e-01 and not the longer digits of its double value. One digit stands before the
    // point, so the exponent is the decimal place of digits[0]: 1234.5 gives 1.2345e+03, hence
    // digits "12345" and exp 3.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = false;
    if (sci.front() == '-') {
        neg = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    digits.reserve(24);
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp = 0;
    {
        std::string_view es = sci.substr(epos + 1);
        bool eneg = es.front() == '-';
        // from_chars takes no leading '+', so the sign is cut off here and applied afterwards.
        if (es.front() == '+' || es.front() == '-') es.remove_prefix(1);
        std::from_chars(es.data(), es.data() + es.size(), exp);
        if (eneg) exp = -exp;
    }
    if (neg) out += '-';
    const int n = static_cast<int>(digits.size());
    if (exp >= lo && exp <= hi) {
        // All digits lie left of the point: 100 has digits "1" and exp 2, so two zeros are added,
        // and ".0" marks it as a floating-point number.
        if (exp >= n - 1) {
            out += digits;
            out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
            out += ".0";
        } else if (exp >= 0) {
            // The point falls inside the digits, after exp + 1 of them: "12345" with exp 3 becomes
            // 1234.5.
            out.append(digits, 0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exp + 1));
        } else {
            // Below 1, -exp - 1 zeros stand between the point and the first digit: 0.001 has exp
            // -3 and gets two.
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        }
        return;
    }
    // Outside lo..hi the exponent is written with its sign and no padding zeros, and the point
    // appears only when there is a second digit: as doubles, 1e+16 and 1.5e-7.
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(std::abs(exp));
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

std::string format_f64(double v) {
    std::string s;
    append_f64(s, v);
    return s;
}
std::string format_f32(float v) {
    std::string s;
    append_f32(s, v);
    return s;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and do not pass the c < 0x20
        // test; they are copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Only a reference is kept, so the Writer must outlive this object, and its text must not be taken
// before the destructor has added the brace.
ObjectWriter::ObjectWriter(Writer& w) : w_(w) { w_.out() += '{'; }
ObjectWriter::~ObjectWriter() { w_.out() += '}'; }
Writer& ObjectWriter::key(std::string_view k) {
    if (!first_) w_.out() += ',';
    first_ = false;
    append_string(w_.out(), k);
    w_.out() += ':';
    return w_;
}

ArrayWriter::ArrayWriter(Writer& w) : w_(w) { w_.out() += '['; }
ArrayWriter::~ArrayWriter() { w_.out() += ']'; }
Writer& ArrayWriter::next() {
    if (!first_) w_.out() += ',';
    first_ = false;
    return w_;
}

void Writer::u64(std::uint64_t v) {
    // 24 bytes hold the longest 64-bit values, 20 characters each: 18446744073709551615, and
    // -9223372036854775808 with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}
void Writer::i64(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

namespace {
// A missing value still writes its key, with null. Signedness picks the call at compile time, so a
// negative int16_t or int32_t keeps its sign instead of wrapping to a huge unsigned number.
template <typename T>
void opt_int(ObjectWriter& o, std::string_view key, std::optional<T> v) {
    Writer& w = o.key(key);
    if (!v) w.null();
    else if constexpr (std::is_signed_v<T>) w.i64(*v);
    else w.u64(*v);
}
// Elements are widened to 64 bits, so uint8_t values come out as numbers, not characters: bytes 1
// and 255 give [1,255]. The closing bracket is written when the array scope ends at the return.
template <typename T>
void vec_uint(ObjectWriter& o, std::string_view key, std::span<const T> v) {
    Writer& w = o.key(key);
    auto a = w.array();
    for (T x : v) a.next().u64(x);
}
}  // namespace

void serialize_field_u8(ObjectWriter& o, std::string_view key, std::uint8_t v) { o.key(key).u64(v); }
void serialize_field_u16(ObjectWriter& o, std::string_view key, std::uint16_t v) { o.key(key).u64(v); }
void serialize_field_u32(ObjectWriter& o, std::string_view key, std::uint32_t v) { o.key(key).u64(v); }
void serialize_field_u64(ObjectWriter& o, std::string_view key, std::uint64_t v) { o.key(key).u64(v); }
void serialize_field_opt_u8(ObjectWriter& o, std::string_view key, std::optional<std::uint8_t> v) { opt_int(o, key, v); }
void serialize_field_opt_u16(ObjectWriter& o, std::string_view key, std::optional<std::uint16_t> v) { opt_int(o, key, v); }
void serialize_field_opt_u32(ObjectWriter& o, std::string_view key, std::optional<std::uint32_t> v) { opt_int(o, key, v); }
void serialize_field_opt_u64(ObjectWriter& o, std::string_view key, std::optional<std::uint64_t> v) { opt_int(o, key, v); }
void serialize_field_opt_i16(ObjectWriter& o, std::string_view key, std::optional<std::int16_t> v) { opt_int(o, key, v); }
void serialize_field_opt_i32(ObjectWriter& o, std::string_view key, std::optional<std::int32_t> v) { opt_int(o, key, v); }
void serialize_field_f32(ObjectWriter& o, std::string_view key, float v) { o.key(key).f32(v); }
void serialize_field_f64(ObjectWriter& o, std::string_view key, double v) { o.key(key).f64(v); }
void serialize_field_opt_f32(ObjectWriter& o, std::string_view key, std::optional<float> v) {
    Writer& w = o.key(key);
    if (v) w.f32(*v);
    else w.null();
}
void serialize_field_opt_f64(ObjectWriter& o, std::string_view key, std::optional<double> v) {
    Writer& w = o.key(key);
    if (v) w.f64(*v);
    else w.null();
}
void serialize_field_vec_f32(ObjectWriter& o, std::string_view key, std::span<const float> v) {
    Writer& w = o.key(key);
    auto a = w.array();
    for (float x : v) a.next().f32(x);
}
void serialize_field_vec_f64(ObjectWriter& o, std::string_view key, std::span<const double> v) {
    Writer& w = o.key(key);
    auto a = w.array();
    for (double x : v) a.next().f64(x);
}
void serialize_field_position(ObjectWriter& o, std::string_view key, float x, float y, float z) {
    Writer& w = o.key(key);
    auto a = w.array();
    a.next().f32(x);
    a.next().f32(y);
    a.next().f32(z);
}
void serialize_field_bool(ObjectWriter& o, std::string_view key, bool v) { o.key(key).boolean(v); }
void serialize_field_opt_bool(ObjectWriter& o, std::string_view key, std::optional<bool> v) {
    Writer& w = o.key(key);
    if (v) w.boolean(*v);
    else w.null();
}
void serialize_field_string(ObjectWriter& o, std::string_view key, std::string_view v) { o.key(key).string(v); }
// Absent gives null, while a present empty string gives "", so a reader can tell them apart.
void serialize_field_opt_string(ObjectWriter& o, std::string_view key, const std::optional<std::string>& v) {
    Writer& w = o.key(key);
    if (v) w.string(*v);
    else w.null();
}
void serialize_field_static_str(ObjectWriter& o, std::string_view key, std::string_view v) { o.key(key).string(v); }
void serialize_field_opt_static_str(ObjectWriter& o, std::string_view key, std::optional<std::string_view> v) {
    Writer& w = o.key(key);
    if (v) w.string(*v);
    else w.null();
}
void serialize_field_vec_string(ObjectWriter& o, std::string_view key, std::span<const std::string> v) {
    Writer& w = o.key(key);
    auto a = w.array();
    for (const auto& s : v) a.next().string(s);
}
void serialize_field_bytes(ObjectWriter& o, std::string_view key, std::span<const std::uint8_t> v) {
    vec_uint(o, key, v);
}
// Each branch leads to one key call of its own, since vec_uint already writes the key; asking for
// it beforehand would write it twice. A present but empty vector gives [], not null.
void serialize_field_opt_bytes(ObjectWriter& o, std::string_view key, const std::optional<std::vector<std::uint8_t>>& v) {
    if (v) vec_uint(o, key, std::span<const std::uint8_t>(*v));
    else o.key(key).null();
}
void serialize_field_vec_u16(ObjectWriter& o, std::string_view key, std::span<const std::uint16_t> v) { vec_uint(o, key, v); }
void serialize_field_vec_u32(ObjectWriter& o, std::string_view key, std::span<const std::uint32_t> v) { vec_uint(o, key, v); }
void serialize_field_vec_u64(ObjectWriter& o, std::string_view key, std::span<const std::uint64_t> v) { vec_uint(o, key, v); }

// Recurses once per nesting level: next() or key() writes the separators, and the nested call then
// adds the one value they wait for. Integers and floating numbers keep their own form, so 1 stays
// 1 and 1.0 stays 1.0.
void write_json_value(Writer& w, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: w.null(); break;
        case T::boolean: w.boolean(v.get<bool>()); break;
        case T::number_integer: w.i64(v.get<std::int64_t>()); break;
        case T::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
        case T::number_float: w.f64(v.get<double>()); break;
        case T::string: w.string(v.get_ref<const std::string&>()); break;
        case T::binary: {
            auto a = w.array();
            for (auto b : v.get_binary()) a.next().u64(b);
            break;
        }
        case T::array: {
            auto a = w.array();
            for (const auto& e : v) write_json_value(a.next(), e);
            break;
        }
        case T::object: {
            // nlohmann's default object is a std::map: iteration is already in ascending
            // byte order of the keys.
            auto o = w.object();
            for (auto it = v.begin(); it != v.end(); ++it) write_json_value(o.key(it.key()), it.value());
            break;
        }
    }
}
void serialize_field_json_value(ObjectWriter& o, std::string_view key, const nlohmann::json& v) {
    write_json_value(o.key(key), v);
}
// A missing document and a present JSON null both come out as null.
void serialize_field_opt_json_value(ObjectWriter& o, std::string_view key, const std::optional<nlohmann::json>& v) {
    if (v) write_json_value(o.key(key), *v);
    else o.key(key).null();
}

}  // namespace tavik::json
