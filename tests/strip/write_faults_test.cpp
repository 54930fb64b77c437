// A strip onto a disk that fails a write: every write-side call of a small strip, failed in
// turn, ends the run with an error and no file under the output name, and the next run
// saves the same new master as a run that met no fault.
#include "strip/run.hpp"
#include "strip/scratch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <utility>
#include <vector>

#include "core/io.hpp"
#include "support/read_faults.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// Three 24-bit tracks: objects A (a tone), B (all zeros), C (a tone).
fs::path write_master(const fs::path& dir) {
    test::StripMaster adm;
    adm.objects = {test::strip_object("A", {1}), test::strip_object("B", {2}), test::strip_object("C", {3})};
    test::WavSpec spec;
    spec.channels = 3;
    spec.bits = 24;
    const auto data = test::sample_frames(spec, 200, [](std::size_t ch, std::size_t f) {
        return ch == 1 ? 0.0 : 0.25 * std::sin(0.1 * static_cast<double>(f) + static_cast<double>(ch));
    });
    const fs::path source = dir / "master.wav";
    test::write_strip_master(source, spec, adm, data);
    return source;
}

// The master, a scratch registry and an output folder `out_name` for a new master "new.wav".
// The registry lies outside the output folder: its entries are a safety net whose failures
// a run may ignore, and are not swept here.
struct StripFolders {
    explicit StripFolders(const char* out_name) : out_dir(dir / out_name) { fs::create_directory(out_dir); }
    test::TempDir dir;
    fs::path source = write_master(dir.path());
    fs::path registry = dir / "registry";
    fs::path out_dir;
    fs::path output = out_dir / "new.wav";
};

TEST(StripWriteFaults, EveryWriteThatFailsLeavesNoNewMasterAndTheNextRunSavesIt) {
    const StripFolders folders("out");
    const auto& [dir, source, registry, out_dir, output] = folders;

    std::vector<WriteCall> kinds;
    {
        auto counting = InjectedWriteFault::counting(out_dir);
        const auto r = run_strip_with_registry(source, output, registry);
        ASSERT_TRUE(r) << r.error().full();
        kinds = counting->kinds();
    }
    const std::string expected = test::read_file_text(output);
    ASSERT_FALSE(expected.empty());
    for (const WriteCall k :
         {WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close, WriteCall::RenameWithFlags})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << write_call_name(k);

    for (const WriteFaultCase& c : write_fault_cases(kinds)) {
        SCOPED_TRACE(c.name());
        fs::remove(output);
        {
            auto fault = c.inject(out_dir);
            const auto r = run_strip_with_registry(source, output, registry);
            EXPECT_TRUE(fault->fired());
            EXPECT_FALSE(r);
        }
        // Nothing at the output name, no partial file or probe left in the folder.
        EXPECT_TRUE(test::folder_names(out_dir).empty());
        const auto again = run_strip_with_registry(source, output, registry);
        ASSERT_TRUE(again) << again.error().full();
        EXPECT_EQ(test::read_file_text(output), expected);
    }
}

