#pragma once
// Texts read line by line (os-release files, uri-lists).
#include <string_view>
#include <vector>

namespace tavik {

// The lines of a text split at "\n", each without a "\r" before it; a text ending in a
// line break has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace tavik
