/*
 * Builds the JSON and the script lines that carry results and events to the page. Text passes
 * through utf8_lossy first, since nlohmann's dump throws on invalid UTF-8. The scripts hand their
 * JSON over as a string literal, so the page receives text and not an object, and they do nothing
 * while window.__tavik is not set.
 */
#include "app/bridge_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::app {

std::string json_string(std::string_view text) { return nlohmann::json(utf8_lossy(text)).dump(); }

std::string rejection_json(std::string_view text, std::string_view kind, std::string_view path,
                           std::span<const std::string> running) {
    // Without a kind the rejection is a bare JSON string. With one it is an object, where path and
    // running appear only when not empty.
    if (kind.empty()) return json_string(text);
    nlohmann::json o = nlohmann::json::object();
    o["error"] = utf8_lossy(text);
    o["kind"] = utf8_lossy(kind);
    if (!path.empty()) o["path"] = utf8_lossy(path);
    if (!running.empty()) {
        nlohmann::json& names = o["running"] = nlohmann::json::array();
        for (const std::string& name : running) names.push_back(utf8_lossy(name));
    }
    return o.dump();
}

std::string js_string_literal(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size() + 2);
    out += '"';
    // Goes byte by byte: the bytes of multi-byte characters are 0x80 or above, so apart from the
    // two separators they are copied unchanged.
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{:04x}", c);
                } else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
                    // Line and paragraph separators end a line in older script engines.
                    out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // With the loop's own step this passes all three bytes of the separator.
                    i += 2;
                } else if (c == '<') {
                    // Harmless in a script, but never lets "</script" or "<!--" appear.
                    out += "\\u003c";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

std::string settle_script(const nlohmann::json& id, bool ok, std::string_view value_json) {
    // The id goes in as a JSON value, so a number stays a number: id 7, ok and the value null give
    // settle(7,true,"null"). Invalid UTF-8 in an id is replaced instead of throwing.
    return fmt::format("window.__tavik&&window.__tavik.settle({},{},{});",
                       id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), ok ? "true" : "false",
                       js_string_literal(value_json));
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
    return fmt::format("window.__tavik&&window.__tavik.emit({},{});", js_string_literal(event),
                       js_string_literal(payload_json));
}

}  // namespace tavik::app
