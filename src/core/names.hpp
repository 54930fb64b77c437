#pragma once
// Names and texts taken from files, as messages quote them and as the readers test them.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavik {

// A text taken from a file, as error messages quote it: between double quotes, with a
// double quote, backslash, NUL, tab, line feed or carriage return escaped with a
// backslash and every other control character (C0, DEL and the C1 range) as \u{hex}, so
// that odd bytes stay visible.
std::string quoted_text(std::string_view text);

// The extension of a path's last component with its dot, ASCII letters lower-cased
// (".WAV" -> ".wav"); empty when there is none (a name whose only dot is its first
// character has none). `has_extension` tests it against lower-case extensions with dots.
std::string lower_extension(const std::filesystem::path& path);
bool has_extension(const std::filesystem::path& path, std::initializer_list<std::string_view> lower_exts);

// A path as a text that tells it from every other and that path_of_listed_text turns back
// into the path: the path itself when it is valid UTF-8, else each component that is not
// as distinct_name_text gives it ("/share/Song\xff.wav" -> "/share/Song\uFFFD.wav~<digest>").
std::string distinct_path_text(const std::filesystem::path& path);

// The path a text names, a distinct_path_text included: the text itself when something is
// there, or when none of its components is a distinct name text; else each such component
// that names nothing is replaced by the name, in the folder before it, whose
// distinct_name_text it is (when there is one). Only folders on the way are listed.
std::filesystem::path path_of_listed_text(std::string_view text);

}  // namespace tavik
