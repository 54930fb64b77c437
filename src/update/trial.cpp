#include "update/trial.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/owned_fd.hpp"
#include "core/text.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrial = "trial";
constexpr std::string_view kTrialStart = "trial-start";
constexpr std::string_view kNotice = "update-notice";
constexpr std::string_view kLauncherFolder = "bin";
// The programs a release holds, each started by a launcher of its name.
constexpr std::array<std::string_view, 2> kPrograms = {"tavik-qc", "tavik-qc-cli"};
// A notice is one short line of the launcher's; anything longer is not its.
constexpr std::size_t kMaxNoticeBytes = 512;

// POSIX sh, so that it runs whatever release is current. "/proc/PID/stat" gives a
// process's start time after its name (which may hold spaces and parentheses): a start
// that is gone, or whose id now belongs to another process, no longer tries the release.
constexpr std::string_view kLauncher = R"launcher(#!/bin/sh
# TAVIK QC launcher, written by the updater: starts the current release's program of this
# file's name. A release on trial whose start did not confirm (it crashed, was ended, or
# has hung for longer than the limit) is replaced by the release that ran before it.
prefix=$(cd -P -- "$(dirname -- "$0")/.." && pwd) || exit 127
name=$(basename -- "$0")
limit=@LIMIT@
started_at() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
number() { case "$1" in ''|*[!0-9]*) echo 0 ;; *) echo "$1" ;; esac; }
if [ -f "$prefix/trial" ]; then
  release=$(sed -n 's/^release //p' "$prefix/trial")
  previous=$(sed -n 's/^previous //p' "$prefix/trial")
  if [ -f "$prefix/trial-start" ]; then
    pid= began= since=
    read -r pid began since < "$prefix/trial-start"
    pid=$(number "$pid"); since=$(number "$since")
    age=$(( $(date +%s) - since ))
    if [ "$pid" -gt 0 ] && [ -n "$began" ] && [ "$(started_at "$pid")" = "$began" ] && [ "$age" -lt "$limit" ]; then
      : # that start is still trying the release
    else
      case "$previous" in
        versions/*/*|versions/.*|versions/) ;;
        versions/*)
          if [ "$(readlink "$prefix/current")" = "versions/$release" ] && [ -d "$prefix/$previous" ]; then
            link="$prefix/.current-launcher-$$"
            if ln -s "$previous" "$link" && mv -fT "$link" "$prefix/current"; then
              ( umask 022
                printf 'the update to %s could not start, so %s is current again\n' "$release" "${previous#versions/}" \
                  > "$prefix/update-notice.$$" && mv -f "$prefix/update-notice.$$" "$prefix/update-notice" )
            fi
            rm -f "$link"
          fi ;;
      esac
      rm -f "$prefix/trial-start" "$prefix/trial"
    fi
  else
    ( umask 022
      printf '%s %s %s\n' "$$" "$(started_at "$$")" "$(date +%s)" > "$prefix/trial-start.$$" &&
        mv -f "$prefix/trial-start.$$" "$prefix/trial-start" )
  fi
fi
exec "$prefix/current/bin/$name" "$@"
)launcher";

std::string system_reason() { return std::strerror(errno); }

// Reads a small file whole; none when it is not there or larger than `cap`.
std::optional<std::string> read_small(const fs::path& p, std::size_t cap) {
    OwnedFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > cap) return std::nullopt;
    }
    return text;
}

// A complete file at a scratch name, flushed, then renamed over `p`: a reader sees the
// old file or the new one, never a part. Its mode is `mode` whatever the umask.
Status write_whole(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path scratch = p.parent_path() / fmt::format(".{}.{}", p.filename().string(), ::getpid());
    OwnedFd fd(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return failf("write {}: {}", scratch.string(), system_reason());
    bool ok = ::fchmod(fd.get(), mode) == 0;
    for (std::string_view rest = text; ok && !rest.empty();) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ok = ok && ::fsync(fd.get()) == 0;
    const std::string why = system_reason();
    fd.reset();
    if (!ok || ::rename(scratch.c_str(), p.c_str()) != 0) {
        const std::string reason = ok ? system_reason() : why;
        ::unlink(scratch.c_str());
        return failf("write {}: {}", p.string(), reason);
    }
    return {};
}

void sync_folder(const fs::path& p) {
    OwnedFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

// This process's start time in clock ticks since boot, as /proc states it.
std::string own_start_time() {
    const auto stat = read_small("/proc/self/stat", 4096);
    if (!stat) return "0";
    const auto close = stat->rfind(") ");
    if (close == std::string::npos) return "0";
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    for (int field = 3; field < 22; ++field) {  // the start time is the 22nd field
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return "0";
        rest.remove_prefix(space + 1);
    }
    return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace

std::optional<Trial> read_trial(const InstallLayout& layout) {
    const auto text = read_small(layout.prefix / kTrial, 4096);
    if (!text) return std::nullopt;
    Trial t;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("release ")) t.release = std::string(line.substr(8));
        else if (line.starts_with("previous ")) t.previous = fs::path(std::string(line.substr(9)));
    }
    if (t.release.empty() || t.previous.empty()) return std::nullopt;
    return t;
}

Status begin_trial(const InstallLayout& layout, const Trial& trial) {
    ::unlink((layout.prefix / kTrialStart).c_str());
    auto written = write_whole(layout.prefix / kTrial,
                               fmt::format("release {}\nprevious {}\n", trial.release, trial.previous.string()), 0644);
    if (written) sync_folder(layout.prefix);
    return written;
}

void drop_trial(const InstallLayout& layout) {
    ::unlink((layout.prefix / kTrialStart).c_str());
    ::unlink((layout.prefix / kTrial).c_str());
    sync_folder(layout.prefix);
}

Status claim_trial_start(const InstallLayout& layout) {
    return write_whole(layout.prefix / kTrialStart,
                       fmt::format("{} {} {}\n", ::getpid(), own_start_time(), static_cast<long long>(::time(nullptr))),
                       0644);
}

std::string_view launcher_script() {
    static const std::string text = [] {
        std::string s(kLauncher);
        const std::string_view mark = "@LIMIT@";
        s.replace(s.find(mark), mark.size(), std::to_string(kTrialLimit.count()));
        return s;
    }();
    return text;
}

Status write_launchers(const InstallLayout& layout) {
    const fs::path folder = layout.prefix / kLauncherFolder;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        return failf("create {}: {}", folder.string(), system_reason());
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 022) != 0)
        ::chmod(folder.c_str(), st.st_mode & 0755);
    for (const auto name : kPrograms) {
        const fs::path launcher = folder / name;
        if (read_small(launcher, 64 * 1024) == launcher_script()) continue;
        if (auto ok = write_whole(launcher, launcher_script(), 0755); !ok) return ok;
    }
    return {};
}

void claim_open_trial(const InstallLayout& layout) {
    if (const auto trial = read_trial(layout);
        trial && fs::path(trial->release) == layout.running && !fs::exists(layout.prefix / kTrialStart))
        (void)claim_trial_start(layout);
}

std::optional<std::string> take_trial_notice(const InstallLayout& layout) {
    const fs::path notice_path = layout.prefix / kNotice;
    auto notice = read_small(notice_path, kMaxNoticeBytes);
    if (!notice) return std::nullopt;
    ::unlink(notice_path.c_str());
    std::string_view line(*notice);
    line = line.substr(0, line.find('\n'));
    if (line.empty()) return std::nullopt;
    return utf8_lossy(line);
}

void confirm_release_start(const InstallLayout& layout) {
    const auto trial = read_trial(layout);
    if (!trial || fs::path(trial->release) != layout.running) return;
    drop_trial(layout);
    remove_older_releases(layout, trial->previous);
}

void remove_older_releases(const InstallLayout& layout, const fs::path& previous) {
    const fs::path versions = layout.prefix / "versions";
    // Never beside an install, which may be making one of these.
    OwnedFd lock(::open(versions.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return;
    std::error_code ec;
    const fs::path current = fs::read_symlink(layout.prefix / "current", ec).filename();
    if (ec || current.empty()) return;
    std::vector<fs::path> older;
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name.native().starts_with('.') || name == current || name == previous.filename() || name == layout.running)
            continue;
        older.push_back(it->path());
    }
    for (const auto& p : older) fs::remove_all(p, ec);
}

}  // namespace tavik::update
