#include "strip/scratch.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/io.hpp"
#include "core/text.hpp"
#include "strip/publish.hpp"
#include "support/deep_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
NameInFolder in_folder(const fs::path& p) { return open_name_in_folder(p).value(); }
std::size_t count_files(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(ScratchEntry, RoundTripsAndReadsTheAcceptedForms) {
    const ScratchEntry e{42, {"/a/b \"c\"\\d", "/e"}, 7, "1700000000000000000", 9, "100", false};
    const std::string text = serialize_scratch_entry(e);
    EXPECT_EQ(text,
              R"({"pid":42,"paths":["/a/b \"c\"\\d","/e"],"ino":7,"created_ns":"1700000000000000000","folder_ino":9,"folder_created_ns":"100","finished":false})");
    EXPECT_EQ(deserialize_scratch_entry(text), e);
    // White space, unknown keys, a missing `finished` and the array form are accepted.
    auto r = deserialize_scratch_entry(
        " {\"ino\":7, \"x\":[1], \"pid\":42,\"paths\":[\"/a/b \\\"c\\\"\\\\d\",\"/e\"],\"created_ns\":\"1700000000000000000\","
        "\"folder_ino\":9,\"folder_created_ns\":\"100\"}\n");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, e);
    // The machine that registered it rides along, after the seven keys an older reader knows.
    ScratchEntry made_here = e;
    made_here.machine = "0123456789ab";
    made_here.host = "studio-b";
    EXPECT_EQ(serialize_scratch_entry(made_here), text.substr(0, text.size() - 1) +
                                                      R"(,"machine":"0123456789ab","host":"studio-b"})");
    EXPECT_EQ(deserialize_scratch_entry(serialize_scratch_entry(made_here)), made_here);
    r = deserialize_scratch_entry(R"([1,["/p"],2,"3",4,"5",true])");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->finished);
    for (const char* bad : {R"({"pid":1,"pid":1,"paths":[],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":""})",
                            R"({"pid":-1,"paths":[],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":""})",
                            R"({"pid":4294967296,"paths":[],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":""})",
                            R"({"paths":[],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":""})",
                            R"({"pid":1,"paths":[],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":"","finished":1})",
                            R"([1,[],2,"3",4])", R"({"pid":1} x)", "\xff"})
        EXPECT_FALSE(deserialize_scratch_entry(bad)) << bad;
}

TEST(ScratchRegistry, PartialFileIsRegisteredAndReleasedByWhatRemains) {
    test::TempDir dir;
    const auto registry = dir.path() / "reg" / "TAVIK";  // created on the first entry
    fs::create_directory(dir / "out");
    auto partial = create_partial_output(in_folder(dir / "out" / "new.wav"), registry);
    ASSERT_TRUE(partial) << partial.error().full();
    EXPECT_TRUE(partial->path.filename().string().starts_with(".tavik-strip-"));
    EXPECT_TRUE(partial->path.filename().string().ends_with(".partial"));
    ASSERT_TRUE(partial->registration);
    const fs::path entry_path = partial->registration->entry_path;
    EXPECT_TRUE(entry_path.filename().string().starts_with("tavik-strip-"));
    const auto entry = deserialize_scratch_entry(read_text(entry_path));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->paths, (std::vector<std::string>{fs::absolute(partial->path).string()}));
    EXPECT_EQ(entry->pid, current_process_id());
    EXPECT_EQ(scratch_path_matches(*entry, partial->path), PathMatch::Same);
    // Released while the partial file is still there: the entry stays, marked finished.
    partial->registration.reset();
    const auto finished = deserialize_scratch_entry(read_text(entry_path));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->finished);
    // The next sweep deletes the partial file and the entry; the source is never touched.
    sweep_stale_scratch(registry, dir / "source.wav");
    EXPECT_FALSE(fs::exists(partial->path));
    EXPECT_FALSE(fs::exists(entry_path));
    EXPECT_EQ(count_files(registry), 0u);
}

// A strip ended by a signal while its partial new master exists (a scheduler's alarm, a
// user signal) leaves no partial behind, and the process still ends by that signal.
TEST(ScratchRegistry, AnEndingSignalRemovesThePartialMaster) {
    const std::vector<int> signals = interrupt_cleanup_signals();
    for (const int sig : {SIGALRM, SIGUSR1}) {
        SCOPED_TRACE(sig);
        test::TempDir dir;
        fs::create_directory(dir / "out");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (const int s : signals) std::signal(s, SIG_DFL);
            auto partial = create_partial_output(in_folder(dir / "out" / "new.wav"), dir.path() / "reg");
            if (!partial || !fs::exists(partial->path)) ::_exit(2);
            ::raise(sig);
            ::_exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(count_files(dir / "out"), 0u);
    }
}

