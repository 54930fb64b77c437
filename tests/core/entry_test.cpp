#include "core/entry.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

Folder open_folder(const fs::path& p) {
    auto f = Folder::open(p);
    EXPECT_TRUE(f) << p;
    return f ? std::move(*f) : Folder();
}

Entry entry(const Folder& folder, std::string_view name) {
    auto e = Entry::in(folder, name);
    EXPECT_TRUE(e) << name;
    return std::move(*e);
}

void put(const fs::path& p, std::string_view text) {
    auto f = WriteFile::create(p, Create::Truncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(text));
    ASSERT_TRUE(f->finish_and_keep());
}

// An entry is one name of its folder: nothing above the folder, nor below it, is reached
// through one.
TEST(Entry, IsOneNameOfItsFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "in/sub");
    put(dir / "above.txt", "above");
    put(dir / "in/sub/below.txt", "below");
    const Folder in = open_folder(dir / "in");
    for (std::string_view name : {"", ".", "..", "../above.txt", "sub/below.txt", "/etc/passwd", "sub/"}) {
        SCOPED_TRACE(name);
        const auto e = Entry::in(in, name);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().code, EINVAL);
    }
    for (std::string_view name : {"...", "..x", ".hidden", "a b", "名前"}) {
        EXPECT_TRUE(Entry::in(in, name)) << name;
    }
    EXPECT_EQ(entry(in, "sub").shown(), dir / "in/sub");
}

// A path of several names below a folder is walked down by each folder's descriptor, the
// caller saying once whether a link among the folders on the way is followed; the last name
// is never followed by the walk itself, and a path that ends in no entry is refused.
TEST(Entry, ReachesAPathBelowAFolderFollowingALinkOnTheWayOnlyWhenTold) {
    test::TempDir dir;
    fs::create_directories(dir / "top/real/deeper");
    put(dir / "top/real/deeper/file.txt", "below");
    fs::create_directory_symlink("real", dir / "top/linked");
    fs::create_symlink("file.txt", dir / "top/real/deeper/last-link");
    const Folder top = open_folder(dir / "top");

    struct Case {
        const char* path;
        Follow on_the_way;
        int err;  // 0: reached
    };
    const Case cases[] = {
        {"real/deeper/file.txt", Follow::No, 0},
        {"real/deeper/file.txt", Follow::Yes, 0},
        {"linked/deeper/file.txt", Follow::Yes, 0},
        {"linked/deeper/file.txt", Follow::No, ELOOP},
        {"real/missing/file.txt", Follow::No, ENOENT},
        {"real/deeper/file.txt/more", Follow::No, ENOTDIR},
        {"", Follow::No, EINVAL},
        {"real/..", Follow::No, EINVAL},
        {"real/deeper/", Follow::No, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto e = Entry::below(top, c.path, c.on_the_way);
        if (c.err != 0) {
            ASSERT_FALSE(e);
            // A link on the way that is not followed fails as the system says it, ELOOP or ENOTDIR.
            if (c.err == ELOOP) EXPECT_TRUE(e.error().code == ELOOP || e.error().code == ENOTDIR) << e.error().code;
            else EXPECT_EQ(e.error().code, c.err);
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->name(), "file.txt");
        EXPECT_EQ(e->shown(), dir / "top" / c.path);
        const auto st = e->stat();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->regular());
        EXPECT_EQ(st->size, 5U);
    }
    // One name is the entry Entry::in gives; a link at the last name is looked at as a link.
    EXPECT_EQ(Entry::below(top, "real", Follow::No)->shown(), entry(top, "real").shown());
    EXPECT_TRUE(stat_of(Entry::below(top, "real/deeper/last-link", Follow::Yes))->link());
    // The error that kept an entry from being reached is what its stat answers.
    EXPECT_EQ(stat_of(Entry::below(top, "real/missing/x", Follow::No)).error().code, ENOENT);
}

