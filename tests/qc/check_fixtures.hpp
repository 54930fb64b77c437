/*
 * Hands the tests of the per-file check a full set of inputs that agree with each other, so that a
 * test changes just the field it is about. CheckInputs takes its defaults from the builders above
 * it, and run_check passes its fields one for one into the CheckInput that check_spec reads. The
 * report that comes back is read as text, by row name or as a list of names. The builders share
 * facts that have to move together: 12 channels, the LFE position and the file name.
 */
#pragma once
// Synthetic inputs of the per-file check: a clean 7.1.2 master with two objects, its
// measurements (its programme timecode among them), and a runner of the check on them.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qc/check.hpp"

namespace tavik::test {

// A built-in target by id (the id must exist).
inline const DeliverySpec& spec(std::string_view id) {
    const DeliverySpec* s = find_spec(id);
    // A function that returns a value cannot use ASSERT_NE, so the id is recorded here before the
    // pointer is used.
    EXPECT_NE(s, nullptr) << id;
    return *s;
}

inline FileProbe clean_master_probe() {
    FileProbe p;
    p.path = "/masters/Artist_Title_AtmosMix_AB_London.wav";
    p.format = "PCM WAV 24-bit";
    p.container = ContainerKind::Wav;
    p.channels = 12;
    p.sample_rate = 48000;
    p.bits_per_sample = 24;
    p.duration_secs = 240.0;
    // 12 channels of 3 bytes at 48000 Hz for 240 s make 414'720'000 bytes; the total is 1024 above
    // that.
    p.file_bytes = 414'721'024;
    p.has_chna = p.has_axml = p.has_dbmd = true;
    const char* labels[] = {"RC_L", "RC_R", "RC_C", "RC_LFE", "RC_Lss", "RC_Rss", "RC_Lrs", "RC_Rrs", "RC_Lts", "RC_Rts"};
    // Channel numbers start at 1: the beds take 1 to 10 and the objects below 11 and 12, which
    // fills the 12 channels.
    for (std::uint32_t i = 0; i < 10; ++i) p.beds.push_back(ProbeBed{i + 1, labels[i]});
    p.objects.push_back(ProbeObject{11, "Vox", {0.0f, 1.0f, 0.0f}, 1.0f});
    p.objects.push_back(ProbeObject{12, "Gtr", {-1.0f, 0.5f, 0.5f}, 1.0f});
    p.is_dynamic = true;
    // Motion entries carry the numbers of the objects above, so renumbering an object means
    // changing both.
    p.motion.push_back(ObjectMotion{11, 0.0f, 0.0f, 0.0f, 0.0});
    p.motion.push_back(ObjectMotion{12, 0.2f, 0.1f, 0.5f, 0.5});
    DbmdReport d;
    d.dialnorm_db = -31;
    d.note = "segment 7 parsed";
    p.dbmd = d;
    p.programme_start = "00:00:00.00000";
    p.binaural_modes = BinauralModeCounts{2, 10, 4, 1};
    p.binaural_source = BinauralSource::Axml;
    return p;
}

// Every channel of the clean master active, the upper beds and objects included.
inline ChannelLevels clean_levels(std::size_t channels = 12) {
    ChannelLevels l;
    l.rms_db.assign(channels, -30.0);
    l.peak_db.assign(channels, -8.0);
    return l;
}

inline LoudnessResult loudness_on(LoudnessBasis basis, double integrated, double true_peak) {
    LoudnessResult r;
    r.integrated_lufs = integrated;
    r.loudness_range_lu = 7.5;
    r.true_peak_dbtp = true_peak;
    // Kept below the true peak, which a sample peak cannot exceed: -1.4 gives -1.7.
    r.sample_peak_dbfs = true_peak - 0.3;
    r.basis = basis;
    return r;
}

inline LfeBandStats quiet_lfe() {
    LfeBandStats s;
    // Counted from 0, unlike the bed numbers: labels[3] is RC_LFE, which is bed 4.
    s.channel_index = 3;
    s.total_rms_db = -28.0;
    s.hf_ratio_db = -24.5;
    s.peak_dbfs = -9.0;
    s.above_400hz_peak_dbfs = -72.25;
    s.above_400hz_peak_hz = 421.875;
    return s;
}

struct CheckInputs {
    FileProbe probe = clean_master_probe();
    std::optional<LoudnessResult> loudness = loudness_on(LoudnessBasis::Render714, -19.2, -1.4);
    AuthenticityOutcome authenticity = AuthenticityNotRequested{};
    std::optional<LfeBandStats> lfe = quiet_lfe();
    std::optional<ChannelLevels> levels = clean_levels();
    // Repeats the last part of the probe's path; a test that renames the file has to set both.
    std::optional<std::string> file_name = std::string("Artist_Title_AtmosMix_AB_London.wav");
    AtmosSiblingState atmos_sibling = AtmosSiblingState::No;
    SyncOutcome sync = SyncNotRequested{};
    ProgrammeTimecode timecode = FrameRateKnown{24.0, FrameRateSource::Dbmd};
};

// Runs the check on the inputs.
inline SpecReport run_check(const DeliverySpec& spec, const CheckInputs& in) {
    // A field added to CheckInputs has to be named here too, or check_spec sees CheckInput's own
    // default instead.
    return check_spec(spec, CheckInput{.probe = in.probe,
                                       .loudness = in.loudness,
                                       .authenticity = in.authenticity,
                                       .lfe = in.lfe,
                                       .levels = in.levels,
                                       .file_name = in.file_name,
                                       .atmos_sibling = in.atmos_sibling,
                                       .sync = in.sync,
                                       .timecode = in.timecode});
}

// One block per row, for golden files and failure messages.
inline std::string report_text(const SpecReport& r) {
    std::string out = fmt::format("{} ({})\n", r.spec_id, r.spec_name);
    for (const auto& i : r.items)
        out += fmt::format("[{}] {}\n  expected: {}\n  actual: {}\n  note: {}\n", check_status_word(i.status), i.name,
                           i.expected, i.actual, i.note);
    return out;
}

// The pointer leads into r.items, so the report must outlive it. It is null when no row has the
// name, and the first match when several do.
inline const CheckItem* find_row(const SpecReport& r, std::string_view name) {
    for (const auto& i : r.items)
        if (i.name == name) return &i;
    return nullptr;
}

// Keeps the report's order and any duplicates, so one comparison pins both which rows exist and
// where they stand.
inline std::vector<std::string> row_names(const SpecReport& r) {
    std::vector<std::string> out;
    for (const auto& i : r.items) out.push_back(i.name);
    return out;
}

}  // namespace tavik::test