TEST(ScratchRegistry, SweepSparesLiveEntriesReplacedFilesTheSourceAndUnreadableEntries) {
    test::TempDir dir;
    const auto registry = dir / "reg";
    fs::create_directory(registry);
    const auto make = [&](const std::string& name) {
        write_text(dir / name, name);
        const auto id = stat_at(dir / name, Follow::No).value();
        const auto folder = stat_at(dir.path(), Follow::Yes).value();
        return ScratchEntry{0, {(dir / name).string()}, id.inode, created_ns_text(id),
                            folder.inode, created_ns_text(folder), true};
    };
    // A live unfinished entry of this process, held as its registration holds it.
    auto live = make("live");
    live.pid = current_process_id();
    live.machine = this_machine().key;
    live.finished = false;
    const LiveScratch held("live.json");
    ASSERT_TRUE(write_scratch_entry(registry / "live.json", live));
    // An unfinished entry of a process of this machine that no longer exists, and one of this
    // process that no registration holds (its release could not mark it finished).
    auto dead = make("dead");
    dead.pid = 2147483647u;
    dead.machine = this_machine().key;
    dead.finished = false;
    ASSERT_TRUE(write_scratch_entry(registry / "dead.json", dead));
    auto unheld = make("unheld");
    unheld.pid = current_process_id();
    unheld.machine = this_machine().key;
    unheld.finished = false;
    ASSERT_TRUE(write_scratch_entry(registry / "unheld.json", unheld));
    // Unfinished entries whose process cannot be told ended: of another machine, boot or
    // container, and of an earlier version, which did not record the machine.
    for (const char* name : {"elsewhere", "earlier"}) {
        auto kept = make(name);
        kept.pid = 2147483647u;
        kept.machine = std::string(name) == "elsewhere" ? "0123456789ab" : "";
        kept.finished = false;
        ASSERT_TRUE(write_scratch_entry(registry / (std::string(name) + ".json"), kept));
    }
    // A finished entry naming the source master.
    ASSERT_TRUE(write_scratch_entry(registry / "source.json", make("source.wav")));
    // A finished entry whose file was replaced by another of the same name.
    const auto replaced = make("replaced");
    fs::remove(dir / "replaced");
    write_text(dir / "replaced", "the user's file");
    ASSERT_TRUE(write_scratch_entry(registry / "replaced.json", replaced));
    // A finished entry with its file still there, beside an unreadable one and a temporary.
    ASSERT_TRUE(write_scratch_entry(registry / "stale.json", make("stale")));
    write_text(registry / "broken.json", "{\"pid\":1}");
    ASSERT_TRUE(write_scratch_entry(registry / "stale2.json.tmp", make("stale2")));

    // A finished entry whose whole folder was deleted since.
    fs::create_directory(dir / "sub");
    write_text(dir / "sub" / "p", "p");
    {
        const auto id = stat_at(dir / "sub" / "p", Follow::No).value();
        const auto folder = stat_at(dir / "sub", Follow::Yes).value();
        ASSERT_TRUE(write_scratch_entry(registry / "folder-gone.json",
                                        ScratchEntry{0, {(dir / "sub" / "p").string()}, id.inode, created_ns_text(id),
                                                     folder.inode, created_ns_text(folder), true}));
    }
    fs::remove_all(dir / "sub");

    sweep_stale_scratch(registry, dir / "source.wav");
    EXPECT_FALSE(fs::exists(registry / "folder-gone.json"));
    EXPECT_TRUE(fs::exists(dir / "live"));
    EXPECT_TRUE(fs::exists(registry / "live.json"));
    for (const char* name : {"dead", "unheld"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
        EXPECT_FALSE(fs::exists(registry / (std::string(name) + ".json"))) << name;
    }
    for (const char* name : {"elsewhere", "earlier"}) {
        EXPECT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_TRUE(fs::exists(registry / (std::string(name) + ".json"))) << name;
    }
    EXPECT_TRUE(fs::exists(dir / "source.wav"));
    EXPECT_TRUE(fs::exists(registry / "source.json"));
    EXPECT_EQ(read_text(dir / "replaced"), "the user's file");
    EXPECT_FALSE(fs::exists(registry / "replaced.json"));
    EXPECT_FALSE(fs::exists(dir / "stale"));
    EXPECT_FALSE(fs::exists(registry / "stale.json"));
    EXPECT_TRUE(fs::exists(registry / "broken.json"));
    EXPECT_TRUE(fs::exists(dir / "stale2"));
    EXPECT_TRUE(fs::exists(registry / "stale2.json.tmp"));
}

// On a volume without birth times (FUSE, NFS) a folder's change time stands in for its
// creation, and the strip changes it by writing there: such a folder is known by its
// device and inode, and a finished entry whose names are all free goes whatever its folder.
TEST(ScratchRegistry, FoldersWithoutBirthTimesAreKnownByDeviceAndInode) {
    test::TempDir dir;
    const auto registry = dir / "reg";
    fs::create_directory(registry);
    struct stat folder_st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &folder_st), 0);
    const auto make = [&](const std::string& name, std::uint64_t dev) {
        write_text(dir / name, name);
        const auto id = stat_at(dir / name, Follow::No).value();
        ScratchEntry e{2147483647u, {(dir / name).string()}, id.inode, created_ns_text(id),
                       static_cast<std::uint64_t>(folder_st.st_ino), "1", false, dev, this_machine().key};
        EXPECT_TRUE(write_scratch_entry(registry / (name + ".json"), e));
        return e;
    };
    // The folder's "creation" read back differs from the recorded one, as a change time
    // does once the strip has written there.
    const auto ours = make("ours.partial", static_cast<std::uint64_t>(folder_st.st_dev));
    EXPECT_EQ(scratch_path_matches(ours, dir / "ours.partial"), PathMatch::Same);
    const auto elsewhere = make("elsewhere.partial", static_cast<std::uint64_t>(folder_st.st_dev) + 1);
    EXPECT_EQ(scratch_path_matches(elsewhere, dir / "elsewhere.partial"), PathMatch::Unverifiable);
    // Finished, its names free, its folder undecidable: nothing is left to remove.
    ScratchEntry done{0, {(dir / "published.probe").string(), (dir / "published.probe2").string()}, 1, "1",
                      static_cast<std::uint64_t>(folder_st.st_ino), "1", true};
    ASSERT_TRUE(write_scratch_entry(registry / "done.json", done));
    // Finished, but a name is taken: left for a later sweep.
    write_text(dir / "taken.probe", "the user's");
    ScratchEntry taken{0, {(dir / "taken.probe").string()}, 1, "1", static_cast<std::uint64_t>(folder_st.st_ino), "1", true};
    ASSERT_TRUE(write_scratch_entry(registry / "taken.json", taken));

    const auto read_back = deserialize_scratch_entry(read_text(registry / "ours.partial.json"));
    ASSERT_TRUE(read_back);
    EXPECT_EQ(*read_back, ours);

    sweep_stale_scratch(registry, dir / "source.wav");
    EXPECT_FALSE(fs::exists(dir / "ours.partial"));
    EXPECT_FALSE(fs::exists(registry / "ours.partial.json"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere.partial"));
    EXPECT_TRUE(fs::exists(registry / "elsewhere.partial.json"));
    EXPECT_FALSE(fs::exists(registry / "done.json"));
    EXPECT_EQ(read_text(dir / "taken.probe"), "the user's");
    EXPECT_TRUE(fs::exists(registry / "taken.json"));
}

// A folder name need not be UTF-8 here. Its entry must still be valid JSON that gives
// back the exact bytes, or the scratch file under it could never be swept.
TEST(ScratchRegistry, PathsThatAreNotUtf8AreWrittenReadableAndSwept) {
    const ScratchEntry e{1, {"/out/caf\xe9/.tavik-strip-1-2.partial", "/e"}, 7, "1", 9, "2", true};
    const std::string text = serialize_scratch_entry(e);
    EXPECT_FALSE(utf8_first_fault(text)) << text;
    EXPECT_EQ(deserialize_scratch_entry(text), e);
    EXPECT_FALSE(deserialize_scratch_entry(
            R"({"pid":1,"paths":["/a"],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":"","path_bytes":["2f","2f"]})"));
    EXPECT_FALSE(deserialize_scratch_entry(
            R"({"pid":1,"paths":["/a"],"ino":1,"created_ns":"","folder_ino":1,"folder_created_ns":"","path_bytes":["2g"]})"));

    test::TempDir dir;
    const fs::path out = dir / "caf\xe9";
    fs::create_directory(out);
    const auto registry = dir / "reg";
    auto partial = create_partial_output(in_folder(out / "new.wav"), registry);
    ASSERT_TRUE(partial) << partial.error().full();
    ASSERT_TRUE(partial->registration);
    const fs::path entry_path = partial->registration->entry_path;
    partial->registration.reset();  // left behind, marked finished
    ASSERT_TRUE(fs::exists(partial->path));
    sweep_stale_scratch(registry, dir / "source.wav");
    EXPECT_FALSE(fs::exists(partial->path));
    EXPECT_FALSE(fs::exists(entry_path));
}

// A partial file in a folder whose full name is longer than the path limit is registered
// under its full name, and a later sweep finds it and removes it through its folder.
TEST(ScratchRegistry, AFolderDeeperThanThePathLimitIsRegisteredAndSwept) {
    test::TempDir dir;
    write_text(dir / "source.wav", "source");
    const test::DeepFolders deep(dir.path(), 0);
    auto partial = create_partial_output(in_folder(deep.full() / "new.wav"), dir / "reg");
    ASSERT_TRUE(partial) << partial.error().full();
    EXPECT_EQ(partial->path, deep.full() / partial->file.name());
    ASSERT_TRUE(partial->registration);
    const fs::path entry_path = partial->registration->entry_path;
    const auto entry = deserialize_scratch_entry(read_text(entry_path));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->paths, std::vector<std::string>{partial->path.string()});
    EXPECT_EQ(scratch_path_matches(*entry, partial->path), PathMatch::Same);
    // The run ends leaving its partial file (a crash, say): the entry waits, finished.
    partial->file.keep();
    partial->registration.reset();
    ASSERT_TRUE(deserialize_scratch_entry(read_text(entry_path)).value().finished);
    sweep_stale_scratch(dir / "reg", dir / "source.wav");
    EXPECT_FALSE(fs::exists(entry_path));
    EXPECT_EQ(scratch_path_matches(*entry, partial->path), PathMatch::Gone);
    deep.enter();
    const auto names = test::folder_names(".");
    deep.leave();
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(read_text(dir / "source.wav"), "source");
}

