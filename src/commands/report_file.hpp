#pragma once
// Where the exported HTML reports go: a private folder of the current user inside the
// temporary directory, so that nobody else can plant a link under a report's fixed name.
// The folder is made with mode 0700 and used only when it is a real folder (not a link)
// owned by this user; a report is written to a new file there and renamed over its name,
// so an existing report is replaced and nothing at the name is ever written through.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik {

// TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// "{temp}/tavik-qc-{uid}", made absolute.
std::filesystem::path report_folder_path(const std::optional<std::filesystem::path>& temp_dir);

// The report folder, made when absent and checked to be this user's own; also where
// other temporary files of the user go (the capture of an encode check). Error: the
// system's description or why the folder was refused.
Result<std::filesystem::path> private_temp_folder(const std::optional<std::filesystem::path>& temp_dir);

// Writes the document as `file_name` into the report folder (made when absent) and
// answers the file's full path. Every failure is "write report: {}" with the system's
// description, or with why the folder or the name was refused ("a link is in the way at
// {path}" for a symbolic link, or a file with a second name, standing at the name).
Result<std::filesystem::path> write_report(const std::optional<std::filesystem::path>& temp_dir,
                                           std::string_view file_name, std::string_view document);

// The last component of a path, trailing separators ignored; none for a root or a path
// ending in "..". A name that is not valid UTF-8 is decoded lossily (U+FFFD) and followed
// by "~" and 16 hexadecimal digits of a digest of its bytes.
std::optional<std::string> path_last_component(std::string_view path);
// The last component less its last extension (a name whose only dot is its first
// character is its own stem), as above.
std::optional<std::string> path_stem(std::string_view path);

// The full path of what a report checked, as its head names it: made absolute against the
// working folder, a name that is not UTF-8 as distinct_path_text gives it.
std::string checked_path_text(std::string_view path);

// The longest report name: the file system takes 255 bytes, and the scratch file a report
// is written to first adds a dot, the process id, a counter and ".part".
inline constexpr std::size_t kMaxReportNameBytes = 224;
// "{prefix}{slot}.html"; when that would pass kMaxReportNameBytes, the slot's head and a
// digest of the whole slot ("tavik-qc-{head}~{16 hex digits}.html").
std::string report_file_name(std::string_view prefix, std::string_view slot);
// "{prefix}{slot}.html" with the stem of the file (or the fallback).
std::string report_file_name_for_file(std::string_view prefix, std::string_view path, std::string_view fallback);
// "{prefix}{slot}.html" with the folder's last component (or the fallback).
std::string report_file_name_for_folder(std::string_view prefix, std::string_view folder, std::string_view fallback);

}  // namespace tavik
