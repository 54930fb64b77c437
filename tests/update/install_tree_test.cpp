// The install folder's tree: unpacking a release, finding the install a program runs from, putting a
// release in place and taking it back, the check of a new program, and the install's scratch folder
// and lock.
#include "update/install_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/write_faults.hpp"
#include "install_support.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace install_test;


using test::TarEntry;

using test::TempDir;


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
    EXPECT_TRUE(test::read_file_text(running).ends_with("\necho old\n"));  // the running release stays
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
