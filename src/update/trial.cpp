#include "update/trial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/entry.hpp"
#include "core/io.hpp"
#include "core/owned_fd.hpp"
#include "core/run_owner.hpp"
#include "core/write_file.hpp"
#include "core/text.hpp"
#include "update/install_files.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

// The launcher's own text (resources/linux/launcher.sh), embedded at build time.
extern const std::string_view kLauncherTemplate;

namespace {

constexpr std::string_view kTrial = "trial";
constexpr std::string_view kTrialClock = "trial-clock";
// How often, at most, a start writes the trial's count within one boot: what a boot runs
// after its last written point is not counted.
constexpr std::chrono::seconds kClockWriteEvery{600};
// The record of the start trying the release, one per program: "trial-start-tavik-qc"
// (an earlier release's launchers kept one for all, "trial-start"); and the mark of a
// program that has started the release once, "trial-passed-tavik-qc".
constexpr std::string_view kTrialStart = "trial-start";
constexpr std::string_view kTrialPassed = "trial-passed";
constexpr std::string_view kNotice = "update-notice";
constexpr std::string_view kFailed = "failed-updates";
constexpr std::string_view kLauncherFolder = "bin";
// The programs a release holds, each started by a launcher of its name.
constexpr std::array<std::string_view, 2> kPrograms = {"tavik-qc", "tavik-qc-cli"};
// A notice is one short line of the launcher's; anything longer is not its.
constexpr std::size_t kMaxNoticeBytes = 512;
// The releases that failed here: a few lines; a file larger than this is not the launcher's.
constexpr std::size_t kMaxFailedBytes = 64 * 1024;

// Reads a small file whole; none when it is not there or larger than `cap`.
std::optional<std::string> read_small(const fs::path& p, std::size_t cap) {
    auto file = ReadFile::open_regular_no_follow(p);
    if (!file) return std::nullopt;
    auto text = read_up_to(*file, cap + 1);
    if (!text || text->size() > cap) return std::nullopt;
    return std::move(*text);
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


// The start a trial-start record names: its process id and its start time.
struct StartRecord {
    long long pid = 0;
    std::string began;
};

// The program of this start, "tavik-qc-cli".
std::string program_name(const InstallLayout& layout) { return layout.program.filename().string(); }

fs::path start_record(const InstallLayout& layout, std::string_view program) {
    return layout.prefix / fmt::format("{}-{}", kTrialStart, program);
}
fs::path passed_mark(const InstallLayout& layout, std::string_view program) {
    return layout.prefix / fmt::format("{}-{}", kTrialPassed, program);
}

std::optional<StartRecord> read_start_record(const InstallLayout& layout) {
    const auto text = read_small(start_record(layout, program_name(layout)), 4096);
    if (!text) return std::nullopt;
    std::string_view rest(*text);
    StartRecord r;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), r.pid);
    if (ec != std::errc() || r.pid <= 0) return StartRecord{};
    rest = rest.substr(static_cast<std::size_t>(end - rest.data()));
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    r.began = std::string(rest.substr(0, rest.find_first_of(" \n")));
    return r;
}

// Whether the record names this process (not an earlier holder of its id).
bool names_this_process(const StartRecord& r) { return r.pid == ::getpid() && r.began == own_start_time(); }

// The trial of the running release: each program of it tries it.
std::optional<Trial> own_trial(const InstallLayout& layout) {
    auto trial = read_trial(layout);
    if (!trial || fs::path(trial->release) != layout.running) return std::nullopt;
    return trial;
}

// How long the trial of `release` has been open, as its clock file counts it: the boot the
// count was last written in, the boot clock's reading then, and the seconds counted up to it.
struct TrialClock {
    std::string release;
    BootTime at;
    long long counted = 0;
};

