#include "core/write_file.hpp"
#include "core/entry.hpp"
#include "core/io.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A made file counts only once kept: dropped before that, it is gone; a name that is taken is
// refused rather than overwritten; `Truncate` empties a file and never removes it.
TEST(WriteFile, AMadeFileStaysOnlyOnceKept) {
    test::TempDir dir;
    {
        auto f = WriteFile::create(dir / "dropped.txt");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string_view("partial")));
        EXPECT_TRUE(fs::exists(dir / "dropped.txt"));
    }
    EXPECT_FALSE(fs::exists(dir / "dropped.txt"));

    ASSERT_TRUE(write_whole_file(dir / "kept.txt", bytes("first"), Create::New));
    EXPECT_EQ(test::read_file_text(dir / "kept.txt"), "first");
    const auto taken = WriteFile::create(dir / "kept.txt", Create::New);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, EEXIST);
    EXPECT_EQ(taken.error().text(), "File exists (os error 17)");
    EXPECT_EQ(test::read_file_text(dir / "kept.txt"), "first");
    {
        auto f = WriteFile::create(dir / "kept.txt", Create::Truncate);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string_view("sec")));
    }
    EXPECT_EQ(test::read_file_text(dir / "kept.txt"), "sec");

    // Renamed into place without replacing: a taken name fails and the file stays where it was.
    auto f = WriteFile::create(dir / ".scratch");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(std::string_view("new")));
    const auto refused = f->rename("kept.txt", RenameMode::NoReplace);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    ASSERT_TRUE(f->rename("fresh.txt", RenameMode::NoReplace));
    EXPECT_EQ(f->shown(), dir / "fresh.txt");
    f = WriteFile();
    EXPECT_EQ(test::folder_names(dir.path()), (std::vector<std::string>{"fresh.txt", "kept.txt"}));
    EXPECT_EQ(test::read_file_text(dir / "fresh.txt"), "new");
}

// Every write-side call of a whole-file write fails in turn: the write answers that call's
// error, and no file it made is left behind.
TEST(WriteFaults, AWholeFileWriteFailsAtEveryCallAndLeavesNothing) {
    test::TempDir dir;
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(dir.path());
        ASSERT_TRUE(write_whole_file(dir / "a.txt", bytes("some text"), Create::New));
        kinds = counting->kinds();
    }
    EXPECT_EQ(kinds, (std::vector<WriteCall>{WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close}));
    fs::remove(dir / "a.txt");
    for (const auto& c : write_fault_cases(kinds)) {
        SCOPED_TRACE(c.name());
        const auto fault = c.inject(dir.path());
        const auto r = write_whole_file(dir / "a.txt", bytes("some text"), Create::New);
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.short_write ? ENOSPC : c.err);
        EXPECT_TRUE(test::folder_names(dir.path()).empty());
    }
}

