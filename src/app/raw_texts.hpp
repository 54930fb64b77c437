#pragma once
// Names that are not valid UTF-8 (a Latin-1 file name from an old archive or a network
// share) cannot cross to the page as they are: the page receives text, and the broken bytes
// arrive as U+FFFD. The shell remembers each such text it hands over, keyed by the form the
// page sees, and gives the commands the real bytes again when the page sends that form
// back, so a dropped or listed file is checked under its own name.
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavik::app {

class RawTexts {
public:
    // The most texts kept; the oldest is forgotten first.
    static constexpr std::size_t kLimit = 4096;

    // Keeps `raw` when it is not valid UTF-8; a later text with the same page form wins.
    void remember(std::string_view raw);
    // Keeps every string (keys included) of a JSON text as the back end wrote it, before
    // it is made valid for the page.
    void remember_strings_of(std::string_view json_text);
    // Replaces, anywhere in `value`, each string that is the page form of a kept text by
    // that text.
    void restore(nlohmann::json& value) const;

    std::size_t size() const { return raw_by_shown_.size(); }

private:
    std::map<std::string, std::string> raw_by_shown_;
    std::deque<std::string> order_;  // page forms, oldest first
};

}  // namespace tavik::app