TEST(ScratchRegistry, PathMatchTellsFoldersLinksAndMovedFolders) {
    test::TempDir dir;
    fs::create_directory(dir / "f");
    write_text(dir / "f" / "x", "x");
    const auto id = stat_at(dir / "f" / "x", Follow::No).value();
    const auto folder = stat_at(dir / "f", Follow::Yes).value();
    const ScratchEntry e{0, {}, id.inode, created_ns_text(id), folder.inode, created_ns_text(folder), false};
    EXPECT_EQ(scratch_path_matches(e, dir / "f" / "x"), PathMatch::Same);
    EXPECT_EQ(scratch_path_matches(e, dir / "f" / "missing"), PathMatch::Gone);
    fs::create_directory(dir / "f" / "sub");
    EXPECT_EQ(scratch_path_matches(e, dir / "f" / "sub"), PathMatch::Gone);
    fs::create_symlink(dir / "f" / "x", dir / "f" / "link");
    EXPECT_EQ(scratch_path_matches(e, dir / "f" / "link"), PathMatch::Gone);
    fs::rename(dir / "f", dir / "g");
    fs::create_directory(dir / "f");
    EXPECT_EQ(scratch_path_matches(e, dir / "f" / "x"), PathMatch::Unverifiable);
    // The folder gone (deleted, or a drive's folder no longer there): so is the file.
    fs::remove_all(dir / "f");
    EXPECT_EQ(scratch_path_matches(e, dir / "f" / "x"), PathMatch::Gone);
    ScratchEntry no_identity = e;
    no_identity.folder_created_ns.clear();
    EXPECT_EQ(scratch_path_matches(no_identity, dir / "g" / "x"), PathMatch::Unverifiable);
}