// A file takes a name no file holds by the first road the volume offers: a no-replace
// rename, a hard link, or (where the caller allows it) a plain rename over a claim of the
// name made first. It never replaces a file, and a refusal names both calls the volume lacks.
TEST(Folder, AFileTakesANewNameByTheFirstRoadTheVolumeOffers) {
    struct Case {
        const char* volume;
        std::vector<std::pair<WriteCall, int>> refused;
        bool rename_over_claim;
        bool name_taken;
        std::optional<NewNameRoad> road;  // none: it fails
        NewNameError error;               // when it fails
    };
    using enum NewNameRoad;
    const std::pair<WriteCall, int> no_flag{WriteCall::RenameWithFlags, EINVAL}, no_link{WriteCall::Link, EPERM};
    const Case cases[] = {
        {"local disk", {}, false, false, NoReplaceRename, {}},
        {"local disk, name taken", {}, true, true, std::nullopt, {OsError{EEXIST}, NoReplaceRename}},
        {"no rename flag", {no_flag}, false, false, Link, {}},
        {"no rename flag, name taken", {no_flag}, true, true, std::nullopt, {OsError{EEXIST}, Link, EINVAL}},
        {"neither, plain rename allowed", {no_flag, no_link}, true, false, ClaimedRename, {}},
        {"neither, plain rename allowed, name taken", {no_flag, no_link}, true, true, std::nullopt,
         {OsError{EEXIST}, ClaimedRename, EINVAL, EPERM}},
        {"neither (user space), no plain rename", {{WriteCall::RenameWithFlags, ENOSYS}, {WriteCall::Link, EROFS}},
         false, false, std::nullopt, {OsError{EROFS}, Link, ENOSYS, EROFS}},
        {"no rename flag, link failing", {no_flag, {WriteCall::Link, EIO}}, true, false, std::nullopt,
         {OsError{EIO}, Link, EINVAL, 0}},
        {"rename flag failing", {{WriteCall::RenameWithFlags, EIO}}, true, false, std::nullopt,
         {OsError{EIO}, NoReplaceRename}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume);
        test::TempDir dir;
        ASSERT_TRUE(write_whole_file(dir / ".part", bytes("new"), Create::New));
        if (c.name_taken) {
            ASSERT_TRUE(write_whole_file(dir / "out.wav", bytes("theirs"), Create::New));
        }
        const auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        const auto volume = InjectedWriteFault::volume_without(dir.path(), c.refused);
        const auto r = folder->rename_to_new(".part", *folder, "out.wav", {.rename_over_claim = c.rename_over_claim});
        if (c.road) {
            ASSERT_TRUE(r) << r.error().error.text();
            EXPECT_EQ(*r, *c.road);
            EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.wav"});
            EXPECT_EQ(test::read_file_text(dir / "out.wav"), "new");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error.code, c.error.error.code);
        EXPECT_EQ(r.error().road, c.error.road);
        EXPECT_EQ(r.error().rename_flag_refused, c.error.rename_flag_refused);
        EXPECT_EQ(r.error().link_refused, c.error.link_refused);
        EXPECT_EQ(r.error().refused_both(), c.error.link_refused != 0 && c.error.road == Link);
        EXPECT_EQ(test::read_file_text(dir / ".part"), "new");
        if (c.name_taken)
            EXPECT_EQ(test::read_file_text(dir / "out.wav"), "theirs");
        else
            EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

// On a volume without no-replace renames or links, the name is claimed by an exclusive create
// before the file is renamed over the claim: a file that appears at the name meanwhile (the
// share's other side, a sync client) is never replaced, however it gets there, and the
// other side's exclusive create is refused while the claim holds the name.
TEST(Folder, AClaimedNameIsNeverTakenFromAFileThatAppearsThere) {
    using enum NewNameRoad;
    struct Case {
        const char* other_side;
        WriteCall when;  // just before this call on the new name
        bool created_new;  // the other side makes its file only where the name is free
        bool renamed_over;  // it renames its file over the name
        bool delivered;  // the file takes its name; else it is refused with EEXIST
    };
    const Case cases[] = {
        {"makes its file before the claim", WriteCall::Open, true, false, false},
        {"renames its file over the claim", WriteCall::Close, false, true, false},
        {"writes into the claim", WriteCall::Close, false, false, false},
        {"makes its file before the rename", WriteCall::Rename, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other_side);
        test::TempDir dir;
        ASSERT_TRUE(write_whole_file(dir / ".part", bytes("new"), Create::New));
        const auto folder = Folder::open(dir.path());
        ASSERT_TRUE(folder);
        OsStatus theirs;
        const auto act = [&] {
            if (c.renamed_over) {
                theirs = write_whole_file(dir / "theirs.tmp", bytes("theirs"), Create::New);
                fs::rename(dir / "theirs.tmp", dir / "out.wav");
            } else {
                theirs = write_whole_file(dir / "out.wav", bytes("theirs"), c.created_new ? Create::New : Create::Truncate);
            }
        };
        std::expected<NewNameRoad, NewNameError> r;
        {
            const auto volume = InjectedWriteFault::meanwhile(dir.path(), c.when, "out.wav", act,
                                                              {{WriteCall::RenameWithFlags, EINVAL}, {WriteCall::Link, EPERM}});
            r = folder->rename_to_new(".part", *folder, "out.wav", {.rename_over_claim = true});
            EXPECT_TRUE(volume->fired());
        }
        if (c.delivered) {
            ASSERT_TRUE(r) << r.error().error.text();
            EXPECT_EQ(*r, ClaimedRename);
            ASSERT_FALSE(theirs);
            EXPECT_EQ(theirs.error().code, EEXIST);
            EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{"out.wav"});
            EXPECT_EQ(test::read_file_text(dir / "out.wav"), "new");
            continue;
        }
        ASSERT_TRUE(theirs) << theirs.error().text();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error.code, EEXIST);
        EXPECT_EQ(r.error().road, ClaimedRename);
        EXPECT_EQ(test::read_file_text(dir / "out.wav"), "theirs");
        EXPECT_EQ(test::read_file_text(dir / ".part"), "new");
        EXPECT_EQ(test::folder_names(dir.path()), (std::vector<std::string>{".part", "out.wav"}));
    }
}

