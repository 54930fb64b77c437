#pragma once
// The per-user folders the program keeps its own files in. The program's home is Windows,
// where LOCALAPPDATA (else APPDATA) names the per-user data folder; elsewhere, where
// neither is set, XDG_DATA_HOME stands in, else ~/.local/share. An empty variable counts
// as unset. Nothing is created or tested here.
#include <filesystem>
#include <optional>

namespace tavik {

// None when no base folder is known.
std::optional<std::filesystem::path> user_data_base_dir();

}  // namespace tavik
