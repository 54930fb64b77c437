#include "update/install_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "core/owned_fd.hpp"
#include "core/process.hpp"
#include "update/first_install.hpp"
#include "update/release_start.hpp"
#include "update/trial.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/write_faults.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// install_release as an install runs it: the package downloaded into a scratch folder.
Result<InstalledRelease> install_package(const InstallLayout& layout, std::string_view version,
                                         const std::vector<std::uint8_t>& package) {
    auto scratch = InstallScratch::create(layout);
    if (!scratch) return std::unexpected(scratch.error());
    OwnedFd fd(test::open_bytes(scratch->folder(), package));
    return install_release(layout, version, *scratch, fd.get());
}

using test::TarEntry;
using test::TempDir;

// An environment variable set for a test's children, and put back as it was.
class EnvFor {
public:
    EnvFor(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvFor() {
        if (was_) ::setenv(name_, was_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvFor(const EnvFor&) = delete;
    EnvFor& operator=(const EnvFor&) = delete;

private:
    const char* name_;
    std::optional<std::string> was_;
};

// A line of a child's output, up to its line break (without it); empty when it ends first.
std::string line_of(int fd) {
    std::string line;
    for (char c = 0; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
    return line;
}

TEST(UnpackRelease, KeepsFoldersFilesInnerLinksAndExecuteBits) {
    TempDir dir;
    const fs::path dest = fs::canonical(dir.path()) / "out";
    auto pkg = test::make_tar_gz({{"./", TarEntry::Dir, "", 0755},
                                  {"bin/", TarEntry::Dir, "", 0755},
                                  {"bin/tavik-qc-cli", TarEntry::File, "program", 04777},
                                  {"lib/libx.so.1", TarEntry::File, "lib", 0644},
                                  {"lib/libx.so", TarEntry::Symlink, "libx.so.1"},
                                  {"share/bin-link", TarEntry::Symlink, "sub/./deeper"}});
    ASSERT_TRUE(unpack_release(OwnedFd(test::open_bytes(dir.path(), pkg)).get(), dest));
    EXPECT_EQ(test::read_file_text(dest / "bin/tavik-qc-cli"), "program");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "bin/tavik-qc-cli").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit, nobody else may write
    EXPECT_EQ(fs::read_symlink(dest / "lib/libx.so"), "libx.so.1");
    EXPECT_EQ(test::read_file_text(dest / "lib/libx.so"), "lib");
}

TEST(UnpackRelease, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
    const std::pair<std::vector<TarEntry>, std::string> cases[] = {
        {{{"/etc/evil", TarEntry::File, "x"}}, "unpack: the update package names a path outside its folder: /etc/evil"},
        {{{"../evil", TarEntry::File, "x"}}, "unpack: the update package names a path outside its folder: ../evil"},
        {{{"bin/../../evil", TarEntry::File, "x"}},
         "unpack: the update package names a path outside its folder: bin/../../evil"},
        {{{"out", TarEntry::Symlink, "/etc"}}, "unpack: the update package holds a link that leaves its folder: out -> /etc"},
        {{{"out", TarEntry::Symlink, "../x"}}, "unpack: the update package holds a link that leaves its folder: out -> ../x"},
        {{{"a/b", TarEntry::Symlink, "c/../../.."}},
         "unpack: the update package holds a link that leaves its folder: a/b -> c/../../.."},
        {{{"f", TarEntry::File, "x"}, {"g", TarEntry::Hardlink, "f"}}, "unpack: the update package holds a hard link: g"},
        {{{"p", TarEntry::Fifo}},
         "unpack: the update package holds an entry that is neither a file, a folder nor a link: p"},
        // A link, or a file, taken for a folder further on: nothing is written through it.
        {{{"a", TarEntry::Symlink, "b"}, {"b/", TarEntry::Dir}, {"a/x", TarEntry::File, "x"}},
         "unpack: the update package holds a both as a folder and as a file or a link"},
        {{{"bin/f", TarEntry::File, "x"}, {"bin/f/g/h", TarEntry::File, "x"}},
         "unpack: the update package holds bin/f both as a folder and as a file or a link"},
        {{{"bin/f/", TarEntry::Dir}, {"bin/f", TarEntry::File, "x"}},
         "unpack: the update package holds bin/f both as a folder and as a file or a link"},
    };
    for (const auto& [entries, error] : cases) {
        TempDir dir;
        const fs::path dest = fs::canonical(dir.path()) / "out";
        auto r = unpack_release(OwnedFd(test::open_bytes(dir.path(), test::make_tar_gz(entries))).get(), dest);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().full(), error);
    }
    TempDir dir;
    const std::vector<std::uint8_t> junk = {0x1f, 0x8b, 0x08, 0x00, 0xde, 0xad};
    auto r = unpack_release(OwnedFd(test::open_bytes(dir.path(), junk)).get(), fs::canonical(dir.path()) / "out");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("unpack: the update package")) << r.error().full();
}

// What the archive library's own disk writer makes of a package, with the options and
// the modes an install once unpacked with: the tree unpack_release must make alike.
Status library_unpack(int fd, const fs::path& dest) {
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    Status status;
    const auto failed = [&](archive* a) { status = fail(archive_error_string(a) ? archive_error_string(a) : "?"); };
    ::lseek(fd, 0, SEEK_SET);
    fs::create_directory(dest);
    if (archive_read_open_fd(in, fd, 64 * 1024) != ARCHIVE_OK) failed(in);
    archive_entry* entry = nullptr;
    while (status && archive_read_next_header(in, &entry) == ARCHIVE_OK) {
        const std::string target = (dest / archive_entry_pathname(entry)).string();
        archive_entry_set_pathname(entry, target.c_str());
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFREG) archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (type == AE_IFDIR) archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
        if (archive_write_header(out, entry) != ARCHIVE_OK) failed(out);
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        while (status && archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK)
            if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) failed(out);
        if (status && archive_write_finish_entry(out) != ARCHIVE_OK) failed(out);
    }
    if (status && archive_write_close(out) != ARCHIVE_OK) failed(out);
    archive_write_free(out);
    archive_read_free(in);
    if (!status) return status;
    return restrict_permissions(dest);
}

// Each path below `root` with its type and mode, and a file's size, time and bytes, or a
// link's target (a folder's time is the unpack's own); a large file's bytes by their hash.
std::vector<std::string> described_tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& name : test::tree_listing(root)) {
        const fs::path p = root / name;
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        std::string line = fmt::format("{} {:o}", name, st.st_mode);
        if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(p).string();
        if (S_ISREG(st.st_mode)) {
            const std::string bytes = test::read_file_text(p);
            line += fmt::format(" {} bytes, {}.{:09}: {}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                bytes.size() <= 256 ? bytes : fmt::format("{:016x}", std::hash<std::string>()(bytes)));
        }
        out.push_back(line);
    }
    return out;
}

TEST(UnpackRelease, MakesTheTreeTheArchiveLibrarysOwnWriterMakes) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    std::vector<std::vector<std::uint8_t>> packages;
    // Entries in an odd order, folders it does not list, set-id and others' bits, a file
    // named twice (the later one stands), an empty file and links.
    packages.push_back(test::make_tar_gz({{"share/doc/", TarEntry::Dir, "", 0500},
                                          {"lib/deep/er/libx.so.1", TarEntry::File, "lib", 0640},
                                          {"bin/tavik-qc-cli", TarEntry::File, "first", 0700},
                                          {"bin/tavik-qc-cli", TarEntry::File, "program", 06777},
                                          {"bin/", TarEntry::Dir, "", 0777},
                                          {"share/doc/NOTES", TarEntry::File, "notes", 0444},
                                          {"share/empty", TarEntry::File, "", 0},
                                          {"lib/deep/er/libx.so", TarEntry::Symlink, "libx.so.1"},
                                          {"lib/deep/er/libx.so", TarEntry::Symlink, "./libx.so.1"},
                                          {"share/doc/./again", TarEntry::File, "again", 0755}}));
    // A package as the release script makes one, with a sparse file among its files.
    const fs::path tree = base / "tree";
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "share/holes");
    test::write_bytes(tree / "bin/tavik-qc-cli", test::release_program("1.0.15"));
    fs::permissions(tree / "bin/tavik-qc-cli", fs::perms::owner_all | fs::perms::group_read);
    {
        OwnedFd sparse(::open((tree / "share/holes/data").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_TRUE(sparse.valid());
        ASSERT_EQ(::pwrite(sparse.get(), "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(sparse.get(), "middle", 6, 256 << 10), 6);
        ASSERT_EQ(::ftruncate(sparse.get(), 768 << 10), 0);
    }
    fs::create_symlink("data", tree / "share/holes/same");
    if (test::have_program("tar")) {
        const std::string cmd = "tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@1700000000 -S -C " +
                                test::shell_quote(tree.string()) + " -czf " +
                                test::shell_quote((base / "made.tar.gz").string()) + " .";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        packages.push_back(test::read_bytes(base / "made.tar.gz"));
    }
    for (std::size_t i = 0; i < packages.size(); ++i) {
        SCOPED_TRACE(i);
        OwnedFd fd(test::open_bytes(base, packages[i]));
        const fs::path ours = base / fmt::format("ours-{}", i), library = base / fmt::format("library-{}", i);
        const auto unpacked = unpack_release(fd.get(), ours);
        ASSERT_TRUE(unpacked) << unpacked.error().full();
        const auto reference = library_unpack(fd.get(), library);
        ASSERT_TRUE(reference) << reference.error().full();
        EXPECT_EQ(described_tree(ours), described_tree(library));
    }
}

TEST(LocateInstall, OnlyAReleaseFolderWithACurrentLinkCanUpdateItself) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path running = test::make_install_prefix(root / "prefix");
    auto layout = locate_install(running);
    ASSERT_TRUE(layout) << layout.error().full();
    EXPECT_EQ(layout->prefix, root / "prefix");
    EXPECT_EQ(layout->program, fs::path("bin/tavik-qc-cli"));
    // Through the `current` link it is the same copy.
    EXPECT_EQ(locate_install(root / "prefix/current/bin/tavik-qc-cli")->prefix, root / "prefix");

    fs::create_directories(root / "build/src/cli");
    fs::create_directories(root / "noncurrent/versions/1.0.14/bin");
    for (const fs::path& p : {root / "build/src/cli/tavik-qc-cli", fs::path("/usr/bin/tavik-qc-cli"),
                              root / "noncurrent/versions/1.0.14/bin/tavik-qc-cli"}) {
        auto r = locate_install(p);
        ASSERT_FALSE(r) << p;
        EXPECT_TRUE(r.error().message.starts_with("this copy of TAVIK QC cannot update itself (read-only file system)"))
            << r.error().message;
    }
}

TEST(InstallRelease, MakesTheNewReleaseCurrentAndLeavesNothingWhenItFails) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const fs::path running = test::make_install_prefix(prefix);
    const auto layout = *locate_install(running);
    const auto before = test::tree_listing(prefix);

    const std::pair<std::vector<std::uint8_t>, std::string> failures[] = {
        {test::make_tar_gz({{"share/x", TarEntry::File, "x"}}), "install: the update package holds no program bin/tavik-qc-cli"},
        {test::make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, "x", 0644}}),
         "install: the update package holds no program bin/tavik-qc-cli"},
        {test::make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, "x", 0755}, {"../x", TarEntry::File, "x"}}),
         "install: unpack: the update package names a path outside its folder: ../x"},
        {test::make_tar_gz({{"bin/real", TarEntry::File, "x", 0755}, {"bin/tavik-qc-cli", TarEntry::Symlink, "real"}}),
         "install: the program bin/tavik-qc-cli of the update package is a link; a release's programs are files"},
    };
    for (const auto& [pkg, error] : failures) {
        auto r = install_package(layout, "1.0.15", pkg);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().full(), error);
        EXPECT_EQ(test::tree_listing(prefix), before);
    }
    EXPECT_EQ(install_package(layout, "1.0.14", test::release_package()).error().full(),
              "install: version 1.0.14 is already the current release");
    EXPECT_EQ(install_package(layout, "../x", test::release_package()).error().full(),
              "install: `../x` cannot name a release folder");
    EXPECT_EQ(test::tree_listing(prefix), before);

    // A folder of the user's that happens to bear the version's name is refused and kept;
    // a release folder an interrupted install left is replaced.
    fs::create_directories(prefix / "versions/1.0.15/stale");
    EXPECT_EQ(install_package(layout, "1.0.15", test::release_package()).error().full(),
              "install: " + (prefix / "versions/1.0.15").string() +
                  " is there and was not made by an install; move it away and try again");
    EXPECT_TRUE(fs::exists(prefix / "versions/1.0.15/stale"));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    ASSERT_TRUE(mark_release(prefix / "versions/1.0.15", "1.0.15"));
    auto program = install_package(layout, "1.0.15", test::release_package());
    ASSERT_TRUE(program) << program.error().full();
    EXPECT_EQ(program->program, prefix / "current/bin/tavik-qc-cli");
    EXPECT_EQ(program->previous, fs::path("versions/1.0.14"));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
    EXPECT_FALSE(fs::exists(prefix / "versions/1.0.15/stale"));
    EXPECT_EQ(test::read_file_text(running), "#!/bin/sh\necho old\n");  // the running release stays
    // On trial of the program that installed it, with the launchers that judge it.
    EXPECT_TRUE(program->on_trial);
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "trial", "trial-clock", "versions"}));
    EXPECT_TRUE(test::read_file_text(prefix / "trial").starts_with("release 1.0.15\nprevious versions/1.0.14\nopened "));
    EXPECT_EQ(test::folder_names(prefix / "bin"), (std::vector<std::string>{"tavik-qc", "tavik-qc-cli"}));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));

    // Launchers opened meanwhile, or one another account put there, are made anew by the next install.
    ::chmod((prefix / "bin").c_str(), 0777);
    ::chmod((prefix / "bin/tavik-qc").c_str(), 0777);
    const bool given = ::lchown((prefix / "bin/tavik-qc-cli").c_str(), 65534, 65534) == 0;
    ASSERT_TRUE(install_package(layout, "1.0.16", test::release_package(test::release_program("1.0.16"))));
    for (const char* made : {"bin", "bin/tavik-qc", "bin/tavik-qc-cli"}) {
        struct stat st{};
        ASSERT_EQ(::lstat((prefix / made).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
        if (given) {
            EXPECT_EQ(st.st_uid, ::geteuid()) << made;
        }
    }
}

TEST(CheckMode, OnlyAProgramThatAnswersItsVersionInTimePasses) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    struct Case {
        std::string name;
        std::string program;
        std::string error;  // its end; empty: passes
    };
    const Case cases[] = {
        {"answers", test::release_program("1.0.15"), ""},
        {"answers-among-words", "#!/bin/sh\necho 'TAVIK QC' >&2\necho 'tavik-qc 1.0.15 (linux)'\n", ""},
        {"missing-library", "#!/bin/sh\necho 'libwx.so: cannot open shared object file' >&2\nexit 127\n",
         "--version ended with status 127: libwx.so: cannot open shared object file"},
        {"other-version", test::release_program("1.0.14"), "--version says \"tavik-qc-cli 1.0.14\", not version 1.0.15"},
        {"prefix-only", "#!/bin/sh\necho 'tavik-qc-cli 1.0.15-rc.1'\n",
         "--version says \"tavik-qc-cli 1.0.15-rc.1\", not version 1.0.15"},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "--version was ended by signal 11: "},
        // A launcher's refusal is shown whole, however long, its control characters escaped.
        {"refused", "#!/bin/sh\nprintf '%s\\033%s\\n' \"$0: others may write into /srv/" + std::string(100, 'a') +
                        "\" ', not starting it' >&2\nexit 126\n",
         "--version ended with status 126: ROOT/refused: others may write into /srv/" + std::string(100, 'a') +
             "\\u001b, not starting it"},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", "--version did not answer within 0.3 s"},
        {"other-machine", std::string("\x7f" "ELF\x02\x01\x01\0garbage", 16), "does not start: Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = root / c.name;
        test::write_bytes(program, c.program);
        fs::permissions(program, fs::perms::owner_all);
        // Only the program that hangs waits out its limit; the others have time to spare.
        const auto limit = std::chrono::milliseconds(c.name == "hangs" ? 300 : 10'000);
        auto r = run_check_mode(program, "1.0.15", limit);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().full();
        } else {
            ASSERT_FALSE(r);
            std::string error = c.error;
            if (const auto at = error.find("ROOT"); at != std::string::npos) error.replace(at, 4, root.string());
            EXPECT_EQ(r.error().full(), program.string() + " " + error);
        }
    }
}

