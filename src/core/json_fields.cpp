/*
 * Parses request text into a DOM in which a repeated key stays detectable, then reads typed values
 * and records out of such a DOM. The parser's events drive RequestBuilder, which attaches a value
 * to the innermost open container or drops it when its key was already there. The value readers
 * then take one DOM value and return it converted, or a text that says what was found and what was
 * expected. read_value_record applies a table of such readers to an object or an array, looking
 * for the duplicate marker before a member's reader runs. The parse has to finish before any
 * reader sees the tree.
 */
#include "core/json_fields.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik {

namespace {

using Json = nlohmann::json;

// duplicate_marker writes this subtype and is_duplicate_marker compares against it, so both must
// go on using the same constant.
constexpr std::uint8_t kDuplicateSubtype = 0xD7;

Json duplicate_marker() { return Json::binary({}, kDuplicateSubtype); }

// Builds the value like any DOM reader, except for a key met a second time in one object:
// its member becomes the marker and the value that follows is read and dropped.
class RequestBuilder {
public:
    // An outermost container is stored here and open_ keeps its address, so the builder must not
    // be moved or copied while a parse is running.
    Json root;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        // Inside a dropped value open_.back() is still the object around it; testing the inner
        // keys there would report duplicates that do not exist.
        if (skip_depth_ > 0) return true;
        Json& object = *open_.back();
        if (object.contains(k)) {
            // The earlier value is replaced at once. key_ needs no update because the value that
            // follows never reaches place. A third occurrence finds the marker, writes it again
            // and has its value dropped too.
            object[k] = duplicate_marker();
            skip_next_ = true;
        } else {
            key_ = std::move(k);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The pointers stay valid because an array grows only while it is the innermost open
    // container, when no element of it is on this list.
    std::vector<Json*> open_;  // the containers being filled, innermost last
    // Used by place as soon as the member's value starts, so a nested object may overwrite it: the
    // parent's slot exists by then.
    std::string key_;
    bool skip_next_ = false;   // the value after a repeated key is dropped
    // Containers open within the dropped value, itself included; 0 while values are being kept.
    std::size_t skip_depth_ = 0;

    // Whether the value now starting is dropped (a container's depth is then followed).
    bool skipping(bool container) {
        // For {"a":1,"a":[[2]],"b":3} the repeated key sets skip_next_, the two opening brackets
        // take the depth to 1 and 2, the 2 is dropped, the closing brackets bring it back to 0,
        // and "b" is kept again.
        if (skip_depth_ > 0) {
            if (container) ++skip_depth_;
            return true;
        }
        if (!skip_next_) return false;
        skip_next_ = false;
        if (container) skip_depth_ = 1;
        return true;
    }

    Json* place(Json v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        Json& slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(Json v) {
        if (!skipping(false)) place(std::move(v));
        return true;
    }
    // 128 nested levels pass; the 129th returns false, which stops the parser and makes
    // parse_request_json answer nullopt.
    bool open(Json v) {
        // A dropped value's levels count too: they are read all the same.
        if (open_.size() + skip_depth_ >= kMaxRequestDepth) return false;
        if (!skipping(true)) open_.push_back(place(std::move(v)));
        return true;
    }
    // A dropped container was never pushed, so its end may only lower the depth; popping open_ for
    // it would close the object around it.
    bool close() {
        if (skip_depth_ > 0) --skip_depth_;
        else open_.pop_back();
        return true;
    }
};

}  // namespace

std::optional<Json> parse_request_json(std::string_view text) {
    RequestBuilder builder;
    if (!Json::sax_parse(text, &builder)) return std::nullopt;
    return std::move(builder.root);
}

bool is_duplicate_marker(const Json& v) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kDuplicateSubtype;
}

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        // dump keeps the fraction visible: 1.0 is shown as `1.0`, so it cannot be mistaken for an
        // integer in the message.
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return fmt::format("string {}", quoted_head(v.get_ref<const std::string&>()));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Binary values end here, the duplicate marker among them.
        default: return "value";
    }
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

namespace json {

namespace {

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
    return std::unexpected(invalid_type_text(v, expected));
}

}  // namespace

Read<std::string> text_value(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    // A file name or a field with a NUL would be cut short at the system call (or in a
    // written file) and name something else than what was sent.
    if (v.get_ref<const std::string&>().find('\0') != std::string::npos)
        return std::unexpected(fmt::format("invalid value: {}, expected a string without NUL characters",
                                           describe_json_value(v)));
    return v.get<std::string>();
}

Read<bool> flag_value(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

Read<std::uint64_t> whole_value(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Unsigned values have returned above, so this handles signed storage; -1 falls through to the
    // type error.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return invalid_type(v, "a non-negative whole number");
}

Read<std::uint32_t> u32_value(const Json& v) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // A parsed document holds non-negative integers as unsigned, a built one as signed.
    const bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= kMax
                                                 : v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                                                       v.get<std::int64_t>() <= static_cast<std::int64_t>(kMax);
    if (in_range) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // is_number_integer holds for signed and unsigned storage alike, so 4294967296 and -1 both
    // give an invalid value, while 1.5 goes on to the type error.
    if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u32", describe_json_value(v)));
    return invalid_type(v, "u32");
}

// The field readers run during the walk, so a failure can leave the targets of earlier fields
// already written.
FieldStatus read_value_record(const Json& v, std::span<const ValueField> fields, std::size_t min_elements,
                              std::string_view record_name) {
    if (v.is_array()) {
        // `required` plays no part for arrays: min_elements alone decides how many must be
        // present, and readers of fields past the end are not called.
        for (std::size_t i = 0; i < fields.size() && i < v.size(); ++i)
            if (auto r = fields[i].read(v[i]); !r) return r;
        // With three fields and a minimum of 2, two elements pass, and one element gives "invalid
        // length 1" with "3 elements": the text names the full count, not the minimum.
        if (v.size() < min_elements)
            return std::unexpected(
                fmt::format("invalid length {}, expected {} with {} elements", v.size(), record_name, fields.size()));
        if (v.size() > fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        return {};
    }
    if (!v.is_object()) return invalid_type(v, record_name);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key) continue;
            if (is_duplicate_marker(value)) return std::unexpected(duplicate_field_text(key));
            if (auto r = fields[i].read(value); !r) return r;
            seen[i] = true;
        }
    }
    // The first missing field in table order is the one named. A key given with null counts as
    // seen.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].key));
    return {};
}

}  // namespace json

}  // namespace tavik