std::optional<TrialClock> read_trial_clock(const InstallLayout& layout, std::string_view release) {
    const auto text = read_small(layout.prefix / kTrialClock, 4096);
    if (!text) return std::nullopt;
    TrialClock c;
    long long since = -1;
    std::string_view rest(*text);
    const auto number = [](std::string_view digits, long long& out) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size() && out >= 0;
    };
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("release ")) {
            c.release = std::string(line.substr(8));
        } else if (line.starts_with("boot ")) {
            const std::string_view fields = line.substr(5);
            const auto space = fields.rfind(' ');
            if (space == std::string_view::npos || !number(fields.substr(space + 1), since)) return std::nullopt;
            c.at.boot = std::string(fields.substr(0, space));
        } else if (line.starts_with("counted ")) {
            if (!number(line.substr(8), c.counted)) return std::nullopt;
        }
    }
    if (c.release != release || since < 0) return std::nullopt;
    c.at.since_boot = std::chrono::seconds(since);
    return c;
}

Status write_trial_clock(const InstallLayout& layout, const TrialClock& c) {
    return write_whole_file(layout.prefix / kTrialClock,
                            fmt::format("release {}\nboot {} {}\ncounted {}\n", c.release, c.at.boot,
                                        c.at.since_boot.count(), c.counted),
                            0644);
}

// The records of every program's start on trial, and their marks.
// Every one is tried; the first that stays (a removal the disk failed) is named.
Status clear_trial_records(const InstallLayout& layout) {
    std::vector<fs::path> records = {layout.prefix / kTrialClock, layout.prefix / kTrialStart};
    for (const auto program : kPrograms) {
        records.push_back(start_record(layout, program));
        records.push_back(passed_mark(layout, program));
    }
    Status cleared;
    for (const auto& record : records)
        if (auto removed = remove_path(record); !removed && removed.error().code != ENOENT && cleared)
            cleared = failf("remove {}: {}", record.string(), std::strerror(removed.error().code));
    return cleared;
}

// The install folder's lock, when no install holds it.
OwnedFd try_lock_versions(const InstallLayout& layout) {
    auto prefix = Folder::open(layout.prefix);
    if (!prefix) return OwnedFd();
    auto lock = take_lock_file(*prefix, kInstallLock, true);
    return lock ? std::move(*lock) : OwnedFd();
}

// The part of `file` after the name of the trial's file `name` it is a scratch file of:
// ".NAME.{stamp}" (the program's and this launcher's) or "NAME.{stamp}" (earlier launchers').
std::optional<std::string_view> scratch_stamp(std::string_view file, std::string_view name) {
    if (file.starts_with('.')) file.remove_prefix(1);
    if (!file.starts_with(name) || file.size() <= name.size() + 1 || file[name.size()] != '.') return std::nullopt;
    return file.substr(name.size() + 1);
}

// Whether the launcher's scratch file `file` (".NAME.PID.XXXXXX", made by mktemp, or an
// earlier release's ".NAME.PID", "NAME.PID") was left by a writer that ended before it renamed
// it. These names carry no machine: theirs went with their process, or once they are a minute
// old, which no launcher takes to write a line.
bool launcher_left(const Folder& folder, const std::string& file, std::string_view stamp) {
    long long pid = 0;
    const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), pid);
    if (ec != std::errc() || pid <= 0) return false;
    const std::string_view after(end, static_cast<std::size_t>(stamp.data() + stamp.size() - end));
    const bool mktemp_suffix = after.size() > 1 && after.front() == '.' && std::all_of(after.begin() + 1, after.end(), [](char c) {
                                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                               });
    if (!after.empty() && !mktemp_suffix) return false;
    const auto st = stat_of(Entry::in(folder, file));
    if (!st || !st->regular()) return false;
    const bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return gone || ::time(nullptr) - st->modified_ns / 1'000'000'000 > 60;
}

}  // namespace

