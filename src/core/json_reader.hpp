#pragma once
// Strict reading of small JSON records (sidecars and compiled-in documents), where the
// reader must tell a duplicate key, a missing field, a wrong number form or trailing
// text apart and say where reading stopped.
//
// read_document parses one JSON value (nlohmann's SAX parser underneath) into a tree
// that keeps members in document order, duplicates included, with the position after
// each key and value. read_record then walks an object (or the array form of a record)
// the way a record reader does: unknown keys skipped, a known key given twice fails,
// missing required keys are reported when the object ends.
//
// Messages read "<what> at line L column C".
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavik::json {

struct TextPos {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
};

struct Node {
    // Declared here, defined in the .cpp: a node holds pairs of nodes, and some compilers
    // cannot decide whether the implicit constructor is usable before the type is complete.
    Node();

    enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;    // Int: a negative integer
    std::uint64_t u = 0;   // Uint: a non-negative integer
    double f = 0.0;        // Float: a number with a fraction or an exponent
    std::string s;         // String; for Float the number as written
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<TextPos> key_pos;  // one per member: after the key
    TextPos pos;                   // after the value
};

// One JSON value followed by nothing but space, tab, line feed or carriage return
// ("trailing characters" otherwise).
Result<Node> read_document(std::string_view text);

// "msg at line L column C"
Error error_at(std::string_view message, TextPos pos);

// How serde-style messages name a value: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& n);

// One field of a record: its key, whether it is required, and the reader that takes
// its value (called once, in document order; its error is returned as it is).
struct RecordField {
    std::string_view name;
    bool required = true;
    std::function<Status(const Node&)> read;
};

// Reads an object (or the array of the values in declaration order) as the record
// `record_name` ("struct X"). Errors: "duplicate field `k`", "missing field `k`",
// "invalid length N, expected struct X with M elements", "invalid length N, expected
// fewer elements in array", "invalid type: ..., expected struct X".
Status read_record(const Node& n, std::string_view record_name, std::span<RecordField> fields);

// Value readers for RecordField::read. Each fails with "invalid type: ..., expected
// <what>" or "invalid value: ..., expected <what>" at the value's position.
Result<std::uint64_t> read_u64(const Node& n);
Result<std::uint32_t> read_u32(const Node& n);
Result<std::int64_t> read_i64(const Node& n);
Result<double> read_f64(const Node& n);  // integers widen
Result<bool> read_bool(const Node& n);
Result<std::string> read_string(const Node& n);

// A RecordField reader that stores what `read` gives into `out`.
template <typename T, typename Read>
std::function<Status(const Node&)> store(T& out, Read read) {
    return [&out, read](const Node& n) -> Status {
        auto v = read(n);
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    };
}
// The same for an optional member: null leaves it absent, as a missing key does.
template <typename T, typename Read>
std::function<Status(const Node&)> store_optional(std::optional<T>& out, Read read) {
    return [&out, read](const Node& n) -> Status {
        if (n.kind == Node::Kind::Null) {
            out.reset();
            return {};
        }
        return store(out, read)(n);
    };
}

}  // namespace tavik::json