// A folder whose full name is longer than the system's path limit is opened and made one name
// at a time, and its files are made, linked, renamed and removed through it.
// The folders made on the way to a folder are told as they are made, by path and below an
// open folder alike, and only those (not one that was there); each is taken away again only
// while it is that folder and empty: one that holds a file, or that the user removed and made
// again under its name, stays.
TEST(Folder, TheFoldersMadeOnTheWayAreToldAndTakenAwayOnlyAsMade) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "a");  // the user's
    std::vector<MadeFolder> made;
    ASSERT_TRUE(Folder::open_or_make(dir / "a/b/c", nullptr, &made));
    auto top = Folder::open(dir.path());
    ASSERT_TRUE(top);
    ASSERT_TRUE(top->open_below("a/b/c/d/e", true, nullptr, false, &made));
    std::vector<std::filesystem::path> told;
    for (const MadeFolder& m : made) told.push_back(m.in.shown(m.name));
    EXPECT_EQ(told, (std::vector<std::filesystem::path>{dir / "a/b", dir / "a/b/c", dir / "a/b/c/d", dir / "a/b/c/d/e"}));

    // The user's folder at the name made there (which the system could give the same inode,
    // were the folder made not held open).
    std::filesystem::remove(dir / "a/b/c/d/e");
    std::filesystem::create_directory(dir / "a/b/c/d/e");
    test::write_file(dir / "a/b/c/kept.txt", test::bytes_of("x"));
    std::vector<int> errs;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        const auto removed = it->remove_if_empty();
        errs.push_back(removed ? 0 : removed.error().code);
    }
    EXPECT_EQ(errs, (std::vector<int>{ESTALE, ENOTEMPTY, ENOTEMPTY, ENOTEMPTY}));
    // Emptied (the user's folder taken away too), what was made goes; the user's first folder stays.
    std::filesystem::remove(dir / "a/b/c/kept.txt");
    std::filesystem::remove(dir / "a/b/c/d/e");
    errs.clear();
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        const auto removed = it->remove_if_empty();
        errs.push_back(removed ? 0 : removed.error().code);
    }
    EXPECT_EQ(errs, (std::vector<int>{ENOENT, 0, 0, 0}));
    EXPECT_EQ(test::folder_names(dir / "a"), std::vector<std::string>{});
}