TEST(ScratchRegistry, NoRegistryMeansNoEntryAndABareNameIsRefusedWithoutAFile) {
    test::TempDir dir;
    auto partial = create_partial_output(in_folder(dir / "new.wav"), std::nullopt);
    ASSERT_TRUE(partial) << partial.error().full();
    EXPECT_FALSE(partial->registration);
    EXPECT_TRUE(fs::exists(partial->path));
    // Even without a registry, a SIGINT, SIGTERM, SIGHUP or SIGQUIT removes the partial,
    // by its name in the folder it was made in.
    const auto guarded = interrupt_guarded_paths();
    EXPECT_NE(std::find(guarded.begin(), guarded.end(), partial->path.filename().string()), guarded.end());
    for (const fs::path& p : {dir.path() / "..", fs::path("/")}) {
        const auto r = create_partial_output(in_folder(p), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "output has no file name");
    }
}

TEST(Publish, NeverReplacesAnExistingFile) {
    test::TempDir dir;
    const auto registry = dir / "reg";
    ASSERT_TRUE(probe_publish_support(Folder::open(dir.path()).value(), registry));
    EXPECT_EQ(count_files(dir.path()), 1u);  // only the registry folder; probes and their entry gone
    EXPECT_EQ(count_files(registry), 0u);
    auto partial = create_partial_output(in_folder(dir / "new.wav"), std::nullopt);
    ASSERT_TRUE(partial);
    write_text(dir / "new.wav", "already here");
    const NameInFolder partial_name{partial->file.folder(), partial->file.name()};
    const auto r = publish_without_replace(partial_name, in_folder(dir / "new.wav"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("output appeared while writing: {} (refusing to overwrite)", (dir / "new.wav").string()));
    EXPECT_EQ(read_text(dir / "new.wav"), "already here");
    EXPECT_TRUE(fs::exists(partial->path));
    const Error e = discard_partial_output(*partial, r.error());
    EXPECT_EQ(e, r.error());
    EXPECT_FALSE(fs::exists(partial->path));
    EXPECT_EQ(discard_partial_output(*partial, Error("x")), Error("x"));  // already gone
    fs::remove(dir / "new.wav");
    write_text(dir / "p", "new master");
    ASSERT_TRUE(publish_without_replace(in_folder(dir / "p"), in_folder(dir / "new.wav")));
    EXPECT_EQ(read_text(dir / "new.wav"), "new master");
    EXPECT_FALSE(fs::exists(dir / "p"));
}

// Publishing onto a volume that lost both roads after the probe: the output name stays
// free and the partial file stays for the run to discard.
TEST(Publish, AVolumeWithoutRenameFlagsOrLinksPublishesNothing) {
    test::TempDir dir;
    write_text(dir / "p", "new master");
    for (const int link_err : {EPERM, EIO}) {
        SCOPED_TRACE(link_err);
        auto volume = InjectedWriteFault::volume_without(
            dir.path(), {{WriteCall::RenameWithFlags, EINVAL}, {WriteCall::Link, link_err}});
        const auto r = publish_without_replace(in_folder(dir / "p"), in_folder(dir / "new.wav"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(),
                  link_err == EIO
                      ? fmt::format("link to {}: {}", (dir / "new.wav").string(), io_error(EIO).full())
                      : fmt::format("this volume cannot publish {} without risking an overwrite: it offers neither a "
                                    "rename that refuses to replace a file (renameat2 with RENAME_NOREPLACE: refused "
                                    "(os error {})) nor hard links (link: refused (os error {})); save the new master "
                                    "to a volume that offers either, such as a local disk",
                                    (dir / "new.wav").string(), EINVAL, EPERM));
        EXPECT_EQ(r.error().code, link_err == EIO ? ErrorCode::Os : ErrorCode::NoSafeRename);
        EXPECT_FALSE(fs::exists(dir / "new.wav"));
        EXPECT_EQ(read_text(dir / "p"), "new master");
    }
}

// A folder moved, or replaced by another of its name, while the new master was written takes
// no new master under a name the user did not give; the partial file stays for the run to
// discard.
TEST(Publish, AFolderMovedOrReplacedMeanwhileTakesNoNewMaster) {
    test::TempDir dir;
    const fs::path out = dir / "out";
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced);
        fs::create_directory(out);
        write_text(out / "p", "new master");
        const NameInFolder partial = in_folder(out / "p");
        const NameInFolder output = in_folder(out / "new.wav");
        fs::rename(out, dir / "moved");
        if (replaced) fs::create_directory(out);
        const auto r = publish_without_replace(partial, output);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), fmt::format("the output folder {} was moved or replaced while the new master was "
                                                "written; no new master was saved",
                                                out.string()));
        EXPECT_EQ(r.error().code, ErrorCode::FolderMoved);
        EXPECT_EQ(test::folder_names(dir / "moved"), std::vector<std::string>{"p"});
        fs::remove_all(dir / "moved");
        fs::remove_all(out);
    }
}

