/*
 * Reads a command's arguments out of parsed JSON and shapes its answers. The typed readers go
 * through one template, which looks the key up, settles absence and null, and passes the value to
 * a reader for its type; failures come back as text naming the key and command. The answer helpers
 * turn a text, a written path or an Error into a JSON string or a refusal.
 */
#include "commands/context.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik {

// Each call makes a separate state, so contexts meant to share a cache or sessions must hold the
// same pointer.
std::shared_ptr<ManagedState> setup_app() { return std::make_shared<ManagedState>(); }

// ---- Arguments ---------------------------------------------------------------------------

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

// Three outcomes: a pointer into the caller's JSON, null for an absent key, or an error for a
// repeated one. The pointer lasts no longer than the arguments.
std::expected<const nlohmann::json*, std::string> CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end()) return nullptr;
    if (is_duplicate_marker(*it)) return std::unexpected(invalid_args_text(key, command_, duplicate_field_text(key)));
    return &*it;
}

template <typename T, typename ReadFn>
std::expected<std::optional<T>, std::string> CommandArgs::read(std::string_view key, bool required, ReadFn reader) const {
    const auto found = find(key);
    if (!found) return std::unexpected(found.error());
    const nlohmann::json* v = *found;
    // A required key is missing only when absent: a null is read, and refused by type.
    if (!v && required) return std::unexpected(invalid_args_text(key, command_, missing_key_text(command_, key)));
    // An optional null ends here as no value, while a required null goes on to the reader.
    if (!v || (!required && v->is_null())) return std::optional<T>();
    auto r = reader(*v);
    if (!r) return std::unexpected(invalid_args_text(key, command_, r.error()));
    return std::optional<T>(std::move(*r));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
    auto r = read<std::string>(key, true, json::text_value);
    if (!r) return std::unexpected(std::move(r.error()));
    // The outer level is the expected, the inner one the optional. A required read that succeeds
    // has a value, so both can be dereferenced unchecked.
    return std::move(**r);
}

std::expected<std::optional<std::string>, std::string> CommandArgs::opt_text(std::string_view key) const {
    return read<std::string>(key, false, json::text_value);
}

std::expected<bool, std::string> CommandArgs::flag(std::string_view key) const {
    auto r = read<bool>(key, true, json::flag_value);
    if (!r) return std::unexpected(std::move(r.error()));
    return **r;
}

std::expected<bool, std::string> CommandArgs::opt_flag(std::string_view key) const {
    auto r = read<bool>(key, false, json::flag_value);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->value_or(false);
}

std::expected<std::optional<std::uint64_t>, std::string> CommandArgs::opt_whole(std::string_view key) const {
    return read<std::uint64_t>(key, false, json::whole_value);
}

std::expected<const nlohmann::json*, std::string> CommandArgs::value(std::string_view key) const {
    // This reader accepts whatever it is given, so a JSON null under a required key comes back as
    // a non-null pointer to that null.
    auto r = read<const nlohmann::json*>(key, true, [](const nlohmann::json& v) {
        return std::expected<const nlohmann::json*, std::string>(&v);
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return **r;
}

// ---- Answers -----------------------------------------------------------------------------

CommandAnswer json_text_answer(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

CommandAnswer report_answer(const Result<std::filesystem::path>& written) {
    if (!written) return error_answer(written.error());
    // A path may hold bytes that are not UTF-8, which are replaced before the text goes into JSON.
    return json_text_answer(utf8_lossy(written->string()));
}

std::unexpected<std::string> error_answer(const Error& e) { return std::unexpected(e.full()); }

std::unexpected<Rejection> kinded_error_answer(const Error& e) {
    return std::unexpected(Rejection(e.full(), error_kind_word(e)));
}

std::unexpected<Rejection> run_failure_answer(const Error& e) {
    // An empty kind makes the refusal its text alone.
    return std::unexpected(Rejection(e.full(), e.code == ErrorCode::Cancelled ? error_kind_word(e) : ""));
}

}  // namespace tavik
