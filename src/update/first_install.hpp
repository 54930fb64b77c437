#pragma once
// The first install of a release into an install folder of the user's, in one step from
// the unpacked release archive: `tavik-qc-cli install PREFIX`.
//
//   PREFIX/versions/1.0.14/           the release, copied from where it was unpacked
//   PREFIX/current -> versions/1.0.14
//   PREFIX/bin/tavik-qc, tavik-qc-cli the launchers every start goes through
//   $XDG_DATA_HOME/applications/tavik-qc.desktop                 Exec= the window's launcher
//   $XDG_DATA_HOME/icons/hicolor/scalable/apps/tavik-qc.svg
//
// The installed program is started once through its launcher before the menu entry is
// written or the install counts: a folder where it cannot start (a file system mounted
// noexec) is refused in words that say so, and what the install put there is taken out
// again. Later releases come by `update_install`. Installing the same release again compares the
// installed release with it and copies it again when a file is missing or differs; a
// folder that already holds another release is left alone.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tavik::update {

struct FirstInstall {
    std::filesystem::path release_root;  // the unpacked release: bin/, share/
    std::string version;                 // its version, "1.0.14"
    std::filesystem::path prefix;        // the install folder to make
    std::filesystem::path data_home;     // where the desktop entry and the icon go
    // How the installed program is started once, through its launcher, before the install
    // counts: empty for its check mode (`--version`); a test puts a start of its own.
    std::function<Status(const std::filesystem::path& launcher, std::string_view version)> start = {};
};

struct FirstInstalled {
    std::filesystem::path window;  // PREFIX/bin/tavik-qc
    std::filesystem::path command_line;
    std::filesystem::path desktop_entry;  // empty when the release holds none, or no_menu_entry says why not
    bool repaired = false;                // installed already, but its files had changed
    std::string replaced_entry;           // what the menu entry started before, when another install's
    // Why there is no menu entry, when a folder it would go into is another account's:
    // "/home/u/.local/share belongs to u, not to root: no menu entry written".
    std::string no_menu_entry;
};

// The folder the desktop entry and the icon go under: XDG_DATA_HOME, else
// ~/.local/share. Error: neither is known.
Result<std::filesystem::path> xdg_data_home();

// The desktop entry `entry` (the release's own) with its Exec line starting `launcher`,
// quoted as desktop entries quote an argument.
std::string desktop_entry_for(std::string_view entry, const std::filesystem::path& launcher);

Result<FirstInstalled> install_first_release(const FirstInstall& what);

}  // namespace tavik::update
