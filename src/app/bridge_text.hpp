#pragma once
// What the bridge hands to the page, as script text. The page receives answers through
// window.__tavik.settle(id, ok, valueJson) and events through
// window.__tavik.emit(name, payloadJson); both values arrive as JSON texts inside string
// literals, so nothing from a file or a child process is ever evaluated as script.
// The web view refuses text that is not UTF-8 (it would arrive empty), so every text is
// made valid first, with U+FFFD for each broken sequence.
#include <string>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik::app {

// A JavaScript string literal (double-quoted) holding `text` made valid UTF-8; U+2028 and
// U+2029 are escaped as well.
std::string js_string_literal(std::string_view text);

// A JSON string holding `text` made valid UTF-8: the value of an answer or event that is
// one text.
std::string json_string(std::string_view text);

// The value of a refused call: its text as one JSON string, or, for a refusal with a kind,
// {"error": text, "kind": word}, with "path" when the refusal names the file it is about and
// "running" when it names the commands at work.
std::string rejection_json(std::string_view text, std::string_view kind, std::string_view path = {},
                           std::span<const std::string> running = {});

// "window.__tavik.settle(<id>,<ok>,<valueJson literal>)"; a value that is not valid
// UTF-8 is made so first.
std::string settle_script(const nlohmann::json& id, bool ok, std::string_view value_json);
// "window.__tavik.emit(<name literal>,<payloadJson literal>)"
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace tavik::app
