#include "commands/request.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace tavik {

namespace {

using Json = nlohmann::json;

RequestError refused(Json id, std::string_view why, std::string id_text = {}) {
    return {std::move(id), fmt::format("invalid request: {}", why), std::move(id_text)};
}

// The id of an object read with duplicate markers: null when absent or given twice.
Json readable_id(const Json& v) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find("id");
    if (it == v.end() || is_duplicate_marker(*it)) return nullptr;
    return *it;
}

// What can be made of a text the reader refused, without reading its values: how deep its
// objects and arrays go (outside strings), and the value of its top-level "id" member,
// read alone (null when absent, given twice or itself unreadable). So a request refused for
// a number out of range, a lone escaped surrogate or its depth still names its id.
struct LooseShape {
    std::size_t depth = 0;
    Json id;
    std::string id_text;  // a number id as written, else empty
};

LooseShape loose_shape(std::string_view t) {
    LooseShape shape;
    std::size_t depth = 0, ids = 0;
    bool top_object = false, expect_key = false, key_is_id = false;
    std::size_t id_start = std::string_view::npos, id_end = std::string_view::npos;
    const auto end_id_value = [&](std::size_t at) {
        if (id_start != std::string_view::npos && id_end == std::string_view::npos) id_end = at;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] != '"') j += t[j] == '\\' ? 2 : 1;
            if (depth == 1 && top_object && expect_key) {
                key_is_id = t.substr(i + 1, std::min(j, t.size()) - i - 1) == "id";
                expect_key = false;
            }
            i = j;
        } else if (c == '{' || c == '[') {
            if (depth == 0) top_object = c == '{';
            shape.depth = std::max(shape.depth, ++depth);
            if (depth == 1) expect_key = true;
        } else if (c == '}' || c == ']') {
            if (depth == 1) end_id_value(i);
            if (depth > 0) --depth;
        } else if (depth == 1 && c == ':' && key_is_id) {
            key_is_id = false;
            if (++ids == 1) id_start = i + 1;
        } else if (depth == 1 && c == ',') {
            end_id_value(i);
            expect_key = true;
        }
    }
    if (ids == 1 && id_end != std::string_view::npos) {
        const std::string_view value = t.substr(id_start, id_end - id_start);
        if (auto id = parse_request_json(value)) {
            shape.id = std::move(*id);
            if (shape.id.is_number()) {
                constexpr std::string_view kBlank = " \t\r\n";
                const std::size_t first = value.find_first_not_of(kBlank);
                shape.id_text = std::string(value.substr(first, value.find_last_not_of(kBlank) - first + 1));
            }
        }
    }
    return shape;
}

// A text the reader refused: too deep, or no JSON text; with its id where it can be read.
RequestError unreadable(std::string_view text) {
    LooseShape shape = loose_shape(text);
    if (shape.depth > kMaxRequestDepth)
        return refused(std::move(shape.id), fmt::format("it nests deeper than {} levels", kMaxRequestDepth),
                       std::move(shape.id_text));
    return refused(std::move(shape.id), "not a JSON text", std::move(shape.id_text));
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
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected(refused(nullptr, "an empty line"));
    if (const auto fault = utf8_first_fault(text)) {
        // JSON is UTF-8; the id is still read from the text made valid, so the sender
        // learns which of its requests this was.
        LooseShape shape = loose_shape(utf8_lossy(text));
        return std::unexpected(refused(std::move(shape.id),
                                       fmt::format("not valid UTF-8 ({})", utf8_fault_text(*fault)),
                                       std::move(shape.id_text)));
    }
    // A reader that stops at a NUL byte would run the request before it and never see the
    // rest: no request holds one.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        LooseShape shape = loose_shape(text.substr(0, nul));
        return std::unexpected(refused(std::move(shape.id), fmt::format("it holds a NUL byte at byte {}", nul),
                                       std::move(shape.id_text)));
    }
    const auto parsed = parse_request_json(text);
    if (!parsed) return std::unexpected(unreadable(text));
    if (!parsed->is_object()) return std::unexpected(refused(nullptr, "not a JSON object"));
    const Json& v = *parsed;
    if (const auto it = v.find("id"); it != v.end() && is_duplicate_marker(*it))
        return std::unexpected(refused(nullptr, "\"id\" is given twice"));
    Request r;
    r.id = readable_id(v);
    if (r.id.is_number()) r.id_text = loose_shape(text).id_text;
    const auto cmd = v.find("cmd");
    if (cmd != v.end() && is_duplicate_marker(*cmd))
        return std::unexpected(refused(r.id, "\"cmd\" is given twice", r.id_text));
    if (cmd == v.end() || !cmd->is_string())
        return std::unexpected(refused(r.id, "\"cmd\" must be a string", r.id_text));
    r.cmd = cmd->get<std::string>();
    const auto args = v.find("args");
    if (args != v.end() && is_duplicate_marker(*args))
        return std::unexpected(refused(r.id, "\"args\" is given twice", r.id_text));
    if (args == v.end() || args->is_null()) return r;
    if (!args->is_object()) return std::unexpected(refused(r.id, "\"args\" must be an object", r.id_text));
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
