#include "update/first_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/entry.hpp"
#include "core/io.hpp"
#include "core/owned_fd.hpp"
#include "core/write_file.hpp"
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
// Where the icon goes under the user's data folder.
constexpr std::string_view kIconFolder = "icons/hicolor/scalable/apps";
// How every launcher an install writes begins.
constexpr std::string_view kLauncherHead = "#!/bin/sh\n# TAVIK QC launcher";

std::optional<std::string> read_text(const fs::path& p) {
    auto file = ReadFile::open(p);
    if (!file) return std::nullopt;
    auto text = read_up_to(*file, std::numeric_limits<std::size_t>::max());
    if (!text) return std::nullopt;
    return std::move(*text);
}

Status write_text(const fs::path& p, std::string_view text, std::vector<MadeFolder>& made) {
    if (auto ok = make_folders(p.parent_path(), 0755, made); !ok) return fail("install", ok.error());
    if (auto ok = write_whole_file(p, text, 0644); !ok) return fail("install", ok.error());
    return {};
}

// What an install may find in PREFIX/bin: the launchers and what a writer killed between
// writing and renaming one left.
bool launcher_file(const fs::path& p) {
    const std::string name = p.filename().string();
    for (const std::string_view program : {"tavik-qc", "tavik-qc-cli"}) {
        if (name == program) {
            const auto text = read_text(p);
            return fs::is_regular_file(fs::symlink_status(p)) && text && text->starts_with(kLauncherHead);
        }
        if (name.starts_with(fmt::format(".{}.", program))) return true;
    }
    return false;
}