// A read of the new master that fails while it is read back for its verification (a failing
// disk or share, from its axml chunk on) says that a read failed, not that the file lost its
// ADM chunks, which it holds; no new master is saved.
TEST(StripWriteFaults, AReadBackThatFailsSaysAReadFailed) {
    const StripFolders folders("out");
    const auto& [dir, source, registry, out_dir, output] = folders;
    ASSERT_TRUE(run_strip_with_registry(source, output, registry));
    const std::string written = test::read_file_text(output);
    const std::size_t axml = written.find("axml");
    ASSERT_NE(axml, std::string::npos);
    fs::remove(output);
    std::unique_ptr<InjectedReadFault> unreadable;
    auto closing = InjectedWriteFault::meanwhile(out_dir, WriteCall::Close, "*.partial", [&] {
        for (const auto& e : fs::directory_iterator(out_dir))
            if (e.path().filename().string().ends_with(".partial"))
                unreadable = std::make_unique<InjectedReadFault>(e.path(), axml + 8, EIO);
    });
    const auto r = run_strip_with_registry(source, output, registry);
    ASSERT_TRUE(closing->fired());
    ASSERT_TRUE(unreadable);
    ASSERT_FALSE(r);
    const std::string text = r.error().full();
    EXPECT_EQ(text.find("lost its ADM chunks"), std::string::npos) << text;
    EXPECT_NE(text.find("read back "), std::string::npos) << text;
    EXPECT_NE(text.find("axml chunk unreadable: reading failed at byte"), std::string::npos) << text;
    EXPECT_NE(text.find("no new master was saved"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(output));
}

// The folder is flushed once the new master has its name; a folder that cannot be flushed
// fails the run and takes the new master back off its name, whatever the error, while a
// folder that cannot be flushed at all (EINVAL, as some network file systems answer) is
// written as before.
TEST(StripWriteFaults, AFolderThatCannotBeFlushedAfterPublishingKeepsNoNewMaster) {
    const StripFolders folders("saved-here");
    const auto& [dir, source, registry, out_dir, output] = folders;
    for (const int err : {EIO, ENOSPC, EINVAL}) {
        SCOPED_TRACE(err);
        fs::remove(output);
        std::vector<WriteCall> kinds;
        {
            // The first flush of the folder itself: the probe and the partial file flush
            // only themselves before the new master is published.
            auto fault = InjectedWriteFault::first(out_dir, WriteCall::Fsync, "saved-here", err);
            const auto r = run_strip_with_registry(source, output, registry);
            ASSERT_TRUE(fault->fired()) << (r ? std::string("saved") : r.error().full());
            kinds = fault->kinds();
            if (err == EINVAL) {
                EXPECT_TRUE(r) << r.error().full();
                EXPECT_TRUE(fs::exists(output));
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().full().find(fmt::format("flush the folder {} after saving new.wav there; the new "
                                                        "master is not kept",
                                                        out_dir.string())),
                      std::string::npos)
                << r.error().full();
        }
        // The flush came after the rename that published the master, and it was the last
        // write-side call of the run but for the removals that take the master back.
        std::erase(kinds, WriteCall::Remove);
        ASSERT_GE(kinds.size(), 2u);
        EXPECT_EQ(kinds.back(), WriteCall::Fsync);
        EXPECT_EQ(kinds[kinds.size() - 2], WriteCall::RenameWithFlags);
        EXPECT_TRUE(test::folder_names(out_dir).empty());
        // Nothing is left registered as a strip's scratch either.
        EXPECT_TRUE(!fs::exists(registry) || test::folder_names(registry).empty());
    }
}

// The scratch registry is a safety net for a run that dies: each write of its entries that
// fails leaves the strip saving the same new master as without it, and no partial entry.
TEST(StripWriteFaults, ARegistryWriteThatFailsSavesTheNewMasterAndLeavesNoPartialEntry) {
    const StripFolders folders("out");
    const auto& [dir, source, registry, out_dir, output] = folders;
    std::vector<WriteCall> kinds;
    {
        auto counting = InjectedWriteFault::counting(registry);
        const auto r = run_strip_with_registry(source, output, registry);
        ASSERT_TRUE(r) << r.error().full();
        kinds = counting->kinds();
    }
    const std::string expected = test::read_file_text(output);
    for (const WriteCall k : {WriteCall::Mkdir, WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << write_call_name(k);
    for (const WriteFaultCase& c : write_fault_cases(kinds)) {
        if (c.err == ENOSPC && !c.short_write) continue;  // the road of EIO
        SCOPED_TRACE(c.name());
        fs::remove(output);
        fs::remove_all(registry);  // made anew, as the counted run made it
        {
            auto fault = c.inject(registry);
            const auto r = run_strip_with_registry(source, output, registry);
            EXPECT_TRUE(fault->fired());
            ASSERT_TRUE(r) << r.error().full();
        }
        EXPECT_EQ(test::read_file_text(output), expected);
        EXPECT_EQ(test::folder_names(out_dir), std::vector<std::string>{"new.wav"});
        if (!fs::exists(registry)) continue;
        for (const auto& name : test::folder_names(registry)) {
            EXPECT_TRUE(name.ends_with(".json")) << name;
            EXPECT_TRUE(deserialize_scratch_entry(test::read_file_text(registry / name))) << name;
        }
    }
}

// A volume without a rename that refuses to replace (a libfuse 2 mount) takes the new master
// by a hard link. One without hard links either (a cloud drive's user-space volume), refusing
// each call as such volumes do, is refused before anything is written, in words that name
// what it lacks, and nothing is left in the folder.
TEST(StripWriteFaults, AVolumeWithoutRenameFlagsPublishesByALinkOrIsRefused) {
    const StripFolders folders("cloud");
    const auto& [dir, source, registry, out_dir, output] = folders;
    {
        auto volume = InjectedWriteFault::volume_without(out_dir, {{WriteCall::RenameWithFlags, EINVAL}});
        const auto r = run_strip_with_registry(source, output, registry);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_TRUE(volume->fired());
    }
    EXPECT_EQ(test::folder_names(out_dir), std::vector<std::string>{"new.wav"});
    fs::remove(output);
    const std::pair<int, int> volumes[] = {{EINVAL, EPERM}, {EINVAL, ENOSYS}, {ENOSYS, EOPNOTSUPP}, {EINVAL, EROFS}};
    for (const auto& [rename_err, link_err] : volumes) {
        SCOPED_TRACE(fmt::format("rename flags: {}, link: {}", rename_err, link_err));
        auto volume = InjectedWriteFault::volume_without(
            out_dir, {{WriteCall::RenameWithFlags, rename_err}, {WriteCall::Link, link_err}});
        const auto r = run_strip_with_registry(source, output, registry);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(),
                  fmt::format("the volume holding {} cannot publish a new file without risking an overwrite: it offers "
                              "neither a rename that refuses to replace a file (renameat2 with RENAME_NOREPLACE: "
                              "refused (os error {})) nor hard links (link: refused (os error {})); save the new master "
                              "to a volume that offers either, such as a local disk",
                              out_dir.string(), rename_err, link_err));
        // A read-only answer to the link is the link refused, not a read-only disk: the volume
        // has just taken the scratch writes.
        EXPECT_EQ(r.error().full().find("Read-only file system"), std::string::npos);
        const auto* error = std::get_if<Error>(&r.error().value);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, ErrorCode::NoSafeRename);
        EXPECT_TRUE(test::folder_names(out_dir).empty());
    }
    // A link that fails for another reason is that failure, not a volume without links.
    auto volume =
        InjectedWriteFault::volume_without(out_dir, {{WriteCall::RenameWithFlags, EINVAL}, {WriteCall::Link, EIO}});
    const auto r = run_strip_with_registry(source, output, registry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("cannot publish files in {}: {}", out_dir.string(), io_error(EIO).full()));
    EXPECT_TRUE(test::folder_names(out_dir).empty());
}

}  // namespace
}  // namespace tavik::strip