// A program that answers and ends, leaving children behind (in its group and in a session
// of its own), leaves none of them running once its check is over.
TEST(CheckMode, WhatTheProgramStartedEndsWithTheCheck) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path ids = root / "ids";
    const fs::path program = root / "program";
    test::write_bytes(program, "#!/bin/sh\nsleep 600 & a=$!\nsetsid sleep 600 & b=$!\necho \"$a $b\" > '" +
                                   ids.string() + "'\necho 'tavik-qc-cli 1.0.15'\n");
    fs::permissions(program, fs::perms::owner_all);
    const auto r = run_check_mode(program, "1.0.15", std::chrono::milliseconds(10'000));
    EXPECT_TRUE(r) << r.error().full();
    pid_t in_group = 0, left = 0;
    std::istringstream(test::read_file_text(ids)) >> in_group >> left;
    ASSERT_GT(in_group, 0);
    ASSERT_GT(left, 0);
    // Reaped by the check: no such process any more, not even one that has yet to be reaped.
    for (const pid_t pid : {in_group, left}) {
        errno = 0;
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid << " still runs";
        if (errno != ESRCH) ::kill(pid, SIGKILL);
    }
}

TEST(InstallScratch, AScratchFolderIsLiveWhileItsLockIsHeldWhateverItsNameSays) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto layout = *locate_install(test::make_install_prefix(prefix));
    const fs::path versions = prefix / "versions";
    // Named by this live process, by none, and held by a lock as a running install holds it.
    const std::string own = ".incoming-" + std::to_string(::getpid()) + "-00000001";
    fs::create_directories(versions / own / "tree/bin");
    test::write_bytes(versions / own / "package.tar.gz", "x");
    fs::create_directories(versions / ".incoming-notapid");
    fs::create_directories(versions / ".incoming-1-held");
    OwnedFd held(::open((versions / ".incoming-1-held").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    // An unfinished `current` link of long ago, and one being made right now.
    fs::create_symlink("versions/1.0.14", prefix / ".current-1-old");
    const timespec old_times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (prefix / ".current-1-old").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    fs::create_symlink("versions/1.0.14", prefix / ".current-1-new");

    {
        auto scratch = InstallScratch::create(layout);
        ASSERT_TRUE(scratch) << scratch.error().full();
        EXPECT_TRUE(fs::is_directory(scratch->folder()));
        EXPECT_EQ(test::folder_names(versions).size(), 3u);  // 1.0.14, the held one, its own
        // One install into a prefix at a time, whichever process runs it; a start meanwhile
        // sweeps nothing.
        EXPECT_EQ(InstallScratch::create(layout).error().full(),
                  "install: " + prefix.string() + " is locked by another process");
        sweep_leftovers(layout);
        EXPECT_TRUE(fs::is_directory(scratch->folder()));
    }
    EXPECT_EQ(test::folder_names(versions), (std::vector<std::string>{".incoming-1-held", "1.0.14"}));
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".current-1-new", ".lock", "current", "versions"}));
    held.reset();
    sweep_leftovers(layout);
    EXPECT_EQ(test::folder_names(versions), (std::vector<std::string>{"1.0.14"}));
}