TEST(Folder, AFolderDeeperThanThePathLimitIsWrittenByItsDescriptor) {
    test::TempDir dir;
    const std::string step(200, 'd');
    fs::path deep = dir.path();
    while (deep.native().size() < PATH_MAX + 100) deep /= step;
    fs::path failed;
    const auto missing = Folder::open(deep, &failed);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(failed, dir / step);

    auto folder = Folder::open_or_make(deep);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->shown(), deep);
    auto sub = folder->open_below("a/b", true);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->shown("x.txt"), deep / "a/b/x.txt");
    auto f = sub->create("x.txt");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(std::string_view("deep")));
    ASSERT_TRUE(f->rename("y.txt", RenameMode::NoReplace));
    ASSERT_TRUE(sub->link("y.txt", "z.txt"));
    EXPECT_EQ(sub->link("y.txt", "z.txt").error().code, EEXIST);
    ASSERT_TRUE(sub->remove("y.txt"));
    ASSERT_TRUE(sub->sync());
    // Opened again by the full name, the file written is there.
    auto again = Folder::open(deep / "a" / "b");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->create("z.txt").error().code, EEXIST);
    // And read back through the folder, as a verify of a deep delivery reads it.
    auto read = Entry::below(*folder, "a/b/z.txt", Follow::No)->open_read();
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(*read->size(), 4u);
    ASSERT_TRUE(sub->symlink("z.txt", "link.txt"));
    const auto link = Entry::in(*sub, "link.txt");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->open_read().error().full(), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(link->open_read(Follow::Yes));
    ASSERT_TRUE(sub->remove("link.txt"));
    // The chain is removed one step at a time, no name of it being short enough to be used whole.
    ASSERT_TRUE(sub->remove("z.txt"));
    fs::path relative = deep.lexically_relative(dir.path()) / "a" / "b";
    const auto top = Folder::open(dir.path());
    ASSERT_TRUE(top);
    while (!relative.empty()) {
        auto parent = top->open_below(relative.parent_path(), false);
        ASSERT_TRUE(parent);
        ASSERT_TRUE(parent->remove_folder(relative.filename().native())) << relative;
        relative = relative.parent_path();
    }
}

// A file being written whose folder is renamed meanwhile is removed from the folder it was
// made in, under its new name: when it is dropped, and when a signal ends the process.
TEST(WriteFile, AFileWhoseFolderMovedIsRemovedThroughItsFolder) {
    test::TempDir dir;
    fs::create_directory(dir / "out");
    {
        auto f = WriteFile::create(dir / "out" / ".part");
        ASSERT_TRUE(f);
        fs::rename(dir / "out", dir / "moved");
    }
    EXPECT_TRUE(test::folder_names(dir / "moved").empty());

    fs::rename(dir / "moved", dir / "out");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGTERM, SIG_DFL);
        const struct rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        auto f = WriteFile::create(dir / "out" / ".part");
        if (!f) ::_exit(2);
        ::rename((dir / "out").c_str(), (dir / "moved").c_str());
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(fs::exists(dir / "moved"));
    EXPECT_TRUE(test::folder_names(dir / "moved").empty());
}

// A tree is removed entry by entry through the seam, a link in it taken away without the
// folder it names, and a removal the volume fails stops it with that error and the rest kept.
TEST(Folder, ATreeIsRemovedThroughTheSeamWithoutFollowingItsLinks) {
    test::TempDir dir;
    fs::create_directories(dir / "tree/a/b");
    fs::create_directories(dir / "elsewhere");
    ASSERT_TRUE(write_whole_file(dir / "tree/a/b/f", bytes("x")));
    ASSERT_TRUE(write_whole_file(dir / "elsewhere/kept", bytes("x")));
    fs::create_directory_symlink(dir / "elsewhere", dir / "tree/a/out");
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(dir.path());
        ASSERT_TRUE(remove_tree(dir / "tree"));
        kinds = counting->kinds();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/kept"));
    // What was left of the tree: a link, a file, and three folders.
    EXPECT_EQ(kinds, std::vector<WriteCall>(5, WriteCall::Remove));
    EXPECT_TRUE(remove_tree(dir / "tree"));  // nothing there: done

    fs::create_directories(dir / "other/a");
    ASSERT_TRUE(write_whole_file(dir / "other/a/f", bytes("x")));
    {
        const auto fault = InjectedWriteFault::first(dir / "other", WriteCall::Remove, "f", EIO);
        const auto removed = remove_tree(dir / "other");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code, EIO);
        EXPECT_TRUE(fs::exists(dir / "other/a/f"));
    }

    ASSERT_TRUE(write_whole_file(dir / "file", bytes("x")));
    const auto fault = InjectedWriteFault::first(dir.path(), WriteCall::Remove, "file", EIO);
    EXPECT_EQ(remove_path(dir / "file").error().code, EIO);
    EXPECT_TRUE(fs::exists(dir / "file"));
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik
