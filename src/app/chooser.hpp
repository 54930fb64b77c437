#pragma once
// Where the file and folder choosers open. GTK's own start is its "Recent" list, where a
// typed path and Return do nothing: the choosers open on a folder instead.
#include <string>
#include <string_view>

namespace tavik::app {

// The folder a chooser opens on: none when the page names a path with a folder in it (the
// chooser goes where the page put it); else the last folder a chooser gave while it is still
// a folder, else `home`.
std::string chooser_start_folder(std::string_view default_path, std::string_view last_folder, std::string_view home);

// The folder to remember from a choice: a chosen folder itself, a chosen file's folder.
std::string chosen_folder(std::string_view chosen, bool is_folder);

}  // namespace tavik::app