// Anything in the install folder's own places that no install made, or none: a folder of
// the user's (mixes in `versions`, scripts in `bin`) is never taken over, as an update
// would remove or replace what is in it.
std::optional<fs::path> foreign_entry(const fs::path& prefix) {
    std::error_code ec;
    for (const char* own : {"versions", "bin"}) {
        const auto st = fs::symlink_status(prefix / own, ec);
        if (fs::exists(st) && !fs::is_directory(st)) return prefix / own;
    }
    std::vector<fs::path> foreign;
    for (auto it = fs::directory_iterator(prefix / "versions", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!it->path().filename().native().starts_with(".incoming-") && !is_marked_release(it->path()))
            foreign.push_back(it->path());
    ec.clear();
    for (auto it = fs::directory_iterator(prefix / "bin", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (!launcher_file(it->path())) foreign.push_back(it->path());
    if (foreign.empty()) return std::nullopt;
    return *std::min_element(foreign.begin(), foreign.end());  // the same one named every time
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

// Whether everything in `folder` is this user's: what another account made there may not be
// what the install copied, whatever it holds.
bool all_own(const fs::path& folder) {
    const auto own = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
    };
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!own(it->path())) return false;
    return !ec && own(folder);
}

// Whether the release folder `folder` holds exactly the release tree at `root` (its parts,
// file by file, byte by byte, and no more), besides its mark, and all of it is the user's.
bool same_release(const fs::path& root, const fs::path& folder) {
    if (!all_own(folder)) return false;
    bool unreadable = false;
    const auto listing = [&unreadable](const fs::path& base) {
        std::vector<std::pair<fs::path, fs::file_type>> out;
        for (const auto part : kReleaseParts) {
            std::error_code ec;
            const auto type = fs::symlink_status(base / part, ec).type();
            if (type == fs::file_type::not_found) continue;
            out.emplace_back(fs::path(part), type);
            if (type != fs::file_type::directory) continue;
            for (auto it = fs::recursive_directory_iterator(base / part, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                out.emplace_back(it->path().lexically_relative(base), it->symlink_status(ec).type());
            unreadable = unreadable || ec;
        }
        return out;
    };
    auto want = listing(root), have = listing(folder);
    if (unreadable) return false;
    std::error_code ec;
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    if (want != have) return false;
    for (const auto& [name, type] : want) {
        if (type == fs::file_type::symlink && fs::read_symlink(root / name, ec) != fs::read_symlink(folder / name, ec))
            return false;
        if (type == fs::file_type::regular && (fs::file_size(root / name, ec) != fs::file_size(folder / name, ec) ||
                                               read_text(root / name) != read_text(folder / name)))
            return false;
    }
    return !ec;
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

namespace {

// What an install put into folders that were there before it took the install folder's lock,
// taken out again when the install fails: never what was there before it.
class TakenOutOnFailure {
public:
    // Notes `p` when nothing is there yet.
    void note_if_missing(const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) made_.push_back(p);
    }
    void keep() { made_.clear(); }
    ~TakenOutOnFailure() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)remove_tree(*it);
    }

private:
    std::vector<fs::path> made_;
};

// Whether programs may start from `folder`: not on a file system mounted noexec.
bool mounted_noexec(const fs::path& folder) {
    struct statvfs st{};
    return ::statvfs(folder.c_str(), &st) == 0 && (st.f_flag & ST_NOEXEC) != 0;
}

// The refusal of an install whose program did not start from `prefix`, naming the cause
// where it can be told.
Error start_refusal(const fs::path& prefix, const fs::path& folder, const Error& why) {
    if (mounted_noexec(prefix / "bin") || mounted_noexec(folder / "bin"))
        return Error(fmt::format("install: TAVIK QC cannot start from {}: it lies on a file system mounted noexec, where "
                                 "no program may start ({}); choose an install folder on another file system, or mount "
                                 "this one without noexec",
                                 prefix.string(), why.full()));
    return Error(fmt::format("install: TAVIK QC does not start from {} ({})", prefix.string(), why.full()));
}

// The name the system knows account `uid` by, else its number.
std::string account_text(uid_t uid) { return account_name(uid).value_or(std::to_string(uid)); }

// Why the menu entry and its icon may not go under `data_home`, when they may not: a folder
// they would be written into, or a folder would be made in, that is not the running
// account's ("/home/u/.local/share belongs to u, not to root: no menu entry written"). Root
// run with a user's HOME or XDG_DATA_HOME (as `sudo -E` leaves them) would otherwise make
// folders of root's in that home, where no program of the user's could put a menu entry or an
// icon again. Every folder from each of the two down to `data_home` is looked at, and where
// `data_home` is missing, the folder it would be made in.
std::optional<std::string> menu_folders_of_another(const fs::path& data_home) {
    std::error_code ec;
    fs::path top = fs::absolute(data_home, ec).lexically_normal();
    if (ec) return std::nullopt;  // the writes answer for it
    if (!top.has_filename() && top != top.root_path()) top = top.parent_path();  // a final slash
    const uid_t me = ::geteuid();
    // What stands at `p`, links followed.
    const auto look = [](const fs::path& p) -> OsResult<EntryStat> {
        if (p == p.parent_path()) {
            auto root = Folder::open(p);
            if (!root) return std::unexpected(root.error());
            return stat_of(*root);
        }
        auto above = Folder::open(p.parent_path());
        if (!above) return std::unexpected(above.error());
        return stat_of(Entry::in(*above, p.filename().native()), Follow::Yes);
    };
    for (const fs::path& into : {top / "applications", top / kIconFolder}) {
        for (fs::path p = into;; p = p.parent_path()) {
            const auto st = look(p);
            // What cannot be looked at (a file where a folder goes) the writes answer for.
            if (!st && st.error().code != ENOENT) break;
            if (st && st->owner != me)
                return fmt::format("{} belongs to {}, not to {}: no menu entry written", p.string(),
                                   account_text(st->owner), account_text(me));
            const fs::path from_top = p.lexically_relative(top);
            const bool below_top = !from_top.empty() && from_top != "." && *from_top.begin() != "..";
            if ((st && !below_top) || p == p.parent_path()) break;
        }
    }
    return std::nullopt;
}

// One refusal of an install folder whose name a menu or the launcher cannot use: the menu
// entry and the launcher name the install folder by its real name, links followed, whatever
// name reached it (`typed`).
Status refuse_unstartable_name(const fs::path& real, const fs::path& typed) {
    const std::string& name = real.native();
    const std::string reached =
        name == typed.native() ? std::string() : fmt::format(" (reached as {})", outside_head(typed.string()));
    if (name.find('\n') != std::string::npos)
        return failf("install: a folder whose name holds a line break cannot be started from a menu: {}{}",
                     outside_head(name), reached);
    // Menus read `%` in a menu entry as a field code and refuse the entry.
    if (name.find('%') != std::string::npos)
        return failf("install: a folder whose name holds `%` cannot be started from a menu: {}{}", name, reached);
    return {};
}

// What the install folder `prefix` holds, judged as the install finds it (nothing, when it is
// not there yet): anything no install made, a folder others may write to, or a `current` that
// is not the link of an install refuses it. Whether release `version` is in place and current
// already (not when `current` names it and its folder is gone: that is copied again).
Result<bool> judge_install_folder(const fs::path& prefix, std::string_view version) {
    if (auto foreign = foreign_entry(prefix))
        return failf("install: {} holds {}, which no install of TAVIK QC made; choose another install folder",
                     prefix.string(), foreign->string());
    // Whoever else may write here could change which program the user's next start runs.
    if (auto ok = refuse_open_install_folder(prefix); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    const fs::path current = prefix / "current";
    const fs::path release = fs::path("versions") / version;
    const auto current_status = fs::symlink_status(current, ec);
    if (!fs::exists(current_status)) return false;
    if (!fs::is_symlink(current_status)) {
        // A copy of an install folder made by following its links (cp -rL) holds a copy of a
        // release at `current`, marked as the install marks it: the link goes back in its place.
        if (fs::is_directory(current_status) && marked_release_version(current)) return false;
        return failf("install: {} is there and is not a link; choose another install folder", current.string());
    }
    const fs::path target = fs::read_symlink(current, ec);
    if ((target.lexically_normal() / "").parent_path() == release && !fs::exists(fs::symlink_status(prefix / release, ec)))
        return false;
    const auto named = release_link(prefix, target);
    if (!named || !is_marked_release(prefix / *named))
        return failf("install: {} names {}, which no install of TAVIK QC made; choose another install folder",
                     current.string(), outside_head(target.string()));
    if (named->filename() != version)
        return failf("install: {} holds release {} already; `tavik-qc-cli update_install --version X` updates it",
                     prefix.string(), named->filename().string());
    return true;
}

// Where an install goes, once every refusal that can be told before anything is made has
// been told: the unpacked release, and the install folder as typed and by its real name.
struct InstallPlan {
    fs::path root;
    fs::path wanted;
    fs::path planned;
};

// Every refusal of the install, before anything is made. Those of the install folder are told
// again once it is made and locked, as another install may have changed it meanwhile.
Result<InstallPlan> refusals(const FirstInstall& what) {
    std::error_code ec;
    if (what.prefix.empty()) return fail("install: no install folder given");
    InstallPlan plan;
    plan.wanted = fs::absolute(what.prefix, ec);
    if (ec) return failf("install: read {}: {}", what.prefix.string(), ec.message());
    plan.root = fs::canonical(what.release_root, ec);
    if (ec) return failf("install: read {}: {}", what.release_root.string(), ec.message());
    plan.planned = fs::weakly_canonical(plan.wanted, ec);
    if (ec) return failf("install: read {}: {}", plan.wanted.string(), ec.message());
    if (auto ok = refuse_unstartable_name(plan.planned, what.prefix); !ok) return std::unexpected(ok.error());
    // `install bin` run inside the unpacked release would copy the release into a folder of
    // its own, and on into the copy.
    if (const fs::path inside = plan.planned.lexically_relative(plan.root); !inside.empty() && *inside.begin() != "..")
        return failf("install: {} lies inside the unpacked release {}, which it would copy into itself; choose an "
                     "install folder outside it",
                     plan.planned.string(), plan.root.string());
    // The installed program run as `PREFIX/bin/tavik-qc-cli install PREFIX` would compare its
    // release with itself and mend nothing: a repair copies from the unpacked release.
    if (const fs::path inside = plan.root.lexically_relative(plan.planned / "versions");
        !inside.empty() && *inside.begin() != "..")
        return failf("install: {} is the release installed in {}, which cannot mend itself from its own files; run "
                     "install from the unpacked release archive instead (tavik-qc-{}/bin/tavik-qc-cli install {})",
                     plan.root.string(), plan.planned.string(), what.version, plan.planned.string());
    // Where others could move the install folder away.
    if (auto ok = refuse_open_folders_above(plan.planned); !ok) return std::unexpected(ok.error());
    if (auto judged = judge_install_folder(plan.planned, what.version); !judged) return std::unexpected(judged.error());
    return plan;
}

// The release put into the install folder: copied, made current, its launchers written and
// its program started once through them. The folders made on the way are added to `made`.
Result<FirstInstalled> put_release(const FirstInstall& what, const InstallPlan& plan, std::vector<MadeFolder>& made) {
    std::error_code ec;
    if (auto ok = make_folders(plan.wanted, 0755, made); !ok) return fail("install", ok.error());
    const fs::path prefix = fs::canonical(plan.wanted, ec);
    if (ec) return failf("install: read {}: {}", plan.wanted.string(), ec.message());
    if (auto ok = refuse_unstartable_name(prefix, what.prefix); !ok) return std::unexpected(ok.error());
    if (auto ok = make_folders(prefix / "versions", 0755, made); !ok) return fail("install", ok.error());
    const InstallLayout layout{prefix, fs::path("bin") / "tavik-qc-cli", what.version};
    TakenOutOnFailure taken_out;
    taken_out.note_if_missing(prefix / kInstallLock);
    auto scratch = InstallScratch::create(layout);  // one install at a time, until it is done
    if (!scratch) return std::unexpected(scratch.error());
    const auto judged = judge_install_folder(prefix, what.version);
    if (!judged) return std::unexpected(judged.error());
    const bool in_place = *judged;  // the release is there and current already
    // A release copied to `current` (cp -rL) goes, so that the link can take its name.
    if (const fs::path copied = prefix / "current"; !in_place && fs::is_directory(fs::symlink_status(copied, ec)) &&
                                                    !remove_release_unless_running(copied))
        return failf("install: a program still runs from {}; close it and try again", copied.string());

    const fs::path release = fs::path("versions") / what.version;
    const fs::path folder = prefix / release;
    FirstInstalled done{prefix / "bin" / "tavik-qc", prefix / "bin" / "tavik-qc-cli", {}, false, {}, {}};
    for (const fs::path& p : {folder, prefix / "current", prefix / "bin", done.window, done.command_line})
        taken_out.note_if_missing(p);
    // Installed already, but not as the release has it (a program deleted, a file changed):
    // copied again beside it and put in its place in one exchange.
    done.repaired = in_place && !same_release(plan.root, folder);
    // A program that runs from the release keeps running from its folder: the repair holds
    // the release alone, as pruning does, or leaves it be.
    OwnedFd held;
    if (done.repaired) {
        auto alone = hold_release_alone(folder, what.version);
        if (!alone) return std::unexpected(alone.error());
        held = std::move(*alone);
    }
    if (!in_place || done.repaired) {
        const fs::path tree = scratch->tree();
        if (auto made_tree = make_folder(tree, 0755); !made_tree)
            return failf("install: create {}: {}", tree.string(), std::strerror(made_tree.error().code));
        for (const auto part : kReleaseParts) {
            if (!fs::exists(plan.root / part)) continue;
            if (auto copied = copy_tree(plan.root / part, tree / part); !copied)
                return failf("install: copy {} into {}: {}", plan.root.string(), prefix.string(),
                             std::strerror(copied.error().code));
        }
        if (!fs::is_regular_file(tree / layout.program, ec))
            return failf("install: {} holds no release (no {})", plan.root.string(), layout.program.string());
        if (auto ok = restrict_permissions(tree); !ok) return std::unexpected(ok.error());
        if (auto ok = mark_release(tree, what.version); !ok) return std::unexpected(ok.error());
        if (auto ok = sync_tree(tree); !ok) return std::unexpected(ok.error());
        if (done.repaired) {
            // The damaged tree ends up in the scratch folder, which goes with it.
            if (auto swapped = rename_path(tree, folder, RenameMode::Exchange); !swapped)
                return failf("install: put {} in place: {}", folder.string(), std::strerror(swapped.error().code));
            if (auto synced = sync_folder_at(prefix / "versions"); !synced)
                return failf("install: flush {} to disk: {}", (prefix / "versions").string(),
                             std::strerror(synced.error().code));
            // The damaged tree is out of the way: a start that waited for it runs from the new one.
            held = OwnedFd();
        } else {
            // A release folder of this version that is not current is what an earlier try
            // left (anything else was refused above).
            if (fs::exists(fs::symlink_status(folder, ec)) && !remove_release_unless_running(folder))
                return failf("install: release {} still runs from {}; close it and try again", what.version,
                             folder.string());
            if (auto renamed = rename_path(tree, folder, RenameMode::Replace); !renamed)
                return failf("install: rename {}: {}", folder.string(), std::strerror(renamed.error().code));
            if (auto ok = point_current_at(prefix, release); !ok) return std::unexpected(ok.error());
        }
    }
    // What a careless `chmod -R` opened is closed again: an install leaves every file and
    // folder it made with the modes it gives them.
    if (in_place && !done.repaired)
        if (auto ok = restrict_permissions(folder); !ok) return std::unexpected(ok.error());
    if (auto ok = write_launchers(layout); !ok) return fail("install", ok.error());
    // Started once through its launcher, as every start goes, before anything says it is
    // installed: a folder where no program may start is refused, with what was put into it.
    const auto started = what.start ? what.start(done.command_line, what.version)
                                    : run_check_mode(done.command_line, what.version);
    if (!started) return std::unexpected(start_refusal(prefix, folder, started.error()));
    taken_out.keep();
    return done;
}

// The menu entry of the release in `folder` and its icon, written under the data folder where
// every folder they go into is the running account's; elsewhere `done` says why there is none.
Status write_menu_entry(const FirstInstall& what, const fs::path& folder, FirstInstalled& done,
                        std::vector<MadeFolder>& made) {
    const auto entry = read_text(folder / kDesktopEntry);
    if (!entry) return {};
    if (auto theirs = menu_folders_of_another(what.data_home)) {
        done.no_menu_entry = std::move(*theirs);
        return {};
    }
    // What an install killed while it put these in place left in the user's folders.
    sweep_scratch_files(what.data_home / "applications", "tavik-qc.desktop");
    sweep_scratch_files(what.data_home / kIconFolder, "tavik-qc.svg");
    done.desktop_entry = what.data_home / "applications" / "tavik-qc.desktop";
    const std::string text = desktop_entry_for(*entry, done.window);
    // The entry of another install under the same home is taken over, and said so.
    if (const auto earlier = read_text(done.desktop_entry)) {
        const auto exec_line = [](std::string_view t) {
            const auto at = t.find("\nExec=");
            return at == std::string_view::npos ? std::string_view() : t.substr(at + 6, t.find('\n', at + 6) - at - 6);
        };
        if (exec_line(*earlier) != exec_line(text)) done.replaced_entry = outside_head(exec_line(*earlier));
    }
    if (auto ok = write_text(done.desktop_entry, text, made); !ok) return ok;
    if (const auto icon = read_text(folder / kIcon))
        if (auto ok = write_text(what.data_home / kIconFolder / "tavik-qc.svg", *icon, made); !ok) return ok;
    return {};
}

// The refusals, then the release, then its menu entry.
Result<FirstInstalled> install_into(const FirstInstall& what, std::vector<MadeFolder>& made) {
    auto plan = refusals(what);
    if (!plan) return std::unexpected(plan.error());
    auto done = put_release(what, *plan, made);
    if (!done) return done;
    const fs::path folder = done->window.parent_path().parent_path() / "versions" / what.version;
    if (auto ok = write_menu_entry(what, folder, *done, made); !ok) return std::unexpected(ok.error());
    return done;
}

}  // namespace

Result<FirstInstalled> install_first_release(const FirstInstall& what) {
    std::vector<MadeFolder> made;
    auto done = install_into(what, made);
    // The folders it made go too, once empty, and only those: what another install put there
    // meanwhile stays, and so does a folder made at one's name since.
    if (!done)
        for (auto it = made.rbegin(); it != made.rend(); ++it) (void)it->remove_if_empty();
    return done;
}

}  // namespace tavik::update