// A child of the test's that holds a lock as `holder` would and waits until the test lets
// it go: named `comm` (what the system shows of a process), as account `uid` when not -1.
struct LockHolder {
    pid_t pid = -1;
    int go = -1;
    LockHolder() = default;
    LockHolder(LockHolder&& o) noexcept : pid(std::exchange(o.pid, -1)), go(std::exchange(o.go, -1)) {}
    ~LockHolder() {
        if (go >= 0) ::close(go);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};
// A child of the test's that does `work`, writes back its answer into `result`, and waits
// until the test lets it go.
LockHolder child_until_let_go(const std::function<int()>& work, int* result) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
    LockHolder h;
    h.pid = ::fork();
    if (h.pid == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        const int answer = work();
        (void)!::write(ready[1], &answer, sizeof answer);
        char c = 0;
        (void)!::read(go[0], &c, 1);  // until the test closes it
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    h.go = go[1];
    if (::read(ready[0], result, sizeof *result) != sizeof *result) *result = -1;
    ::close(ready[0]);
    return h;
}
LockHolder hold_lock_in_child(const fs::path& path, int how, const char* comm, uid_t uid, int* result) {
    return child_until_let_go(
        [&] {
            ::prctl(PR_SET_NAME, comm);
            if (uid != static_cast<uid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(99);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            return fd < 0 ? errno : ::flock(fd, how | LOCK_NB) == 0 ? 0 : errno;
        },
        result);
}

// The install's lock and the releases' marks of use are files only the user may open:
// another account that holds a lock on every folder of the install it may open blocks
// nothing, and a lock file it made is replaced. The words name the holder where it is known.
TEST(InstallScratch, AnotherAccountCannotHoldTheInstallsLockNorKeepAReleaseFromBeingPruned) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path()), prefix = base / "prefix";
    const auto layout = *locate_install(test::make_install_prefix(prefix));
    fs::create_directories(prefix / "versions/1.0.13/bin");
    ASSERT_TRUE(mark_release(prefix / "versions/1.0.13", "1.0.13"));
    hold_release(prefix / "versions/1.0.13");
    hold_release(prefix / "versions/1.0.14");  // this start's release now: 1.0.13 is held by nobody
    struct stat st{};
    ASSERT_EQ(::stat((prefix / "versions/1.0.14" / std::string(kInUseLock)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Known holders are named: a program of TAVIK QC's, and anything else (a launcher's shell).
    for (const auto& [comm, words] : {std::pair<const char*, std::string>{"tavik-qc-cli", "another install into " + prefix.string() + " is running"},
                                      {"sh", prefix.string() + " is locked by another process"}}) {
        int held = -1;
        const auto holder = hold_lock_in_child(prefix / ".lock", LOCK_EX, comm, static_cast<uid_t>(-1), &held);
        ASSERT_EQ(held, 0);
        EXPECT_EQ(InstallScratch::create(layout).error().full(), "install: " + words);
    }

    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const uid_t other = 4242;
    // What the other account may still open (the folders) it locks; the lock files it cannot open.
    int on_versions = -1, on_release = -1, on_lock = -1, on_in_use = -1;
    const auto a = hold_lock_in_child(prefix / "versions", LOCK_EX, "flock", other, &on_versions);
    const auto b = hold_lock_in_child(prefix / "versions/1.0.13", LOCK_SH, "flock", other, &on_release);
    const auto c = hold_lock_in_child(prefix / ".lock", LOCK_EX, "flock", other, &on_lock);
    const auto d = hold_lock_in_child(prefix / "versions/1.0.13" / std::string(kInUseLock), LOCK_SH, "flock", other, &on_in_use);
    EXPECT_EQ(on_versions, 0);
    EXPECT_EQ(on_release, 0);
    EXPECT_EQ(on_lock, EACCES);
    EXPECT_EQ(on_in_use, EACCES);
    {
        auto scratch = InstallScratch::create(layout);
        EXPECT_TRUE(scratch) << scratch.error().full();
    }
    EXPECT_TRUE(remove_release_unless_running(prefix / "versions/1.0.13"));
    EXPECT_FALSE(fs::exists(prefix / "versions/1.0.13"));

    // A lock file the other account made (it could once write into the folder) and holds is
    // replaced by one of the user's: its lock holds nothing.
    ASSERT_EQ(::chmod((prefix / ".lock").c_str(), 0666), 0);
    ASSERT_EQ(::chown((prefix / ".lock").c_str(), other, other), 0);
    int on_theirs = -1;
    const auto e = hold_lock_in_child(prefix / ".lock", LOCK_EX, "flock", other, &on_theirs);
    ASSERT_EQ(on_theirs, 0);
    {
        auto scratch = InstallScratch::create(layout);
        EXPECT_TRUE(scratch) << scratch.error().full();
    }
    ASSERT_EQ(::lstat((prefix / ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What the user put at the install's lock is not the install's: a file linked there keeps its
// bytes, and a FIFO there holds no start (nor an install) in its open. A new lock of the
// user's alone takes the name.
TEST(InstallScratch, AFileLinkedOrAFifoAtTheLockIsLeftAsItWasAndTheStartGoesOn) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    for (const std::string kind : {"a hard link", "a FIFO"}) {
        SCOPED_TRACE(kind);
        const fs::path prefix = base / ("prefix-" + kind.substr(2, 4));
        const auto layout = *locate_install(test::make_install_prefix(prefix));
        const fs::path notes = base / ("notes-" + kind.substr(2, 4) + ".txt");
        fs::remove(prefix / ".lock");
        if (kind == "a FIFO") {
            ASSERT_EQ(::mkfifo((prefix / ".lock").c_str(), 0600), 0);
        } else {
            // The user's own file, closed to others as a lock is: only its second name tells it.
            test::write_bytes(notes, "mixes to send\n");
            ASSERT_EQ(::chmod(notes.c_str(), 0600), 0);
            fs::create_hard_link(notes, prefix / ".lock");
        }
        // A start of the release, bounded so that a start held in an open fails here rather than hang.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(30);
            (void)begin_release_start(layout);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (kind != "a FIFO") EXPECT_EQ(test::read_file_text(notes), "mixes to send\n");
        struct stat st{};
        ASSERT_EQ(::lstat((prefix / ".lock").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The new lock holds: an install takes it, and a second one meets it held.
        auto scratch = InstallScratch::create(layout);
        ASSERT_TRUE(scratch) << scratch.error().full();
        EXPECT_FALSE(InstallScratch::create(layout));
    }
}

// A window of release `layout.running` left open: a child of the test's that began as every
// start of a release does (holding its release) and runs until the test lets it go.
LockHolder window_of_release(const InstallLayout& layout) {
    int began = -1;
    auto window = child_until_let_go(
        [&] {
            (void)begin_release_start(layout);
            return 0;
        },
        &began);
    EXPECT_EQ(began, 0);
    return window;
}

// A repair holds the release alone while it copies it again, then exchanges the folder for
// the new one. A start meanwhile waits for it (ordered here by the lock itself: the test
// holds it, and the start says when it begins to wait), then holds the folder that took the
// release's name, not the one moved away.
TEST(HoldRelease, AStartWhileARepairHoldsTheReleaseWaitsAndThenHoldsTheFolderPutInItsPlace) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix", folder = prefix / "versions/1.0.14";
    test::make_install_prefix(prefix);
    auto repair = hold_release_alone(folder, "1.0.14");
    ASSERT_TRUE(repair) << repair.error().full();
    int said[2], go[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t start = ::fork();
    ASSERT_GE(start, 0);
    if (start == 0) {
        ::close(repair->get());  // the repair's, not this start's
        int fd = -1;
        const bool holds = hold_release(folder, std::chrono::seconds(60), [&] { (void)!::write(said[1], "w", 1); }, &fd);
        struct stat st{};
        const std::string held = holds && ::fstat(fd, &st) == 0 ? std::to_string(st.st_ino) : "0";
        (void)!::write(said[1], held.data(), held.size());
        ::close(said[1]);
        char c;
        ::close(go[1]);
        (void)!::read(go[0], &c, 1);  // holding it until the test lets go
        ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    char c = 0;
    ASSERT_EQ(::read(said[0], &c, 1), 1);
    EXPECT_EQ(c, 'w');
    // The repair's new tree takes the release's name; the old one goes to its scratch folder.
    const fs::path tree = prefix / "versions/.incoming-1-0badc0de/tree";
    fs::create_directories(tree / "bin");
    test::write_bytes(tree / "bin/tavik-qc-cli", "#!/bin/sh\necho mended\n");
    ASSERT_TRUE(mark_release(tree, "1.0.14"));
    ASSERT_TRUE(rename_path(tree, folder, RenameMode::Exchange));
    *repair = OwnedFd();  // the repair lets go
    std::string held;
    for (char d; ::read(said[0], &d, 1) == 1;) held += d;
    ::close(said[0]);
    struct stat in_use{};
    ASSERT_EQ(::stat((folder / std::string(kInUseLock)).c_str(), &in_use), 0);
    EXPECT_EQ(held, std::to_string(in_use.st_ino));
    EXPECT_EQ(test::read_file_text(folder / "bin/tavik-qc-cli"), "#!/bin/sh\necho mended\n");
    EXPECT_FALSE(remove_release_unless_running(folder));  // the start holds the new folder
    EXPECT_TRUE(remove_release_unless_running(tree));     // and nothing holds the old one
    ::close(go[1]);
    int status = 0;
    ::waitpid(start, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The same with the program itself, started through its launcher before the repair's
// exchange: it waits, says so, then runs the program of the folder now at the release's name
// in its own place, holding the release.
TEST(HoldRelease, AProgramStartedDuringARepairRunsFromTheMendedFolderAndHoldsIt) {
    const fs::path cli = fs::path(TAVIK_BUILD_DIR) / "src/cli/tavik-qc-cli";
    if (!fs::exists(cli)) GTEST_SKIP() << "the command-line program is not built: " << cli;
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix", folder = prefix / "versions/1.0.14";
    const fs::path program = folder / "bin/tavik-qc-cli";
    fs::create_directories(folder / "bin");
    fs::copy_file(cli, program);
    ASSERT_TRUE(mark_release(folder, "1.0.14"));
    fs::create_symlink("versions/1.0.14", prefix / "current");
    const InstallLayout layout{prefix, "bin/tavik-qc-cli", "1.0.14"};
    ASSERT_TRUE(write_launchers(layout));
    auto repair = hold_release_alone(folder, "1.0.14");
    ASSERT_TRUE(repair) << repair.error().full();
    int input[2], output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    OwnedFd to_program(input[1]), from_program(output[0]);
    const pid_t started = test::fork_program(prefix / "bin/tavik-qc-cli", {"--stdio"}, input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    ASSERT_GT(started, 0);
    EXPECT_EQ(line_of(from_program.get()), "tavik-qc-cli: release 1.0.14 in " + prefix.string() +
                                               " is being repaired or pruned; waiting for that to end (at most 60 s)");
    const fs::path before = fs::read_symlink("/proc/" + std::to_string(started) + "/exe");
    EXPECT_EQ(before, program);
    const fs::path tree = prefix / "versions/.incoming-1-0badc0de/tree";
    fs::create_directories(tree / "bin");
    fs::copy_file(cli, tree / "bin/tavik-qc-cli");
    ASSERT_TRUE(mark_release(tree, "1.0.14"));
    ASSERT_TRUE(rename_path(tree, folder, RenameMode::Exchange));
    *repair = OwnedFd();
    // Up once it answers a request (a blank line gets one).
    ASSERT_EQ(::write(to_program.get(), "\n", 1), 1);
    const std::string answer = line_of(from_program.get());
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started) + "/exe"), program);
    struct stat running{}, mended{};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(started) + "/exe").c_str(), &running), 0);
    ASSERT_EQ(::stat(program.c_str(), &mended), 0);
    EXPECT_EQ(running.st_ino, mended.st_ino);
    EXPECT_FALSE(remove_release_unless_running(folder));
    const auto still = hold_release_alone(folder, "1.0.14");
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().full(), "install: release 1.0.14 still runs from " + folder.string() + "; close it and try again");
    // The folder moved away, which no install holds any longer, went with the start's sweep.
    EXPECT_FALSE(fs::exists(tree.parent_path()));
    to_program = OwnedFd();
    int status = 0;
    ::waitpid(started, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A program that reaches its start only once the exchange is done runs from the folder put
    // aside: the same. One beside a package is an update's check of a new release, and stays.
    for (const bool package : {false, true}) {
        SCOPED_TRACE(package);
        const fs::path aside = prefix / "versions/.incoming-2-0badc0de/tree";
        fs::create_directories(aside / "bin");
        fs::copy_file(cli, aside / "bin/tavik-qc-cli");
        ASSERT_TRUE(mark_release(aside, "1.0.14"));
        if (package) test::write_bytes(aside.parent_path() / "package.tar.gz", "package");
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        to_program = OwnedFd(input[1]);
        from_program = OwnedFd(output[0]);
        const pid_t late = test::fork_program(aside / "bin/tavik-qc-cli", {"--stdio"}, input[0], output[1]);
        ::close(input[0]);
        ::close(output[1]);
        ASSERT_EQ(::write(to_program.get(), "\n", 1), 1);
        EXPECT_FALSE(line_of(from_program.get()).empty());
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(late) + "/exe"), package ? aside / "bin/tavik-qc-cli" : program);
        EXPECT_EQ(remove_release_unless_running(folder), package);
        to_program = OwnedFd();
        ::waitpid(late, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        fs::remove_all(aside.parent_path());
    }
}

// A signed package may hold anything at the names of the install's own files in a release
// folder; what stands there is replaced by the install's, so that a program running from the
// release holds it, and pruning takes it once none does.
TEST(InstallRelease, APackagesOwnMarkOrMarkOfUseIsReplacedWhateverItIs) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto layout = *locate_install(test::make_install_prefix(prefix));
    const std::string mark(kReleaseMark), in_use(kInUseLock);
    const std::vector<TarEntry> hostile[] = {
        {{"./" + in_use, TarEntry::Dir, "", 0755}, {"./" + in_use + "/held", TarEntry::File, "x", 0644}},
        {{"./" + in_use, TarEntry::File, "", 0666}, {"./" + mark, TarEntry::Dir, "", 0755}},
        {{"./" + in_use, TarEntry::Symlink, "bin"}, {"./" + mark, TarEntry::Symlink, "bin/tavik-qc-cli"}},
    };
    int n = 0;
    for (const auto& extra : hostile) {
        SCOPED_TRACE(n);
        const std::string version = "1.0." + std::to_string(15 + n++);
        std::vector<TarEntry> entries = {{"./bin/tavik-qc-cli", TarEntry::File, test::release_program(version), 0755}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        auto installed = install_package(layout, version, test::make_tar_gz(entries));
        ASSERT_TRUE(installed) << installed.error().full();
        const fs::path folder = prefix / "versions" / version;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / in_use)));
        EXPECT_TRUE(is_marked_release(folder));
        {
            const auto window = window_of_release(InstallLayout{prefix, "bin/tavik-qc-cli", version});
            struct stat st{};
            ASSERT_EQ(::lstat((folder / in_use).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_FALSE(remove_release_unless_running(folder));
            EXPECT_TRUE(fs::exists(folder / "bin/tavik-qc-cli"));
        }
        EXPECT_TRUE(remove_release_unless_running(folder));
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        ASSERT_TRUE(roll_back_current(layout, "versions/1.0.14"));
    }
}

TEST(UnpackRelease, AFullDiskSaysSo) {
    // A file system of 64 KiB of its own, in a mount namespace of a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        char where[] = "/tmp/tavik-full-XXXXXX";
        if (!::mkdtemp(where) || ::mount("tmpfs", where, "tmpfs", 0, "size=64k") != 0) ::_exit(77);
        const auto package = test::make_tar_gz({{"bin/big", TarEntry::File, std::string(256 * 1024, 'x'), 0644}});
        TempDir scratch;
        OwnedFd fd(test::open_bytes(scratch.path(), package));
        auto r = unpack_release(fd.get(), fs::path(where) / "tree");
        ::umount(where);
        ::rmdir(where);
        const bool says = !r && r.error().full().find("No space left on device") != std::string::npos;
        if (!says) std::fprintf(stderr, "%s\n", r ? "unpacked" : r.error().full().c_str());
        ::_exit(says ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(InstallRelease, AnInstallKilledAtAnyStepLeavesTheReleaseBeforeOrTheNewOneCurrentAndTheNextStartNothingElse) {
    // The install asks whether it is cancelled between its steps; the Nth question kills
    // it, and N grows until it gets through.
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    bool got_through = false;
    for (int kill_at = 1; kill_at < 20 && !got_through; ++kill_at) {
        SCOPED_TRACE(kill_at);
        const fs::path prefix = base / ("prefix-" + std::to_string(kill_at));
        const auto layout = *locate_install(test::make_install_prefix(prefix));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int asked = 0;
            auto scratch = InstallScratch::create(layout);
            if (!scratch) ::_exit(3);
            OwnedFd fd(test::open_bytes(scratch->folder(), test::release_package()));
            const auto installed = install_release(layout, "1.0.15", *scratch, fd.get(), kCheckModeLimit, [&] {
                if (++asked == kill_at) ::raise(SIGKILL);
                return false;
            });
            ::_exit(installed ? 0 : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        got_through = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // The next start of whichever release is current leaves nothing of the killed install.
        const auto current = fs::read_symlink(prefix / "current");
        const auto running = *locate_install(prefix / current / "bin/tavik-qc-cli");
        (void)begin_release_start(running);
        if (current == fs::path("versions/1.0.14")) {
            EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "versions"}));
            EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
        } else {
            EXPECT_EQ(current, fs::path("versions/1.0.15"));
            EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "trial", "trial-clock", "versions"}));
            EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));
        }
    }
    EXPECT_TRUE(got_through);
}

// An unpacked release with a window, its menu entry and its icon.
fs::path unpacked_release(const fs::path& root) {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share/applications");
    fs::create_directories(root / "share/icons/hicolor/scalable/apps");
    for (const char* program : {"bin/tavik-qc", "bin/tavik-qc-cli"}) {
        test::write_bytes(root / program, test::release_program("1.0.14"));
        ::chmod((root / program).c_str(), 0777);
    }
    test::write_bytes(root / "share/applications/tavik-qc.desktop", "[Desktop Entry]\nName=TAVIK QC\nExec=tavik-qc\n");
    test::write_bytes(root / "share/icons/hicolor/scalable/apps/tavik-qc.svg", "<svg/>");
    return root;
}

TEST(FirstInstall, UnderUmask000EverythingItMakesHasFixedModesAndASecondInstallSaysWhoseMenuEntryItTook) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path prefix = base / "home/apps/tq", data = base / "home/.local/share";
    const mode_t before = ::umask(0);
    auto done = install_first_release({root, "1.0.14", prefix, data});
    ::umask(before);
    ASSERT_TRUE(done) << done.error().full();
    EXPECT_EQ(done->replaced_entry, "");
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    std::vector<std::string> odd;
    const auto expect = [&](const fs::path& p, int wanted) {
        if (mode(p) != wanted) odd.push_back(p.string() + " " + std::to_string(mode(p)));
    };
    for (const fs::path& folder :
         {base / "home", base / "home/apps", prefix, prefix / "versions", prefix / "versions/1.0.14", prefix / "bin",
          prefix / "versions/1.0.14/share/applications", data, data / "applications", data / "icons/hicolor/scalable/apps"})
        expect(folder, 0755);
    for (const char* program : {"bin/tavik-qc", "bin/tavik-qc-cli", "versions/1.0.14/bin/tavik-qc-cli"})
        expect(prefix / program, 0755);
    for (const fs::path& file : {data / "applications/tavik-qc.desktop", data / "icons/hicolor/scalable/apps/tavik-qc.svg",
                                 prefix / "versions/1.0.14/share/applications/tavik-qc.desktop",
                                 prefix / "versions/1.0.14" / std::string(kReleaseMark)})
        expect(file, 0644);
    EXPECT_EQ(odd, std::vector<std::string>{});

    // After a careless `chmod -R a+w`, a start refuses, naming the first folder others may
    // write into, and changes no mode; once the install folder is closed, the same install
    // run again sets every mode as it was, and copies again what another account made its
    // own meanwhile.
    ASSERT_EQ(std::system(("chmod -R a+w " + test::shell_quote(prefix.string())).c_str()), 0);
    const bool given = ::lchown((prefix / "versions/1.0.14/share/applications/tavik-qc.desktop").c_str(), 65534, 65534) == 0;
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    const auto refused = test::start_program(launcher, base / "refused.txt", {"--version"});
    EXPECT_EQ(WEXITSTATUS(refused.status), 126);
    EXPECT_EQ(refused.output, launcher.string() + ": others may write into " + prefix.string() +
                                  ", and so choose the program this starts; not starting it. Make it yours alone (chmod "
                                  "go-w " + prefix.string() + ") and start it again\n");
    struct stat opened{};
    EXPECT_TRUE(::stat(prefix.c_str(), &opened) == 0 && (opened.st_mode & 07777) == 0777);
    ASSERT_EQ(std::system(("chmod go-w " + test::shell_quote(prefix.string()) + " " +
                           test::shell_quote((prefix / "versions").string()))
                              .c_str()),
              0);
    auto reinstalled = install_first_release({root, "1.0.14", prefix, data});
    ASSERT_TRUE(reinstalled) << reinstalled.error().full();
    EXPECT_EQ(reinstalled->repaired, given);
    odd.clear();
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        const bool lock = e.path().filename() == kInstallLock || e.path().filename() == kInUseLock;
        expect(e.path(), lock ? 0600 : S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0 ? 0755 : 0644);
        if (st.st_uid != ::geteuid()) odd.push_back(e.path().string() + " is another account's");
    }
    EXPECT_EQ(odd, std::vector<std::string>{});
    EXPECT_EQ(test::start_program(launcher, base / "started.txt", {"--version"}).output, "tavik-qc-cli 1.0.14\n");

    // A second install folder under the same home takes the menu entry, and says whose it was.
    const fs::path other = base / "home/apps/tq2";
    auto second = install_first_release({root, "1.0.14", other, data});
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(second->replaced_entry, (prefix / "bin/tavik-qc").string());
    EXPECT_NE(test::read_file_text(data / "applications/tavik-qc.desktop").find("Exec=" + (other / "bin/tavik-qc").string()),
              std::string::npos);
    // Run again into the same folder, it takes nothing from anyone.
    auto again = install_first_release({root, "1.0.14", other, data});
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->replaced_entry, "");
    EXPECT_FALSE(again->repaired);
}

