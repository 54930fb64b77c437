#pragma once
// The system's own JSON writer: compact, keys in the order the caller writes them,
// non-finite numbers as null, shortest round-trip numbers at the field's own precision
// (float32 fields are never widened), and exactly the escapes the front end expects.
//
// Usage:
//   json::Writer w;
//   { auto o = w.object(); serialize_field_u32(o, "channels", 12); ... }
//   std::string text = w.take();
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::json {

// Number forms. Plain notation for exponents -5..15 (double) and -6..12 (float).
std::string format_f64(double v);
std::string format_f32(float v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
void append_string(std::string& out, std::string_view s);  // quoted and escaped

class Writer;

// The state of one object being written: whether a field has been written yet.
class ObjectWriter {
public:
    explicit ObjectWriter(Writer& w);
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    // Writes the separating comma (unless first), the key and the colon.
    Writer& key(std::string_view k);
    Writer& writer() { return w_; }

private:
    Writer& w_;
    bool first_ = true;
};

class ArrayWriter {
public:
    explicit ArrayWriter(Writer& w);
    ~ArrayWriter();
    ArrayWriter(const ArrayWriter&) = delete;
    ArrayWriter& operator=(const ArrayWriter&) = delete;
    // Writes the separating comma (unless first); the caller then writes one value.
    Writer& next();

private:
    Writer& w_;
    bool first_ = true;
};

class Writer {
public:
    std::string& out() { return out_; }
    std::string take() { return std::move(out_); }

    [[nodiscard]] ObjectWriter object() { return ObjectWriter(*this); }
    [[nodiscard]] ArrayWriter array() { return ArrayWriter(*this); }

    void null() { out_ += "null"; }
    void boolean(bool v) { out_ += v ? "true" : "false"; }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f32(float v) { append_f32(out_, v); }
    void f64(double v) { append_f64(out_, v); }
    void string(std::string_view s) { append_string(out_, s); }
    // Splice already-written JSON text as it is.
    void raw(std::string_view s) { out_ += s; }

private:
    std::string out_;
};

// The field-writer family: each writes ",key:value" (no comma for the first field).
void serialize_field_u8(ObjectWriter& o, std::string_view key, std::uint8_t v);
void serialize_field_u16(ObjectWriter& o, std::string_view key, std::uint16_t v);
void serialize_field_u32(ObjectWriter& o, std::string_view key, std::uint32_t v);
void serialize_field_u64(ObjectWriter& o, std::string_view key, std::uint64_t v);
void serialize_field_opt_u8(ObjectWriter& o, std::string_view key, std::optional<std::uint8_t> v);
void serialize_field_opt_u16(ObjectWriter& o, std::string_view key, std::optional<std::uint16_t> v);
void serialize_field_opt_u32(ObjectWriter& o, std::string_view key, std::optional<std::uint32_t> v);
void serialize_field_opt_u64(ObjectWriter& o, std::string_view key, std::optional<std::uint64_t> v);
void serialize_field_opt_i16(ObjectWriter& o, std::string_view key, std::optional<std::int16_t> v);
void serialize_field_opt_i32(ObjectWriter& o, std::string_view key, std::optional<std::int32_t> v);
void serialize_field_f32(ObjectWriter& o, std::string_view key, float v);
void serialize_field_f64(ObjectWriter& o, std::string_view key, double v);
void serialize_field_opt_f32(ObjectWriter& o, std::string_view key, std::optional<float> v);
void serialize_field_opt_f64(ObjectWriter& o, std::string_view key, std::optional<double> v);
void serialize_field_vec_f32(ObjectWriter& o, std::string_view key, std::span<const float> v);
void serialize_field_vec_f64(ObjectWriter& o, std::string_view key, std::span<const double> v);
void serialize_field_position(ObjectWriter& o, std::string_view key, float x, float y, float z);
void serialize_field_bool(ObjectWriter& o, std::string_view key, bool v);
void serialize_field_opt_bool(ObjectWriter& o, std::string_view key, std::optional<bool> v);
void serialize_field_string(ObjectWriter& o, std::string_view key, std::string_view v);
void serialize_field_opt_string(ObjectWriter& o, std::string_view key, const std::optional<std::string>& v);
void serialize_field_static_str(ObjectWriter& o, std::string_view key, std::string_view v);
void serialize_field_opt_static_str(ObjectWriter& o, std::string_view key, std::optional<std::string_view> v);
void serialize_field_vec_string(ObjectWriter& o, std::string_view key, std::span<const std::string> v);
void serialize_field_bytes(ObjectWriter& o, std::string_view key, std::span<const std::uint8_t> v);
void serialize_field_opt_bytes(ObjectWriter& o, std::string_view key, const std::optional<std::vector<std::uint8_t>>& v);
void serialize_field_vec_u16(ObjectWriter& o, std::string_view key, std::span<const std::uint16_t> v);
void serialize_field_vec_u32(ObjectWriter& o, std::string_view key, std::span<const std::uint32_t> v);
void serialize_field_vec_u64(ObjectWriter& o, std::string_view key, std::span<const std::uint64_t> v);
// A free JSON document (nlohmann value): keys in ascending byte order, numbers as
// integers or doubles.
void serialize_field_json_value(ObjectWriter& o, std::string_view key, const nlohmann::json& v);
void serialize_field_opt_json_value(ObjectWriter& o, std::string_view key, const std::optional<nlohmann::json>& v);
// Write a free JSON document by the same rules (sorted keys).
void write_json_value(Writer& w, const nlohmann::json& v);

// Records: a field holding a record (or optional record, or list of records) is written
// by the record's own writer, passed as a callable `void(Writer&, const T&)`.
template <typename T, typename Fn>
void serialize_field_record(ObjectWriter& o, std::string_view key, const T& v, Fn&& write) {
    write(o.key(key), v);
}
template <typename T, typename Fn>
void serialize_field_opt_record(ObjectWriter& o, std::string_view key, const std::optional<T>& v, Fn&& write) {
    Writer& w = o.key(key);
    if (v) write(w, *v);
    else w.null();
}
template <typename T, typename Fn>
void serialize_field_vec_record(ObjectWriter& o, std::string_view key, std::span<const T> v, Fn&& write) {
    Writer& w = o.key(key);
    auto a = w.array();
    for (const auto& e : v) write(a.next(), e);
}
template <typename T, typename Fn>
void serialize_field_vec_record(ObjectWriter& o, std::string_view key, const std::vector<T>& v, Fn&& write) {
    serialize_field_vec_record(o, key, std::span<const T>(v), std::forward<Fn>(write));
}

// A whole record (or list of records) as one text.
template <typename T, typename Fn>
std::string to_json(const T& v, Fn&& write) {
    Writer w;
    write(w, v);
    return w.take();
}

}  // namespace tavik::json