namespace {

// Ends the trial of `trial.release` once every program it holds has passed, and removes the
// releases older than the one before. The trial goes under the install's lock, and only
// while it is still this release's: an install that runs meanwhile has opened its own
// trial, which it keeps. While an install holds the lock the trial stays, and the next
// start of the release ends it.
void end_passed_trial(const InstallLayout& layout, const Trial& trial) {
    for (const auto program : kPrograms) {
        std::error_code ec;
        const bool held = fs::exists(layout.prefix / "versions" / trial.release / kLauncherFolder / program, ec);
        if (held && !fs::exists(passed_mark(layout, program), ec)) return;
    }
    {
        const OwnedFd lock = try_lock_versions(layout);
        const auto still = read_trial(layout);
        if (!lock.valid() || !still || still->release != trial.release) return;
        drop_trial(layout);
    }
    remove_older_releases(layout, trial.previous);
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

std::optional<fs::path> release_link(const fs::path& prefix, const fs::path& target) {
    if (target.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path versions = fs::canonical(prefix / "versions", ec);
    if (ec) return std::nullopt;
    const fs::path folder = fs::canonical(prefix / target, ec);  // an absolute target stays as it is
    if (ec || folder.parent_path() != versions || !fs::is_directory(folder, ec)) return std::nullopt;
    const std::string name = folder.filename().string();
    if (name.empty() || name.starts_with('.')) return std::nullopt;
    return fs::path("versions") / name;
}

BootTime boot_time_now() {
    BootTime now;
    if (auto id = read_small("/proc/sys/kernel/random/boot_id", 128)) {
        while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
        if (id->find_first_of(" \n") == std::string::npos) now.boot = std::move(*id);
    }
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) now.since_boot = std::chrono::seconds(ts.tv_sec);
    return now;
}

Status begin_trial(const InstallLayout& layout, const Trial& trial) {
    // A mark left of an earlier trial would count for this one.
    if (auto cleared = clear_trial_records(layout); !cleared) return cleared;
    const std::string text = fmt::format("release {}\nprevious {}\nopened {}\n", trial.release, trial.previous.string(),
                                         static_cast<long long>(::time(nullptr)));
    auto written = write_whole_file(layout.prefix / kTrial, text, 0644);
    // The count starts now; a trial whose clock file is lost starts counting at its next start.
    if (written) (void)write_trial_clock(layout, TrialClock{trial.release, boot_time_now(), 0});
    if (written) (void)sync_folder_at(layout.prefix);
    return written;
}

void drop_trial(const InstallLayout& layout) {
    (void)clear_trial_records(layout);
    (void)remove_path((layout.prefix / kTrial));
    (void)sync_folder_at(layout.prefix);
}

Status claim_trial_start(const InstallLayout& layout) {
    // The wall clock in the third field is for the launchers of earlier releases, which
    // judged by it.
    return write_whole_file(start_record(layout, program_name(layout)),
                       fmt::format("{} {} {}\n", ::getpid(), own_start_time(), static_cast<long long>(::time(nullptr))),
                       0644);
}

std::string launcher_text(std::chrono::seconds limit, std::chrono::seconds ask_limit) {
    std::string s(kLauncherTemplate);
    for (const auto& [mark, value] : {std::pair<std::string_view, std::chrono::seconds>{"@LIMIT@", limit},
                                      std::pair<std::string_view, std::chrono::seconds>{"@ASK_LIMIT@", ask_limit}})
        if (const auto at = s.find(mark); at != std::string::npos) s.replace(at, mark.size(), std::to_string(value.count()));
    return s;
}

std::string_view launcher_script() {
    static const std::string text = launcher_text(kTrialLimit);
    return text;
}

Status write_launchers(const InstallLayout& layout) {
    const fs::path folder = layout.prefix / kLauncherFolder;
    if (auto made = make_folder(folder, 0755); !made && made.error().code != EEXIST)
        return failf("create {}: {}", folder.string(), std::strerror(made.error().code));
    struct stat st{};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0755)
        if (auto moded = set_mode_at(folder, 0755); !moded)
            return failf("set the permissions of {}: {}", folder.string(), std::strerror(moded.error().code));
    for (const auto name : kPrograms) {
        const fs::path launcher = folder / name;
        // One that others may change, or that is not the user's, is written anew: what it
        // holds may not be what an install wrote.
        const bool as_made = ::lstat(launcher.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                             (st.st_mode & 07777) == 0755 && st.st_uid == ::geteuid();
        if (as_made && read_small(launcher, 64 * 1024) == launcher_script()) continue;
        if (auto ok = write_whole_file(launcher, launcher_script(), 0755); !ok) return ok;
    }
    return {};
}

bool claim_release_start(const InstallLayout& layout) {
    if (!own_trial(layout) || fs::exists(passed_mark(layout, program_name(layout)))) return false;
    if (const auto record = read_start_record(layout)) return names_this_process(*record);
    // Started without the launcher (or by a launcher of an earlier release, which kept one
    // record for all programs): this start tries the release for its program.
    return static_cast<bool>(claim_trial_start(layout));
}

void leave_trial_open(const InstallLayout& layout) {
    const auto record = read_start_record(layout);
    if (record && names_this_process(*record)) (void)remove_path(start_record(layout, program_name(layout)));
}

void confirm_release_start(const InstallLayout& layout) {
    const auto trial = own_trial(layout);
    if (!trial) return;
    const auto record = read_start_record(layout);
    if (!record || !names_this_process(*record)) return;
    // This program has started the release; the trial ends once each program it holds has.
    if (auto passed = write_whole_file(passed_mark(layout, program_name(layout)), "\n", 0644); !passed) {
        // Without its pass, the record of this start would make the next one judge the
        // release as one that never started, and put the release before back: the record
        // goes (a removal takes no room), and a later start tries the release again.
        const auto removed = remove_path(start_record(layout, program_name(layout)));
        std::fprintf(stderr, "%s: the trial of release %s could not be recorded (%s); %s\n",
                     program_name(layout).c_str(), trial->release.c_str(), passed.error().full().c_str(),
                     removed ? "a later start tries it again"
                             : "and its start could not be taken back, so a later start may put the release before back");
        return;
    }
    (void)remove_path(start_record(layout, program_name(layout)));
    end_passed_trial(layout, *trial);
}

void settle_trial(const InstallLayout& layout) { settle_trial(layout, boot_time_now()); }

void settle_trial(const InstallLayout& layout, const BootTime& now) {
    const auto trial = read_trial(layout);
    if (!trial) {
        // What a trial's end left where a removal failed, or a launcher of an earlier release.
        (void)clear_trial_records(layout);
        return;
    }
    std::error_code ec;
    const auto current_release = [&] { return release_link(layout.prefix, fs::read_symlink(layout.prefix / "current", ec)); };
    const auto current = current_release();
    if (!current || current->filename() != trial->release) {
        // What a launcher or an install ended half way left: no install is at work (it
        // holds the lock from before it opens its trial until after its switch).
        if (const auto lock = try_lock_versions(layout); lock.valid()) {
            const auto again = current_release();
            if (again && again->filename() == trial->release) return;
            drop_trial(layout);
            // A release that never became current (its install was ended before the switch)
            // goes too; one that failed its trial stays, to be tried again by hand.
            const fs::path folder = layout.prefix / "versions" / trial->release;
            if (!failed_releases(layout).contains(trial->release) && fs::path(trial->release).filename() == trial->release &&
                fs::path(trial->release) != layout.running && is_marked_release(folder))
                (void)remove_release_unless_running(folder);
        }
        return;
    }
    // One whose every program has passed, when the start that confirmed last could not end it.
    if (std::any_of(kPrograms.begin(), kPrograms.end(),
                    [&](std::string_view program) { return fs::exists(passed_mark(layout, program), ec); })) {
        end_passed_trial(layout, *trial);
        if (!read_trial(layout)) return;
    }
    // The wall clock's "opened" is not read: a clock set a month ahead would end the trial.
    long long counted = 0;  // how long the trial has been open, up to now
    bool move_on = true;    // whether to write this start's point
    if (const auto kept = read_trial_clock(layout, trial->release)) {
        if (kept->at.boot == now.boot && kept->at.since_boot <= now.since_boot) {
            const auto ran = now.since_boot - kept->at.since_boot;
            counted = kept->counted + ran.count();
            // Within one boot, the point written last is moved on now and then, not at every start.
            move_on = ran >= kClockWriteEvery;
        } else {
            counted = kept->counted + now.since_boot.count();  // a new boot: at least its time has passed
        }
    }
    if (counted >= kTrialLength.count()) {
        drop_trial(layout);
        remove_older_releases(layout, trial->previous);
        return;
    }
    if (move_on) (void)write_trial_clock(layout, TrialClock{trial->release, now, counted});
}

std::optional<std::string> take_trial_notice(const InstallLayout& layout) {
    const fs::path notice_path = layout.prefix / kNotice;
    auto notice = read_small(notice_path, kMaxNoticeBytes);
    if (!notice) return std::nullopt;
    (void)remove_path(notice_path);
    std::string_view line(*notice);
    line = line.substr(0, line.find('\n'));
    if (line.empty()) return std::nullopt;
    return utf8_lossy(line);
}

std::set<std::string> failed_releases(const InstallLayout& layout) {
    std::set<std::string> out;
    const auto text = read_small(layout.prefix / kFailed, kMaxFailedBytes);
    if (!text) return out;
    for (std::string_view rest(*text); !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty()) out.emplace(line);
    }
    return out;
}

void sweep_trial_leftovers(const InstallLayout& layout) {
    // The program's own scratch files (write_whole_file's, whose names carry the machine) by the
    // one rule every such file is judged by; the launcher's by theirs.
    const auto sweep = [](const fs::path& folder, std::span<const std::string_view> names) {
        auto open = Folder::open(folder);
        auto files = open ? open->list() : std::unexpected(open.error());
        if (!files) return;
        for (const std::string& file : *files)
            for (const auto name : names) {
                const auto stamp = scratch_stamp(file, name);
                if (!stamp) continue;
                if (const auto maker = parse_maker_stamp(*stamp); maker && !maker->key.empty())
                    remove_ended_scratch(*open, file, *stamp);
                else if (launcher_left(*open, file, *stamp))
                    (void)open->remove(file);
            }
    };
    std::vector<std::string> own_files = {std::string(kTrial), std::string(kTrialClock), std::string(kTrialStart),
                                          std::string(kNotice), std::string(kFailed), std::string(kInstallLock)};
    for (const auto program : kPrograms) {
        own_files.push_back(start_record(layout, program).filename().string());
        own_files.push_back(passed_mark(layout, program).filename().string());
    }
    const std::vector<std::string_view> own_names(own_files.begin(), own_files.end());
    sweep(layout.prefix, own_names);
    sweep(layout.prefix / kLauncherFolder, kPrograms);
}

void remove_older_releases(const InstallLayout& layout, const fs::path& previous) {
    const fs::path versions = layout.prefix / "versions";
    // Never beside an install, which may be making one of these.
    const OwnedFd lock = try_lock_versions(layout);
    if (!lock.valid()) return;
    std::error_code ec;
    // Only what the two links name for certain: a release that cannot be told is kept.
    const auto current = release_link(layout.prefix, fs::read_symlink(layout.prefix / "current", ec));
    const auto before = release_link(layout.prefix, previous);
    if (ec || !current || !before) return;
    std::vector<fs::path> older;
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        // Only release folders an install made: a `versions` folder may hold the user's own.
        if (name.native().starts_with('.') || name == current->filename() || name == before->filename() ||
            name == layout.running || !is_marked_release(it->path()))
            continue;
        older.push_back(it->path());
    }
    // A release a program still runs from stays, for a later start to remove.
    for (const auto& p : older) (void)remove_release_unless_running(p);
}

}  // namespace tavik::update
