/*
 * Picks the folder a chooser starts in and derives from a finished choice the folder to remember.
 */
#include "app/chooser.hpp"

#include <filesystem>
#include <system_error>

namespace tavik::app {

std::string chooser_start_folder(std::string_view default_path, std::string_view last_folder, std::string_view home) {
    if (default_path.find('/') != std::string_view::npos) return {};
    std::error_code ec;
    // The error_code overload keeps a folder that has vanished or cannot be examined from
    // throwing; `home` is used instead.
    if (!last_folder.empty() && std::filesystem::is_directory(std::filesystem::path(last_folder), ec)) {
        return std::string(last_folder);
    }
    return std::string(home);
}

std::string chosen_folder(std::string_view chosen, bool is_folder) {
    if (chosen.empty() || is_folder) return std::string(chosen);
    return std::filesystem::path(chosen).parent_path().string();
}

}  // namespace tavik::app