// A folder removed once it was opened takes no probe, and says so by the name it was given.
TEST(Publish, AMissingFolderIsReportedBeforeAnyWriting) {
    test::TempDir dir;
    fs::create_directory(dir / "gone");
    const auto folder = Folder::open(dir / "gone").value();
    fs::remove(dir / "gone");
    const auto r = probe_publish_support(folder, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("cannot create a file in {}: {}", (dir / "gone").string(), io_error(ENOENT).full()));
    const auto m = rename_no_replace(dir / "nothing", dir / "else");
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().full().find("(os error 2)"), std::string::npos);
}


// Two strips whose registry is shared from two process namespaces (two containers sharing a
// home, or two machines on one network home): each registers its partial file and sweeps the
// registry as it starts, and neither takes the other's live partial file, though the other's
// process number names no process (or another one) where it looks.
TEST(ScratchRegistry, TwoStripsSharingARegistryFromTwoProcessNamespacesKeepEachOthersFiles) {
    test::TempDir dir;
    const fs::path registry = dir / "reg";
    write_text(dir / "source.wav", "source");
    int said[2], go_a[2], go_b[2], end[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(go_a), 0);
    ASSERT_EQ(::pipe(go_b), 0);
    ASSERT_EQ(::pipe(end), 0);
    const auto wait_for = [](int fd) {
        char c = 0;
        return ::read(fd, &c, 1) == 1;
    };
    // A strip writing `name`: it registers its partial file, says `ready` (where asked), waits
    // for its turn, sweeps, says `swept`, and holds its partial file until the test ends.
    const auto strip = [&](const char* name, char ready, int go, char swept) {
        auto partial = create_partial_output(in_folder(dir / name), registry);
        if (!partial || !partial->registration) ::_exit(5);
        if (ready && ::write(said[1], &ready, 1) != 1) ::_exit(6);
        if (!wait_for(go)) ::_exit(0);
        sweep_stale_scratch(registry, dir / "source.wav");
        if (::write(said[1], &swept, 1) != 1) ::_exit(6);
        (void)wait_for(end[0]);
        ::_exit(0);
    };
    // A process in a new process namespace: its first process (number 1 there) runs `step`
    // itself, or starts it as the namespace's second process (number 2).
    const auto in_namespace = [&](bool second, const std::function<void()>& step) {
        const pid_t outer = ::fork();
        if (outer != 0) return outer;
        ::close(said[0]), ::close(go_a[1]), ::close(go_b[1]), ::close(end[1]);
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
        const auto run_then_exit = [](pid_t p) {
            int status = 0;
            ::waitpid(p, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 9);
        };
        const pid_t first = ::fork();
        if (first != 0) run_then_exit(first);
        if (second) {
            const pid_t next = ::fork();
            if (next != 0) run_then_exit(next);
        }
        step();
        ::_exit(0);
    };
    // A's strip is process 2 of its namespace, where B, process 1 of its own, finds no process 2.
    const pid_t a = in_namespace(true, [&] { strip("a.wav", 'a', go_a[0], 'A'); });
    const pid_t b = in_namespace(false, [&] { strip("b.wav", 0, go_b[0], 'B'); });
    ::close(said[1]), ::close(go_a[0]), ::close(go_b[0]), ::close(end[0]);
    const auto finish = [&] {
        ::close(go_a[1]), ::close(go_b[1]), ::close(end[1]);
        int status_a = 0, status_b = 0;
        ::waitpid(a, &status_a, 0);
        ::waitpid(b, &status_b, 0);
        ::close(said[0]);
        return std::pair(status_a, status_b);
    };
    char c = 0;
    if (::read(said[0], &c, 1) != 1) {
        const auto [status_a, status_b] = finish();
        if (WIFEXITED(status_a) && WEXITSTATUS(status_a) == 77)
            GTEST_SKIP() << "no new process namespace may be made here (it needs CAP_SYS_ADMIN)";
        FAIL() << "the first strip ended with " << status_a;
    }
    EXPECT_EQ(c, 'a');
    // B starts and sweeps while A writes; then A sweeps while B writes.
    const char turn = 'g';
    ASSERT_EQ(::write(go_b[1], &turn, 1), 1);
    EXPECT_TRUE(::read(said[0], &c, 1) == 1 && c == 'B');
    ASSERT_EQ(::write(go_a[1], &turn, 1), 1);
    EXPECT_TRUE(::read(said[0], &c, 1) == 1 && c == 'A');
    std::vector<std::string> partials;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".partial") partials.push_back(e.path().filename().string());
    EXPECT_EQ(partials.size(), 2u) << "left: " << (partials.empty() ? std::string("none") : partials.front());
    const auto [status_a, status_b] = finish();
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << status_a;
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << status_b;
}

}  // namespace
}  // namespace tavik::strip
