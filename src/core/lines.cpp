/*
 * Cuts a text into lines that are views into the caller's buffer, which must outlive them;
 * "a\n\nb" keeps its empty middle line.
 */
#include "core/lines.hpp"

namespace tavik {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

}  // namespace tavik