// An install killed as it renames the menu entry or the icon into place leaves its scratch
// file in the user's folder; the next install sweeps it, and nothing there that is not
// certainly a dead writer's: a live process's, one a writer holds (on another machine
// sharing the folder), a link, or a name of another pattern.
TEST(FirstInstall, AnInstallKilledAtTheRenameOfTheMenuEntryOrTheIconLeavesNoScratchFileAfterTheNextInstall) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    int alive_pipe[2];
    ASSERT_EQ(::pipe2(alive_pipe, O_CLOEXEC), 0);
    const pid_t alive = ::fork();  // a process that lives until the test ends
    ASSERT_GE(alive, 0);
    if (alive == 0) {
        char c;
        ::close(alive_pipe[1]);
        (void)!::read(alive_pipe[0], &c, 1);
        ::_exit(0);
    }
    ::close(alive_pipe[0]);
    for (const auto& [folder, file] : {std::pair<std::string, std::string>{"applications", "tavik-qc.desktop"},
                                       {"icons/hicolor/scalable/apps", "tavik-qc.svg"}}) {
        SCOPED_TRACE(file);
        const fs::path prefix = base / ("tq-" + file), data = base / ("data-" + file), at = data / folder;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto kill = InjectedWriteFault::meanwhile(at, WriteCall::Rename, file, [] { ::raise(SIGKILL); });
            (void)install_first_release({root, "1.0.14", prefix, data});
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string killed = "." + file + "." + std::to_string(child);
        ASSERT_TRUE(fs::exists(at / killed));
        EXPECT_FALSE(fs::exists(at / file));

        const pid_t dead = child;
        const std::string live = "." + file + "." + std::to_string(alive), held = "." + file + "." + std::to_string(dead) + "0",
                          link = "." + file + "." + std::to_string(dead) + "1", other = "." + file + "." + std::to_string(dead) + "x";
        for (const std::string& name : {live, held, other}) test::write_bytes(at / name, "theirs");
        fs::create_symlink(root / "bin/tavik-qc", at / link);
        // A writer at work elsewhere holds its scratch file; the number may be nobody's here.
        OwnedFd holding(::open((at / held).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(holding.get(), LOCK_EX), 0);
        const auto sorted = [](std::vector<std::string> names) {
            std::sort(names.begin(), names.end());
            return names;
        };
        ASSERT_EQ(test::folder_names(at), sorted({killed, held, link, other, live}));

        auto again = install_first_release({root, "1.0.14", prefix, data});
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(test::folder_names(at), sorted({file, held, link, other, live}));
        EXPECT_EQ(test::read_file_text(at / live), "theirs");
        EXPECT_EQ(test::read_file_text(at / held), "theirs");
    }
    ::close(alive_pipe[1]);
    ::waitpid(alive, nullptr, 0);
}

// Installed again to mend a removed icon while a window of that release runs, the install
// leaves the window's folder where it is and says why; once the window has closed it mends it.
TEST(FirstInstall, ARepairBesideAWindowOfThatReleaseLeavesItsFolderUntilTheWindowHasClosed) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path prefix = base / "tq", folder = prefix / "versions/1.0.14";
    const fs::path icon = folder / "share/icons/hicolor/scalable/apps/tavik-qc.svg";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    ASSERT_TRUE(fs::remove(icon));
    const auto inode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode(folder);
    {
        const auto window = window_of_release(InstallLayout{prefix, "bin/tavik-qc", "1.0.14"});
        auto refused = install_first_release({root, "1.0.14", prefix, base / "data"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), "install: release 1.0.14 still runs from " + folder.string() +
                                              "; close it and try again");
        EXPECT_EQ(inode(folder), before);
        EXPECT_FALSE(fs::exists(icon));
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    }
    auto mended = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(mended) << mended.error().full();
    EXPECT_TRUE(mended->repaired);
    EXPECT_EQ(test::read_file_text(icon), "<svg/>");
    EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
}

// A uid no account of the test machine has; only root may give a folder to it.
constexpr uid_t kOtherAccount = 4242;

// Whoever may write into a folder above the install folder (but for a sticky one) could
// rename it away and put another in its place: the install is refused, naming that folder,
// before anything is made; and so is one under another account's folder.
TEST(FirstInstall, IsRefusedUnderAFolderAnotherAccountCouldMoveItOutOf) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    struct Case {
        const char* folder;
        mode_t mode;
        bool theirs;  // given to another account
        const char* said;  // the refusal's words after the folder's name; none: installed
    };
    const std::string open_words = ", and so put another folder in place of ";
    const Case cases[] = {
        {"shared", 0777, false, "others"},
        {"team", 02775, false, "group"},  // of a group no account names
        {"home-of-another", 0755, true, "theirs"},
        {"temporary", 01777, false, nullptr},  // nobody renames what is another's there
        {"own", 0755, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path above = base / c.folder, prefix = above / "apps/tq";
        fs::create_directories(above);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        if (c.theirs && (::geteuid() != 0 || ::chown(above.c_str(), kOtherAccount, kOtherAccount) != 0)) {
            std::printf("skipped %s: only root can give a folder to another account\n", c.folder);
            continue;
        }
        const std::string_view said = c.said ? c.said : "";
        if (said == "group" && ::chown(above.c_str(), static_cast<uid_t>(-1), 4303) != 0) {
            std::printf("skipped %s: only root can give a folder to a group it is not in\n", c.folder);
            continue;
        }
        auto done = install_first_release({root, "1.0.14", prefix, base / "data"});
        if (!c.said) {
            ASSERT_TRUE(done) << done.error().full();
            continue;
        }
        ASSERT_FALSE(done);
        const std::string wanted =
            said == "others"
                ? "install: others may write into " + above.string() + open_words + prefix.string() +
                      " and change the program it starts; make it yours alone (chmod go-w) or choose another install folder"
            : said == "group"
                ? "install: the group 4303 may write into " + above.string() + open_words + prefix.string() +
                      " and change the program it starts; choose another install folder, or remove the group's write "
                      "access (chmod g-w)"
                : "install: " + above.string() + " belongs to another account, which could put another folder in place of " +
                      prefix.string() + " and so change the program it starts; choose an install folder in folders of your own";
        EXPECT_EQ(done.error().full(), wanted);
        EXPECT_EQ(test::folder_names(above), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(base / "data"));
    }
}

// A POSIX ACL as the system stores it in its extended attribute, with one named user's
// entry, given `perms`, and a mask that lets it through.
std::string acl_with_user(uid_t user, unsigned perms) {
    std::string out;
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(2, 4);
    const std::tuple<unsigned, unsigned, std::uint32_t> entries[] = {
        {0x01, 7, ~0u}, {0x02, perms, user}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
    for (const auto& [tag, perm, id] : entries) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    return out;
}
bool set_acl(const fs::path& p, const char* which, const std::string& acl) {
    return ::setxattr(p.c_str(), which, acl.data(), acl.size(), 0) == 0;
}

// Whether another account may open `p` to write, as the system decides (only root can ask).
int write_answer_of_other(const fs::path& p, int flags = O_WRONLY) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(99);
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder shared with another account by ACL entries, its default ones included: the install
// refuses it as it refuses a mode bit, and says that `chmod go-w` leaves the default entries
// in place, which would hand what it makes to that account; once they are gone it installs.
TEST(FirstInstall, AFolderWhoseDefaultAclLetsAnotherAccountWriteIsRefusedUntilTheEntriesAreGone) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path shared = base / "shared", prefix = shared / "tq";
    fs::create_directories(shared);
    const std::string acl = acl_with_user(kOtherAccount, 7);
    if (!set_acl(shared, "system.posix_acl_access", acl) || !set_acl(shared, "system.posix_acl_default", acl))
        GTEST_SKIP() << "this file system keeps no ACLs";
    const std::string open_words = "install: others may write into " + shared.string() +
                                   ", and so put another folder in place of " + prefix.string() +
                                   " and change the program it starts; make it yours alone (chmod go-w) or choose "
                                   "another install folder";
    const std::string stays = "chmod go-w leaves its default ACL entries in place, which let others write into what is "
                              "made in it: remove them too (setfacl -k " + shared.string() + ")";
    auto refused = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), open_words + "; " + stays);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);  // the access entries now write nothing, the default ones stay
    refused = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "install: the default ACL of " + shared.string() +
                                          " lets others write into what is made in it, and so change the program it "
                                          "starts; chmod go-w leaves default entries in place: remove them (setfacl -k " +
                                          shared.string() + ") or choose another install folder");
    EXPECT_EQ(test::folder_names(shared), std::vector<std::string>{});
    // Default entries that let the other account only read hand it nothing it could change.
    ASSERT_TRUE(set_acl(shared, "system.posix_acl_default", acl_with_user(kOtherAccount, 5)));
    auto installed = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(installed) << installed.error().full();
}

// The install folder given default ACL entries after its install: an update refuses it in the
// same words, and what the launcher writes there from the shell (a start's record, the record
// of a failed release, the notice, the install's lock) carries its own mode, whatever the
// entries pass on: the other account may write none of it.
TEST(FirstInstall, WhatTheLauncherWritesUnderADefaultAclCarriesItsOwnMode) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    const fs::path prefix = base / "prefix", launcher = prefix / "bin/tavik-qc-cli";
    const auto layout = test::install_on_trial(prefix, test::release_program("1.0.15"));
    if (!set_acl(prefix, "system.posix_acl_default", acl_with_user(kOtherAccount, 7)))
        GTEST_SKIP() << "this file system keeps no ACLs";
    auto update = install_package(layout, "1.0.16", test::release_package(test::release_program("1.0.16")));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().full(), "install: the default ACL of " + prefix.string() +
                                         " lets others write into what is made in it, and so change the program it "
                                         "starts; chmod go-w leaves default entries in place: remove them (setfacl -k " +
                                         prefix.string() + ") or choose another install folder");
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    const bool root_here = ::geteuid() == 0;
    // The start on trial, recorded by the launcher; the start after it finds it gone and
    // puts the release before back, with the install's lock made anew by the launcher.
    EXPECT_EQ(test::start_program(launcher, base / "first.txt").output, "new\n");
    EXPECT_EQ(mode(prefix / "trial-start-tavik-qc-cli"), 0644);
    if (root_here) {
        EXPECT_EQ(write_answer_of_other(prefix / "trial-start-tavik-qc-cli"), EACCES);
    }
    ASSERT_TRUE(fs::remove(prefix / ".lock"));
    EXPECT_EQ(test::start_program(launcher, base / "second.txt").output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_EQ(test::read_file_text(prefix / "failed-updates"), "1.0.15\n");
    EXPECT_EQ(mode(prefix / "failed-updates"), 0644);
    EXPECT_EQ(mode(prefix / "update-notice"), 0644);
    EXPECT_EQ(mode(prefix / ".lock"), 0600);
    if (!root_here) return;
    for (const char* name : {"failed-updates", "update-notice"}) EXPECT_EQ(write_answer_of_other(prefix / name), EACCES) << name;
    EXPECT_EQ(write_answer_of_other(prefix / ".lock", O_RDONLY), EACCES);
}

// The launcher walks up from the install folder at each start and changes none of the
// folders it passes: where the install would refuse one (it is another account's, or one
// others may write into, the user's or the system's), the start refuses, naming it.
TEST(FirstInstall, TheLauncherWalksUpFromTheInstallFolderAtEachStart) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path home = base / "home", prefix = home / "tq", launcher = prefix / "bin/tavik-qc-cli";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    const auto mode = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };

    ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    const auto open = test::start_program(launcher, base / "open.txt", {"--version"});
    EXPECT_EQ(WEXITSTATUS(open.status), 126);
    EXPECT_EQ(open.output, launcher.string() + ": others may write into " + home.string() +
                               ", and so put another folder in place of " + prefix.string() +
                               " and choose the program this starts; not starting it. Make it yours alone (chmod go-w) "
                               "or install TAVIK QC elsewhere\n");
    EXPECT_EQ(mode(home), 0777);
    ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
    EXPECT_EQ(test::start_program(launcher, base / "closed.txt", {"--version"}).output, "tavik-qc-cli 1.0.14\n");

    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account, or start one as it";
    ASSERT_EQ(::chown(home.c_str(), kOtherAccount, kOtherAccount), 0);
    const auto theirs = test::start_program(launcher, base / "theirs.txt", {"--version"});
    EXPECT_EQ(WEXITSTATUS(theirs.status), 126);
    EXPECT_EQ(theirs.output, launcher.string() + ": " + home.string() +
                                 " belongs to another account, which could put another folder in place of " +
                                 prefix.string() + " and so choose the program this starts; not starting it\n");
    ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);

    // The install is the second account's, in a folder of the system's that everyone may
    // write into: that account's start refuses; once the folder is sticky it starts.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(std::system(("chown -R " + std::to_string(kOtherAccount) + ":" + std::to_string(kOtherAccount) + " " +
                           test::shell_quote(prefix.string()))
                              .c_str()),
              0);
    const auto as_other = [&](const std::string& name) {
        const fs::path out = base / name;
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) ::_exit(99);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(launcher.c_str(), launcher.c_str(), "--version", static_cast<char*>(nullptr));
            ::_exit(98);
        }
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_file_text(out));
    };
    for (const mode_t m : {0777, 01777}) {
        SCOPED_TRACE(m);
        ASSERT_EQ(::chmod(home.c_str(), m), 0);
        const auto [status, said] = as_other("other-" + std::to_string(m) + ".txt");
        if (m == 0777) {
            EXPECT_EQ(status, 126);
            EXPECT_EQ(said, launcher.string() + ": others may write into " + home.string() +
                                ", and so put another folder in place of " + prefix.string() +
                                " and choose the program this starts; not starting it. Install TAVIK QC into folders "
                                "of your own, or ask root, who owns " +
                                home.string() + ", to remove the write access of others\n");
            EXPECT_EQ(mode(home), 0777);
        } else {
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said, "tavik-qc-cli 1.0.14\n");
        }
    }
}

