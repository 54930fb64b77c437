/*
 * Measures the integrated loudness, loudness range and peaks of a master and writes them as JSON
 * with the basis they rest on. A rendered measurement checks each span of the render, conditions
 * it with a limiter for 5.1 and a decimator at 96 kHz, and feeds the loudness and true-peak
 * meters; a source measurement meters the file's own channels. In both, separate peak meters take
 * the same source blocks, on other threads when the budget allows. An error during the pass is
 * kept until finish, which comes after the last block and reads the figures.
 */
#include "measure/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/parallel.hpp"
#include "measure/true_peak.hpp"
#include "measure/loudness_bed51.hpp"
#include "measure/measurement_limiter.hpp"
#include "measure/measurement_resample96.hpp"

namespace tavik {

// ---------------------------------------------------------------------------------------
// Records

namespace {

// Indexed by the numeric value of LoudnessBasis, so the entries must keep the order of the
// enumerators and stay in step with kBasisNotes. These strings are written to JSON and are what
// loudness_basis_from_id compares against, so changing one stops earlier output from being
// recognised.
constexpr std::array<std::string_view, kLoudnessBasisCount> kBasisIds = {
    "render-7.1.4",
    "render-5.1-bed",
    "render-5.1-bed-96k",
    "render-5.1-bed-fold",
    "render-5.1-bed-fold-96k",
    "render-5.1-bed-prologic",
    "render-5.1-bed-prologic-96k",
    "render-5.1-static",
    "render-5.1-static-96k",
    "render-5.1-motion",
    "render-5.1-motion-96k",
    "dolby-renderer-report",
    "source-bed",
    "unavailable",
};

// Entry for entry in the order of kBasisIds; a basis added to one table needs its place in the
// other.
constexpr std::array<std::string_view, kLoudnessBasisCount> kBasisNotes = {
    // render-7.1.4
    "Measured on TAVIK's internal 7.1.4 render (BS.1770-4), not Dolby's 5.1 loudness render. Dolby 5.1 downmix and trim metadata are not applied. Loudness and true peak are not calibrated equivalents to Dolby Renderer; use its analysis for label delivery decisions.",
    // render-5.1-bed
    "Measured on TAVIK's 5.1 bed render with the master's Direct render and Manual trims (BS.1770-4). Includes a linked limiter validated on own 48 kHz hot, burst and dual-channel fixtures against Renderer 5.5. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Active objects, nonneutral balances and other downmix modes are not covered by this basis.",
    // render-5.1-bed-96k
    "Measured on TAVIK's 96 kHz Direct 5.1 bed render with Manual trims and a linked limiter before conversion to 48 kHz for BS.1770-4 measurement. Own Renderer 5.5 PCM and unseen hot, modulated and dual-channel controls validate the limiter order and timing. Source channel peaks retain the original 96 kHz PCM. Short-burst Range remains under validation. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Active objects, nonneutral balances and other profiles are outside this basis. Not a certified Dolby-equivalent measurement.",
    // render-5.1-bed-fold
    "Measured on TAVIK's canonical six-channel 5.1 bed fold-down using Lo/Ro or Direct render with room balance and Manual trims (BS.1770-4). Each surround's two -3 dB expanded channels sum into its surround output, with no front leakage. Own Renderer 5.5 PCM and independent modulated, mixed and trim controls validate this matrix. A linked bed limiter runs before measurement. Objects, other bed layouts, nonneutral balances and Pro Logic IIx are outside this profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-bed-fold-96k
    "Measured on TAVIK's 96 kHz canonical six-channel 5.1 bed fold-down using Lo/Ro or Direct render with room balance and Manual trims. Each surround's two -3 dB expanded channels sum into its surround output, with no front leakage. The existing linked bed limiter runs before conversion to 48 kHz for BS.1770-4 measurement. Own Renderer 5.5 and independent mixed and hot transient controls validate this profile. Source channel peaks retain the original 96 kHz PCM. Objects, other bed layouts, nonneutral balances and Pro Logic IIx are outside this profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-bed-prologic
    "Measured on TAVIK's canonical six-channel 5.1 bed Pro Logic IIx render with Manual trims. Symmetric surround crossfeed, physical bed trim gains and a linked limiter with fast and slow recovery are checked against own Renderer 5.5 PCM and independent quiet and hot 48/96 kHz controls. Objects, other bed layouts and nonneutral balances remain outside this profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-bed-prologic-96k
    "Measured on TAVIK's canonical six-channel 5.1 bed Pro Logic IIx render with Manual trims. Symmetric surround crossfeed, physical bed trim gains and a linked limiter with fast and slow recovery are checked against own Renderer 5.5 PCM and independent quiet and hot 48/96 kHz controls. Objects, other bed layouts and nonneutral balances remain outside this profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-static
    "Measured on TAVIK's 5.1 Direct render with the master's Manual trims and static Cartesian point objects (BS.1770-4). Cartesian point routing and a linked limiter with fast and slow recovery are calibrated against own Renderer 5.5 PCM exports and independently checked on new hot transient controls. Own 48/96 kHz static, vertical-motion and hot controls also check height-weighted Manual trims. Some panner boundaries remain under validation. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Moving objects, size/diffuse metadata, arbitrary block gain, nonneutral balances and other downmix modes are not covered. Not a certified Dolby-equivalent measurement.",
    // render-5.1-static-96k
    "Measured on TAVIK's 96 kHz Direct 5.1 render with Manual trims and static Cartesian point objects. A linked limiter with fast and slow recovery runs before conversion to 48 kHz for BS.1770-4 measurement. Own Renderer 5.5 PCM and independent hot transient controls check the limiter's source clock and recovery. Source channel peaks retain the original 96 kHz PCM. Moving objects, active non-5.1 beds, size/diffuse metadata, arbitrary block gain, nonneutral balances and other downmix modes are outside this profile. Own 48/96 kHz static, vertical-motion and hot controls also check height-weighted Manual trims. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-motion
    "Measured on TAVIK's 48 kHz 5.1 Direct render with Manual trims and Cartesian point motion. Raw ADM events, coordinate smoothing and speaker-gain interpolation are validated against own Renderer 5.5 PCM and independent motion fixtures. A linked limiter with fast and slow recovery is checked against own hot motion PCM and independent transient controls. Size/diffuse objects, changing block gains, nonneutral balances and other downmix modes remain outside this profile. Own 48/96 kHz static, vertical-motion and hot controls also check height-weighted Manual trims. Some panner boundaries remain under validation. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-motion-96k
    "Measured on TAVIK's 96 kHz Direct 5.1 render with Manual trims and Cartesian point motion. A linked limiter with fast and slow recovery runs before conversion to 48 kHz for BS.1770-4 measurement. Event timing uses the original source rate; the 1024-frame ramp preserves the 48 kHz smoothing duration. Native Renderer 5.5 PCM, paired-rate controls and independent hot motion with bed audio check this pipeline. Size/diffuse objects, changing block gains, active non-5.1 beds, nonneutral balances and other downmix modes remain outside this profile. Own 48/96 kHz static, vertical-motion and hot controls also check height-weighted Manual trims. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // dolby-renderer-report
    "Imported from the selected Dolby Renderer Entire-master Dolby Atmos report. Master path, full measurement range and file modification order were checked; import records the current master and report SHA-256. These are Dolby's displayed Integrated, True Peak and Range, not TAVIK estimates. The report is user-supplied and is not cryptographically authenticated by Dolby.",
    // source-bed
    "Measured on source PCM using the bed channel map (BS.1770-4); no Dolby Atmos loudness render.",
    // unavailable
    "Measurement basis unavailable; source PCM numbers are diagnostic only.",
};

// A value outside the enumeration lands on the last entry, "unavailable", instead of reading past
// the tables. That entry therefore has to stay last.
std::size_t basis_index(LoudnessBasis b) {
    const auto i = static_cast<std::size_t>(b);
    return i < kLoudnessBasisCount ? i : kLoudnessBasisCount - 1;
}

}  // namespace

std::string_view loudness_basis_id(LoudnessBasis basis) { return kBasisIds[basis_index(basis)]; }
std::string loudness_basis_name(LoudnessBasis basis) { return std::string(loudness_basis_id(basis)); }
std::string_view loudness_basis_note(LoudnessBasis basis) { return kBasisNotes[basis_index(basis)]; }

// The id must match exactly, letter case included. An unknown id gives no value rather than
// "unavailable", so the caller can tell the two apart.
std::optional<LoudnessBasis> loudness_basis_from_id(std::string_view id) {
    for (std::size_t i = 0; i < kLoudnessBasisCount; ++i)
        if (kBasisIds[i] == id) return static_cast<LoudnessBasis>(i);
    return std::nullopt;
}

// Works on a numeric range, so the 5.1 bases must stay next to each other in the enumeration, with
// Render51Bed first and Render51Motion96 last. A new 5.1 basis belongs between those two, any
// other basis outside them.
bool is_five_one_basis(LoudnessBasis basis) {
    const auto v = static_cast<unsigned>(basis);
    return v >= static_cast<unsigned>(LoudnessBasis::Render51Bed) &&
           v <= static_cast<unsigned>(LoudnessBasis::Render51Motion96);
}

void serialize_loudness_basis(json::Writer& w, LoudnessBasis basis) { w.string(loudness_basis_id(basis)); }

void serialize_loudness_result(json::Writer& w, const LoudnessResult& r) {
    auto o = w.object();
    json::serialize_field_opt_f64(o, "integrated_lufs", r.integrated_lufs);
    json::serialize_field_opt_f64(o, "loudness_range_lu", r.loudness_range_lu);
    json::serialize_field_opt_f64(o, "true_peak_dbtp", r.true_peak_dbtp);
    json::serialize_field_opt_f64(o, "sample_peak_dbfs", r.sample_peak_dbfs);
    json::serialize_field_vec_f64(o, "true_peak_per_channel_dbtp", r.true_peak_per_channel_dbtp);
    json::serialize_field_vec_u16(o, "excluded_channels", r.excluded_channels);
    serialize_field_loudness_basis(o, "basis", r.basis);
    // This key and renderer_reference below are written only when there is a value, so a reader of
    // the JSON must allow for their being missing altogether.
    if (r.basis_error) json::serialize_field_string(o, "basis_error", *r.basis_error);
    json::serialize_field_vec_f64(o, "rendered_true_peak_per_channel_dbtp", r.rendered_true_peak_per_channel_dbtp);
    if (r.renderer_reference) serialize_field_opt_renderer_reference(o, "renderer_reference", r.renderer_reference);
}

void serialize_renderer_reference(json::Writer& w, const RendererReference& r) {
    auto o = w.object();
    json::serialize_field_string(o, "report_path", r.report_path);
    json::serialize_field_string(o, "renderer_version", r.renderer_version);
    json::serialize_field_string(o, "measurement_process_version", r.measurement_process_version);
    json::serialize_field_string(o, "analyzed_at_local", r.analyzed_at_local);
    json::serialize_field_string(o, "master_sha256", r.master_sha256);
    json::serialize_field_string(o, "report_sha256", r.report_sha256);
    json::serialize_field_string(o, "in_timecode", r.in_timecode);
    json::serialize_field_string(o, "out_timecode", r.out_timecode);
    // The pointer is followed without a test, so a reference must hold an internal measurement
    // before it is written. That measurement is a whole LoudnessResult, written by the same
    // function that writes the outer one, so the JSON nests one result inside another.
    serialize_field_loudness_result(o, "internal_measurement", *r.internal_measurement);
}

void serialize_field_loudness_basis(json::ObjectWriter& o, std::string_view key, LoudnessBasis v) {
    serialize_loudness_basis(o.key(key), v);
}

void serialize_field_opt_loudness_basis(json::ObjectWriter& o, std::string_view key,
                                        std::optional<LoudnessBasis> v) {
    // The key is written before the value is looked at, so both branches have to write something
    // after it.
    json::Writer& w = o.key(key);
    if (v) serialize_loudness_basis(w, *v);
    else w.null();
}

void serialize_field_loudness_result(json::ObjectWriter& o, std::string_view key, const LoudnessResult& v) {
    json::serialize_field_record(o, key, v, serialize_loudness_result);
}

void serialize_field_opt_loudness_result(json::ObjectWriter& o, std::string_view key,
                                         const std::optional<LoudnessResult>& v) {
    json::serialize_field_opt_record(o, key, v, serialize_loudness_result);
}

void serialize_field_opt_renderer_reference(json::ObjectWriter& o, std::string_view key,
                                            const std::optional<RendererReference>& v) {
    json::serialize_field_opt_record(o, key, v, serialize_renderer_reference);
}

// ---------------------------------------------------------------------------------------
// Meters

using MC = MeterChannel;

// Position of each rendered output, in output order. Index 3 is the LFE, which BS.1770 leaves out
// of the loudness, so 11 of the 12 outputs are measured.
const std::array<MeterChannel, 12> kRendered714Map = {
    MC::Mp030, MC::Mm030, MC::Mp000, MC::Unused, MC::Mp090, MC::Mm090,
    MC::Mp135, MC::Mm135, MC::Up045, MC::Um045, MC::Up135, MC::Um135,
};
// Keeps twelve entries, so that both kinds of render go through a loudness meter of the same
// width. Only indexes 0, 1, 2, 4 and 5 are measured; the surrounds stand at 110 degrees here, not
// at the 90 and 135 of the 7.1.4 map.
const std::array<MeterChannel, 12> kRendered51Map = {
    MC::Mp030, MC::Mm030, MC::Mp000, MC::Unused, MC::Mp110, MC::Mm110,
    MC::Unused, MC::Unused, MC::Unused, MC::Unused, MC::Unused, MC::Unused,
};
// Objects at namespace scope in one file are initialised in the order of their definitions, so
// this copy has to stay below the map it reads.
const std::array<MeterChannel, 12> kDirectMap = kRendered51Map;

// One text, not a message with causes: whoever shows only an error's message still
// shows why the meter failed.
Error meter_error(std::string_view step, const Error& inner) {
    return Error(fmt::format("{} {}: {}", kMeterErrorPrefix, step, inner.full()));
}

// Wraps plain text in an Error so that both overloads build their message in one place.
Error meter_error(std::string_view step, std::string_view inner) {
    return meter_error(step, Error(std::string(inner)));
}

double linear_to_db(double linear) {
    // Written as a negated comparison so that NaN gives minus infinity too, along with zero and
    // negative values; a test for linear <= 0 would let NaN through to the logarithm. A linear 1.0
    // gives 0 dB and 0.5 gives about -6.02 dB.
    if (!(linear > 0)) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(linear);
}

// Covers the channels with consecutive members of at most kMaxMeterChannels each, the last one
// taking what is left. If the limit were 64, 130 channels would give members starting at 0, 64 and
// 128 with 64, 64 and 2 channels. When one meter cannot be created the whole group is given up and
// its error returned.
Result<PeakMeterGroup> new_peak_meter_group(unsigned channels, std::uint32_t rate) {
    PeakMeterGroup g;
    g.total_channels = channels;
    // Peaks do not depend on the channel map; an all-unused map also spares the meter
    // the loudness filters it would otherwise run for nothing.
    static const std::array<MeterChannel, kMaxMeterChannels> unused{};
    unsigned first = 0;
    // The body runs once even for zero channels, which leaves it to LoudnessMeter::create to
    // accept or refuse them and keeps a successful group from having no members.
    do {
        const unsigned n = std::min(channels - first, kMaxMeterChannels);
        auto m = LoudnessMeter::create(n, rate, kMeterTruePeak, std::span(unused).first(n));
        if (!m) return fail(m.error());
        g.members.push_back(PeakMeterMember{first, n, std::move(*m)});
        first += n;
    } while (first < channels);
    return g;
}

namespace {

// De-interleaves the member's channel range of every whole frame into `buf` and feeds it.
Status feed_member(PeakMeterMember& m, std::span<const float> samples, std::size_t stride, std::vector<float>& buf) {
    // Only whole frames are taken, so the samples of a trailing partial frame are dropped. A
    // stride of zero counts as no frames instead of dividing by zero.
    const std::size_t frames = stride ? samples.size() / stride : 0;
    buf.clear();
    buf.resize(frames * m.channels);
    float* out = buf.data();
    // The read position starts at the member's first channel and moves on by a whole frame of the
    // group each time. For a member starting at channel 64 of 130 it reads from samples 64, 194,
    // 324 and so on.
    const float* in = samples.data() + m.first_channel;
    for (std::size_t f = 0; f < frames; ++f, in += stride, out += m.channels) std::copy_n(in, m.channels, out);
    return m.meter.add_frames(buf);
}

}  // namespace

Status feed_meter_group(PeakMeterGroup& group, std::span<const float> samples) {
    // A single member covers all the channels, so the samples already have its layout and need no
    // copy.
    if (group.members.size() == 1) return group.members.front().meter.add_frames(samples);
    // The members share one scratch buffer and are therefore fed one after another. The first
    // failure ends the loop with the earlier members a block ahead of the later ones, so after an
    // error the group's peaks no longer describe one stretch of signal.
    for (auto& m : group.members)
        if (auto s = feed_member(m, samples, group.total_channels, group.buffer); !s) return s;
    return {};
}

namespace {

// The larger of a channel's sample and true peak.
Result<double> meter_peak(LoudnessMeter& meter, unsigned channel) {
    // The output of an interpolating filter need not pass exactly through the input samples, so a
    // true peak alone could come out below the largest sample. Taking the larger of the two rules
    // that out.
    auto sp = meter.sample_peak(channel);
    if (!sp) return sp;
    auto tp = meter.true_peak(channel);
    if (!tp) return tp;
    return std::max(*sp, *tp);
}

// A channel that belongs to no member gets the last one, so the caller has to check the range
// again on what it receives. The group must not be empty, because of the call to back().
PeakMeterMember& member_for(PeakMeterGroup& group, unsigned channel) {
    for (auto& m : group.members)
        if (channel >= m.first_channel && channel < m.first_channel + m.channels) return m;
    return group.members.back();
}

}  // namespace

Result<double> channel_peak(PeakMeterGroup& group, unsigned channel) {
    // Tested first because member_for needs at least one member. The mode is tested before the
    // range, so a channel out of range on a meter without true peak reports InvalidMode.
    if (group.members.empty()) return fail("InvalidChannelIndex");
    auto& m = member_for(group, channel);
    if (!m.meter.measures(kMeterTruePeak)) return fail("InvalidMode");
    if (channel < m.first_channel || channel >= m.first_channel + m.channels) return fail("InvalidChannelIndex");
    // A member counts its channels from zero: channel 70 of the group is channel 6 of a member
    // that starts at 64.
    return meter_peak(m.meter, channel - m.first_channel);
}

Result<double> channel_sample_peak(PeakMeterGroup& group, unsigned channel) {
    if (group.members.empty()) return fail("InvalidChannelIndex");
    auto& m = member_for(group, channel);
    // There is no mode test here as in channel_peak, since the true peak is not read.
    if (channel < m.first_channel || channel >= m.first_channel + m.channels) return fail("InvalidChannelIndex");
    return m.meter.sample_peak(channel - m.first_channel);
}

// Interpolation lags behind its input, so a peak around the very last samples shows only once more
// frames follow; the zeros supply them. The meter treats them as frames like any other, so this
// belongs after the last real block. The channel count must be that of the meter.
Status flush_true_peak_tail(LoudnessMeter& meter, unsigned channels) {
    const std::vector<float> silence(std::size_t{12} * channels, 0.0f);
    return meter.add_frames(silence);
}

// ---------------------------------------------------------------------------------------
// Measurements

namespace {

constexpr unsigned kRendered = kRenderOutputs;
// Rendered true peaks are always read on a meter declared at 48 kHz, whatever the
// master's rate; the declared rate only sets the meter's oversampling.
constexpr std::uint32_t kRenderedPeakRate = 48000;
constexpr std::uint32_t kSourcePeakRate = 48000;
constexpr std::uint32_t kSourcePeakRate96 = 96000;
constexpr std::uint32_t kDirectPeakRate = 48000;
// No peak mode is asked for: the source loudness meter leaves the peaks to SourcePeakMeters, which
// runs beside it.
constexpr MeterModes kLoudnessModes = kMeterShortTerm | kMeterIntegrated | kMeterRange;
// The rendered loudness meter's parts: the 11 measured outputs of 7.1.4 in groups of
// three or two, each part a stage of a pass that shares out its meters. The count is
// fixed whatever the budget (each part's block energies come back from its loudness, so
// another cut would give other bits): every pass gives the same figures.
constexpr std::size_t kLoudnessParts = 4;

// A failed reading and a non-finite one, such as minus infinity for silence, both become an absent
// value, so the measurement still succeeds with that one figure missing.
std::optional<double> finite_or_absent(Result<double> v) {
    if (v && std::isfinite(*v)) return *v;
    return std::nullopt;
}

// For single overall figures, where silence is better absent than minus infinity. The per-channel
// lists use linear_to_db directly, because they need an entry for each channel to keep index and
// channel together.
std::optional<double> db_if_positive(double linear) {
    if (linear > 0) return linear_to_db(linear);
    return std::nullopt;
}

// Whether any listed channel of the interleaved frames holds a nonzero sample (NaN counts).
bool any_active(std::span<const float> frames, std::size_t channels, std::span<const std::uint64_t> list) {
    if (list.empty() || channels == 0) return false;
    const std::size_t n = frames.size() / channels;
    for (std::uint64_t c : list) {
        // An index beyond the frame would address a sample of a later frame, so it is skipped.
        // Negative zero compares equal to zero and counts as silence.
        if (c >= channels) continue;
        for (std::size_t f = 0; f < n; ++f)
            if (frames[f * channels + c] != 0.0f) return true;
    }
    return false;
}

// On the bits, four samples at a time without a branch: a float is NaN or infinite when
// its exponent bits are all set.
bool all_finite(std::span<const float> x) {
    using Words = std::uint32_t __attribute__((vector_size(16), aligned(4)));
    constexpr std::uint32_t kExponent = 0x7f800000;
    // The vector loop takes the largest multiple of four and the final all_of the remainder: of 10
    // samples, 8 go through the loop and 2 are tested singly.
    const std::size_t whole = x.size() - x.size() % 4;
    Words open{};
    for (std::size_t i = 0; i < whole; i += 4) {
        Words w;
        std::memcpy(&w, x.data() + i, sizeof w);
        // Each comparison gives all ones in a lane whose sample is not finite, and the OR keeps
        // that mark to the end, so one test after the loop is enough. The bits of 1.0 are
        // 0x3f800000, which leaves part of the mask clear; infinity is 0x7f800000 and fills it.
        open |= (w & kExponent) == kExponent;
    }
    if ((open[0] | open[1] | open[2] | open[3]) != 0) return false;
    return std::all_of(x.begin() + static_cast<std::ptrdiff_t>(whole), x.end(), [](float v) { return std::isfinite(v); });
}

// Below this many channels a block is too small to be worth a thread.
constexpr unsigned kConcurrentChannels = 16;
// The source peak meters' parts, each fed on a thread beside the caller's own work where
// the budget has the cores.
constexpr std::size_t kPeakHelpers = 2;

// The split depends on the channel count alone, not on the budget: 15 channels ask for one part
// and 16 for two. With one part, feed_peaks_alongside starts no tasks.
SourcePeakMeters new_source_peaks(std::size_t channels, std::uint32_t rate) {
    return SourcePeakMeters(channels, rate, channels < kConcurrentChannels ? 1 : kPeakHelpers);
}

// Feeds one block to every source peak meter while `alongside` runs: each part reads its
// own channels of the block, the parts and `alongside` side by side on the budget's cores
// (`alongside` on the caller's thread), all on the caller's thread for one core.
void feed_peaks_alongside(SourcePeakMeters& peaks, std::span<const float> block, const std::function<void()>& alongside,
                          WorkBudget budget) {
    // Here the two run in turn. The peak meters read the source block and share no state with the
    // other work, so the figures are the same as when they run side by side.
    if (peaks.parts() == 1 || budget.cores <= 1) {
        alongside();
        peaks.add_frames(block);
        return;
    }
    std::vector<std::function<void()>> tasks;
    // The index is copied into each task because the loop goes on changing it. The block and the
    // meters are held by reference, so run_in_stretches must have finished all the tasks before
    // this function returns.
    for (std::size_t i = 0; i < peaks.parts(); ++i) tasks.emplace_back([&, i] { peaks.add_frames(i, block); });
    tasks.push_back(alongside);
    run_in_stretches(tasks.size(), budget.cores, [&](std::size_t, std::size_t first, std::size_t last) {
        // With fewer cores than tasks a stretch holds several of them, which then run one after
        // another.
        for (std::size_t i = first; i < last; ++i) tasks[i]();
    });
}

// The promoted basis: one whose 5.1 plan had active objects names them.
LoudnessBasis promoted_basis(LoudnessBasis basis, bool rate_96k, bool objects_active, bool motion_active) {
    // Motion counts only together with a sounding object. The flags come from the source samples,
    // not from the plan, so a master whose object channels stay silent keeps the bed basis it
    // started with. Once an object sounds, the name of the bed profile, fold-down and Pro Logic
    // included, gives way to the static or motion one.
    if (objects_active && motion_active)
        return rate_96k ? LoudnessBasis::Render51Motion96 : LoudnessBasis::Render51Motion;
    if (objects_active) return rate_96k ? LoudnessBasis::Render51Static96 : LoudnessBasis::Render51Static;
    return basis;
}

// Only bed bases are listed because five_one_input builds its input with one of those; the object
// bases take their place in promoted_basis, after the pass.
bool is_96k_bed_basis(LoudnessBasis b) {
    return b == LoudnessBasis::Render51Bed96 || b == LoudnessBasis::Render51BedFold96 ||
           b == LoudnessBasis::Render51BedProLogic96;
}

// What the consumer of the render pass shares with the rest of the measurement.
struct LoudnessPassState {
    std::optional<std::string> error;  // the first failure while consuming spans
    bool five_one = false;
    bool rate_96k = false;
    std::size_t source_channels = 0;
    // These three spans only view the vectors of the RenderedLoudnessInput given to create, so
    // that input has to stay alive and unchanged for as long as spans are being fed.
    std::span<const std::uint64_t> unused_channels;
    std::span<const std::uint64_t> object_channels;
    std::span<const std::uint64_t> moving_object_channels;
    // Both flags only ever go from false to true during a pass, and finish reads them to name the
    // basis.
    bool objects_active = false;
    bool motion_active = false;
    RenderedMeters meters;
    // The 5.1 bases condition the render before metering: the limiter always, the
    // decimator at 96 kHz.
    std::optional<MeasurementLimiter> limiter = std::nullopt;
    std::optional<Decimator96> decimator = std::nullopt;
    LoudnessBasis basis = LoudnessBasis::Render714;
    // The true peak and the loudness are fed by someone else, with the same spans
    // (separate_true_peak, separate_loudness).
    bool true_peak_outside = false;
    bool loudness_outside = false;
    // The conditioned frames go to the caller, which meters them (separate_conditioned).
    bool conditioned_outside = false;
};

// One rendered span R and its source frames S, in the order the measurement fixes.
void consume_span(LoudnessPassState& st, std::span<const float> rendered, std::span<const float> source,
                  std::vector<float>* conditioned = nullptr) {
    // Once a span has failed, later ones are ignored, so the error that is reported is the first
    // one and the meters take nothing after it.
    if (st.error) return;
    // A channel outside the bed matrix may exist as long as it is silent. A single nonzero sample
    // in it ends the measurement, since the 5.1 figures would otherwise leave out sound that is in
    // the master.
    if (st.five_one && any_active(source, st.source_channels, st.unused_channels)) {
        st.error = "active source channel outside validated bed matrix";
        return;
    }
    // This has to come before the limiter, the decimator and the meters: they carry state from
    // span to span, and one NaN taken into a running sum or filter would spoil all that follows.
    if (!all_finite(rendered)) {
        st.error = std::string(kNonFiniteRender);
        return;
    }
    // The flags are brought up to date before the limiter runs, so the span in which an object
    // first sounds is already limited with the object control on. Once a flag is set, its channels
    // are no longer searched.
    if (!st.objects_active && any_active(source, st.source_channels, st.object_channels)) st.objects_active = true;
    if (!st.motion_active && any_active(source, st.source_channels, st.moving_object_channels))
        st.motion_active = true;
    // Once an object sounds, the limiter's floor-object controller takes over.
    if (st.five_one && st.objects_active && st.limiter && st.limiter->channel_history) st.limiter->floor_active = true;
    // At 96 kHz the limiter runs on the source clock, before the rate conversion.
    std::span<const float> x = rendered;
    // The view x points into these vectors after each stage, so they must live until the meters
    // have been fed. There are two because a stage reads x while its own output is being made; at
    // 96 kHz the decimator reads from the limited frames.
    std::vector<float> limited;
    std::vector<float> converted;
    if (st.rate_96k && st.limiter) x = limited = limit_block(*st.limiter, x);
    if (st.decimator) x = converted = decimate96_block(*st.decimator, x);
    // The two limiter lines have opposite rate tests, so a span is limited once at most. A 7.1.4
    // span has neither limiter nor decimator and reaches the meters as it was rendered.
    if (!st.rate_96k && st.limiter) x = limited = limit_block(*st.limiter, x);
    if (conditioned) {
        // Appends rather than replaces, so a caller can gather the frames of several spans before
        // metering them. The caller clears the vector when it has used them.
        conditioned->insert(conditioned->end(), x.begin(), x.end());
        return;
    }
    if (auto s = feed_rendered_meters(st.meters, x, !st.true_peak_outside, !st.loudness_outside); !s) st.error = s.error().full();
    // The source peak meters take the whole block beside the render (measure_rendered_loudness).
}

}  // namespace

SourcePeakMeters::SourcePeakMeters(std::size_t channels, std::uint32_t declared_rate, std::size_t parts)
    : channels_(channels), rate_(declared_rate) {
    // Ranges of whole vector groups of eight channels.
    const std::size_t n = std::max<std::size_t>(parts, 1);
    // The channels are shared out in multiples of eight, rounded up so that no more than the
    // wanted number of parts results. For 130 channels in 2 parts, (130 + 15) / 16 is 9, so the
    // parts hold 72 and 58 channels. For 8 channels it is 1, and a single part takes them all. The
    // lower bound of eight keeps the loop's step above zero.
    const std::size_t per = std::max<std::size_t>(8, (channels + n * 8 - 1) / (n * 8) * 8);
    for (std::size_t c = 0; c < channels; c += per) {
        meters_.emplace_back(std::min(per, channels - c), declared_rate);
        first_.push_back(c);
    }
}

void SourcePeakMeters::add_frames(std::size_t part, std::span<const float> block) {
    // A part that was not made is ignored, so a caller may loop over the number it asked for even
    // when there were too few channels to fill it. Each part writes to its own meter only, which
    // is what lets the parts run at the same time.
    if (part < meters_.size()) meters_[part].add_frames(block, channels_, first_[part]);
}

void SourcePeakMeters::add_frames(std::span<const float> block) {
    for (std::size_t i = 0; i < meters_.size(); ++i) add_frames(i, block);
}

// Belongs after the last block and before fill, so that a peak at the very end of the file is
// included.
void SourcePeakMeters::flush() {
    for (auto& m : meters_) m.flush_tail();
}

// The parts hold consecutive channel ranges, so going through them in order gives the list in the
// file's channel order. Entries are appended, so the result's per-channel list must be empty on
// entry. It also sets the overall true peak, which a rendered measurement replaces afterwards.
void SourcePeakMeters::fill(LoudnessResult& r) const {
    double max_peak = 0;
    double max_sample = 0;
    r.true_peak_per_channel_dbtp.reserve(channels_);
    for (std::size_t i = 0; i < meters_.size(); ++i)
        for (std::size_t c = 0; c < meters_[i].channels(); ++c) {
            const double p = meters_[i].peak(c);
            r.true_peak_per_channel_dbtp.push_back(linear_to_db(p));
            max_peak = std::max(max_peak, p);
            max_sample = std::max(max_sample, meters_[i].sample_peak(c));
        }
    r.true_peak_dbtp = db_if_positive(max_peak);
    r.sample_peak_dbfs = db_if_positive(max_sample);
}

Status feed_rendered_meters(RenderedMeters& meters, std::span<const float> samples, bool true_peak, bool loudness) {
    // A span can be empty here, for example when a conditioning stage holds nothing back at the
    // end.
    if (samples.empty()) return {};
    // This meter has no flag of its own. It exists only for 5.1 bases, and their limiter makes
    // separate_true_peak and separate_loudness refuse, so it is never fed from two places.
    if (meters.renderer) push_frames(*meters.renderer, samples);
    if (loudness)
        if (auto s = meters.loudness.add_frames(samples); !s) return s;
    if (true_peak) meters.true_peak.add_frames(samples);
    return {};
}

RenderedLoudnessInput five_one_input(const WavInfo& info, Bed51Plan& b) {
    // Pro Logic is tested first, so a plan with both marks is named after Pro Logic.
    auto basis = b.pro_logic   ? LoudnessBasis::Render51BedProLogic
                 : b.fold_down ? LoudnessBasis::Render51BedFold
                               : LoudnessBasis::Render51Bed;
    // Each 96 kHz bed basis directly follows its 48 kHz partner, as the table of ids shows: index
    // 1 becomes 2, 3 becomes 4 and 5 becomes 6. Putting a new basis between two partners would
    // break this step.
    if (info.sample_rate == 96000) basis = static_cast<LoudnessBasis>(static_cast<std::uint8_t>(basis) + 1);
    RenderedLoudnessInput input{
        .basis = basis,
        .unused_channels = b.unused_channels,
        .object_channels = b.object_channels,
        .motion = std::nullopt,
        .moving_object_channels = {},
    };
    if (b.motion) {
        Motion51Plan& motion = *b.motion;
        for (const ObjectMotion51& m : motion.motions) input.moving_object_channels.push_back(m.source_channel);
        // The function keeps a reference to the plan's motion, not a copy, so the Bed51Plan must
        // outlive the returned input and each render that uses it.
        input.motion = MotionSource{motion.step, [&motion](std::uint64_t frame, std::span<float> start,
                                                           std::span<float> end) {
                                        validated_point_motion(motion, frame, start, end);
                                    }};
    }
    return input;
}

// The helpers in the anonymous namespace cannot name this private nested type, so the fields live
// in the base and the helpers take that.
struct RenderedLoudnessMeter::State : LoudnessPassState {};

RenderedLoudnessMeter::RenderedLoudnessMeter(std::unique_ptr<State> st) : st_(std::move(st)) {}
// Defined here, where State is complete, because the unique_ptr in the class has to be able to
// delete it. The same holds for the moves below.
RenderedLoudnessMeter::~RenderedLoudnessMeter() = default;
RenderedLoudnessMeter::RenderedLoudnessMeter(RenderedLoudnessMeter&&) noexcept = default;
RenderedLoudnessMeter& RenderedLoudnessMeter::operator=(RenderedLoudnessMeter&&) noexcept = default;

Result<RenderedLoudnessMeter> RenderedLoudnessMeter::create(const WavInfo& info, const RenderedLoudnessInput& input,
                                                            WorkBudget budget) {
    const bool five_one = input.basis != LoudnessBasis::Render714;
    const bool rate_96k = is_96k_bed_basis(input.basis);
    // The rate at which the loudness meter sees its frames: at a 96 kHz bed basis they have been
    // through the decimator, otherwise they keep the file's rate.
    const std::uint32_t rate = rate_96k ? 48000 : info.sample_rate;

    auto loudness =
            SplitLoudnessMeter::create(rate, five_one ? kRendered51Map : kRendered714Map, kLoudnessParts, budget);
    if (!loudness) return fail(meter_error("rendered init", loudness.error()));

    auto st = std::unique_ptr<State>(new State{LoudnessPassState{
        .error = std::nullopt,
        .five_one = five_one,
        .rate_96k = rate_96k,
        .source_channels = info.channels,
        .unused_channels = input.unused_channels,
        .object_channels = input.object_channels,
        .moving_object_channels = input.motion ? std::span<const std::uint64_t>(input.moving_object_channels)
                                               : std::span<const std::uint64_t>(),
        .objects_active = false,
        .motion_active = false,
        .meters = RenderedMeters{std::move(*loudness), TruePeakMeter(kRendered, kRenderedPeakRate)},
    }});
    // The basis the pass starts from; finish may still replace it once it is known whether objects
    // sounded.
    st->basis = input.basis;
    // Every 5.1 basis meters at 48 kHz (after the decimator at 96 kHz) and takes its
    // integrated loudness and range from the renderer-style meter.
    if (five_one && rate == 48000) st->meters.renderer = new_renderer_meter(kRendered);
    if (five_one) {
        const bool pro_logic =
            input.basis == LoudnessBasis::Render51BedProLogic || input.basis == LoudnessBasis::Render51BedProLogic96;
        // Pro Logic IIx steers between channels from the start; elsewhere the per-channel
        // controller only takes over once an object sounds.
        st->limiter = new_measurement_limiter(rate_96k, pro_logic || !input.object_channels.empty(), pro_logic);
    }
    // Made for the full number of render outputs, since a 5.1 render passes through conditioning
    // in the same frame width as 7.1.4.
    if (rate_96k) st->decimator = new_decimator96(kRendered);
    return RenderedLoudnessMeter(std::move(st));
}

// The source samples do not go through the decimator, so with a 96 kHz bed basis their peak meters
// are declared at 96 kHz although the rendered meters work at 48 kHz.
std::uint32_t RenderedLoudnessMeter::source_peak_rate() const {
    return st_->rate_96k ? kSourcePeakRate96 : kSourcePeakRate;
}

void RenderedLoudnessMeter::span(std::span<const float> rendered, std::span<const float> source) {
    consume_span(*st_, rendered, source);
}

bool RenderedLoudnessMeter::failed() const { return st_->error.has_value(); }

// Possible only when nothing stands between the render and the meters, as the caller then feeds
// raw rendered spans. After a true result each span has to go to true_peak_span as well as to
// span. It should be settled before the first span, or the spans already metered here would be
// missing from or repeated in the caller's share.
bool RenderedLoudnessMeter::separate_true_peak() {
    if (st_->limiter || st_->decimator) return false;
    st_->true_peak_outside = true;
    return true;
}

void RenderedLoudnessMeter::true_peak_span(std::span<const float> rendered) {
    if (!rendered.empty()) st_->meters.true_peak.add_frames(rendered);
}

// Returns 0 when conditioning rules this out, and then span keeps feeding the loudness itself.
// Otherwise the caller must give every span to each of the returned number of parts through
// loudness_span.
std::size_t RenderedLoudnessMeter::separate_loudness() {
    if (st_->limiter || st_->decimator) return 0;
    st_->loudness_outside = true;
    return st_->meters.loudness.parts();
}

void RenderedLoudnessMeter::loudness_span(std::size_t part, std::span<const float> rendered) {
    // A failure stays with the part and fails the measurement at the end.
    (void)st_->meters.loudness.add_frames(part, rendered);
}

// The renderer-style meter (when there is one), the true-peak meter and each part of the
// loudness meter.
std::size_t RenderedLoudnessMeter::separate_conditioned() {
    // The counterpart of the two calls above: it applies only when there is conditioning to do.
    // Meter 0 is the renderer-style one, 1 the true peak, and from 2 on the loudness parts, so
    // four parts make 6. Number 0 is counted even without a renderer-style meter, which keeps the
    // other numbers fixed.
    if (!st_->limiter && !st_->decimator) return 0;
    st_->conditioned_outside = true;
    return 2 + st_->meters.loudness.parts();
}

void RenderedLoudnessMeter::span(std::span<const float> rendered, std::span<const float> source,
                                 std::vector<float>& conditioned) {
    // Without an earlier separate_conditioned that returned more than 0, the vector is left
    // untouched and the span is metered here as in the other overload. The limiter and decimator
    // carry state, so spans must come through one at a time and in signal order even when the
    // metering is shared out.
    consume_span(*st_, rendered, source, st_->conditioned_outside ? &conditioned : nullptr);
}

void RenderedLoudnessMeter::conditioned_span(std::size_t meter, std::span<const float> conditioned) {
    if (conditioned.empty()) return;
    RenderedMeters& m = st_->meters;
    // Each number reaches a different meter, so the caller can feed them side by side, but each
    // one has to receive all the conditioned frames in order.
    if (meter == 0 && m.renderer) push_frames(*m.renderer, conditioned);
    if (meter == 1) m.true_peak.add_frames(conditioned);
    // A failure stays with the loudness part and fails the measurement at the end; the
    // true peak of a measurement that fails never shows.
    if (meter >= 2) (void)m.loudness.add_frames(meter - 2, conditioned);
}

Result<LoudnessResult> RenderedLoudnessMeter::finish(const Status& pass, const SourcePeakMeters& source_peaks) {
    LoudnessPassState& st = *st_;
    // A failure of the pass itself, such as a read error, goes before a failure found in the
    // spans, and that goes before one kept by a loudness part. No tail is drained once any of them
    // is present.
    if (!pass) return fail(pass.error());
    if (st.error) return fail(meter_error(kFeedStep, *st.error));
    if (auto s = st.meters.loudness.status(); !s) return fail(meter_error(kFeedStep, s.error()));
    // The tails, in signal order: what the limiter still holds at 96 kHz goes through
    // the decimator, then the decimator's own tail; at 48 kHz the limiter's tail.
    if (st.rate_96k && st.limiter) {
        std::vector<float> converted;
        // The drained frames and their converted form are held by name because x only views them
        // while the meters are being fed.
        const std::vector<float> drained = drain_limiter(*st.limiter);
        std::span<const float> x = drained;
        if (st.decimator) x = converted = decimate96_block(*st.decimator, x);
        // The default arguments feed all the meters from here, even when the caller metered the
        // conditioned frames during the pass. The caller's own metering must therefore be complete
        // before finish, or the tail would overtake signal that belongs before it.
        if (auto s = feed_rendered_meters(st.meters, x); !s) return fail(meter_error("pre-SRC limiter tail", s.error()));
    }
    if (st.decimator) {
        // Flushing comes after the limiter's tail has gone in, because the decimator can only give
        // up its last frames once nothing more will follow.
        if (auto s = feed_rendered_meters(st.meters, flush_decimator96(*st.decimator)); !s)
            return fail(meter_error("converted tail", s.error()));
    } else if (st.limiter) {
        if (auto s = feed_rendered_meters(st.meters, drain_limiter(*st.limiter)); !s)
            return fail(meter_error("limiter tail", s.error()));
    }
    // By now the last rendered frame has reached the meter, so this adds only what the
    // interpolation still owes.
    st.meters.true_peak.flush_tail();

    LoudnessResult r;
    if (st.meters.renderer) {
        // The renderer-style meter takes precedence for both figures, although the split loudness
        // meter was fed the same frames.
        const RendererLoudness l = renderer_integrated_and_range(*st.meters.renderer);
        r.integrated_lufs = l.integrated_lufs;
        r.loudness_range_lu = l.range_lu;
    } else {
        // Reached for 7.1.4, and for a 5.1 basis at a metering rate other than 48 kHz, such as
        // 44.1 kHz, where create makes no renderer-style meter.
        r.integrated_lufs = finite_or_absent(st.meters.loudness.integrated());
        r.loudness_range_lu = finite_or_absent(st.meters.loudness.loudness_range());
    }
    // Can only be settled here, since an object may sound for the first time in the last span.
    r.basis = promoted_basis(st.basis, st.rate_96k, st.objects_active, st.motion_active);

    double max_rendered = 0;
    r.rendered_true_peak_per_channel_dbtp.reserve(kRendered);
    for (unsigned c = 0; c < kRendered; ++c) {
        const double p = st.meters.true_peak.peak(c);
        r.rendered_true_peak_per_channel_dbtp.push_back(linear_to_db(p));
        // The maximum runs over all the outputs, the LFE included, although the LFE does not count
        // towards the loudness.
        max_rendered = std::max(max_rendered, p);
    }
    if (st.five_one) {
        // Index 3 is the one output of the six that kRendered51Map leaves unmeasured. Outputs 6 to
        // 11 are not part of a 5.1 layout, so their entries are cut from the list.
        r.excluded_channels = {3};
        r.rendered_true_peak_per_channel_dbtp.resize(6);
    }

    // Must come before the assignment below, because fill sets true_peak_dbtp from the source
    // channels and that value has to be overwritten.
    source_peaks.fill(r);
    // The overall true peak is the rendered one; the source peaks give the per-channel
    // list and the sample peak.
    r.true_peak_dbtp = db_if_positive(max_rendered);
    return r;
}

Result<LoudnessResult> measure_rendered_loudness(ReadFile file, const WavInfo& info, const RenderPlan& plan,
                                                 const RenderedLoudnessInput& input, WorkBudget budget,
                                                 ReadFailure* unread) {
    // Created before the file is read, so an unsuitable rate or basis is reported without
    // streaming anything.
    auto meter = RenderedLoudnessMeter::create(info, input, budget);
    if (!meter) return fail(meter.error());
    SourcePeakMeters peaks = new_source_peaks(info.channels, meter->source_peak_rate());

    // The render pass, with the source peak meters fed each whole block beside the render
    // of the block and the meters of its spans. After the first error the
    // file is still streamed to its end (a read error takes precedence) but nothing more
    // is rendered or measured.
    BlockRenderer renderer(plan, info, input.motion);
    // One block may come out of the renderer as several spans. Each brings its rendered frames and
    // the source frames they were made from, which consume_span needs to see which channels are
    // active.
    const RenderSink sink = [&](std::uint64_t, std::span<const float> r, std::span<const float> s) {
        meter->span(r, s);
    };
    const auto pass = for_each_block(std::move(file), info, [&](std::span<const float> block) {
        if (meter->failed()) return;
        feed_peaks_alongside(peaks, block, [&] { renderer.render(block, sink); }, budget);
    }, unread);
    // Runs after a failed pass as well; finish then returns the error before it looks at any peak.
    peaks.flush();
    return meter->finish(pass, peaks);
}

SourceLoudnessMeter::SourceLoudnessMeter(LoudnessMeter meter, unsigned channels, LoudnessResult partial)
    : meter_(std::move(meter)), channels_(channels), partial_(std::move(partial)) {}

// Needs no render plan: channels are placed by their index in the file alone. With 8 channels,
// indexes 0, 1, 2, 4 and 5 are measured and 3, 6 and 7 are listed as excluded; with 2 channels
// nothing is excluded.
Result<SourceLoudnessMeter> SourceLoudnessMeter::create(const WavInfo& info) {
    const unsigned n = info.channels;
    // The meter may be narrower than the file. The map still has an entry for each file channel,
    // so those beyond the meter's width are reported as excluded too.
    const unsigned m = std::min(n, kMaxMeterChannels);
    // Source channels 0-11 take the direct map, every later one is left out.
    std::vector<MeterChannel> map(n, MeterChannel::Unused);
    std::copy_n(kDirectMap.begin(), std::min<std::size_t>(n, kDirectMap.size()), map.begin());
    LoudnessResult r;
    for (unsigned c = 0; c < n; ++c)
        if (map[c] == MeterChannel::Unused) r.excluded_channels.push_back(static_cast<std::uint16_t>(c));
    auto loudness = LoudnessMeter::create(m, info.sample_rate, kLoudnessModes, std::span(map).first(m));
    if (!loudness) return fail(meter_error("init", loudness.error()));
    return SourceLoudnessMeter(std::move(*loudness), n, std::move(r));
}

void SourceLoudnessMeter::add(std::span<const float> block) {
    // After a failure the meter takes no more frames, and the first error is kept for finish.
    if (error_) return;
    const unsigned m = meter_.channels();
    std::span<const float> loud = block;
    // The meter expects frames of its own width, so when the file has more channels the first m of
    // each frame are copied together; otherwise the block goes in as it is. The buffer is a member
    // so that its memory is reused from block to block.
    if (m != channels_) {
        const std::size_t frames = block.size() / channels_;
        first_m_.resize(frames * m);
        for (std::size_t f = 0; f < frames; ++f) std::copy_n(block.data() + f * channels_, m, first_m_.data() + f * m);
        loud = first_m_;
    }
    if (auto s = meter_.add_frames(loud); !s) error_ = s.error();
}

Result<LoudnessResult> SourceLoudnessMeter::finish(const Status& pass, const SourcePeakMeters& peaks) {
    if (!pass) return fail(pass.error());
    if (error_) return fail(meter_error(kFeedStep, *error_));
    // Starts from a copy of the result prepared by create, which already lists the excluded
    // channels.
    LoudnessResult r = partial_;
    r.integrated_lufs = finite_or_absent(meter_.integrated());
    r.loudness_range_lu = finite_or_absent(meter_.loudness_range());
    // Unlike in the rendered measurement, the overall true peak set here stands, so it is the
    // largest over all source channels, including those excluded from the loudness.
    peaks.fill(r);
    r.basis = LoudnessBasis::SourceBed;
    return r;
}

SourcePeakMeters source_bed_peak_meters(std::size_t channels, std::size_t parts) {
    // Declared at the same fixed rate as in measure_source_loudness, whatever the file's own rate,
    // so both ways of measuring a source bed give peaks on the same terms.
    return SourcePeakMeters(channels, kDirectPeakRate, parts);
}

Result<LoudnessResult> measure_source_loudness(ReadFile file, const WavInfo& info, WorkBudget budget) {
    auto meter = SourceLoudnessMeter::create(info);
    if (!meter) return fail(meter.error());
    SourcePeakMeters peaks = new_source_peaks(info.channels, kDirectPeakRate);
    // The loudness meter runs on the caller's thread beside the peak meters.
    const auto streamed = for_each_block(std::move(file), info, [&](std::span<const float> block) {
        // The remaining blocks are still read after a loudness failure but no longer metered. A
        // read error later in the file is thus still found, and finish reports it ahead of the
        // loudness one.
        if (meter->failed()) return;
        feed_peaks_alongside(peaks, block, [&] { meter->add(block); }, budget);
    });
    peaks.flush();
    return meter->finish(streamed, peaks);
}

}  // namespace tavik