// What stands at a name is looked at as it is: a link is a link, and is followed only when
// asked; a pipe is a pipe, never opened as a file (so never waited on); a folder is a folder.
TEST(Entry, LooksAtWhatStandsThereWithoutFollowingALink) {
    test::TempDir dir;
    put(dir / "file.txt", "twelve bytes");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file.txt", dir / "link");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const Folder f = open_folder(dir.path());

    struct Case {
        const char* name;
        EntryType as_is, followed;
        bool readable_as_is, readable_followed;
    };
    const Case cases[] = {
        {"file.txt", EntryType::Regular, EntryType::Regular, true, true},
        {"folder", EntryType::Folder, EntryType::Folder, false, false},
        {"link", EntryType::Link, EntryType::Regular, false, true},
        {"folder-link", EntryType::Link, EntryType::Folder, false, false},
        {"pipe", EntryType::Fifo, EntryType::Fifo, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Entry e = entry(f, c.name);
        ASSERT_TRUE(e.stat());
        EXPECT_EQ(e.stat()->type, c.as_is);
        EXPECT_EQ(e.stat(Follow::Yes)->type, c.followed);
        EXPECT_EQ(e.open_read().has_value(), c.readable_as_is);
        EXPECT_EQ(e.open_read(Follow::Yes).has_value(), c.readable_followed);
    }
    EXPECT_EQ(entry(f, "file.txt").stat()->size, 12u);
    EXPECT_EQ(entry(f, "pipe").open_read().error().message, kNotRegularText);
    const auto gone = entry(f, "absent").stat();
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ENOENT);
    // A folder is opened through a link only when asked.
    EXPECT_FALSE(entry(f, "folder-link").open_folder());
    EXPECT_TRUE(entry(f, "folder-link").open_folder(Follow::Yes));
}

// A folder's entries come with their types, a link among them as a link; made and removed
// through their entries.
TEST(Entry, ListsMakesAndRemoves) {
    test::TempDir dir;
    fs::create_directories(dir / "top/sub");
    fs::create_symlink("sub", dir / "top/to-sub");
    const Folder top = open_folder(dir / "top");
    const Entry made = entry(top, "made.txt");
    auto w = made.create();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_all(std::string_view("abc")));
    ASSERT_TRUE(w->finish_and_keep());
    EXPECT_FALSE(made.create()) << "a new file never takes a name that is held";

    const auto listed = entry(open_folder(dir.path()), "top").list();
    ASSERT_TRUE(listed);
    std::vector<std::pair<std::string, EntryType>> seen;
    for (const Entry& e : *listed) seen.emplace_back(e.name(), e.stat()->type);
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryType>>{
                        {"made.txt", EntryType::Regular}, {"sub", EntryType::Folder}, {"to-sub", EntryType::Link}}));
    EXPECT_FALSE(entry(top, "to-sub").list()) << "a link is not listed through";

    ASSERT_TRUE(made.remove());
    EXPECT_FALSE(fs::exists(dir / "top/made.txt"));
    EXPECT_FALSE(entry(top, "sub").remove()) << "a folder is not removed as a file";
}

// A file put at a name since is told from the one recorded there, though it be of the same
// size and content.
TEST(Entry, TellsTheFileRecordedThereFromOnePutThereSince) {
    test::TempDir dir;
    put(dir / "out.wav", "delivered");
    const Entry e = entry(open_folder(dir.path()), "out.wav");
    const FileIdentity recorded = e.stat()->identity();
    EXPECT_EQ(e.same_as(recorded), true);
    put(dir / "other.wav", "delivered");
    fs::rename(dir / "other.wav", dir / "out.wav");
    EXPECT_EQ(e.same_as(recorded), false);
    fs::remove(dir / "out.wav");
    EXPECT_EQ(e.same_as(recorded), false);
}

// A lock held is refused to a second holder that does not wait, and free again once closed.
TEST(Entry, LocksAFileAndAFolderAgainstASecondHolder) {
    test::TempDir dir;
    put(dir / "lock", "");
    const Folder f = open_folder(dir.path());
    const Entry e = entry(f, "lock");
    {
        auto held = e.lock(true, false);
        ASSERT_TRUE(held);
        const auto second = e.lock(true, false);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EWOULDBLOCK);
        EXPECT_FALSE(e.lock(false, false));
    }
    EXPECT_TRUE(e.lock(false, false));

    const Folder again = open_folder(dir.path());
    ASSERT_TRUE(f.lock(true, false));
    const auto busy = again.lock(true, false);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, EWOULDBLOCK);
}