// The accounts of the tests of groups: u9a and u9b, each with a group of its own that holds
// only itself (the user-private-group layout); "team" holds both, "staff" holds u9b, and
// "lonely" holds nobody; "staff-of-u9a" holds u9a alone.
constexpr uid_t kU9a = 4301, kU9b = 4302;
constexpr gid_t kTeam = 4303, kLonely = 4304, kStaff = 4350, kStaffOfU9a = 4351;
test::Accounts group_accounts(const fs::path& dir) {
    return test::write_accounts(dir, "u9a:x:4301:4301::/:/bin/sh\nu9b:x:4302:4302::/:/bin/sh\n",
                                "u9a:x:4301:\nu9b:x:4302:\nteam:x:4303:u9a,u9b\nlonely:x:4304:\nstaff:x:4350:u9b\n"
                                "staff-of-u9a:x:4351:u9a\n");
}
// u9a as it logs in: its own group, the team's and its staff group; root with none besides its own.
const std::vector<gid_t> kU9aGroups = {kU9a, kTeam, kStaffOfU9a};
std::vector<gid_t> groups_of(uid_t uid) { return uid ? kU9aGroups : std::vector<gid_t>{}; }

// Lets account `uid` write into `folder` by an access ACL entry (as `setfacl -m u:UID:rwx`
// sets it, with the mask rwx); false where the file system keeps no ACL.
bool let_write_by_acl(const fs::path& folder, uid_t uid) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kAnyone = 0xffffffff;
    // The system's form of an access ACL: its version, then the entries in the order of their tags.
    const Entry entries[] = {{0x01, 7, kAnyone}, {0x02, 7, uid}, {0x04, 7, kAnyone}, {0x10, 7, kAnyone}, {0x20, 5, kAnyone}};
    std::string value(4, '\0');
    value[0] = 2;
    for (const Entry& e : entries) value.append(reinterpret_cast<const char*>(&e), sizeof e);
    return ::setxattr(folder.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// A folder of the test's that the accounts of the group tests may pass through, with an
// unpacked release.
struct GroupsBase {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path root = unpacked_release(base / "unpacked");
    test::Accounts accounts = group_accounts(base);
    GroupsBase() { ::chmod(base.c_str(), 0755); }
    // The first install run as `uid` (u9a, or root): "installed", or its refusal.
    std::string install_as(uid_t uid, const fs::path& prefix, const fs::path& data) const {
        const auto done = test::as_account(accounts, uid, uid, groups_of(uid), base / "installed.txt", [&] {
            auto installed = install_first_release({root, "1.0.14", prefix, data});
            std::fputs(installed ? "installed" : installed.error().full().c_str(), stdout);
            return installed ? 0 : 1;
        });
        return WEXITSTATUS(done.status) == 77 ? "the test's accounts could not be set up" : done.output;
    }
    // u9a's install in a folder of its own made under a umask of 002 (2775, its group u9a's
    // alone): BASE/u9a-apps/tq, its menu entry in BASE/u9a-data. "installed", or its refusal.
    fs::path u9a_apps = base / "u9a-apps", u9a_data = base / "u9a-data";
    std::string install_in_u9a_apps() const {
        for (const fs::path& folder : {u9a_apps, u9a_data}) {
            fs::create_directories(folder);
            if (::chown(folder.c_str(), kU9a, kU9a) != 0) return "chown failed";
        }
        if (::chmod(u9a_apps.c_str(), 02775) != 0) return "chmod failed";
        return install_as(kU9a, u9a_apps / "tq", u9a_data);
    }
};

// `text` with each NAME of `names` replaced by its path.
std::string with_paths(std::string text, const std::vector<std::pair<std::string, fs::path>>& names) {
    for (const auto& [name, path] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + path.string().size()))
            text.replace(at, name.size(), path.string());
    return text;
}

// Under the user-private-group layout (a umask of 002) the user's folders are open to a
// group that holds only the user: counted as the user's alone, as ssh counts it. Any
// other group, or others, is refused in words that name who may write, and the advice is
// what the user can do: close a folder of their own, or, for root's, choose another
// install folder or ask root.
TEST(FirstInstall, CountsAGroupOnlyTheUserIsInAsTheUsersAndSaysWhoElseMayWriteAndWhatTheUserCanDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const std::string way = ", and so put another folder in place of PREFIX and change the program it starts; ";
    const std::string close_group = "choose another install folder, or remove the group's write access (chmod g-w)";
    const std::string ask_root =
        "choose an install folder in folders of your own, or ask root, who owns FOLDER, to remove the write access of ";
    struct Case {
        const char* folder;
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t as;  // u9a, or root
        std::string said;  // after "install: "; empty: installed; "ACL": refused, naming the folder
        bool acl = false;  // u9b may write into it by an ACL entry too
    };
    const Case cases[] = {
        {"u9a-apps", kU9a, kU9a, 02775, kU9a, ""},
        {"u9a-apps-shared-by-acl", kU9a, kU9a, 02775, kU9a, "ACL", true},
        {"team", kU9a, kTeam, 02775, kU9a, "the group team may write into FOLDER" + way + close_group},
        {"lonely", kU9a, kLonely, 02775, kU9a, "the group lonely may write into FOLDER" + way + close_group},
        {"u9b-group", kU9a, kU9b, 0775, kU9a, "the group u9b may write into FOLDER" + way + close_group},
        {"u9a-open", kU9a, kU9a, 0777, kU9a,
         "others may write into FOLDER" + way + "make it yours alone (chmod go-w) or choose another install folder"},
        {"srv-share", 0, 0, 0777, kU9a, "others may write into FOLDER" + way + ask_root + "others"},
        {"usr-local", 0, kStaff, 02775, kU9a, "the group staff may write into FOLDER" + way + ask_root + "the group staff"},
        {"usr-local-of-root", 0, kStaff, 02775, 0, "the group staff may write into FOLDER" + way + close_group},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path above = base / c.folder, prefix = above / "apps/tq", data = base / (std::string(c.folder) + "-data");
        fs::create_directories(above);
        fs::create_directories(data);
        ASSERT_EQ(::chown(data.c_str(), c.as, c.as), 0);
        ASSERT_EQ(::chown(above.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
        if (c.acl && !let_write_by_acl(above, kU9b)) {
            std::printf("skipped %s: the file system keeps no ACL\n", c.folder);
            continue;
        }
        const std::string done = on.install_as(c.as, prefix, data);
        if (c.said.empty()) {
            EXPECT_EQ(done, "installed");
            EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "started.txt",
                                               prefix / "bin/tavik-qc-cli", {"--version"})
                          .output,
                      "tavik-qc-cli 1.0.14\n");
            continue;
        }
        if (c.said == "ACL") {
            EXPECT_TRUE(done.starts_with("install: ") && done.find(above.string()) != std::string::npos) << done;
        } else {
            EXPECT_EQ(done, "install: " + with_paths(c.said, {{"PREFIX", prefix}, {"FOLDER", above}}));
        }
        EXPECT_EQ(test::folder_names(above), std::vector<std::string>{});
        EXPECT_EQ(test::folder_names(data), std::vector<std::string>{});
    }
}

// A folder of the user's private group whose ACL also lets another account write: its group
// bits show the ACL's mask, not the group's right, so neither the install nor a start takes
// it for the user's alone; the start leaves it as it was.
TEST(FirstInstall, AnAclEntryForAnotherAccountOnAFolderOfTheUsersOwnGroupIsRefusedAsOpenToOthers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path apps = on.u9a_apps, prefix = apps / "tq", data = on.u9a_data;
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    // u9b given the right to write by name; the owning group keeps only its right to read.
    std::string acl = acl_with_user(kU9b, 7);
    acl[4 + 2 * 8 + 2] = 5;  // the owning group's entry: r-x
    if (!set_acl(apps, "system.posix_acl_access", acl)) GTEST_SKIP() << "this file system keeps no ACLs";
    struct stat before{};
    ASSERT_EQ(::stat(apps.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, 02775u);  // the mask, as the group bits
    const auto start = test::program_as_account(on.accounts, kU9a, kU9a, groups_of(kU9a), base / "out.txt",
                                                prefix / "bin/tavik-qc-cli", {"--version"}, {"WAYLAND_DISPLAY="});
    EXPECT_TRUE(WIFEXITED(start.status) && WEXITSTATUS(start.status) == 126) << start.status;
    // The shell cannot read the entries; the installed program, asked, reads them as the
    // install does and gives its verdict in the install's words.
    EXPECT_EQ(start.output, (prefix / "bin/tavik-qc-cli").string() + ": others may write into " + apps.string() +
                                ", and so put another folder in place of " + prefix.string() +
                                " and change the program it starts; make it yours alone (chmod go-w) or choose another "
                                "install folder\n");
    struct stat after{};
    ASSERT_EQ(::stat(apps.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(on.install_as(kU9a, apps / "tq2", data),
              "install: others may write into " + apps.string() + ", and so put another folder in place of " +
                  (apps / "tq2").string() +
                  " and change the program it starts; make it yours alone (chmod go-w) or choose another install folder");
}

// A start changes no folder above the install folder: where the install would refuse one
// (shared with a team, open to others, root's folder opened), the start refuses, naming it,
// and leaves it as it was. The window's refusal reaches a user who started it from the menu,
// where standard error reaches nobody, as the desktop's notification.
TEST(FirstInstall, AStartChangesNoFolderAboveTheInstallAndRefusesWhereTheInstallWouldTellingTheDesktop) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const auto owned = [](const fs::path& p, uid_t uid, gid_t gid, mode_t mode) {
        fs::create_directories(p);
        return ::chown(p.c_str(), uid, gid) == 0 && ::chmod(p.c_str(), mode) == 0;
    };
    const auto stat_of = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? std::pair(static_cast<int>(st.st_mode & 07777), st.st_gid)
                                           : std::pair(-1, static_cast<gid_t>(-1));
    };
    const auto start_as = [&](uid_t uid, const fs::path& launcher, std::vector<std::string> env = {}) {
        env.push_back("WAYLAND_DISPLAY=");
        return test::program_as_account(on.accounts, uid, uid, groups_of(uid), base / "out.txt", launcher, {"--version"},
                                        std::move(env));
    };
    const auto refused_with = [](const test::Started& s) { return WIFEXITED(s.status) && WEXITSTATUS(s.status) == 126; };

    // u9a installs into a folder it made under a umask of 002 (its group is u9a's alone), in
    // a folder of its own of that kind: accepted, and its starts change nothing.
    const fs::path team = base / "R&D <team>", prefix = team / "tq", data = base / "u9a-data";
    ASSERT_TRUE(owned(team, kU9a, kU9a, 02775) && owned(prefix, kU9a, kU9a, 02775) && owned(data, kU9a, kU9a, 0755));
    ASSERT_EQ(on.install_as(kU9a, prefix, data), "installed");
    const fs::path launcher = prefix / "bin/tavik-qc-cli", window = prefix / "bin/tavik-qc";
    EXPECT_EQ(start_as(kU9a, launcher).output, "tavik-qc-cli 1.0.14\n");
    EXPECT_EQ(stat_of(team), std::pair(02775, kU9a));
    EXPECT_EQ(stat_of(prefix), std::pair(02775, kU9a));

    // An ACL entry that lets u9b in too: the group's bits are the ACL's mask, and the start
    // refuses.
    const fs::path acl_folder = base / "u9a-acl", acl_prefix = acl_folder / "tq";
    ASSERT_TRUE(owned(acl_folder, kU9a, kU9a, 02775));
    ASSERT_EQ(on.install_as(kU9a, acl_prefix, data), "installed");
    if (let_write_by_acl(acl_folder, kU9b)) {
        const auto acl = start_as(kU9a, acl_prefix / "bin/tavik-qc-cli");
        EXPECT_TRUE(refused_with(acl)) << acl.output;
        EXPECT_NE(acl.output.find(acl_folder.string()), std::string::npos) << acl.output;
        EXPECT_EQ(stat_of(acl_folder), std::pair(02775, kU9a));
    }

    // Shared with the team later: the start refuses and the folder stays the team's.
    ASSERT_EQ(::chown(team.c_str(), kU9a, kTeam), 0);
    ASSERT_EQ(::chmod(team.c_str(), 02775), 0);
    const std::string refusal = with_paths(
        "the group team may write into TEAM, and so put another folder in place of PREFIX and choose the program this "
        "starts; not starting it. Install TAVIK QC elsewhere, or remove the group's write access (chmod g-w)",
        {{"TEAM", team}, {"PREFIX", prefix}});
    const auto shared = start_as(kU9a, launcher);
    EXPECT_TRUE(refused_with(shared)) << shared.status;
    EXPECT_EQ(shared.output, launcher.string() + ": " + refusal + "\n");
    EXPECT_EQ(stat_of(team), std::pair(02775, kTeam));

    // The window started from the menu: the desktop's notification says it (as markup, so
    // the folder's "&" and "<" are escaped), else gdbus's call of the same service; with no
    // display there is nobody to tell. Shown alone, the words are a sentence and start with a
    // capital letter; standard error keeps them in lower case after the program's name.
    const fs::path notified = data / "notified.txt", fake_bin = base / "fake-bin";
    ASSERT_TRUE(owned(fake_bin, 0, 0, 0755));
    const auto fake = [&](const char* name, const std::string& text) {
        test::write_bytes(fake_bin / name, text);
        ::chmod((fake_bin / name).c_str(), 0755);
    };
    const std::string record = "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " + test::shell_quote(notified.string()) + "\n";
    fake("notify-send", record);
    const std::string path = "PATH=" + fake_bin.string() + ":/usr/bin:/bin";
    ASSERT_TRUE(refusal.starts_with("the group team "));
    std::string markup = "The" + refusal.substr(3);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}})
        for (auto at = markup.find(from); at != std::string::npos; at = markup.find(from, at + to.size()))
            markup.replace(at, from.size(), to);
    const auto menu = start_as(kU9a, window, {path, "DISPLAY=:9"});
    EXPECT_TRUE(refused_with(menu)) << menu.status;
    EXPECT_EQ(menu.output, window.string() + ": " + refusal + "\n");
    EXPECT_EQ(test::read_file_text(notified),
              "--app-name=TAVIK QC\n--icon=tavik-qc\n--\nTAVIK QC did not start\n" + markup + "\n");
    fs::remove(notified);
    fake("notify-send", "#!/bin/sh\nexit 1\n");
    fake("gdbus", record);
    EXPECT_TRUE(refused_with(start_as(kU9a, window, {path, "DISPLAY=:9"})));
    std::string gvariant = "'";
    for (const char ch : markup) gvariant += ch == '\'' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    EXPECT_EQ(test::read_file_text(notified),
              "call\n--session\n--dest\norg.freedesktop.Notifications\n--object-path\n/org/freedesktop/Notifications\n"
              "--method\norg.freedesktop.Notifications.Notify\n--\n'TAVIK QC'\n0\n'tavik-qc'\n'TAVIK QC did not start'\n" +
                  gvariant + "'\n[]\n{}\n-1\n");
    fs::remove(notified);
    EXPECT_TRUE(refused_with(start_as(kU9a, window, {path, "DISPLAY="})));
    EXPECT_FALSE(fs::exists(notified));
    EXPECT_EQ(stat_of(team), std::pair(02775, kTeam));

    // A folder of root's that others may write into: u9a can only go elsewhere or ask root.
    const fs::path srv = base / "srv", srv_prefix = srv / "u9a/tq";
    ASSERT_TRUE(owned(srv, 0, 0, 0755) && owned(srv / "u9a", kU9a, kU9a, 0755));
    ASSERT_EQ(on.install_as(kU9a, srv_prefix, data), "installed");
    ASSERT_EQ(::chmod(srv.c_str(), 0777), 0);
    const auto opened = start_as(kU9a, srv_prefix / "bin/tavik-qc-cli");
    EXPECT_TRUE(refused_with(opened)) << opened.status;
    EXPECT_EQ(opened.output, with_paths("PREFIX/bin/tavik-qc-cli: others may write into SRV, and so put another folder in "
                                        "place of PREFIX and choose the program this starts; not starting it. Install "
                                        "TAVIK QC into folders of your own, or ask root, who owns SRV, to remove the "
                                        "write access of others\n",
                                        {{"PREFIX", srv_prefix}, {"SRV", srv}}));
    EXPECT_EQ(stat_of(srv), std::pair(0777, static_cast<gid_t>(0)));

    // Debian's staff layout, root's install: /usr/local root:staff 2775 stays so.
    const fs::path usr_local = base / "usr-local", root_prefix = usr_local / "tq";
    ASSERT_TRUE(owned(usr_local, 0, 0, 0755));
    ASSERT_EQ(on.install_as(0, root_prefix, base / "root-data"), "installed");
    ASSERT_TRUE(owned(usr_local, 0, kStaff, 02775));
    const auto staff = start_as(0, root_prefix / "bin/tavik-qc-cli");
    EXPECT_TRUE(refused_with(staff)) << staff.status;
    EXPECT_EQ(staff.output, with_paths("PREFIX/bin/tavik-qc-cli: the group staff may write into USR, and so put another "
                                       "folder in place of PREFIX and choose the program this starts; not starting it. "
                                       "Install TAVIK QC elsewhere, or remove the group's write access (chmod g-w)\n",
                                       {{"PREFIX", root_prefix}, {"USR", usr_local}}));
    EXPECT_EQ(stat_of(usr_local), std::pair(02775, kStaff));
}

