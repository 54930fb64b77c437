#pragma once
// Reading arguments and records out of parsed JSON values (nlohmann's DOM), with the
// messages a record reader gives:
//
//   "invalid type: integer `5`, expected a string"
//   "invalid value: integer `-1`, expected u32"
//   "missing field `track_no`", "duplicate field `path`"
//   "invalid length 2, expected struct NormaliseArgs with 3 elements"
//
// A JSON object holds each key once, so a parser that keeps the last of two equal keys
// silently drops what the caller sent first. parse_request_json keeps the duplicate
// visible instead: the member of a key given twice holds a marker (a value no JSON text
// can produce) in place of either value, and the readers here refuse it by name.
//
//   auto v = parse_request_json(R"({"args":{"path":"a","path":"b"}})");
//   is_duplicate_marker((*v)["args"]["path"])   // true
//
// The strict reader of whole documents with positions is json_reader.hpp; this one reads
// values that are already parsed, or built in code, and answers plain texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tavik {

// How deep a request's objects and arrays may nest. The value read is copied, compared and
// written out by functions that call themselves for every level: a few hundred thousand
// levels, which fit in a line of under a megabyte, would exhaust the stack.
inline constexpr std::size_t kMaxRequestDepth = 128;

// None when the text is not one well-formed JSON value, or nests deeper than
// kMaxRequestDepth (the reader itself keeps its levels on the heap).
std::optional<nlohmann::json> parse_request_json(std::string_view text);

bool is_duplicate_marker(const nlohmann::json& v);

// "duplicate field `{key}`"
std::string duplicate_field_text(std::string_view key);

// How a value is named in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map"; a long string by its head
// (quoted_head).
std::string describe_json_value(const nlohmann::json& v);

// "invalid type: {described found}, expected {expected}"
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

namespace json {

template <typename T>
using Read = std::expected<T, std::string>;

// Value readers: the value, or the type error naming what they expect.
// "a string"; a string holding a NUL is an invalid value.
Read<std::string> text_value(const nlohmann::json& v);
Read<bool> flag_value(const nlohmann::json& v);            // "a boolean"
Read<std::uint64_t> whole_value(const nlohmann::json& v);  // "a non-negative whole number"
// "u32"; an integer out of its range is an invalid value, not an invalid type.
Read<std::uint32_t> u32_value(const nlohmann::json& v);

using FieldStatus = std::expected<void, std::string>;
using FieldRead = std::function<FieldStatus(const nlohmann::json&)>;

// One field of a record: its key, whether an object must have it, and how its value is read.
struct ValueField {
    std::string_view key;
    bool required = true;
    FieldRead read;
};

// Reads a record from an object or from an array of its fields in declaration order.
// An object's members are read in the order the value keeps them (ascending key order),
// unknown keys skipped; a duplicated key fails by name; a missing required key fails
// once every member was read. An array's elements are read in order, so a wrong element
// is reported before a wrong length; it needs `min_elements` elements and at most one
// per field. Anything else is a type error naming `record_name` ("struct ShipArgs").
FieldStatus read_value_record(const nlohmann::json& v, std::span<const ValueField> fields, std::size_t min_elements,
                              std::string_view record_name);

// A field reader that stores what `read` gives into `out`.
template <typename T, typename ReadFn>
FieldRead set(T& out, ReadFn read) {
    return [&out, read](const nlohmann::json& v) -> FieldStatus {
        auto r = read(v);
        if (!r) return std::unexpected(std::move(r.error()));
        out = std::move(*r);
        return {};
    };
}
// The same for an optional field: null leaves it absent, as a missing key does.
template <typename T, typename ReadFn>
FieldRead set_optional(std::optional<T>& out, ReadFn read) {
    return [&out, read](const nlohmann::json& v) -> FieldStatus {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        return set(out, read)(v);
    };
}

}  // namespace json
}  // namespace tavik