// One object is one object whichever way it is looked at (through its folder, its own open
// handle, a descriptor, a whole path) and whatever its size: a folder stays itself as names
// come and go, and a file put at a name since is another object.
TEST(Entry, KnowsAnObjectByDeviceAndInodeWhicheverWayItIsLookedAt) {
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    put(dir / "sub" / "file", "bytes");
    const Folder top = open_folder(dir.path());
    const Folder sub = open_folder(dir / "sub");
    const ObjectId folder = stat_of(sub)->object();
    EXPECT_EQ(entry(top, "sub").stat()->object(), folder);
    EXPECT_EQ(stat_at(dir / "sub", Follow::No)->object(), folder);
    for (int i = 0; i < 300; ++i) put(dir / "sub" / ("name-" + std::to_string(i) + std::string(40, 'x')), "");
    EXPECT_EQ(stat_of(sub)->object(), folder);

    const Entry file = entry(sub, "file");
    const auto first = file.stat();
    ASSERT_TRUE(first);
    const auto read = file.open_read();
    ASSERT_TRUE(read);
    EXPECT_EQ(stat_of_open(read->fd())->object(), first->object());
    EXPECT_EQ(stat_at(dir / "sub" / "file", Follow::No)->object(), first->object());
    EXPECT_EQ(first->born_ns.has_value(), stat_of_open(read->fd())->born_ns.has_value());
    if (first->born_ns) {
        EXPECT_LE(*first->born_ns, first->changed_ns);
    }
    EXPECT_LE(first->modified_ns, first->changed_ns);
    put(dir / "sub" / "other", "bytes");
    fs::rename(dir / "sub" / "other", dir / "sub" / "file");
    EXPECT_NE(file.stat()->object(), first->object());
    EXPECT_EQ(stat_of_open(read->fd())->object(), first->object());
    // A symbolic link is an object of its own, the file it leads to another.
    fs::create_symlink("file", dir / "sub" / "link");
    EXPECT_NE(stat_at(dir / "sub" / "link", Follow::No)->object(), file.stat()->object());
    EXPECT_EQ(stat_at(dir / "sub" / "link", Follow::Yes)->object(), file.stat()->object());
    EXPECT_EQ(stat_at("", Follow::No).error().code, ENOENT);
}

// Whether the system's table of locks shows a process waiting for the lock of `id`.
bool someone_waits_for(const ObjectId& id) {
    std::ifstream table("/proc/locks");
    const std::string at = fmt::format("{:02x}:{:02x}:{} ", major(id.device), minor(id.device), id.inode);
    for (std::string line; std::getline(table, line);)
        if (line.find(" -> ") != std::string::npos && line.find(at) != std::string::npos) return true;
    return false;
}

// A file replaced at the name while a lock of it was waited for locks nothing: the waiter
// goes on to lock the file now at the name, as a second program that meets the name does.
TEST(Entry, ALockWaitedForWhileTheFileIsReplacedEndsOnTheFileNowAtTheName) {
    test::TempDir dir;
    put(dir / "lock", "old");
    const Folder f = open_folder(dir.path());
    const Entry e = entry(f, "lock");
    auto holder = e.lock(true, false);
    ASSERT_TRUE(holder);
    const ObjectId old = stat_of_open(holder->fd())->object();
    OsResult<ReadFile> waited = std::unexpected(OsError{EINVAL});
    std::thread waiter([&] { waited = e.lock(true, true); });
    // The waiter is in the system's queue for the old file before the name changes hands.
    while (!someone_waits_for(old)) std::this_thread::yield();
    put(dir / "new", "new");
    fs::rename(dir / "new", dir / "lock");
    const ObjectId now = e.stat()->object();
    *holder = ReadFile();
    waiter.join();
    ASSERT_TRUE(waited) << waited.error().code;
    EXPECT_EQ(stat_of_open(waited->fd())->object(), now);
    EXPECT_NE(now, old);
    // And it holds the lock of the file at the name: a second holder is refused.
    EXPECT_EQ(e.lock(true, false).error().code, EWOULDBLOCK);
}

}  // namespace
}  // namespace tavik