// The window started from the menu and refused: the desktop is told, on each road, with the
// folder's name as it is written. The notification's body is markup ("&", "<", ">" written as
// such), notify-send reads a backslash as an escape, gdbus reads its arguments as GVariant
// texts (and a "-1" before "--" as an option), and a message window is as wide as its longest line.
TEST(Launcher, ARefusedStartFromTheMenuIsToldOnEveryNotificationRoadWithTheFolderAsWritten) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path shared = base / "R&D <mix> \\ 'final' of a rather long folder name", prefix = shared / "tq";
    ASSERT_TRUE(fs::create_directories(shared));
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    auto installed = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(installed) << installed.error().full();
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // opened later: every start is refused
    const fs::path window = prefix / "bin/tavik-qc", fake_bin = base / "fake-bin";
    fs::create_directories(fake_bin);
    const auto fake = [&](const char* name, const std::string& text) {
        test::write_bytes(fake_bin / name, text);
        ::chmod((fake_bin / name).c_str(), 0755);
    };
    const std::string fails = "#!/bin/sh\nexit 1\n";
    const fs::path recorded = base / "recorded.txt";
    const std::string record = "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " + test::shell_quote(recorded.string()) + "\n";
    const EnvFor path("PATH", fake_bin.string() + ":/usr/bin:/bin"), display("DISPLAY", ":9"), wayland("WAYLAND_DISPLAY", "");
    // The refusal as standard error has it, and as the notification's markup.
    const auto refused = [&] {
        const auto started = test::start_program(window, base / "refused.txt");
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        const std::string head = window.string() + ": ";
        EXPECT_TRUE(started.output.starts_with(head) && started.output.ends_with("\n")) << started.output;
        return started.output.substr(head.size(), started.output.size() - head.size() - 1);
    };
    const auto replaced = [](std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
        for (const auto& [from, to] : pairs)
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        return text;
    };
    const auto markup = [&](const std::string& text) { return replaced(text, {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}}); };

    // notify-send: the backslash comes doubled, so that it shows as one. On the desktop the
    // words start with a capital letter, as a sentence shown alone.
    fake("notify-send", record);
    const std::string said = refused();
    EXPECT_NE(said.find(shared.string()), std::string::npos) << said;
    ASSERT_TRUE(said.starts_with("others may write into ")) << said;
    const std::string sentence = "O" + said.substr(1);
    EXPECT_EQ(test::read_file_text(recorded), "--app-name=TAVIK QC\n--icon=tavik-qc\n--\nTAVIK QC did not start\n" +
                                                  replaced(markup(sentence), {{"\\", "\\\\"}}) + "\n");

    // No notification service: a message window, its lines no wider than 72 characters.
    fs::remove(recorded);
    fake("notify-send", fails);
    fake("gdbus", fails);
    const fs::path shown = base / "shown.txt", done = base / "xmessage-done";
    ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
    OwnedFd done_fd(::open(done.c_str(), O_RDWR | O_CLOEXEC));  // both ends: neither side waits to open
    fake("xmessage", record + "cat > " + test::shell_quote(shown.string()) + "\necho x > " + test::shell_quote(done.string()) + "\n");
    EXPECT_EQ(refused(), said);
    pollfd ended{done_fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 60'000), 1) << "the message window was not started";
    EXPECT_EQ(test::read_file_text(recorded), "-center\n-file\n-\n");
    std::istringstream lines(test::read_file_text(shown));
    std::string line, joined;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "TAVIK QC did not start:");
    int count = 0;
    for (; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 72u) << line;
        joined += (joined.empty() || joined.ends_with('/') ? "" : " ") + line;
    }
    EXPECT_GT(count, 2);
    EXPECT_EQ(joined, sentence);

    // gdbus, calling the notification service of a session bus of the test's own.
    const char* python = "/usr/bin/python3";
    if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/gdbus") ||
        std::system((std::string(python) + " -c 'import dbus, gi' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the session bus road needs dbus-daemon, gdbus and python3-dbus with python3-gi (scripts/setup-deps)";
    fs::remove(fake_bin / "gdbus");
    fake("xmessage", fails);
    const std::string daemon_args[] = {"--session", "--nofork", "--print-address=1",
                                       "--address=unix:path=" + (base / "bus").string()};
    auto daemon = spawn_with_pipes("/usr/bin/dbus-daemon", daemon_args, ChildInput::None);
    ASSERT_TRUE(daemon) << daemon.error().full();
    const std::string address = line_of(daemon->out.get());
    ASSERT_FALSE(address.empty());
    const EnvFor bus("DBUS_SESSION_BUS_ADDRESS", address);
    const fs::path calls = base / "calls.json";
    const std::string server_args[] = {std::string(TAVIK_SOURCE_DIR) + "/tests/update/notification_server.py", calls.string()};
    auto server = spawn_with_pipes(python, server_args, ChildInput::None);
    ASSERT_TRUE(server) << server.error().full();
    ASSERT_EQ(line_of(server->out.get()), "ready");
    EXPECT_EQ(refused(), said);
    // Answered only once written: the launcher has ended after it.
    const auto call = nlohmann::json::parse(test::read_file_text(calls));
    EXPECT_EQ(call, nlohmann::json::array({"TAVIK QC", 0, "tavik-qc", "TAVIK QC did not start", markup(sentence),
                                           nlohmann::json::array(), nlohmann::json::array(), -1}));
    kill_and_reap(server->pid);
    kill_and_reap(daemon->pid);
}

// A copy of a launcher (or a hard link to one) outside the bin folder of an install folder
// refuses before it looks at any folder, and changes none: not a sticky folder root runs it
// in, not the staff layout of /usr/local (root:staff 2775) and its bin, and not a folder the
// user shares with a team.
TEST(Launcher, ACopyOutsideAnInstallFolderRefusesAndChangesNoFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path prefix = on.u9a_apps / "tq";
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    struct Case {
        const char* name;
        uid_t owner;  // of the folders, and who starts the copy
        gid_t group;
        mode_t mode;
        bool hard_link = false;  // of the install's own launcher, rather than a copy
    };
    const Case cases[] = {
        {"tmp/sticky", 0, 0, 01777},
        {"usr-local/bin", 0, kStaff, 02775},
        {"team/bin", kU9a, kTeam, 02775},
        {"team-linked/bin", kU9a, kTeam, 02775, true},
    };
    const auto stat_of = [](const fs::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? std::pair(static_cast<int>(st.st_mode & 07777), st.st_gid)
                                           : std::pair(-1, static_cast<gid_t>(-1));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = base / c.name, copy = folder / "tavik-qc-cli";
        fs::create_directories(folder);
        for (const fs::path& f : {folder, folder.parent_path()})
            ASSERT_TRUE(::chown(f.c_str(), c.owner, c.group) == 0 && ::chmod(f.c_str(), c.mode) == 0);
        if (c.hard_link) {
            fs::create_hard_link(prefix / "bin/tavik-qc-cli", copy);
        } else {
            test::write_bytes(copy, launcher_script());
            ASSERT_TRUE(::chown(copy.c_str(), c.owner, c.group) == 0 && ::chmod(copy.c_str(), 0755) == 0);
        }
        const auto before = std::pair(stat_of(folder), stat_of(folder.parent_path()));
        const auto started = test::program_as_account(on.accounts, c.owner, c.owner, groups_of(c.owner),
                                                      base / "out.txt", copy, {"--version"}, {"WAYLAND_DISPLAY="});
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        EXPECT_EQ(started.output,
                  copy.string() + ": this is a copy of TAVIK QC's launcher, not the one in the bin folder of an install "
                                  "folder of yours (" + folder.parent_path().string() +
                      " holds no link \"current\" and folder \"versions\" of yours), so it starts nothing and changes "
                      "nothing. Remove it and link to PREFIX/bin/tavik-qc-cli instead, PREFIX being the folder TAVIK "
                      "QC is installed in\n");
        EXPECT_EQ(std::pair(stat_of(folder), stat_of(folder.parent_path())), before);
        EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"tavik-qc-cli"});
    }
    // The install's own launcher, reached through a link on the way, starts it.
    fs::create_symlink(prefix / "bin/tavik-qc-cli", base / "team/bin/tq");
    EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", base / "team/bin/tq",
                                       {"--version"})
                  .output,
              "tavik-qc-cli 1.0.14\n");
}

