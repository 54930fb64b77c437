#include "update/first_install.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "update/install_tree.hpp"
#include "update/trial.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

// What a release tree holds; anything else beside them in the folder it was unpacked into
// is not the release's.
constexpr std::string_view kReleaseParts[] = {"bin", "lib", "share"};
constexpr std::string_view kDesktopEntry = "share/applications/tavik-qc.desktop";
constexpr std::string_view kIcon = "share/icons/hicolor/scalable/apps/tavik-qc.svg";

std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Status write_text(const fs::path& p, std::string_view text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return failf("install: create {}: {}", p.parent_path().string(), ec.message());
    const fs::path scratch = p.parent_path() / fmt::format(".{}.new", p.filename().string());
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out.flush()) return failf("install: write {}", p.string());
    }
    fs::rename(scratch, p, ec);
    if (ec) {
        fs::remove(scratch, ec);
        return failf("install: write {}: {}", p.string(), ec.message());
    }
    return {};
}

// One argument of an Exec line: as it is when plain, else in double quotes with `"`, "`",
// `$` and `\` escaped; then `%` doubled and backslashes escaped once more, as the value
// of a desktop entry key reads them.
std::string exec_argument(std::string_view arg) {
    constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`=";
    std::string quoted;
    if (arg.find_first_of(kReserved) == std::string_view::npos) {
        quoted = std::string(arg);
    } else {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    std::string out;
    for (char c : quoted) {
        if (c == '%') out += '%';
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Result<fs::path> xdg_data_home() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return fs::path(data);  // a relative one is to be ignored
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".local" / "share";
    return fail("install: neither XDG_DATA_HOME nor HOME is set, so there is no folder for the desktop entry");
}

std::string desktop_entry_for(std::string_view entry, const fs::path& launcher) {
    std::string out;
    bool replaced = false;
    for (std::string_view rest = entry; !rest.empty();) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("Exec=") && !replaced) {
            // The program's own arguments (a field code such as %F) stay after it.
            const std::string_view args = line.substr(5);
            const auto space = args.find(' ');
            out += "Exec=" + exec_argument(launcher.string());
            if (space != std::string_view::npos) out += std::string(args.substr(space));
            replaced = true;
        } else {
            out += line;
        }
        out += '\n';
    }
    if (!replaced) out += "Exec=" + exec_argument(launcher.string()) + "\n";
    return out;
}

Result<FirstInstalled> install_first_release(const FirstInstall& what) {
    std::error_code ec;
    if (what.prefix.empty()) return fail("install: no install folder given");
    if (what.prefix.string().find('\n') != std::string::npos)
        return failf("install: a folder whose name holds a line break cannot be started from a menu: {}",
                     outside_head(what.prefix.string()));
    const fs::path wanted = fs::absolute(what.prefix, ec);
    if (!ec) fs::create_directories(wanted / "versions", ec);
    if (ec) return failf("install: create {}: {}", (wanted / "versions").string(), ec.message());
    const fs::path prefix = fs::canonical(wanted, ec);
    if (ec) return failf("install: read {}: {}", wanted.string(), ec.message());
    const fs::path root = fs::canonical(what.release_root, ec);
    if (ec) return failf("install: read {}: {}", what.release_root.string(), ec.message());

    const fs::path current = prefix / "current";
    const fs::path release = fs::path("versions") / what.version;
    const fs::path folder = prefix / release;
    bool in_place = false;  // the release is there and current already
    const auto current_status = fs::symlink_status(current, ec);
    if (fs::exists(current_status)) {
        if (!fs::is_symlink(current_status))
            return failf("install: {} is there and is not a link; choose another install folder", current.string());
        const fs::path target = fs::read_symlink(current, ec);
        const auto named = release_link(prefix, target);
        if (!named || named->filename() != what.version)
            return failf("install: {} holds release {} already; `tavik-qc-cli update_install --version X` updates it",
                         prefix.string(), named ? named->filename().string() : target.string());
        in_place = true;
    }

    const InstallLayout layout{prefix, fs::path("bin") / "tavik-qc-cli", what.version};
    if (!in_place) {
        auto scratch = InstallScratch::create(layout);  // one install at a time
        if (!scratch) return std::unexpected(scratch.error());
        const fs::path tree = scratch->tree();
        fs::create_directory(tree, ec);
        for (const auto part : kReleaseParts) {
            if (ec || !fs::exists(root / part)) continue;
            fs::copy(root / part, tree / part, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
        if (ec) return failf("install: copy {} into {}: {}", root.string(), prefix.string(), ec.message());
        if (!fs::is_regular_file(tree / layout.program, ec))
            return failf("install: {} holds no release (no {})", root.string(), layout.program.string());
        if (auto ok = restrict_permissions(tree); !ok) return std::unexpected(ok.error());
        if (auto ok = sync_tree(tree); !ok) return std::unexpected(ok.error());
        // A folder of this version that is not current is what an earlier try left.
        if (fs::exists(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);
        fs::rename(tree, folder, ec);
        if (ec) return failf("install: rename {}: {}", folder.string(), ec.message());
        if (auto ok = point_current_at(prefix, release); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = write_launchers(layout); !ok) return std::unexpected(ok.error());

    FirstInstalled done{prefix / "bin" / "tavik-qc", prefix / "bin" / "tavik-qc-cli", {}};
    if (const auto entry = read_text(folder / kDesktopEntry)) {
        done.desktop_entry = what.data_home / "applications" / "tavik-qc.desktop";
        if (auto ok = write_text(done.desktop_entry, desktop_entry_for(*entry, done.window)); !ok)
            return std::unexpected(ok.error());
        if (const auto icon = read_text(folder / kIcon))
            if (auto ok = write_text(what.data_home / "icons/hicolor/scalable/apps/tavik-qc.svg", *icon); !ok)
                return std::unexpected(ok.error());
    }
    return done;
}

}  // namespace tavik::update
