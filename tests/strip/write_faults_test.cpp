// A strip onto a disk that fails a write: every write-side call of a small strip, failed in
// turn, ends the run with an error and no file under the output name, and the next run
// saves the same new master as a run that met no fault.
#include "strip/run.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace tavik::strip {
namespace {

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

TEST(StripWriteFaults, EveryWriteThatFailsLeavesNoNewMasterAndTheNextRunSavesIt) {
    test::TempDir dir;
    const fs::path source = write_master(dir.path());
    // The registry lies outside the output folder: its entries are a safety net whose
    // failures a run may ignore, and are not swept here.
    const fs::path registry = dir / "registry";
    const fs::path out_dir = dir / "out";
    fs::create_directory(out_dir);
    const fs::path output = out_dir / "new.wav";

    std::vector<WriteCall> kinds;
    {
        auto counting = InjectedWriteFault::counting(out_dir);
        const auto r = run_strip_with_registry(source, output, registry);
        ASSERT_TRUE(r) << r.error().full();
        kinds = counting->kinds();
    }
    const std::string expected = test::read_file_text(output);
    ASSERT_FALSE(expected.empty());
    for (const WriteCall k : {WriteCall::Open, WriteCall::Write, WriteCall::Fsync, WriteCall::Close, WriteCall::Rename})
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

}  // namespace
}  // namespace tavik::strip