// The group-of-one rule reads every entry of the group's number: the system grants each one,
// and root may have made a second (groupadd -o) that lets another account in. Where the
// system also takes groups from elsewhere (a directory service), no listing shows every
// member, and the group is never the user's alone. The install and the start say so alike.
TEST(FirstInstall, AGroupOfOneIsJudgedByEveryEntryOfItsNumberAndNeverWhereMembersComeFromElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path apps = on.u9a_apps, prefix = apps / "tq", data = on.u9a_data;
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    fs::create_directories(base / "second");
    fs::create_directories(base / "elsewhere");
    test::Accounts second = test::write_accounts(
        base / "second", "u9a:x:4301:4301::/:/bin/sh\nu9b:x:4302:4302::/:/bin/sh\n",
        "u9a:x:4301:\nu9b:x:4302:\nteam:x:4303:u9a,u9b\nu9a-shared:x:4301:u9b\n");
    test::Accounts elsewhere = on.accounts;
    elsewhere.nsswitch = base / "elsewhere/nsswitch.conf";
    test::write_bytes(elsewhere.nsswitch, "passwd: files systemd\ngroup: files [NOTFOUND=return] ldap sss # directory\n");
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    const std::string way = ", and so put another folder in place of " + prefix.string() + " and ";
    const std::string install_way = ", and so put another folder in place of " + (apps / "tq2").string() + " and ";
    struct Case {
        const char* name;
        const test::Accounts* accounts;
        std::string install_said, start_said;
    };
    const std::string elsewhere_note = "this system also takes the members of groups from ldap, sss, where no listing "
                                       "shows them all, so another account may be in it";
    const Case cases[] = {
        {"a second entry of the number", &second,
         "install: the group u9a-shared may write into " + apps.string() + install_way +
             "change the program it starts; choose another install folder, or remove the group's write access "
             "(chmod g-w)",
         "the group u9a-shared may write into " + apps.string() + way +
             "choose the program this starts; not starting it. Install TAVIK QC elsewhere, or remove the group's "
             "write access (chmod g-w)"},
        {"members from a directory service", &elsewhere,
         "install: the group u9a may write into " + apps.string() + install_way + "change the program it starts; " +
             elsewhere_note + ": remove the group's write access (chmod g-w) or choose another install folder",
         "the group u9a may write into " + apps.string() + " (" + elsewhere_note + ")" + way +
             "choose the program this starts; not starting it. Install TAVIK QC elsewhere, or remove the group's "
             "write access (chmod g-w)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto installed = test::as_account(*c.accounts, kU9a, kU9a, kU9aGroups, base / "installed.txt", [&] {
            auto done = install_first_release({on.root, "1.0.14", apps / "tq2", data});
            std::fputs(done ? "installed" : done.error().full().c_str(), stdout);
            return done ? 0 : 1;
        });
        EXPECT_EQ(installed.output, c.install_said);
        const auto started = test::program_as_account(*c.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", launcher,
                                                      {"--version"}, {"WAYLAND_DISPLAY="});
        EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
        EXPECT_EQ(started.output, launcher.string() + ": " + c.start_said + "\n");
        struct stat st{};
        EXPECT_TRUE(::stat(apps.c_str(), &st) == 0 && (st.st_mode & 07777) == 02775);
    }
    // With the system's own files alone and one entry of the number, the group is u9a's.
    EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", launcher, {"--version"})
                  .output,
              "tavik-qc-cli 1.0.14\n");
}

// The install and its launcher give one verdict. On a folder above the install folder, or on
// the install folder, whose writer could replace the launcher too, the shell leaves what it
// cannot read (an ACL's entries) to the installed program, which judges as the install does:
// an entry for the user itself, or another account's entry that only reads beside a mask that
// would let it write, is no other writer, given before the install or after it; a folder of
// root's whose group holds the user alone (the staff layout) is the user's to install under.
// On the way to the program (versions and what lies in it) the shell must judge before any
// program runs: the install refuses there what the launcher cannot read, in the same words.
TEST(FirstInstall, TheInstallAndItsLauncherGiveOneVerdictOnAclsAndTheStaffLayout) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process as another account";
    const GroupsBase on;
    const fs::path& base = on.base;
    const fs::path apps = on.u9a_apps, prefix = apps / "tq", launcher = prefix / "bin/tavik-qc-cli";
    ASSERT_EQ(on.install_in_u9a_apps(), "installed");
    ASSERT_EQ(::chmod(apps.c_str(), 0755), 0);
    const auto start = [&] {
        return test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt", launcher, {"--version"},
                                        {"WAYLAND_DISPLAY="});
    };
    if (!set_acl(apps, "system.posix_acl_access", acl_with_user(kU9a, 7))) GTEST_SKIP() << "this file system keeps no ACLs";
    ASSERT_EQ(::removexattr(apps.c_str(), "system.posix_acl_access"), 0);
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> given;
    };
    const Case cases[] = {
        {"an entry for the user itself", [](const fs::path& f) { return set_acl(f, "system.posix_acl_access", acl_with_user(kU9a, 7)); }},
        {"another account's entry that only reads beside a mask rwx",
         [](const fs::path& f) { return set_acl(f, "system.posix_acl_access", acl_with_user(kU9b, 5)); }},
        {"root's folder whose group holds the user alone",
         [](const fs::path& f) { return ::chown(f.c_str(), 0, kStaffOfU9a) == 0 && ::chmod(f.c_str(), 02775) == 0; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Given before an install into the folder, and after the install beside it.
        ASSERT_TRUE(c.given(apps));
        const fs::path another = apps / ("tq-" + std::to_string(++n));
        EXPECT_EQ(on.install_as(kU9a, another, on.u9a_data), "installed");
        EXPECT_EQ(start().output, "tavik-qc-cli 1.0.14\n");
        EXPECT_EQ(test::program_as_account(on.accounts, kU9a, kU9a, kU9aGroups, base / "out.txt",
                                           another / "bin/tavik-qc-cli", {"--version"})
                      .output,
                  "tavik-qc-cli 1.0.14\n");
        (void)::removexattr(apps.c_str(), "system.posix_acl_access");
        ASSERT_TRUE(::chown(apps.c_str(), kU9a, kU9a) == 0 && ::chmod(apps.c_str(), 0755) == 0);
    }
    // On the install folder itself, after the install: the program's verdict again.
    ASSERT_TRUE(set_acl(prefix, "system.posix_acl_access", acl_with_user(kU9a, 7)));
    EXPECT_EQ(start().output, "tavik-qc-cli 1.0.14\n");
    ASSERT_EQ(::removexattr(prefix.c_str(), "system.posix_acl_access"), 0);

    // On `versions`: the launcher refuses, changing nothing, and so does the install.
    const fs::path versions = prefix / "versions";
    ASSERT_TRUE(set_acl(versions, "system.posix_acl_access", acl_with_user(kU9a, 7)));
    const auto refused = start();
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) == 126) << refused.status;
    EXPECT_EQ(refused.output, launcher.string() + ": an ACL lets others write into " + versions.string() +
                                  ", and so choose the program this starts; not starting it. Make it yours alone (chmod "
                                  "go-w " + versions.string() + ") and start it again\n");
    EXPECT_EQ(on.install_as(kU9a, prefix, on.u9a_data),
              "install: an ACL lets others write into " + versions.string() +
                  " (its mask allows writing), and so change the program it starts; the launcher cannot read the "
                  "entries of an ACL and starts no program from a folder whose mask allows writing: remove the write "
                  "access from its mask (chmod g-w " + versions.string() + ") or remove the ACL (setfacl -b " +
                  versions.string() + ")");
    struct stat st{};
    ASSERT_EQ(::stat(versions.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);  // the mask, as the group bits
    ASSERT_EQ(::chmod(versions.c_str(), 0755), 0);
    EXPECT_EQ(start().output, "tavik-qc-cli 1.0.14\n");
    EXPECT_EQ(on.install_as(kU9a, prefix, on.u9a_data), "installed");
}

// `PREFIX/bin/tavik-qc-cli install PREFIX`, the installed program mending itself, would
// compare its release with itself: it is refused, saying where a repair comes from.
TEST(FirstInstall, TheInstalledProgramDoesNotMendItselfFromItsOwnFiles) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked"), prefix = base / "home/tq";
    ASSERT_TRUE(install_first_release({root, "1.0.14", prefix, base / "data"}));
    const fs::path installed = prefix / "versions/1.0.14";
    fs::remove(installed / "share/icons/hicolor/scalable/apps/tavik-qc.svg");
    const auto listing = test::tree_listing(prefix);
    for (const fs::path& named : {prefix, base / "home/../home/tq"}) {
        auto refused = install_first_release({installed, "1.0.14", named, base / "data"});
        ASSERT_FALSE(refused) << named;
        EXPECT_EQ(refused.error().full(), "install: " + installed.string() + " is the release installed in " +
                                              prefix.string() +
                                              ", which cannot mend itself from its own files; run install from the "
                                              "unpacked release archive instead (tavik-qc-1.0.14/bin/tavik-qc-cli install " +
                                              prefix.string() + ")");
        EXPECT_EQ(test::tree_listing(prefix), listing);
    }
    // From the unpacked release the icon comes back.
    auto mended = install_first_release({root, "1.0.14", prefix, base / "data"});
    ASSERT_TRUE(mended) << mended.error().full();
    EXPECT_TRUE(mended->repaired);
    EXPECT_TRUE(fs::exists(installed / "share/icons/hicolor/scalable/apps/tavik-qc.svg"));
}

// The menu entry and the launcher name the install folder by its real name: a line break
// or a `%` in it is refused however the typed name reached it (a link), before anything is
// made; and a launcher whose install folder's real name holds a line break refuses before
// it walks, which would read the name as two and look at other folders.
TEST(FirstInstall, ALineBreakInTheRealNameOfTheInstallFolderIsRefusedThoughALinkReachedIt) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path broken = base / "w\nx", percent = base / "50%";
    fs::create_directories(broken);
    fs::create_directories(percent);
    fs::create_symlink(broken.filename(), base / "plain");
    fs::create_symlink(percent.filename(), base / "fifty");
    const auto refused = install_first_release({root, "1.0.14", base / "plain/tq", base / "data"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "install: a folder whose name holds a line break cannot be started from a menu: " +
                                          outside_head((broken / "tq").string()) + " (reached as " +
                                          (base / "plain/tq").string() + ")");
    const auto refused_percent = install_first_release({root, "1.0.14", base / "fifty/tq", base / "data"});
    ASSERT_FALSE(refused_percent);
    EXPECT_EQ(refused_percent.error().full(), "install: a folder whose name holds `%` cannot be started from a menu: " +
                                                  (percent / "tq").string() + " (reached as " +
                                                  (base / "fifty/tq").string() + ")");
    EXPECT_EQ(test::folder_names(broken), std::vector<std::string>{});
    EXPECT_EQ(test::folder_names(percent), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(base / "data"));

    // Installed, then renamed so that its real name holds a line break, and reached by a
    // link of the old name. "w" is a team's folder: the walk of "…/w\nx" would read "…/w".
    const fs::path installed = base / "ok", team = base / "w", renamed = base / "v\nw";
    ASSERT_TRUE(install_first_release({root, "1.0.14", installed / "tq", base / "data"}));
    fs::create_directories(team / "x");
    ASSERT_EQ(::chmod(team.c_str(), 0777), 0);
    fs::rename(installed, renamed);
    fs::create_symlink(renamed.filename(), installed);
    ASSERT_EQ(::chmod(renamed.c_str(), 0777), 0);
    const fs::path launcher = installed / "tq/bin/tavik-qc-cli";
    const auto started = test::start_program(launcher, base / "started.txt", {"--version"});
    EXPECT_TRUE(WIFEXITED(started.status) && WEXITSTATUS(started.status) == 126) << started.status;
    EXPECT_EQ(started.output, launcher.string() + ": the install folder's real name, " + base.string() +
                                  "/v\\nw/tq, holds a line break; not starting TAVIK QC from it. Install it into a "
                                  "folder whose name holds none\n");
    for (const fs::path& p : {team, renamed}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u) << p;
    }
    // An update into it is refused too.
    const auto layout = locate_install(renamed / "tq/versions/1.0.14/bin/tavik-qc-cli");
    ASSERT_TRUE(layout) << layout.error().full();
    EXPECT_EQ(install_package(*layout, "1.0.15", test::release_package()).error().full(),
              "install: the install folder's real name holds a line break, which its launcher cannot read: " +
                  outside_head((renamed / "tq").string()));
}

TEST(FirstInstall, IntoAFolderInsideTheUnpackedReleaseIsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    fs::create_symlink(root / "share", base / "link-into-it");
    const auto listing = test::tree_listing(root);
    for (const fs::path& prefix : {root, root / "bin", root / "bin/new/deeper", root / "share/../bin/.",
                                   base / "link-into-it/tq"}) {
        auto refused = install_first_release({root, "1.0.14", prefix, base / "data"});
        ASSERT_FALSE(refused) << prefix;
        EXPECT_EQ(refused.error().full(), "install: " + fs::weakly_canonical(prefix).string() +
                                              " lies inside the unpacked release " + root.string() +
                                              ", which it would copy into itself; choose an install folder outside it");
        EXPECT_EQ(test::tree_listing(root), listing);
    }
    EXPECT_FALSE(fs::exists(base / "data"));
    // A folder beside it whose name merely begins with the release folder's is outside it.
    ASSERT_TRUE(install_first_release({root, "1.0.14", base / "unpacked-tq", base / "data"}));
}

TEST(FirstInstall, AProgramThatDoesNotStartFromTheFolderIsRefusedBeforeTheMenuEntryAndWhatItPutThereGoes) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    fs::create_directories(base / "empty");
    for (const fs::path& prefix : {base / "new/apps/tq", base / "empty"}) {
        SCOPED_TRACE(prefix);
        std::string started;
        FirstInstall what{root, "1.0.14", prefix, base / "data"};
        what.start = [&](const fs::path& launcher, std::string_view version) -> Status {
            started = test::read_file_text(launcher) == launcher_script() ? std::string(version) : "no launcher";
            return fail("it did not answer");
        };
        auto refused = install_first_release(what);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().full(), "install: TAVIK QC does not start from " + prefix.string() + " (it did not answer)");
        EXPECT_EQ(started, "1.0.14");  // through the launcher it had written
        EXPECT_FALSE(fs::exists(base / "data"));  // no menu entry, no icon
    }
    EXPECT_FALSE(fs::exists(base / "new"));
    EXPECT_EQ(test::folder_names(base / "empty"), std::vector<std::string>{});
}

