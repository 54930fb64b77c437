// The check of a master reads its axml once: the render plan's reader, the probe's scan of
// the document's head and the timecode's scan share one reading of it. Counted from what
// the process reads (/proc/self/io), so every reading counts, whoever makes it.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "support/adm_builder.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Bytes this process has had from read calls so far; none where the kernel keeps no count.
std::optional<std::uint64_t> bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        if (!(io >> value)) break;
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

TEST(AxmlReadOnce, ACheckReadsTheMastersAxmlOnce) {
    if (!bytes_read_so_far()) GTEST_SKIP() << "/proc/self/io is not available: nothing counts the bytes read";
    test::TempDir dir;
    // An object that moves in thousands of blocks: an axml of megabytes beside a tenth of a
    // second of samples, so that one more reading of it stands out of everything else read.
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    test::AdmObjectSpec fly{"Fly", {}};
    for (int i = 0; i < 6000; ++i)
        fly.blocks.push_back(test::cartesian_block(i * 0.001, 0.001, {i % 2 ? -1.0f : 1.0f, 0.5f, 0.0f}));
    adm.objects.push_back(fly);
    const auto path = dir / "m.wav";
    test::write_adm_wav(path, adm, 4800);
    const std::uint64_t axml_bytes = test::adm_axml(adm).size();
    const std::uint64_t file_bytes = std::filesystem::file_size(path);
    ASSERT_GT(axml_bytes, file_bytes / 2);

    const auto before = bytes_read_so_far();
    test::Warnings w;
    const auto a = analyze_file(path, &test::spec("umg-atmos"), test::kEverything, AtmosSiblingState::No, w.sink());
    const auto after = bytes_read_so_far();
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_TRUE(a->report);
    ASSERT_TRUE(before && after);
    // The whole file once (the chunk table's walk reads a little around the headers), and
    // no second reading of the axml.
    const std::uint64_t read = *after - *before;
    EXPECT_GE(read, file_bytes - 64 * 1024) << "the check read less than the file";
    EXPECT_LT(read, file_bytes + axml_bytes / 4) << "the check read " << read << " bytes of a " << file_bytes
                                                 << "-byte master with a " << axml_bytes << "-byte axml";
}

}  // namespace
}  // namespace tavik
