/*
 * Judges how streaming platforms would play back a two-channel WAV-family file, then writes the
 * result as JSON. The measuring function filters by extension, then by what the opened file
 * contains, and only then pays for the loudness measurement. Integrated loudness and true peak
 * from that step feed one preview row per entry of a constant platform table, and if either is
 * absent the rows are still produced, marked as not measurable. The preview arithmetic works on
 * plain numbers and needs no file, so it can be called separately. The serializers at the end nest
 * the same way as the data: measurement, rows, then the variant and enum fields.
 */
#include "qc/stereo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "measure/loudness.hpp"
#include "readers/wav.hpp"

namespace tavik {

// ---- Platforms ---------------------------------------------------------------------------

namespace {

// The three Spotify modes are documented on one page.
constexpr std::string_view kSpotifyUrl = "https://artists.spotify.com/help/article/loudness-normalization";
// One value is shared by the whole table, so changing it restates the check for all eight entries
// at once. Give an entry its own value if only that one was checked again.
constexpr std::string_view kVerifiedOn = "2026-11-05";

// Spotify advises more headroom for loud masters, whose encoding overshoots more.
constexpr TruePeakAdviceByLoudness kSpotifyAdvice{.threshold_lufs = -14.0, .at_or_below_dbtp = -1.0,
                                                  .above_dbtp = -2.0};

// Table order is the order of the preview rows. An entry without reference_lufs yields a
// NotPublished row with no gain, and positive_gain affects the arithmetic only when a master is
// quieter than the reference.
const std::array<LoudnessPlatform, 8> kPlatforms{{
    {.id = "spotify-normal",
     .name = "Spotify (Normal, default)",
     .kind = NormalizationKind{},
     .reference_lufs = -14.0,
     .positive_gain = TruePeakCeilingGain{.ceiling_dbtp = -1.0},
     .true_peak_advice = kSpotifyAdvice,
     .source_url = kSpotifyUrl,
     .verified_on = kVerifiedOn},
    {.id = "spotify-loud",
     .name = "Spotify (Loud)",
     .kind = NormalizationKind{},
     .reference_lufs = -11.0,
     .positive_gain = LimiterGain{.level_db = -1.0},
     .true_peak_advice = kSpotifyAdvice,
     .source_url = kSpotifyUrl,
     .verified_on = kVerifiedOn},
    {.id = "spotify-quiet",
     .name = "Spotify (Quiet)",
     .kind = NormalizationKind{},
     .reference_lufs = -19.0,
     .positive_gain = UnpublishedGain{},
     .true_peak_advice = kSpotifyAdvice,
     .source_url = kSpotifyUrl,
     .verified_on = kVerifiedOn},
    {.id = "apple-podcasts",
     .name = "Apple Podcasts",
     .kind = DeliveryTargetKind{.tolerance_lu = 1.0},
     .reference_lufs = -16.0,
     .positive_gain = UnpublishedGain{},
     .true_peak_advice = FixedTruePeakAdvice{.max_dbtp = -1.0},
     .source_url = "https://podcasters.apple.com/support/893-audio-requirements",
     .verified_on = kVerifiedOn},
    {.id = "apple-music",
     .name = "Apple Music",
     .kind = NormalizationKind{},
     .reference_lufs = std::nullopt,
     .positive_gain = UnpublishedGain{},
     .true_peak_advice = NoTruePeakAdvice{},
     .source_url = "https://www.apple.com/apple-music/apple-digital-masters/docs/apple-digital-masters.pdf",
     .verified_on = kVerifiedOn},
    {.id = "youtube",
     .name = "YouTube",
     .kind = NormalizationKind{},
     .reference_lufs = std::nullopt,
     .positive_gain = UnpublishedGain{},
     .true_peak_advice = NoTruePeakAdvice{},
     .source_url = "https://support.google.com/youtube/answer/1722171",
     .verified_on = kVerifiedOn},
    {.id = "amazon-music",
     .name = "Amazon Music",
     .kind = NormalizationKind{},
     .reference_lufs = std::nullopt,
     .positive_gain = UnpublishedGain{},
     .true_peak_advice = NoTruePeakAdvice{},
     .source_url = "https://artists.amazonmusic.com/frequently-asked-questions",
     .verified_on = kVerifiedOn},
    {.id = "deezer",
     .name = "Deezer",
     .kind = NormalizationKind{},
     .reference_lufs = std::nullopt,
     .positive_gain = UnpublishedGain{},
     .true_peak_advice = NoTruePeakAdvice{},
     .source_url = "https://support.deezer.com/hc/en-gb",
     .verified_on = kVerifiedOn},
}};

}  // namespace

// Keeps only which rule applies and drops its parameters, such as the ceiling or limiter level.
// The visitor has no catch-all, so a new alternative in the variant will not compile until it is
// handled here.
PositiveGainRule positive_gain_rule(const PositiveGain& gain) {
    return std::visit(Overloaded{
                          [](const TruePeakCeilingGain&) { return PositiveGainRule::TruePeakCeiling; },
                          [](const LimiterGain&) { return PositiveGainRule::Limiter; },
                          [](const UnpublishedGain&) { return PositiveGainRule::Unpublished; },
                      },
                      gain);
}

// The span views static storage, so callers may keep it or pointers into it after the call.
std::span<const LoudnessPlatform> loudness_platforms() { return kPlatforms; }

// Ids are compared byte for byte, so "deezer" is found and "Deezer" is not. With duplicate ids the
// first entry would win and the later one could not be reached.
const LoudnessPlatform* find_loudness_platform(std::string_view id) {
    for (const auto& p : kPlatforms)
        if (p.id == id) return &p;
    return nullptr;
}

// ---- Preview -----------------------------------------------------------------------------

namespace {

// Fills just the fields that need no measurement. Both row builders start here and must set the
// status themselves.
PlatformPreviewRow platform_copy(const LoudnessPlatform& p) {
    PlatformPreviewRow row;
    row.id = std::string(p.id);
    row.name = std::string(p.name);
    row.kind = p.kind;
    row.reference_lufs = p.reference_lufs;
    row.positive_gain_rule = positive_gain_rule(p.positive_gain);
    row.source_url = std::string(p.source_url);
    row.verified_on = std::string(p.verified_on);
    return row;
}

std::optional<double> advice_for(const TruePeakAdvice& advice, double integrated_lufs) {
    return std::visit(Overloaded{
                          [](const NoTruePeakAdvice&) -> std::optional<double> { return std::nullopt; },
                          [](const FixedTruePeakAdvice& a) -> std::optional<double> { return a.max_dbtp; },
                          [&](const TruePeakAdviceByLoudness& a) -> std::optional<double> {
                              // The comparison is strict: with the Spotify values, a master at
                              // exactly -14.0 LUFS is advised -1.0 dBTP, and one at -13.9 is
                              // advised -2.0.
                              return integrated_lufs > a.threshold_lufs ? a.above_dbtp : a.at_or_below_dbtp;
                          },
                      },
                      advice);
}

// The dead band is tested before the sign, so a tiny gain in either direction counts as unchanged.
// A gain of exactly kUnchangedGainDb already counts as a turn.
PreviewStatus status_of_gain(double gain_db) {
    if (std::abs(gain_db) < kUnchangedGainDb) return PreviewStatus::Unchanged;
    return gain_db < 0 ? PreviewStatus::TurnedDown : PreviewStatus::TurnedUp;
}

}  // namespace

PlatformPreviewRow platform_preview_row(const LoudnessPlatform& platform, double integrated_lufs,
                                        double true_peak_dbtp) {
    const double i = integrated_lufs;
    const double t = true_peak_dbtp;
    PlatformPreviewRow row = platform_copy(platform);

    // Gain and resulting peak stay unset here, but the true-peak advice below is still worked out,
    // since it does not depend on a reference.
    if (!platform.reference_lufs) {
        row.status = PreviewStatus::NotPublished;
    } else {
        const double r = *platform.reference_lufs;
        // Positive means the platform has to turn the master up. A negative value skips the
        // positive-gain rules and applies in full: a -8 LUFS master against -14 gets -6 dB, and a
        // -0.5 dBTP peak drops to -6.5.
        const double needed = r - i;
        double gain = needed;
        std::optional<double> tp_after = t + needed;
        std::optional<PreviewStatus> status;
        // A platform with UnpublishedGain matches neither branch, so its row shows the full boost:
        // -23 LUFS against a -19 reference gives +4 dB.
        if (needed > 0) {
            if (const auto* c = std::get_if<TruePeakCeilingGain>(&platform.positive_gain)) {
                // Example: -20 LUFS with a -3 dBTP peak, reference -14 and ceiling -1 needs 6 dB
                // but has 2 dB of headroom, so the gain is 2 and the peak ends at -1. The clamp to
                // zero matters when the peak is already over the ceiling: at -0.2 dBTP the
                // headroom would be -0.8, and a quiet master would be turned down instead of left
                // alone.
                const double headroom = std::max(c->ceiling_dbtp - t, 0.0);
                gain = std::min(needed, headroom);
                // Strict, so a boost that exactly fills the headroom is not reported as limited.
                row.gain_limited_by_true_peak = needed > gain;
                tp_after = t + gain;
            } else if (std::holds_alternative<LimiterGain>(platform.positive_gain)) {
                // What the limiter does to the peaks cannot be told from the master alone.
                tp_after = std::nullopt;
                // Gain is positive in this branch, so no absolute value is needed.
                status = gain < kUnchangedGainDb ? PreviewStatus::Unchanged : PreviewStatus::TurnedUp;
            }
        }
        row.gain_db = gain;
        row.true_peak_after_dbtp = tp_after;
        row.status = status.value_or(status_of_gain(gain));
        // Compares the master as delivered, before any gain, and both edges are inclusive. For a
        // -16 target with 1 LU tolerance, -15.2 is 0.8 away and passes, while -17.5 is 1.5 away
        // and does not. Normalization platforms leave the field untouched.
        if (const auto* d = std::get_if<DeliveryTargetKind>(&platform.kind))
            row.within_tolerance = std::abs(i - r) <= d->tolerance_lu;
    }

    // Advice is chosen from the loudness of the master and compared with its own peak, not the
    // peak after gain. A peak exactly at the advised value is not over it.
    row.tp_advice_dbtp = advice_for(platform.true_peak_advice, i);
    if (row.tp_advice_dbtp) row.master_tp_over_advice = t > *row.tp_advice_dbtp;
    return row;
}

// Leaves out the advice as well as the gain, because both need measured numbers.
PlatformPreviewRow unmeasured_preview_row(const LoudnessPlatform& platform) {
    PlatformPreviewRow row = platform_copy(platform);
    row.status = PreviewStatus::NotMeasurable;
    return row;
}

// ---- Measurement -------------------------------------------------------------------------

double stereo_duration_s(std::uint64_t data_bytes, std::uint16_t bits_per_sample, std::uint16_t channels,
                         std::uint32_t sample_rate) {
    // Avoids dividing by zero below; a zero rate gives a duration of zero.
    if (sample_rate == 0) return 0.0;
    // For 24-bit stereo this is 3 * 2 = 6 bytes, so 2,880,000 data bytes make 480,000 frames, or
    // 10 s at 48 kHz. Fewer than 8 bits or no channels gives zero, which the next line turns into
    // zero frames. The integer division there drops a trailing partial frame.
    const std::uint64_t bytes_per_frame = std::uint64_t{bits_per_sample / 8u} * channels;
    const std::uint64_t frames = bytes_per_frame == 0 ? 0 : data_bytes / bytes_per_frame;
    return static_cast<double>(frames) / static_cast<double>(sample_rate);
}

namespace {

constexpr std::string_view kNoExtension = "Stereo mode reads WAV, BWF or W64 files only (this file has no extension).";
constexpr std::string_view kOtherContainer =
    "Stereo mode reads WAV, BWF or W64 files only. This file is a different container: check it in the QC tab.";
constexpr std::string_view kAdmMaster = "This is a Dolby Atmos ADM master. Check it in the QC tab.";

// The extension as a path library reads it: the text after the last "." of the file name,
// none for a name without a "." or one whose only "." leads it (".wav"); "mix." has an
// empty extension.
std::optional<std::string> path_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // A path ending in a separator has an empty file name. The ".." test is needed because its
    // last dot is at index 1, which would otherwise pass as a name with an empty extension.
    if (name.empty() || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    // Only the last dot counts and case is kept: "mix.final.WAV" gives "WAV", which the caller
    // lowers before comparing.
    return name.substr(dot + 1);
}

std::string file_name_text(std::string_view path_text) {
    const std::string name = std::filesystem::path(path_text).filename().string();
    // Falls back to the whole path text as given, so the displayed name is not blank merely
    // because the path has no file name part.
    if (name.empty() || utf8_first_fault(name)) return std::string(path_text);
    return name;
}

}  // namespace

// Each check returns its own message, and the order decides which one a file with several problems
// gets.
Result<StereoMeasurement> measure_stereo_file(std::string_view path_text) {
    const std::filesystem::path path(path_text);

    const auto ext = path_extension(path);
    // An extension that is not valid UTF-8 is treated like a missing one, which keeps its bytes
    // out of the formatted message further down.
    if (!ext || utf8_first_fault(*ext)) return fail(std::string(kNoExtension));
    const std::string lower = ascii_lower(*ext);
    // Must come before the general extension test, which would also reject these but without
    // pointing to the QC tab.
    if (lower == "mp4" || lower == "m4a" || lower == "iamf") return fail(std::string(kOtherContainer));
    if (lower != "wav" && lower != "bwf" && lower != "w64")
        return failf("Stereo mode reads WAV, BWF or W64 files only (this file is .{}).", lower);

    auto wav = open_wav_file(path);
    if (!wav) return fail(wav.error());
    // This reference points into wav, so wav has to outlive its uses below. Moving wav->file out
    // later leaves info intact.
    const WavInfo& info = wav->info;
    // Exact ids: a chunk that merely resembles them is no ADM metadata.
    const bool adm = std::ranges::any_of(info.chunks, [](const WavChunk& c) { return c.id == "axml" || c.id == "chna"; });
    // Tested before the channel count, so a multichannel ADM master is named as such instead of
    // being refused for its channels, and a two-channel one is refused too.
    if (adm) return fail(std::string(kAdmMaster));
    if (info.channels != 2)
        return failf("Stereo mode measures 2-channel files only (this file has {} channels).", info.channels);

    // The open file is handed over here, so wav->file must not be used afterwards.
    auto loudness = measure_source_loudness(std::move(wav->file), info);
    if (!loudness) return fail(loudness.error());

    StereoMeasurement m;
    m.path = std::string(path_text);
    m.file_name = file_name_text(path_text);
    m.channels = info.channels;
    m.sample_rate = info.sample_rate;
    m.bit_depth = info.bits_per_sample;
    m.duration_s = stereo_duration_s(info.data_size, info.bits_per_sample, info.channels, info.sample_rate);
    // These results are copied as they come and may be empty even though the measurement
    // succeeded, which is why the loop below tests them.
    m.integrated_lufs = loudness->integrated_lufs;
    m.loudness_range_lu = loudness->loudness_range_lu;
    m.true_peak_dbtp = loudness->true_peak_dbtp;
    m.sample_peak_dbfs = loudness->sample_peak_dbfs;

    const auto platforms = loudness_platforms();
    m.platforms.reserve(platforms.size());
    for (const auto& p : platforms) {
        // Both numbers are required, because the ceiling rule limits gain by peak. If one is
        // missing, no row gets a partial preview.
        if (m.integrated_lufs && m.true_peak_dbtp)
            m.platforms.push_back(platform_preview_row(p, *m.integrated_lufs, *m.true_peak_dbtp));
        else
            m.platforms.push_back(unmeasured_preview_row(p));
    }
    return m;
}

// ---- JSON --------------------------------------------------------------------------------

std::string_view positive_gain_rule_word(PositiveGainRule rule) {
    // With no default label, a compiler can warn when a new enumerator lacks a word. The return
    // after the switch covers values outside the enumerators.
    switch (rule) {
        case PositiveGainRule::TruePeakCeiling: return "true-peak-ceiling";
        case PositiveGainRule::Limiter: return "limiter";
        case PositiveGainRule::Unpublished: return "unpublished";
    }
    return "unpublished";
}

std::string_view preview_status_word(PreviewStatus status) {
    // Same arrangement as the gain-rule words; a value outside the enumerators reads as not
    // measurable.
    switch (status) {
        case PreviewStatus::TurnedDown: return "turned-down";
        case PreviewStatus::TurnedUp: return "turned-up";
        case PreviewStatus::Unchanged: return "unchanged";
        case PreviewStatus::NotPublished: return "not-published";
        case PreviewStatus::NotMeasurable: return "not-measurable";
    }
    return "not-measurable";
}

// The two kinds have different JSON shapes: normalization is a bare string, while a delivery
// target is an object whose delivery_target key holds an object with tolerance_lu. Readers must
// accept both.
void serialize_platform_kind(json::Writer& w, const PlatformKind& kind) {
    std::visit(Overloaded{
                   [&](const NormalizationKind&) { w.string("normalization"); },
                   [&](const DeliveryTargetKind& d) {
                       auto outer = w.object();
                       // Nothing is closed explicitly. The inner object is declared last and so is
                       // destroyed first, which keeps the nesting right.
                       auto inner = outer.key("delivery_target").object();
                       json::serialize_field_f64(inner, "tolerance_lu", d.tolerance_lu);
                   },
               },
               kind);
}

void serialize_positive_gain_rule(json::Writer& w, PositiveGainRule rule) { w.string(positive_gain_rule_word(rule)); }

void serialize_preview_status(json::Writer& w, PreviewStatus status) { w.string(preview_status_word(status)); }

// Writes the key first, then lets the value writer choose string or object, so the shape is
// decided in one place.
void serialize_field_platform_kind(json::ObjectWriter& o, std::string_view key, const PlatformKind& kind) {
    serialize_platform_kind(o.key(key), kind);
}

void serialize_field_positive_gain_rule(json::ObjectWriter& o, std::string_view key, PositiveGainRule rule) {
    serialize_positive_gain_rule(o.key(key), rule);
}

void serialize_field_preview_status(json::ObjectWriter& o, std::string_view key, PreviewStatus status) {
    serialize_preview_status(o.key(key), status);
}

void serialize_platform_preview_row(json::Writer& w, const PlatformPreviewRow& row) {
    auto o = w.object();
    json::serialize_field_string(o, "id", row.id);
    json::serialize_field_string(o, "name", row.name);
    serialize_field_platform_kind(o, "kind", row.kind);
    // Optional values are passed on even when empty, leaving the field helpers to decide how
    // absence is written.
    json::serialize_field_opt_f64(o, "reference_lufs", row.reference_lufs);
    json::serialize_field_opt_f64(o, "gain_db", row.gain_db);
    json::serialize_field_bool(o, "gain_limited_by_true_peak", row.gain_limited_by_true_peak);
    serialize_field_positive_gain_rule(o, "positive_gain_rule", row.positive_gain_rule);
    json::serialize_field_opt_f64(o, "true_peak_after_dbtp", row.true_peak_after_dbtp);
    json::serialize_field_opt_f64(o, "tp_advice_dbtp", row.tp_advice_dbtp);
    json::serialize_field_opt_bool(o, "master_tp_over_advice", row.master_tp_over_advice);
    json::serialize_field_opt_bool(o, "within_tolerance", row.within_tolerance);
    serialize_field_preview_status(o, "status", row.status);
    json::serialize_field_string(o, "source_url", row.source_url);
    json::serialize_field_string(o, "verified_on", row.verified_on);
}

void serialize_stereo_measurement(json::Writer& w, const StereoMeasurement& m) {
    auto o = w.object();
    json::serialize_field_string(o, "path", m.path);
    json::serialize_field_string(o, "file_name", m.file_name);
    json::serialize_field_u16(o, "channels", m.channels);
    json::serialize_field_u32(o, "sample_rate", m.sample_rate);
    json::serialize_field_u16(o, "bit_depth", m.bit_depth);
    json::serialize_field_f64(o, "duration_s", m.duration_s);
    json::serialize_field_opt_f64(o, "integrated_lufs", m.integrated_lufs);
    json::serialize_field_opt_f64(o, "loudness_range_lu", m.loudness_range_lu);
    json::serialize_field_opt_f64(o, "true_peak_dbtp", m.true_peak_dbtp);
    json::serialize_field_opt_f64(o, "sample_peak_dbfs", m.sample_peak_dbfs);
    // The measuring function does not assign basis or basis_note, so both texts come from the
    // definition of StereoMeasurement.
    json::serialize_field_static_str(o, "basis", m.basis);
    json::serialize_field_static_str(o, "basis_note", m.basis_note);
    // The row serializer is passed as a function and applied to the platforms, which keep their
    // table order.
    json::serialize_field_vec_record(o, "platforms", m.platforms, serialize_platform_preview_row);
}

}  // namespace tavik