TEST(FirstInstall, OntoAFileSystemMountedNoexecIsRefusedInWordsThatSaySo) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    // A file system of its own mounted noexec, in a mount namespace of a child process.
    const fs::path where = base / "stick";
    fs::create_directories(where);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOEXEC, "size=4m,mode=0755") != 0) ::_exit(77);
        auto refused = install_first_release({root, "1.0.14", where / "tq", base / "data"});
        const std::string said = refused ? std::string() : refused.error().full();
        const std::string wanted = "install: TAVIK QC cannot start from " + (where / "tq").string() +
                                   ": it lies on a file system mounted noexec, where no program may start (" +
                                   (where / "tq/bin/tavik-qc-cli").string() +
                                   " does not start: Permission denied); choose an install folder on another file "
                                   "system, or mount this one without noexec";
        const bool nothing_left = test::folder_names(where).empty() && !fs::exists(base / "data");
        if (said != wanted) std::fprintf(stderr, "said: %s\n", said.c_str());
        ::_exit(said == wanted && nothing_left ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Every write-side call of an update's install onto a disk that fails it, in turn: the
// install answers an error, the release before stays current and nothing it made is left;
// and a first install that meets one answers an error, after which the next one installs.
TEST(InstallWriteFaults, EveryFailedWriteLeavesTheReleaseBefore) {
    const auto fresh = [](const fs::path& prefix) { return *locate_install(test::make_install_prefix(prefix)); };
    std::vector<WriteCall> kinds;
    {
        TempDir dir;
        const fs::path prefix = fs::canonical(dir.path()) / "prefix";
        const auto layout = fresh(prefix);
        const auto counting = InjectedWriteFault::counting(prefix);
        ASSERT_TRUE(install_package(layout, "1.0.15", test::release_package()));
        kinds = counting->kinds();
    }
    for (const WriteCall k : {WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close, WriteCall::Rename,
                              WriteCall::Link, WriteCall::Mkdir})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << write_call_name(k);
    for (const auto& c : write_fault_cases(kinds)) {
        if (c.err == ENOSPC && !c.short_write) continue;  // the install's path for it is EIO's
        SCOPED_TRACE(c.name());
        TempDir dir;
        const fs::path prefix = fs::canonical(dir.path()) / "prefix";
        const auto layout = fresh(prefix);
        const auto before = test::tree_listing(prefix);
        const auto fault = c.inject(prefix);
        const auto r = install_package(layout, "1.0.15", test::release_package());
        EXPECT_TRUE(fault->fired());
        // A flush of a folder that the install only asks for, after its switch, may fail
        // without undoing it; every other failure is the install's.
        if (r) {
            EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
            continue;
        }
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        // The launchers in `bin` judge whichever release is current: written for the new
        // one, they serve the one before as well.
        auto after = test::tree_listing(prefix);
        std::erase_if(after, [](const std::string& p) { return p == "bin" || p.starts_with("bin/"); });
        EXPECT_EQ(after, before);
    }
}

// The unpack of the package writes through the same layer: a failed folder, open, write,
// flush or close of one of its files names that file, and leaves the release before.
TEST(InstallWriteFaults, AFailedWriteOfTheUnpackNamesItsFile) {
    struct Case {
        WriteCall call;
        std::string name;  // part of the file's name
        int err;
        std::string file;  // below the unpacked tree
    };
    const Case cases[] = {
        {WriteCall::Mkdir, "doc", EIO, "share/doc"},
        {WriteCall::Open, "tavik-qc-cli", EACCES, "bin/tavik-qc-cli"},
        {WriteCall::Write, "NOTES", ENOSPC, "share/doc/NOTES"},
        {WriteCall::Fsync, "tavik-qc-cli", EIO, "bin/tavik-qc-cli"},
        {WriteCall::Close, "NOTES", EDQUOT, "share/doc/NOTES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + write_call_name(c.call));
        TempDir dir;
        const fs::path prefix = fs::canonical(dir.path()) / "prefix";
        const auto layout = *locate_install(test::make_install_prefix(prefix));
        const auto before = test::tree_listing(prefix);
        const auto fault = InjectedWriteFault::first(prefix, c.call, c.name, c.err);
        const auto r = install_package(layout, "1.0.15", test::release_package());
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        const std::string said = r.error().full();
        const std::string start = "install: unpack: write " + (prefix / "versions/.incoming-").string();
        const std::string end = "/tree/" + c.file + ": " + std::strerror(c.err);
        EXPECT_TRUE(said.starts_with(start) && said.ends_with(end)) << said;
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
        EXPECT_EQ(test::tree_listing(prefix), before);
    }
}

TEST(InstallWriteFaults, AFirstInstallThatMeetsAFailedWriteSaysSoAndTheNextOneInstalls) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path data = base / "share";
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(base / "counted");
        ASSERT_TRUE(install_first_release({root, "1.0.14", base / "counted", data}));
        kinds = counting->kinds();
    }
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), WriteCall::Link), kinds.end());  // the `current` link
    // The first and the last call of each kind fail, with EIO: the copy's first file and
    // folder, and the steps that put the copy in place.
    std::vector<WriteFaultCase> cases;
    for (const auto& c : write_fault_cases(kinds)) {
        if (c.err != EIO) continue;
        const auto same = [&](const WriteFaultCase& o) { return o.kind == c.kind; };
        if (std::none_of(cases.begin(), cases.end(), same) ||
            std::find(kinds.begin() + static_cast<long>(c.call) + 1, kinds.end(), c.kind) == kinds.end())
            cases.push_back(c);
    }
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const fs::path prefix = base / fmt::format("p{}", n++);
        {
            const auto fault = c.inject(prefix);
            const auto r = install_first_release({root, "1.0.14", prefix, data});
            EXPECT_TRUE(fault->fired());
            if (r) continue;  // a flush it only asks for
        }
        const auto again = install_first_release({root, "1.0.14", prefix, data});
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(test::read_file_text(prefix / "versions/1.0.14/bin/tavik-qc-cli"),
                  test::read_file_text(root / "bin/tavik-qc-cli"));
    }
}

// A first install writes the menu entry and its icon into the user's data folder once the
// release is in place, and repairs a release found changed by a copy exchanged with it.
// The first call of each kind of the menu entry's writing fails (the icon's takes the same
// road), then the exchange and the flush after it: each answers an error, leaves no partial
// file, and the next install finishes the work.
TEST(InstallWriteFaults, AFirstInstallsMenuEntryOrRepairThatMeetsAFailedWriteSaysSoAndTheNextOneFinishes) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path root = unpacked_release(base / "unpacked");
    const fs::path prefix = base / "counted";
    // Its program, started once before the menu entry is written, is taken as started:
    // what is swept here comes after it.
    const auto first_install = [&](const fs::path& into, const fs::path& menu) {
        const auto started = [](const fs::path&, std::string_view) { return Status{}; };
        return install_first_release({root, "1.0.14", into, menu, started});
    };
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(base / "menu");
        ASSERT_TRUE(first_install(prefix, base / "menu"));
        kinds = counting->kinds();
    }
    std::vector<WriteFaultCase> cases;
    for (const auto& c : write_fault_cases(kinds))
        if (c.err == EIO && std::none_of(cases.begin(), cases.end(), [&](const auto& o) { return o.kind == c.kind; }))
            cases.push_back(c);
    EXPECT_EQ(cases.size(), 6u);  // folder, open, write, flush, close, rename
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        const fs::path into = base / fmt::format("p{}", n), menu = base / fmt::format("m{}", n++);
        {
            const auto fault = c.inject(menu);
            const auto r = first_install(into, menu);
            EXPECT_TRUE(fault->fired());
            ASSERT_FALSE(r);
            const std::string said = r.error().full();
            EXPECT_TRUE(said.starts_with("install: ") && said.find(menu.string()) != std::string::npos &&
                        said.ends_with(std::strerror(EIO)))
                << said;
        }
        if (fs::exists(menu / "applications")) {
            EXPECT_EQ(test::folder_names(menu / "applications"), std::vector<std::string>{});
        }
        const auto again = first_install(into, menu);
        ASSERT_TRUE(again) << again.error().full();
        const std::string entry = test::read_file_text(menu / "applications/tavik-qc.desktop");
        EXPECT_NE(entry.find("Exec=" + (into / "bin/tavik-qc").string()), std::string::npos);
    }

    // A release changed since its install is copied again and exchanged with the changed one.
    const fs::path release = prefix / "versions/1.0.14";
    const fs::path entry = release / "share/applications/tavik-qc.desktop";
    const std::string original = test::read_file_text(entry);
    test::write_bytes(entry, "changed");
    {
        const auto fault = InjectedWriteFault::first(prefix, WriteCall::RenameWithFlags, "", EIO);
        const auto r = first_install(prefix, base / "menu");
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "install: put " + release.string() + " in place: " + std::strerror(EIO));
        EXPECT_EQ(test::read_file_text(entry), "changed");
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
    }
    {
        // The exchange is done when the flush after it fails: the copy is in place.
        const auto fault = InjectedWriteFault::first(prefix, WriteCall::Fsync, "versions", EIO);
        const auto r = first_install(prefix, base / "menu");
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(),
                  "install: flush " + (prefix / "versions").string() + " to disk: " + std::strerror(EIO));
        EXPECT_EQ(test::folder_names(prefix / "versions"), std::vector<std::string>{"1.0.14"});
    }
    const auto again = first_install(prefix, base / "menu");
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_FALSE(again->repaired);
    EXPECT_EQ(test::read_file_text(entry), original);
}

// A start of the release on trial writes the trial's records: its clock moved on, the
// start's claim and its confirmation, and the trial's end. Each of their writes failed in
// turn leaves every record whole, as one of the start's steps leaves it, and no scratch
// file, and the next start ends the trial.
TEST(InstallWriteFaults, AStartOnTrialThatMeetsAFailedWriteKeepsItsRecordsWholeAndTheNextStartEndsTheTrial) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path model = base / "model";
    (void)test::install_on_trial(model, test::release_program("1.0.15"));
    // Later in this boot than the clock's last point, so that the start moves it on.
    const BootTime later{boot_time_now().boot, boot_time_now().since_boot + std::chrono::seconds(700)};
    const auto copy_of_model = [&](const fs::path& prefix) {
        fs::copy(model, prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return *locate_install(prefix / "versions/1.0.15/bin/tavik-qc-cli");
    };
    // The files of the install folder (a scratch file left among them too), with what each holds.
    const auto records = [](const fs::path& prefix) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(prefix))
            if (e.symlink_status().type() == fs::file_type::regular)
                out[e.path().filename().string()] = test::read_file_text(e.path());
        return out;
    };
    // A start, step by step; `seen` gathers what each file holds after each step.
    std::set<std::pair<std::string, std::string>> seen;
    const auto note = [&](const fs::path& prefix) {
        for (const auto& record : records(prefix)) seen.insert(record);
    };
    const auto start = [&](const InstallLayout& layout, bool noted) {
        settle_trial(layout, later);
        if (noted) note(layout.prefix);
        if (claim_release_start(layout)) confirm_release_start(layout);
    };
    std::map<std::string, std::string> ended;
    std::vector<WriteCall> kinds;
    {
        const fs::path prefix = base / "counted";
        const auto layout = copy_of_model(prefix);
        note(prefix);
        const auto counting = InjectedWriteFault::counting(prefix);
        start(layout, true);
        kinds = counting->kinds();
        ended = records(prefix);
    }
    ASSERT_FALSE(ended.contains("trial"));
    // The confirmed start's mark, as it stands where the lock the trial ends under cannot be taken.
    seen.insert({"trial-passed-tavik-qc-cli", "\n"});
    for (const WriteCall k : {WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close, WriteCall::Rename})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << write_call_name(k);
    // The start's claim names this process and the moment it was written.
    const std::string own_record = "trial-start-tavik-qc-cli";
    int n = 0;
    for (const auto& c : write_fault_cases(kinds, true)) {
        if (c.err == ENOSPC && !c.short_write) continue;  // the same road as EIO
        SCOPED_TRACE(c.name());
        const fs::path prefix = base / fmt::format("p{}", n++);
        const auto layout = copy_of_model(prefix);
        {
            const auto fault = c.inject(prefix);
            start(layout, false);
            EXPECT_TRUE(fault->fired());
        }
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
        for (const auto& [name, text] : records(prefix)) {
            if (name == own_record) {
                EXPECT_TRUE(text.starts_with(std::to_string(::getpid()) + " ") && text.ends_with("\n")) << text;
                continue;
            }
            const bool whole = ended.contains(name) ? ended.at(name) == text : seen.contains({name, text});
            EXPECT_TRUE(whole) << name << " holds " << text;
        }
        start(layout, false);
        EXPECT_EQ(records(prefix), ended);
    }
}

TEST(InstallRelease, ARolledBackSwitchPointsAtTheReleaseThatRan) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto layout = *locate_install(test::make_install_prefix(prefix));
    auto installed = install_package(layout, "1.0.15", test::release_package());
    ASSERT_TRUE(installed) << installed.error().full();
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
    ASSERT_TRUE(roll_back_current(layout, installed->previous));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{".lock", "bin", "current", "versions"}));
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    // The undone release is replaced by the next try.
    ASSERT_TRUE(install_package(layout, "1.0.15", test::release_package()));
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
}

}  // namespace
}  // namespace tavik::update
