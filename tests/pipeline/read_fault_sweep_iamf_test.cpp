// The read-fault sweep over the IAMF readers, a raw stream and one in an MP4: a check that
// meets a failed or short read answers an error or a Fail.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "support/iamf_builder.hpp"
#include "support/mp4_builder.hpp"
#include "support/read_sweep.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

test::SweptAnswer iamf_check(const std::filesystem::path& path) {
    test::Warnings w;
    const auto a = analyze_file(path, &test::spec("eclipsa-youtube"), test::kEverything, AtmosSiblingState::Yes, w.sink());
    if (!a) return {true, a.error().full()};
    const CheckStatus overall = spec_report_overall(*a->report);
    std::string text(check_status_word(overall));
    for (const CheckItem& i : a->report->items)
        text += fmt::format("\n  {}: {} | {} | {}", i.name, check_status_word(i.status), i.actual, i.note);
    return {overall == CheckStatus::Fail, std::move(text)};
}

TEST(ReadFaultSweep, IamfStreamsRawAndInAnMp4) {
    test::TempDir dir;
    const test::Octets descriptors = test::simple_stream_descriptors();
    test::Octets stream = descriptors;
    for (int i = 0; i < 4; ++i) test::append(stream, test::audio_frame(0, 16));
    test::write_file(dir / "a.iamf", stream);
    test::Mp4Spec mp4;
    mp4.config_obus = descriptors;
    test::write_file(dir / "a.mp4", test::iamf_mp4(mp4));
    for (const char* name : {"a.iamf", "a.mp4"}) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        test::sweep_read_faults(path, [&] { return iamf_check(path); });
    }
}

}  // namespace
}  // namespace tavik
