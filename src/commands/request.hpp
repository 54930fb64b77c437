#pragma once
// One request of a front end, {"id":…,"cmd":…,"args":{…}}, read the same way for the
// command line's --stdio and the window's bridge, and the value text of its answer.
//
//   auto r = parse_request(line, DuplicateArgKeys::refuse);
//   if (!r) answer(r.error().id, std::unexpected(r.error().text));   // id null: unreadable
//   else dispatcher.invoke(r->cmd, r->args, ...);
//
// Every request that is refused still has its id read where the text allows it, so the
// sender gets exactly one answer for it. Error texts quote at most a short head of what
// was sent.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"

namespace tavik {

// A request longer than this is refused unread; no argument of any command needs more.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{1} << 20;

// What becomes of a key given twice inside `args`. The command line refuses it by name
// (a request line written by hand or by a script may carry two values and mean either);
// the window's page sends an object it built, and a key given twice there is read as the
// browser's own parser reads it, the last one kept.
enum class DuplicateArgKeys { refuse, last_wins };

// `id_text`: a number id exactly as it was sent ("18446744073709551616", "-0", "1e2"), which
// an answer echoes as it came, since a JSON number does not keep its spelling; empty for
// an id that is no number.
struct Request {
    nlohmann::json id;
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
    std::string id_text = {};
};
// The id when it could be read (null otherwise) and why the text is no request.
struct RequestError {
    nlohmann::json id;
    std::string text;
    std::string id_text = {};
};

// Refused, each with a text starting "invalid request: ": a text over kMaxRequestBytes,
// not valid UTF-8, not JSON (a number out of range and a lone escaped surrogate included),
// nested deeper than kMaxRequestDepth, not an object, "id" or "cmd" given twice, "cmd" not
// a string, "args" neither an object nor null, a text holding a NUL byte (what follows one
// is no part of the JSON a reader that stops there sees), an empty or blank text. The id is read from the text alone when the
// whole cannot be.
std::expected<Request, RequestError> parse_request(std::string_view text, DuplicateArgKeys duplicates);

// The text that refuses a request of `bytes` bytes, for a reader that stops reading it at
// the limit.
std::string oversized_request_text(std::size_t bytes);

// The JSON text of a successful answer's value: as the command wrote it, or for a byte
// answer the array of its byte values.
std::string answer_value_json(std::string_view value, AnswerBody body);

}  // namespace tavik
