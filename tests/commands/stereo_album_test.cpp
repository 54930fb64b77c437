#include "commands/stereo_album.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "commands/command_fixtures.hpp"

#include "commands/report_file.hpp"
#include "core/json_writer.hpp"
#include "qc/stereo.hpp"
#include "report/stereo_report.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::read_text;

void write_stereo(const fs::path& p, double dbfs) {
    auto tone = test::sine(997.0, dbfs, 48000, 48000 * 3);
    test::write_pcm_wav(p, 48000, 2, test::repeat_channels(tone, 2));
}

TEST(StereoCommands, MeasureAnswersTheMeasurementJson) {
    test::TempDir dir;
    write_stereo(dir / "Mix.final.wav", -20.0);
    Dispatcher d(CommandContext{.temp_dir = dir.path()});
    const std::string path = (dir / "Mix.final.wav").string();
    auto a = d.call("stereo_measure", Json{{"path", path}});
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, json::to_json(measure_stereo_file(path).value(), serialize_stereo_measurement));
}

TEST(StereoCommands, ExportWritesTheReportUnderTheStemAndReplacesIt) {
    test::TempDir dir;
    write_stereo(dir / "Mix.final.wav", -20.0);
    Dispatcher d(CommandContext{.temp_dir = dir.path()});
    const std::string path = (dir / "Mix.final.wav").string();
    const fs::path expected = report_folder_path(dir.path()) / "tavik-qc-stereo-Mix.final.html";
    for (int i = 0; i < 2; ++i) {
        auto a = d.call("export_stereo_report", Json{{"path", path}});
        ASSERT_TRUE(a) << a.error();
        EXPECT_EQ(Json::parse(*a).get<std::string>(), expected.string());
    }
    const std::string html = read_text(expected);
    // The document is the stereo report of this measurement (the timestamp aside).
    const std::string again = build_stereo_report_html(measure_stereo_file(path).value(), "TIME");
    const auto at = again.find("TIME");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(html.substr(0, at), again.substr(0, at));
    EXPECT_TRUE(html.ends_with(again.substr(at + 4)));
}

TEST(StereoCommands, MeasurementErrorsAreAnsweredAndNothingIsWritten) {
    test::TempDir dir;
    auto tone = test::sine(997.0, -20.0, 48000, 4800);
    test::write_pcm_wav(dir / "six.wav", 48000, 6, test::repeat_channels(tone, 6));
    Dispatcher d(CommandContext{.temp_dir = dir.path()});
    const std::string path = (dir / "six.wav").string();
    auto measured = d.call("stereo_measure", Json{{"path", path}});
    ASSERT_FALSE(measured);
    EXPECT_EQ(measured.error(), measure_stereo_file(path).error().full());
    auto exported = d.call("export_stereo_report", Json{{"path", path}});
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error(), measured.error());
    EXPECT_FALSE(fs::exists(report_folder_path(dir.path())));
    auto missing = d.call("stereo_measure", Json{{"path", (dir / "none.wav").string()}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), measure_stereo_file((dir / "none.wav").string()).error().full());
}

TEST(StereoCommands, AnUnwritableReportFolderIsAWriteError) {
    test::TempDir dir;
    write_stereo(dir / "Mix.wav", -20.0);
    Dispatcher d(CommandContext{.temp_dir = dir / "missing"});
    auto a = d.call("export_stereo_report", Json{{"path", (dir / "Mix.wav").string()}});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "write report: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik
