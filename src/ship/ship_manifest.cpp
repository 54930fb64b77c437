/*
 * Turns a delivery manifest into indented JSON and reads it back, and builds the manifest and the
 * checksum lines from a plan's results. Writing runs from serialize_manifest through nested write_
 * functions to compact JSON, which is then laid out by pretty; a path that is not UTF-8 breaks off
 * that chain with an exception, turned into an ordinary error at the end. Parsing moves one Reader
 * through nested read_ functions that share its position and stop at the first error. The key
 * lists tie the two directions together: a key's index is also its case number, its bit in the
 * optional mask and its place in the array form, so these have to change together.
 */
#include "ship/ship_manifest.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/json_writer.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"
#include "ship/ship_paths.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

// The error text that serialize_manifest returns after catching a PathFault.
constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";
// Indexed by the numeric value of ShipStatus when writing, and cast back from the index in
// read_status, so the order must be that of the enumerators. The message for an unknown name in
// read_status spells the four names out again and must follow a change here.
constexpr std::array<std::string_view, 4> kStatusNames = {"Complete", "Incomplete", "Blocked", "DryRun"};

// ---- writing ---------------------------------------------------------------------------

struct PathFault {};

// File names may hold arbitrary bytes, while JSON text has to be valid UTF-8. The writer callbacks
// return nothing, so a bad path is reported by throwing, which also abandons the half-written
// JSON.
void write_path(json::Writer& w, const fs::path& p) {
    if (utf8_first_fault(p.native())) throw PathFault{};
    w.string(p.native());
}

void write_warn_item(json::Writer& w, const EntryWarnItem& i) {
    auto o = w.object();
    json::serialize_field_string(o, "name", i.name);
    json::serialize_field_string(o, "interpretation", i.interpretation);
}

void write_qc(json::Writer& w, const EntryQc& q) {
    auto o = w.object();
    json::serialize_field_string(o, "spec_id", q.spec_id);
    json::serialize_field_string(o, "overall", q.overall);
    json::serialize_field_vec_string(o, "fail_items", q.fail_items);
    json::serialize_field_vec_record(o, "warn_items", q.warn_items, write_warn_item);
}

void write_pairing(json::Writer& w, const EntryPairing& p) {
    auto o = w.object();
    json::serialize_field_string(o, "damf_match", p.damf_match);
    json::serialize_field_opt_f64(o, "adm_start_secs", p.adm_start_secs);
    json::serialize_field_opt_f64(o, "damf_offset_secs", p.damf_offset_secs);
}

void write_stereo(json::Writer& w, const EntryStereo& s) {
    auto o = w.object();
    json::serialize_field_f64(o, "offset_ms", s.offset_ms);
    json::serialize_field_f64(o, "peak_correlation", s.peak_correlation);
    json::serialize_field_string(o, "ref_path", s.ref_path);
}

// The keys go out in the order of kEntryKeyOrder, the list read_entry works from. Paths take the
// route through write_path instead of a plain string field, so that their bytes are checked first.
void write_entry(json::Writer& w, const ManifestEntry& e) {
    auto o = w.object();
    json::serialize_field_string(o, "role", e.role);
    write_path(o.key("source_path"), e.source_path);
    write_path(o.key("dest_path"), e.dest_path);
    json::serialize_field_u64(o, "bytes", e.bytes);
    json::serialize_field_string(o, "sha256", e.sha256);
    json::serialize_field_opt_record(o, "qc", e.qc, write_qc);
    json::serialize_field_opt_record(o, "pairing", e.pairing, write_pairing);
    json::serialize_field_opt_record(o, "stereo", e.stereo, write_stereo);
}

void write_delivered_file(json::Writer& w, const DeliveredFile& f) {
    auto o = w.object();
    write_path(o.key("dest_path"), f.dest_path);
    json::serialize_field_u64(o, "device", f.device);
    json::serialize_field_u64(o, "inode", f.inode);
}

// The first twelve keys are written unconditionally, because read_manifest fails when one of them
// is missing. The eight after them appear only when they hold something.
void write_manifest(json::Writer& w, const Manifest& m) {
    auto o = w.object();
    json::serialize_field_u32(o, "schema_version", m.schema_version);
    json::serialize_field_string(o, "profile_id", m.profile_id);
    json::serialize_field_string(o, "profile_version", m.profile_version);
    json::serialize_field_string(o, "ship_version", m.ship_version);
    json::serialize_field_string(o, "created_utc", m.created_utc);
    {
        auto a = o.key("inputs").array();
        for (const auto& p : m.inputs) write_path(a.next(), p);
    }
    json::serialize_field_vec_record(o, "entries", m.entries, write_entry);
    json::serialize_field_vec_string(o, "blocked", m.blocked);
    json::serialize_field_record(o, "overrides", m.overrides, write_overrides);
    json::serialize_field_static_str(o, "status", ship_status_name(m.status));
    json::serialize_field_string(o, "qc_version", m.qc_version);
    json::serialize_field_string(o, "engine_version", m.engine_version);
    // From here on an unset value or an empty list leaves its key out altogether. Reading such a
    // manifest back leaves the member as a new Manifest has it, since the optional mask in
    // read_manifest covers these eight keys.
    if (m.delivery_note_sha256) json::serialize_field_string(o, "delivery_note_sha256", *m.delivery_note_sha256);
    if (m.name_road) json::serialize_field_string(o, "name_road", *m.name_road);
    if (m.sha256sums_sha256) json::serialize_field_string(o, "sha256sums_sha256", *m.sha256sums_sha256);
    if (!m.delivered_files.empty())
        json::serialize_field_vec_record(o, "delivered_files", m.delivered_files, write_delivered_file);
    if (m.run_id) json::serialize_field_string(o, "run_id", *m.run_id);
    if (!m.earlier_runs.empty()) json::serialize_field_vec_string(o, "earlier_runs", m.earlier_runs);
    if (m.earlier_sha256sums_sha256)
        json::serialize_field_string(o, "earlier_sha256sums_sha256", *m.earlier_sha256sums_sha256);
    if (m.earlier_delivery_note_sha256)
        json::serialize_field_string(o, "earlier_delivery_note_sha256", *m.earlier_delivery_note_sha256);
}

// Lays compact JSON out with two-space indentation, one member or element per line, and
// empty containers kept as "{}" and "[]".
std::string pretty(std::string_view compact) {
    // The input has to be well-formed JSON, as the writer produces it: the scan for a closing
    // quote relies on finding one. For example, {"a":[]} becomes "{", then a line with two spaces
    // and "a": [], then "}", with no newline after the last brace.
    std::string out;
    out.reserve(compact.size() * 2);
    int depth = 0;
    const auto newline = [&] {
        out += '\n';
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        switch (c) {
            case '"': {
                // A string is copied in one piece, so that braces, commas and colons inside it are
                // not taken for structure. A backslash skips two characters, which keeps an
                // escaped quote from ending the string early.
                const std::size_t start = i++;
                while (compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
                out.append(compact.substr(start, i - start + 1));
                break;
            }
            case '{':
            case '[':
                out += c;
                // An empty container is recognised by looking one character ahead. Its closer is
                // copied at once and stepped over, so the depth stays as it was and no line break
                // falls between the brackets.
                if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
                    out += compact[++i];
                } else {
                    ++depth;
                    newline();
                }
                break;
            case '}':
            case ']':
                // The depth drops before the line break, so that the closer lines up with the line
                // that opened the container.
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += ',';
                newline();
                break;
            case ':': out += ": "; break;
            default: out += c;
        }
    }
    return out;
}

// ---- reading ---------------------------------------------------------------------------

// A small pull reader over the manifest text that knows where it is, so that every
// message can say the line and column.
class Reader {
public:
    // Keeps a view and copies nothing, so the text must outlive the reader and the Number values
    // taken from it.
    explicit Reader(std::string_view s) : s_(s) {}

    Error error(std::string_view msg) const {
        std::size_t line = 1, col = 0;
        for (std::size_t k = 0; k < i_ && k < s_.size(); ++k) {
            if (s_[k] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return Error(fmt::format("{} at line {} column {}", msg, line, col));
    }

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // The next significant character, 0 at the end.
    char peek() {
        // Skipping here also moves the position, so after a peek the reader stands exactly on the
        // returned character and a caller may bump over it. A zero byte in the text gives the same
        // result as the end, which is why the final check uses at_end.
        ws();
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    bool at_end() {
        ws();
        return i_ >= s_.size();
    }
    // Does not look at what it passes; call it only after peek has returned a real character.
    void bump() { ++i_; }

    // Skips whitespace, then consumes the character only if it matches. On a mismatch the position
    // stays on the offending character, so the error points there.
    Status expect(char c) {
        const char got = peek();
        if (got == c) {
            ++i_;
            return {};
        }
        if (got == '\0') return fail(error("EOF while parsing a value"));
        return fail(error(fmt::format("expected `{}`", c)));
    }

    // Returns the decoded text and leaves the position after the closing quote. Leading whitespace
    // is skipped by peek, but once inside the quotes bytes are read directly, since spaces there
    // belong to the value.
    Result<std::string> string() {
        if (peek() != '"') return fail(error("expected string"));
        ++i_;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                break;
            }
            if (c < 0x20) return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
            // Consumes the escape letter as well, so that hex4 starts on the first digit after the
            // "u".
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return fail(error("invalid escape"));
                    char32_t c32 = *cp;
                    if (c32 >= 0xD800 && c32 <= 0xDBFF) {
                        if (s_.substr(i_, 2) != "\\u") return fail(error("lone leading surrogate in hex escape"));
                        i_ += 2;
                        auto lo = hex4();
                        if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return fail(error("invalid unicode code point"));
                        c32 = 0x10000 + ((c32 - 0xD800) << 10) + (*lo - 0xDC00);
                    } else if (c32 >= 0xDC00 && c32 <= 0xDFFF) {
                        // A trailing half with no leading half before it is not a character and
                        // could not be encoded as UTF-8.
                        return fail(error("invalid unicode code point"));
                    }
                    append_code_point(out, c32);
                    break;
                }
                default: return fail(error("invalid escape"));
            }
        }
        // Bytes of 0x80 and above were copied unchecked in the loop, so the decoded string is
        // validated as a whole. The position in this error is therefore the end of the string, not
        // the bad byte.
        if (utf8_first_fault(out)) return fail(error("invalid unicode code point"));
        return out;
    }

    // One number's text, and whether it is a plain integer.
    struct Number {
        // A view into the manifest text, left unconverted so that the caller can pick the target
        // type and quote the number as written in its errors.
        std::string_view text;
        bool integer = true;
        bool negative = false;
    };
    // Checks the JSON number grammar: an optional minus, digits, then an optional fraction and
    // exponent. No range is checked here; that is left to read_unsigned and read_f64.
    Result<Number> number() {
        ws();
        const std::size_t start = i_;
        Number n;
        if (i_ < s_.size() && s_[i_] == '-') {
            n.negative = true;
            ++i_;
        }
        // Reports whether at least one digit was read, which is how "-", "1." and "1e" are
        // refused.
        const auto digits = [&] {
            const std::size_t d = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ > d;
        };
        const std::size_t integer_part = i_;
        if (!digits()) return fail(error("invalid number"));
        // JSON has no leading zeros: "0" is the only integer part that starts with one.
        if (s_[integer_part] == '0' && i_ - integer_part > 1) return fail(error("invalid number"));
        // A fraction or an exponent makes the number a floating point one whatever its value, so
        // "5.0" and "1e2" do not count as integers.
        if (i_ < s_.size() && s_[i_] == '.') {
            n.integer = false;
            ++i_;
            if (!digits()) return fail(error("invalid number"));
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            n.integer = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return fail(error("invalid number"));
        }
        n.text = s_.substr(start, i_ - start);
        return n;
    }

    // Compares just the word's own characters and moves past them on a match. What directly
    // follows is left to the next read: in "nullx" the word matches and the "x" then fails as an
    // unexpected character.
    bool literal(std::string_view word) {
        ws();
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    // What stands here, in the words of a type error ("string \"x\"", "integer `5`", ...),
    // read past so that the position is after it.
    Result<std::string> describe_value() {
        const char c = peek();
        if (c == '"') {
            auto s = string();
            if (!s) return fail(s.error());
            return fmt::format("string {}", quoted_text(*s));
        }
        if (c == '{') {
            // For a container only the opening bracket is read; its contents do not matter to the
            // message, and the failure ends the parse anyway.
            ++i_;
            return std::string("map");
        }
        if (c == '[') {
            ++i_;
            return std::string("sequence");
        }
        if (literal("null")) return std::string("null");
        if (literal("true")) return std::string("boolean `true`");
        if (literal("false")) return std::string("boolean `false`");
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = number();
            if (!n) return fail(n.error());
            if (n->integer) return fmt::format("integer `{}`", n->text);
            return fmt::format("floating point `{}`", format_number(n->text));
        }
        if (c == '\0') return fail(error("EOF while parsing a value"));
        return fail(error("expected value"));
    }

    // Always fails. If the value found is itself malformed, its syntax error is returned instead
    // of the type error. A 5 where text belongs gives "invalid type: integer `5`, expected a
    // string".
    Status invalid_type(std::string_view expected) {
        auto found = describe_value();
        if (!found) return fail(found.error());
        return fail(error(fmt::format("invalid type: {}, expected {}", *found, expected)));
    }

    // Steps over the value of a key that read_record does not know. The value is still checked for
    // syntax, so an unknown key cannot hide broken JSON. Containers recurse, with enter limiting
    // the depth.
    Status skip_value() {
        const char c = peek();
        if (c == '"') {
            auto s = string();
            if (!s) return fail(s.error());
            return {};
        }
        if (c == '{' || c == '[') {
            // Paired with leave on both successful ways out. An error return leaves the depth
            // raised, which has no effect because the first error ends the whole parse.
            if (auto s = enter(); !s) return s;
            const char close = c == '{' ? '}' : ']';
            ++i_;
            if (peek() == close) {
                ++i_;
                leave();
                return {};
            }
            while (true) {
                if (c == '{') {
                    // Also catches a comma before the closing brace: the loop comes back here,
                    // finds "}" instead of a quote and fails. In an array the same slip fails in
                    // the nested skip_value.
                    if (auto k = string(); !k) return fail(k.error());
                    if (auto s = expect(':'); !s) return s;
                }
                if (auto s = skip_value(); !s) return s;
                const char n = peek();
                if (n == ',') {
                    ++i_;
                    continue;
                }
                leave();
                return expect(close);
            }
        }
        if (literal("null") || literal("true") || literal("false")) return {};
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = number();
            if (!n) return fail(n.error());
            return {};
        }
        if (c == '\0') return fail(error("EOF while parsing a value"));
        return fail(error("expected value"));
    }

private:
    // Gives a floating point number the spelling the JSON writer would use, and falls back to the
    // text as found when it cannot be parsed.
    static std::string format_number(std::string_view text) {
        const auto v = parse_f64(text);
        return v ? json::format_f64(*v) : std::string(text);
    }

    // Needs exactly four hexadecimal digits. The conversion stops at the first other character, so
    // comparing its end pointer refuses "12G4" after two digits. On failure the position does not
    // move.
    std::optional<char32_t> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        unsigned v = 0;
        const auto r = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
        if (r.ptr != s_.data() + i_ + 4) return std::nullopt;
        i_ += 4;
        return static_cast<char32_t>(v);
    }

    std::string_view s_;
    // Byte offset of the next unread character.
    std::size_t i_ = 0;
    // Counts containers open in skip_value only. The typed readers nest no deeper than the record
    // types do, so they need no limit.
    int depth_ = 0;

public:
    // Nesting deeper than a request may nest is refused, so hostile input cannot exhaust
    // the stack.
    Status enter() {
        // Counts first and compares afterwards, so a depth equal to the limit still passes and one
        // more is refused.
        if (static_cast<std::size_t>(++depth_) > kMaxRequestDepth) return fail(error("recursion limit exceeded"));
        return {};
    }
    void leave() { --depth_; }
};

// ---- typed values ----------------------------------------------------------------------

Status read_text(Reader& r, std::string& out) {
    if (r.peek() != '"') return r.invalid_type("a string");
    auto s = r.string();
    if (!s) return fail(s.error());
    out = std::move(*s);
    return {};
}

Status read_path(Reader& r, fs::path& out) {
    std::string s;
    if (auto st = read_text(r, s); !st) return st;
    out = fs::path(std::move(s));
    return {};
}

Status read_bool(Reader& r, bool& out) {
    if (r.literal("true")) out = true;
    else if (r.literal("false")) out = false;
    else return r.invalid_type("a boolean");
    return {};
}

// The width of T sets the upper limit: for a 32-bit field 4294967295 is read and 4294967296 is
// refused. The type name serves only the messages.
template <typename T>
Status read_unsigned(Reader& r, T& out, std::string_view type_name) {
    const char c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type(type_name);
    auto n = r.number();
    if (!n) return fail(n.error());
    if (!n->integer)
        return fail(r.error(fmt::format("invalid type: floating point `{}`, expected {}",
                                        json::format_f64(parse_f64(n->text).value_or(0.0)), type_name)));
    // The sign decides, not the value, so "-0" is refused too.
    if (n->negative)
        return fail(r.error(fmt::format("invalid value: integer `{}`, expected {}", n->text, type_name)));
    T v{};
    const auto res = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
    // With the grammar already checked, the conversion can fail only by overflow.
    if (res.ec != std::errc{})
        return fail(r.error(fmt::format("invalid value: integer `{}`, expected {}", n->text, type_name)));
    out = v;
    return {};
}

// Integers are accepted as well, since JSON does not tell 5 from 5.0 for a field of this kind.
Status read_f64(Reader& r, double& out) {
    const char c = r.peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return r.invalid_type("f64");
    auto n = r.number();
    if (!n) return fail(n.error());
    // A number too large for a double would be written back as null.
    const auto v = parse_f64(n->text);
    if (!v || !std::isfinite(*v)) return fail(r.error("number out of range"));
    out = *v;
    return {};
}

Status read_u64(Reader& r, std::uint64_t& out) { return read_unsigned(r, out, "u64"); }

// Handles a key that is present, with null meaning no value; a key that is absent does not get
// here and is judged by the mask in read_record. The value is built apart and moved in at the end,
// so a failure inside leaves the target as it was.
template <typename T, typename Fn>
Status read_optional(Reader& r, std::optional<T>& out, Fn&& inner) {
    if (r.literal("null")) {
        out.reset();
        return {};
    }
    T v{};
    if (auto s = inner(r, v); !s) return s;
    out = std::move(v);
    return {};
}

// Replaces what the target held. If an element fails, those read before it remain in the target,
// which does no harm as the caller gives up the whole manifest.
template <typename T, typename Fn>
Status read_list(Reader& r, std::vector<T>& out, Fn&& element) {
    if (r.peek() != '[') return r.invalid_type("a sequence");
    r.bump();
    out.clear();
    if (r.peek() == ']') {
        r.bump();
        return {};
    }
    while (true) {
        T v{};
        if (auto s = element(r, v); !s) return s;
        out.push_back(std::move(v));
        const char c = r.peek();
        if (c == ',') {
            r.bump();
            // Checked here to give the slip a message of its own; otherwise the element reader
            // would complain about the bracket.
            if (r.peek() == ']') return fail(r.error("trailing comma"));
            continue;
        }
        return r.expect(']');
    }
}

// A record in object or array form. `field(i)` reads the value of field i; `required(i)`
// tells whether a missing key fails; in the array form the first `min_len` positions must
// be there.
struct RecordShape {
    std::string_view name;  // "Manifest"
    // In the order of the array form. The index in this list is what `field` receives and which
    // bit is used in the masks, so a record can have at most 32 keys.
    std::span<const std::string_view> keys;
    std::size_t min_len;
    std::uint32_t optional_mask;  // bit i: key i may be missing
    std::size_t object_only = 0;  // the last keys, which the array form does not hold
};

// Accepts a record as an object, with keys in whatever order, or as an array, with values in the
// order of the keys. Both forms hand the index to the same callback, so a record type describes
// its fields once.
template <typename Fn>
Status read_record(Reader& r, const RecordShape& shape, Fn&& field) {
    const char c = r.peek();
    const std::size_t n = shape.keys.size();
    if (c == '{') {
        r.bump();
        // One bit for each known key met so far; it serves both the duplicate check and the search
        // for missing keys.
        std::uint32_t seen = 0;
        if (r.peek() == '}') {
            r.bump();
        } else {
            while (true) {
                auto key = r.string();
                if (!key) return fail(key.error());
                if (auto s = r.expect(':'); !s) return s;
                std::size_t idx = n;
                for (std::size_t k = 0; k < n; ++k)
                    if (shape.keys[k] == *key) idx = k;
                // An unknown key is passed over, so a manifest with additional keys still parses.
                // Repeats of an unknown key go unnoticed because they have no bit.
                if (idx == n) {
                    if (auto s = r.skip_value(); !s) return s;
                } else {
                    // A repeated key is an error instead of letting the later value win, so that a
                    // manifest cannot carry two answers for one field.
                    if (seen & (1u << idx)) return fail(r.error(fmt::format("duplicate field `{}`", *key)));
                    seen |= 1u << idx;
                    if (auto s = field(idx); !s) return s;
                }
                const char next = r.peek();
                if (next == ',') {
                    r.bump();
                    continue;
                }
                if (auto s = r.expect('}'); !s) return s;
                break;
            }
        }
        // The first key in list order that is neither seen nor optional is named. An empty object
        // for EntryPairing, with mask 0b110, thus fails with "missing field `damf_match`".
        for (std::size_t k = 0; k < n; ++k)
            if (!(seen & (1u << k)) && !(shape.optional_mask & (1u << k)))
                return fail(r.error(fmt::format("missing field `{}`", shape.keys[k])));
        return {};
    }
    if (c == '[') {
        r.bump();
        const std::size_t in_array = n - shape.object_only;
        for (std::size_t k = 0; k < in_array; ++k) {
            if (r.peek() == ']') {
                // The array may end once the required positions are filled. A single element for
                // EntryWarnItem stops at k = 1, below its minimum of 2, and gives "invalid length
                // 1, expected struct EntryWarnItem with 2 elements".
                if (k >= shape.min_len) break;
                r.bump();
                return fail(r.error(fmt::format("invalid length {}, expected struct {} with {} elements", k,
                                                shape.name, in_array)));
            }
            if (k > 0) {
                if (auto s = r.expect(','); !s) return s;
            }
            if (auto s = field(k); !s) return s;
        }
        // Reached with the array full or ended early. Surplus elements are refused here, unlike
        // unknown keys in the object form, because a position without a key has no meaning.
        const char next = r.peek();
        if (next == ',') {
            r.bump();
            return fail(r.error(r.peek() == ']' ? "trailing comma" : "trailing characters"));
        }
        return r.expect(']');
    }
    return r.invalid_type(fmt::format("struct {}", shape.name));
}

// ---- the records -----------------------------------------------------------------------

constexpr std::string_view kWarnKeys[] = {"name", "interpretation"};
// As in the other key lists, the order is that of the case numbers in the matching reader; moving
// a key without moving its case would read values into the wrong members.
constexpr std::string_view kQcKeys[] = {"spec_id", "overall", "fail_items", "warn_items"};
constexpr std::string_view kStereoKeys[] = {"offset_ms", "peak_correlation", "ref_path"};
constexpr std::string_view kPairingKeys[] = {"damf_match", "adm_start_secs", "damf_offset_secs"};
constexpr std::string_view kOverridesKeys[] = {"allow_fail", "resumed_from", "no_stereo_evidence_ack"};
constexpr std::string_view kEntryKeyOrder[] = {"role", "source_path", "dest_path", "bytes",
                                               "sha256", "qc", "pairing", "stereo"};
constexpr std::string_view kDeliveredFileKeys[] = {"dest_path", "device", "inode"};
// The first twelve keys are required, the next is optional in both forms, and the last seven exist
// only in the object form. A key added at the end needs its bit in the mask and a higher
// object-only count in read_manifest, or the array form would grow by a position.
constexpr std::string_view kManifestKeys[] = {
    "schema_version", "profile_id", "profile_version", "ship_version", "created_utc",    "inputs",
    "entries",        "blocked",    "overrides",       "status",       "qc_version",     "engine_version",
    "delivery_note_sha256", "name_road", "sha256sums_sha256", "delivered_files", "run_id", "earlier_runs",
    "earlier_sha256sums_sha256", "earlier_delivery_note_sha256"};

Status read_warn_item(Reader& r, EntryWarnItem& v) {
    return read_record(r, {"EntryWarnItem", kWarnKeys, 2, 0}, [&](std::size_t i) {
        return i == 0 ? read_text(r, v.name) : read_text(r, v.interpretation);
    });
}

// Both lists must be present even when they are empty, as no key is optional here.
Status read_qc(Reader& r, EntryQc& v) {
    return read_record(r, {"EntryQc", kQcKeys, 4, 0}, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_text(r, v.spec_id);
            case 1: return read_text(r, v.overall);
            case 2: return read_list(r, v.fail_items, read_text);
            default: return read_list(r, v.warn_items, read_warn_item);
        }
    });
}

Status read_stereo(Reader& r, EntryStereo& v) {
    return read_record(r, {"EntryStereo", kStereoKeys, 3, 0}, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_f64(r, v.offset_ms);
            case 1: return read_f64(r, v.peak_correlation);
            default: return read_text(r, v.ref_path);
        }
    });
}

// Bits 1 and 2 let the two times be missing in an object, which means the same as null. The array
// form still wants three positions, so an unknown time has to stand there as null.
Status read_pairing(Reader& r, EntryPairing& v) {
    return read_record(r, {"EntryPairing", kPairingKeys, 3, 0b110}, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_text(r, v.damf_match);
            case 1: return read_optional(r, v.adm_start_secs, read_f64);
            default: return read_optional(r, v.damf_offset_secs, read_f64);
        }
    });
}

// An array of two is enough here, and an object needs only allow_fail. A missing acknowledgement
// leaves the flag as the caller's record had it.
Status read_overrides(Reader& r, OverridesRecord& v) {
    return read_record(r, {"OverridesRecord", kOverridesKeys, 2, 0b110}, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_bool(r, v.allow_fail);
            case 1: return read_optional(r, v.resumed_from, read_text);
            default: return read_bool(r, v.no_stereo_evidence_ack);
        }
    });
}

// The mask sets bits 5 to 7, so an object may leave out qc, pairing and stereo. In the array form
// all eight positions are needed, with null for an absent record.
Status read_entry(Reader& r, ManifestEntry& v) {
    return read_record(r, {"ManifestEntry", kEntryKeyOrder, 8, 0b11100000}, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_text(r, v.role);
            case 1: return read_path(r, v.source_path);
            case 2: return read_path(r, v.dest_path);
            case 3: return read_unsigned(r, v.bytes, "u64");
            case 4: return read_text(r, v.sha256);
            case 5: return read_optional(r, v.qc, read_qc);
            case 6: return read_optional(r, v.pairing, read_pairing);
            default: return read_optional(r, v.stereo, read_stereo);
        }
    });
}

Status read_delivered_file(Reader& r, DeliveredFile& v) {
    return read_record(r, {"DeliveredFile", kDeliveredFileKeys, 3, 0}, [&](std::size_t i) -> Status {
        switch (i) {
            case 0: return read_path(r, v.dest_path);
            case 1: return read_u64(r, v.device);
            default: return read_u64(r, v.inode);
        }
    });
}

// Takes the status as a plain string, as write_manifest writes it, or as an object with the name
// as its one key and null as its value, such as {"Complete": null}. Names are matched exactly,
// including case.
Status read_status(Reader& r, ShipStatus& out) {
    const auto by_name = [&](const std::string& name) -> Status {
        for (std::size_t k = 0; k < kStatusNames.size(); ++k)
            if (kStatusNames[k] == name) {
                out = static_cast<ShipStatus>(k);
                return {};
            }
        return fail(r.error(fmt::format("unknown variant `{}`, expected one of `Complete`, `Incomplete`, "
                                        "`Blocked`, `DryRun`",
                                        name)));
    };
    const char c = r.peek();
    if (c == '"') {
        auto s = r.string();
        if (!s) return fail(s.error());
        return by_name(*s);
    }
    if (c == '{') {
        r.bump();
        auto key = r.string();
        if (!key) return fail(key.error());
        if (auto s = by_name(*key); !s) return s;
        if (auto s = r.expect(':'); !s) return s;
        if (!r.literal("null")) return r.invalid_type("unit variant");
        // A second member or a trailing comma fails here, since the object form names exactly one
        // status.
        if (r.peek() != '}') return fail(r.error("expected value"));
        r.bump();
        return {};
    }
    if (c == '\0') return fail(r.error("EOF while parsing a value"));
    return fail(r.error("expected value"));
}

// The mask sets bits 12 to 19, the eight optional keys. With seven of the twenty keys kept out of
// the array form, an array holds 12 or 13 values, the thirteenth being the delivery note's digest.
Status read_manifest(Reader& r, Manifest& m) {
    // The list's digest and the files' identities are kept in the object form only.
    return read_record(r, {"Manifest", kManifestKeys, 12, 255u << 12, 7}, [&](std::size_t i) -> Status {
        switch (i) {
            // Any number that fits 32 bits is accepted; the rest is parsed in the same way
            // whatever the version says.
            case 0: return read_unsigned(r, m.schema_version, "u32");
            case 1: return read_text(r, m.profile_id);
            case 2: return read_text(r, m.profile_version);
            case 3: return read_text(r, m.ship_version);
            case 4: return read_text(r, m.created_utc);
            case 5: return read_list(r, m.inputs, read_path);
            case 6: return read_list(r, m.entries, read_entry);
            case 7: return read_list(r, m.blocked, read_text);
            case 8: return read_overrides(r, m.overrides);
            case 9: return read_status(r, m.status);
            case 10: return read_text(r, m.qc_version);
            case 11: return read_text(r, m.engine_version);
            case 12: return read_optional(r, m.delivery_note_sha256, read_text);
            case 13: return read_optional(r, m.name_road, read_text);
            case 14: return read_optional(r, m.sha256sums_sha256, read_text);
            case 15: return read_list(r, m.delivered_files, read_delivered_file);
            case 16: return read_optional(r, m.run_id, read_text);
            case 17: return read_list(r, m.earlier_runs, read_text);
            case 18: return read_optional(r, m.earlier_sha256sums_sha256, read_text);
            default: return read_optional(r, m.earlier_delivery_note_sha256, read_text);
        }
    });
}

}  // namespace

// Writes the keys in the order of kOverridesKeys, from which read_overrides reads them back.
void write_overrides(json::Writer& w, const OverridesRecord& r) {
    auto o = w.object();
    json::serialize_field_bool(o, "allow_fail", r.allow_fail);
    json::serialize_field_opt_string(o, "resumed_from", r.resumed_from);
    json::serialize_field_bool(o, "no_stereo_evidence_ack", r.no_stereo_evidence_ack);
}

// The mask keeps the index inside the four names whatever value comes in. It depends on there
// being exactly four: a fifth status with value 4 would come out as "Complete".
std::string_view ship_status_name(ShipStatus s) { return kStatusNames[static_cast<std::size_t>(s) & 3]; }

// A second set of words in the same order as kStatusNames. They do not belong in a manifest:
// read_status knows "DryRun" but not "dry-run".
std::string_view ship_status_word(ShipStatus s) {
    constexpr std::array<std::string_view, 4> kWords = {"complete", "incomplete", "blocked", "dry-run"};
    return kWords[static_cast<std::size_t>(s) & 3];
}

// Fills in what the plan, the options and the finished entries tell. The digests of the sidecar
// files, the delivered files' identities and the earlier runs are left unset, so they stay out of
// the JSON unless the caller adds them.
Manifest build_manifest(const DeliveryPlan& plan, std::vector<ManifestEntry> entries, const ExecuteOptions& options,
                        std::chrono::system_clock::time_point now) {
    Manifest m;
    m.blocked = profile_block_texts(plan.blocked);
    m.profile_id = std::string(profile_id_name(plan.profile));
    m.profile_version = std::string(profile_for(plan.profile).profile_version);
    m.ship_version = std::string(kShipVersion);
    m.created_utc = report_timestamp(now);
    // Taken from the plan's entries, not from the manifest entries passed in, so the inputs list
    // what was planned even if fewer entries are handed over.
    m.inputs = planned_sources(plan.entries);
    m.overrides = OverridesRecord{options.allow_fail,
                                  options.resume ? std::optional<std::string>(std::string(kManifestFileName))
                                                 : std::nullopt,
                                  plan.no_stereo_evidence_ack};
    // The order matters: a plan that is not ready or has blocks is recorded as Blocked even in a
    // dry run. Complete is the remaining case and does not show that files were written;
    // Incomplete is not chosen here and has to be set on the result.
    if (plan.readiness != ShipReadiness::Ready || !plan.blocked.empty()) m.status = ShipStatus::Blocked;
    else if (options.dry_run) m.status = ShipStatus::DryRun;
    else m.status = ShipStatus::Complete;
    m.qc_version = options.qc_version;
    m.engine_version = options.engine_version;
    m.schema_version = 1;
    m.entries = std::move(entries);
    // An empty id stays unset, so the key is left out instead of being written as an empty string.
    if (!options.run_id.empty()) m.run_id = options.run_id;
    return m;
}

// Returns either the whole text or an error, with nothing partial. Only the path fault is turned
// into an error; other exceptions, such as running out of memory, pass through.
Result<std::string> serialize_manifest(const Manifest& m) {
    try {
        return pretty(json::to_json(m, write_manifest));
    } catch (const PathFault&) {
        return fail(std::string(kBadPath));
    }
}

// The manifest owns its strings, so the bytes may be released after the call. On an error the
// partly filled manifest is dropped.
Result<Manifest> parse_manifest_json(std::string_view bytes) {
    Reader r(bytes);
    Manifest m;
    if (auto s = read_manifest(r, m); !s) return fail(s.error());
    // Whitespace after the manifest is allowed, since at_end skips it; a second value or stray
    // text is not.
    if (!r.at_end()) return fail(r.error("trailing characters"));
    return m;
}

// Keeps the order of the entries and does not remove duplicates.
std::vector<fs::path> manifest_destination_paths(const Manifest& m) {
    std::vector<fs::path> out;
    out.reserve(m.entries.size());
    for (const auto& e : m.entries) out.push_back(e.dest_path);
    return out;
}

// One line per entry in the format checksum tools read: digest, two spaces, path. Paths are
// written relative to the sidecar folder where possible, so that the list can be checked from
// there and still holds after the delivery is moved. No entries give an empty text.
std::string sha256sums_lines(const Manifest& m, const fs::path& sidecar) {
    std::string out;
    for (const auto& e : m.entries) {
        std::string rel;
        if (auto inside = path_inside(e.dest_path, sidecar)) {
            rel = std::move(*inside);
        } else if (auto beside = path_inside(e.dest_path, sidecar, 1)) {
            // For a file that lies outside the sidecar folder but under its parent: with the
            // sidecar at /out/side, /out/a.wav is listed as "../a.wav". A path that fits neither
            // case is listed as it stands in the entry.
            rel = "../" + *beside;
        } else {
            rel = path_text(e.dest_path);
        }
        for (char& c : rel)
            if (c == '\\') c = '/';
        out += e.sha256;
        out += "  ";
        out += rel;
        out += '\n';
    }
    return out;
}

}  // namespace tavik::ship
