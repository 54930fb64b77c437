// The Dolby Atmos Renderer loudness report: its field, value, timestamp and timecode
// parsers, and the whole import against a small ADM master of this process. The text
// "@MASTER@" in the input stands for that master's path, so that inputs can name it.
// Input: part programme start text (empty: the master's own), rest report text.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "measure/renderer_reference.hpp"
#include "readers/master.hpp"
#include "support/adm_builder.hpp"
#include "support/master_reader.hpp"
#include "support/renderer_report.hpp"

namespace {

struct MasterFile {
    std::filesystem::path path;
    tavik::FileProbe probe;
    tavik::MasterTiming timing;
};

// One second of a one-object ADM master at 48 kHz, programme start 00:00:00, last written
// 2024-01-01 00:00:00 UTC.
const MasterFile& master() {
    static const MasterFile m = [] {
        using namespace tavik;
        test::AdmSpec spec;
        spec.objects.push_back({"Voice", {test::cartesian_block(0.0, 1.0, {0.0f, 1.0f, 0.0f})}});
        MasterFile out{fuzz::scratch_dir() / "master.wav", {}, {}};
        test::write_adm_wav(out.path, spec, 48000, {.bits = 16});
        test::set_mtime(out.path, 1704067200);
        out.probe = test::probe_master(out.path).value();
        out.timing = master_timing(open_wav(out.path).value());
        return out;
    }();
    return m;
}

std::string with_master_path(std::string_view text, const std::string& path) {
    constexpr std::string_view kToken = "@MASTER@";
    std::string out;
    for (std::size_t pos = 0;;) {
        const auto at = text.find(kToken, pos);
        out.append(text.substr(pos, at - pos));
        if (at == std::string_view::npos) return out;
        out.append(path);
        pos = at + kToken.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Analysis times are local times: read them in one fixed zone.
    ::setenv("TZ", "UTC0", 1);
    (void)master();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    namespace labels = renderer_labels;
    fuzz::InputReader in({data, size});
    const auto start = fuzz::as_text(in.part());
    const std::string text = with_master_path(fuzz::as_text(in.rest()), master().path.string());

    for (auto label : {labels::kVersion, labels::kMaster, labels::kLayout}) (void)renderer_report_field(text, label);
    if (auto at = renderer_report_field(text, labels::kAnalysis)) (void)parse_renderer_timestamp(*at);
    if (auto range = renderer_report_field(text, labels::kRange)) {
        const auto sep = range->find(kRendererOutSeparator);
        for (double rate : {25.0, 24000.0 / 1001.0}) {
            (void)parse_renderer_timecode(range->substr(0, sep), rate);
            if (sep != std::string::npos)
                (void)parse_renderer_timecode(range->substr(sep + kRendererOutSeparator.size()), rate);
        }
    }
    (void)renderer_report_value(text, labels::kIntegrated, "LKFS");
    (void)renderer_report_value(text, labels::kTruePeak, "dBTP");

    FileProbe probe = master().probe;
    if (!start.empty()) probe.programme_start = std::string(start);
    const auto report = fuzz::write_input("report.txt", std::as_bytes(std::span(text)));
    auto opened = tavik::ReadFile::open(master().path);
    if (!opened) std::abort();
    (void)adopt_renderer_report({master().path, *opened, master().timing}, report, probe, LoudnessResult{});
    return 0;
}
