#include "commands/request_json.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavik {

namespace {

using Json = nlohmann::json;

constexpr std::uint8_t kDuplicateSubtype = 0xD7;

Json duplicate_marker() { return Json::binary({}, kDuplicateSubtype); }

// Builds the value like any DOM reader, except for a key met a second time in one object:
// its member becomes the marker and the value that follows is read and dropped.
class RequestBuilder {
public:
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
        if (skip_depth_ > 0) return true;
        Json& object = *open_.back();
        if (object.contains(k)) {
            object[k] = duplicate_marker();
            skip_next_ = true;
        } else {
            key_ = std::move(k);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    std::vector<Json*> open_;  // the containers being filled, innermost last
    std::string key_;
    bool skip_next_ = false;   // the value after a repeated key is dropped
    std::size_t skip_depth_ = 0;

    // Whether the value now starting is dropped (a container's depth is then followed).
    bool skipping(bool container) {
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
    bool open(Json v) {
        if (!skipping(true)) open_.push_back(place(std::move(v)));
        return true;
    }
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

}  // namespace tavik
