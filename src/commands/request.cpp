#include "commands/request.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace tavik {

namespace {

using Json = nlohmann::json;

RequestError refused(Json id, std::string_view why) { return {std::move(id), fmt::format("invalid request: {}", why)}; }

// The id of an object read with duplicate markers: null when absent or given twice.
Json readable_id(const Json& v) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find("id");
    if (it == v.end() || is_duplicate_marker(*it)) return nullptr;
    return *it;
}

bool holds_duplicate(const Json& v) {
    if (is_duplicate_marker(v)) return true;
    if (v.is_object() || v.is_array())
        for (const auto& e : v)
            if (holds_duplicate(e)) return true;
    return false;
}

}  // namespace

std::string oversized_request_text(std::size_t bytes) {
    return fmt::format("invalid request: it holds {} bytes, more than the {} a request may hold", bytes,
                       kMaxRequestBytes);
}

std::expected<Request, RequestError> parse_request(std::string_view text, DuplicateArgKeys duplicates) {
    if (text.size() > kMaxRequestBytes) return std::unexpected(RequestError{nullptr, oversized_request_text(text.size())});
    if (const auto fault = utf8_first_fault(text)) {
        // JSON is UTF-8; the id is still read from the text made valid, so the sender
        // learns which of its requests this was.
        const auto lossy = parse_request_json(utf8_lossy(text));
        return std::unexpected(refused(lossy ? readable_id(*lossy) : Json(),
                                       fmt::format("not valid UTF-8 ({})", utf8_fault_text(*fault))));
    }
    const auto parsed = parse_request_json(text);
    if (!parsed) return std::unexpected(refused(nullptr, "not a JSON text"));
    if (!parsed->is_object()) return std::unexpected(refused(nullptr, "not a JSON object"));
    const Json& v = *parsed;
    if (const auto it = v.find("id"); it != v.end() && is_duplicate_marker(*it))
        return std::unexpected(refused(nullptr, "\"id\" is given twice"));
    Request r;
    r.id = readable_id(v);
    const auto cmd = v.find("cmd");
    if (cmd != v.end() && is_duplicate_marker(*cmd))
        return std::unexpected(refused(r.id, "\"cmd\" is given twice"));
    if (cmd == v.end() || !cmd->is_string()) return std::unexpected(refused(r.id, "\"cmd\" must be a string"));
    r.cmd = cmd->get<std::string>();
    const auto args = v.find("args");
    if (args != v.end() && is_duplicate_marker(*args))
        return std::unexpected(refused(r.id, "\"args\" is given twice"));
    if (args == v.end() || args->is_null()) return r;
    if (!args->is_object()) return std::unexpected(refused(r.id, "\"args\" must be an object"));
    if (duplicates == DuplicateArgKeys::last_wins && holds_duplicate(*args)) {
        // Rare: read the text once more the plain way, where the last of two keys stays.
        r.args = Json::parse(text, nullptr, false).at("args");
    } else {
        r.args = *args;
    }
    return r;
}

std::string answer_value_json(std::string_view value, AnswerBody body) {
    if (body == AnswerBody::Json) return std::string(value);
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(static_cast<unsigned char>(value[i]));
    }
    out += ']';
    return out;
}

}  // namespace tavik
