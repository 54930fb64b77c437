#pragma once
// Reading the JSON text of a command request. A JSON object holds each key once, so a
// reader that keeps the last of two equal keys silently drops what the caller sent first.
// This reader keeps the duplicate visible instead: the member of a key given twice holds a
// marker (a value no JSON text can produce) in place of either value, and the argument
// readers refuse it by name with "duplicate field `{key}`".
//
//   auto v = parse_request_json(R"({"args":{"path":"a","path":"b"}})");
//   is_duplicate_marker((*v)["args"]["path"])   // true
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik {

// None when the text is not one well-formed JSON value.
std::optional<nlohmann::json> parse_request_json(std::string_view text);

bool is_duplicate_marker(const nlohmann::json& v);

// "duplicate field `{key}`"
std::string duplicate_field_text(std::string_view key);

}  // namespace tavik
