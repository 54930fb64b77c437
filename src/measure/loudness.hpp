#pragma once
// Loudness of one master on a stated basis: the records every loudness measurement
// shares (LoudnessBasis, LoudnessResult and its JSON form), the channel maps of the
// loudness meters, peak-meter groups that cover any channel count with meters of at
// most 64 channels, and the measurements themselves.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/box.hpp"
#include "core/ebur128.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "measure/render.hpp"
#include "measure/renderer_meter.hpp"
#include "measure/split_loudness.hpp"
#include "measure/true_peak.hpp"
#include "readers/adm.hpp"
#include "readers/wav.hpp"

namespace tavik {

// ---------------------------------------------------------------------------------------
// Records

// How the figures of a LoudnessResult were obtained. The order is fixed: the numeric
// value is the stored value and indexes the notes of the reports.
enum class LoudnessBasis : std::uint8_t {
    Render714 = 0,
    Render51Bed = 1,
    Render51Bed96 = 2,
    Render51BedFold = 3,
    Render51BedFold96 = 4,
    Render51BedProLogic = 5,
    Render51BedProLogic96 = 6,
    Render51Static = 7,
    Render51Static96 = 8,
    Render51Motion = 9,
    Render51Motion96 = 10,
    DolbyRendererReport = 11,
    SourceBed = 12,
    Unavailable = 13,
};
inline constexpr std::size_t kLoudnessBasisCount = 14;

// The id text: "render-7.1.4" ... "unavailable" (also the JSON form).
std::string loudness_basis_name(LoudnessBasis basis);
std::string_view loudness_basis_id(LoudnessBasis basis);
// The fixed explanatory note that the check rows and reports show for a basis.
std::string_view loudness_basis_note(LoudnessBasis basis);
// The basis for an id text, or nothing.
std::optional<LoudnessBasis> loudness_basis_from_id(std::string_view id);

// Render bases that measure a 5.1 render (render-5.1-bed ... render-5.1-motion-96k).
bool is_five_one_basis(LoudnessBasis basis);

struct LoudnessResult;

// Where a Dolby Atmos Renderer loudness report was adopted in place of the system's own
// figures: the report's identity and the measurement it replaced.
struct RendererReference {
    std::string report_path;
    std::string renderer_version;
    std::string measurement_process_version;
    std::string analyzed_at_local;
    std::string master_sha256;
    std::string report_sha256;
    std::string in_timecode;
    std::string out_timecode;
    Box<LoudnessResult> internal_measurement;  // its own renderer_reference is absent

    bool operator==(const RendererReference&) const = default;
};

// The loudness of one file on one basis. Levels are dB (20·log10 of a linear value);
// a per-channel entry of a zero peak is -inf, a summary of a zero peak is absent.
struct LoudnessResult {
    std::optional<double> integrated_lufs;
    std::optional<double> loudness_range_lu;
    std::optional<double> true_peak_dbtp;
    std::optional<double> sample_peak_dbfs;
    std::vector<double> true_peak_per_channel_dbtp;  // one per source channel
    std::vector<std::uint16_t> excluded_channels;
    LoudnessBasis basis = LoudnessBasis::Render714;
    std::optional<std::string> basis_error;
    std::vector<double> rendered_true_peak_per_channel_dbtp;  // 12, 6 or none
    std::optional<RendererReference> renderer_reference;

    bool operator==(const LoudnessResult&) const = default;
};

// JSON forms. basis_error and renderer_reference are left out when absent.
void serialize_loudness_basis(json::Writer& w, LoudnessBasis basis);
void serialize_loudness_result(json::Writer& w, const LoudnessResult& r);
void serialize_renderer_reference(json::Writer& w, const RendererReference& r);
void serialize_field_loudness_basis(json::ObjectWriter& o, std::string_view key, LoudnessBasis v);
void serialize_field_opt_loudness_basis(json::ObjectWriter& o, std::string_view key,
                                        std::optional<LoudnessBasis> v);
void serialize_field_loudness_result(json::ObjectWriter& o, std::string_view key, const LoudnessResult& v);
void serialize_field_opt_loudness_result(json::ObjectWriter& o, std::string_view key,
                                         const std::optional<LoudnessResult>& v);
void serialize_field_opt_renderer_reference(json::ObjectWriter& o, std::string_view key,
                                            const std::optional<RendererReference>& v);

// ---------------------------------------------------------------------------------------
// Meters

// Channel maps of the loudness meters (peak meters measure every channel whatever the
// map). 7.1.4 outputs: L R C LFE Lss Rss Lrs Rrs Ltf Rtf Ltr Rtr; the side surrounds are
// M±090 and weighted 1.41, LFE is left out.
extern const std::array<MeterChannel, 12> kRendered714Map;
// 5.1 renders on outputs 0-5 (L R C LFE Ls Rs); 6-11 are silent and left out.
extern const std::array<MeterChannel, 12> kRendered51Map;
// Source channels measured directly: 0-5 as 5.1, everything from 6 on left out.
extern const std::array<MeterChannel, 12> kDirectMap;

// A meter error: the one text "ebur128 {step}: {inner}", inner being the meter's error
// name or a stated text. Frames rejected while feeding use the step kFeedStep.
inline constexpr std::string_view kMeterErrorPrefix = "ebur128";
inline constexpr std::string_view kFeedStep = "add_frames";
// Why a render fails that the meters refuse: a sample that is not a finite number (an
// object whose position is none), the end of every loudness error it causes.
inline constexpr std::string_view kNonFiniteRender = "nonfinite rendered PCM";
Error meter_error(std::string_view step, const Error& inner);
Error meter_error(std::string_view step, std::string_view inner);

// Peak meters (momentary, sample peak, true peak) that together cover every channel of
// an interleaved stream: channels 0-63 in the first member, 64-127 in the second, ...
struct PeakMeterMember {
    unsigned first_channel = 0;
    unsigned channels = 0;
    LoudnessMeter meter;
};
struct PeakMeterGroup {
    std::vector<PeakMeterMember> members;
    unsigned total_channels = 0;
    std::vector<float> buffer;  // reused de-interleaving buffer
};

// Fails with the meter's error name; no member survives a failure.
Result<PeakMeterGroup> new_peak_meter_group(unsigned channels, std::uint32_t rate);
// Feeds an interleaved slice of the group's channel count (a trailing partial frame
// is ignored). A single member is fed the slice as it is.
Status feed_meter_group(PeakMeterGroup& group, std::span<const float> samples);
// The linear peak of one channel: the larger of its sample and true peak.
Result<double> channel_peak(PeakMeterGroup& group, unsigned channel);
// The largest sample peak of one channel (used for the sample-peak summary).
Result<double> channel_sample_peak(PeakMeterGroup& group, unsigned channel);
// Feeds 12 frames of silence so that the oversampling filter releases its tail.
Status flush_true_peak_tail(LoudnessMeter& meter, unsigned channels);

// 20·log10(linear), -inf for zero or less.
double linear_to_db(double linear);

// ---------------------------------------------------------------------------------------
// Measurements

// The source channels measured directly with the direct channel map; basis source-bed.
// Loudness takes the first 64 channels, peaks every channel. The samples are streamed
// through `file`, the file `info` was read from, on the cores of `budget`.
Result<LoudnessResult> measure_source_loudness(ReadFile file, const WavInfo& info, WorkBudget budget = {});

// What a rendered measurement needs besides the plan. render-7.1.4 uses the defaults;
// a 5.1 measurement names its basis (one of the bed bases), the source channels that
// must stay silent, the channels of the objects it maps, and its motion source with the
// source channels of its moving objects.
struct RenderedLoudnessInput {
    LoudnessBasis basis = LoudnessBasis::Render714;
    std::vector<std::uint64_t> unused_channels;
    std::vector<std::uint64_t> object_channels;
    std::optional<MotionSource> motion;
    std::vector<std::uint64_t> moving_object_channels;
};

// Renders `plan` and measures the rendered signal (integrated loudness, range, true
// peaks of the 12 outputs) and the source channels' peaks. On a 5.1 basis the result's
// basis may become a static or motion basis. The samples are streamed through `file`, the
// file `info` was read from, on the cores of `budget`. A read that fails puts what it could
// not read in `unread`, when given.
Result<LoudnessResult> measure_rendered_loudness(ReadFile file, const WavInfo& info, const RenderPlan& plan,
                                                 const RenderedLoudnessInput& input, WorkBudget budget = {},
                                                 ReadFailure* unread = nullptr);

// The source channels' true-peak meters of a rendered or direct measurement,
// split over ranges of whole groups of eight channels so that several threads can each
// read their own channels out of one interleaved block. A channel reads the same
// whichever meter holds it.
class SourcePeakMeters {
public:
    SourcePeakMeters(std::size_t channels, std::uint32_t declared_rate, std::size_t parts);
    std::size_t channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }
    std::size_t parts() const { return meters_.size(); }
    // The channels of one part: first_channel(part) .. first_channel(part + 1) - 1 (the
    // last part ends at channels()).
    std::size_t first_channel(std::size_t part) const { return part < first_.size() ? first_[part] : channels_; }
    // Whole frames of all channels: one part's channels, or every part's.
    void add_frames(std::size_t part, std::span<const float> block);
    void add_frames(std::span<const float> block);
    // The silent tail that releases the interpolators (once, after the last block).
    void flush();
    // true_peak_per_channel_dbtp, true_peak_dbtp and sample_peak_dbfs of a result.
    void fill(LoudnessResult& r) const;

private:
    std::size_t channels_;
    std::uint32_t rate_;
    std::vector<TruePeakMeter> meters_;
    std::vector<std::size_t> first_;
};

// The direct measurement's peak meters: every source channel, declared at 48000 Hz, in
// `parts` parts.
SourcePeakMeters source_bed_peak_meters(std::size_t channels, std::size_t parts);

// The 5.1 measurement's input for a 5.1 plan: its bed basis (the -96k variant for a
// 96 kHz master), channel lists and motion source. The motion source refers to `b`,
// which must outlive the measurement.
struct Bed51Plan;
RenderedLoudnessInput five_one_input(const WavInfo& info, Bed51Plan& b);

// One rendered measurement fed sub-block by sub-block, as measure_rendered_loudness
// feeds it, so that one pass over a master can feed several measurements (the source
// peaks are fed separately, at source_peak_rate(), and handed over at the end).
class RenderedLoudnessMeter {
public:
    // Fails with meter error "rendered init". The loudness meter's parts (always the same
    // four, so that the figures do not depend on the budget) are made on the cores of
    // `budget`: on the caller's thread alone for one core, as a small master's pass wants.
    static Result<RenderedLoudnessMeter> create(const WavInfo& info, const RenderedLoudnessInput& input,
                                                WorkBudget budget = {});
    ~RenderedLoudnessMeter();
    RenderedLoudnessMeter(RenderedLoudnessMeter&&) noexcept;
    RenderedLoudnessMeter& operator=(RenderedLoudnessMeter&&) noexcept;

    // The declared rate of the source peak meters that belong to this measurement.
    std::uint32_t source_peak_rate() const;
    // One rendered sub-block (12 channels) and the source frames of the same span.
    void span(std::span<const float> rendered, std::span<const float> source);
    // Whether a span already failed (later spans are ignored).
    bool failed() const;
    // Hands the true peak of the rendered spans to true_peak_span, so that it can run on
    // a thread of its own; only where the spans reach the meters unchanged (no limiter,
    // no rate conversion), else false and nothing changes. span() then feeds the rest.
    // Every span must then go to both, in the same order. Where span() fails, the
    // measurement fails, so the true peak of spans it skipped never shows.
    bool separate_true_peak();
    void true_peak_span(std::span<const float> rendered);
    // The same for the loudness meter, whose parts (each a few of the 12 outputs) may
    // each run on a thread of their own: the number of parts, 0 where the spans do not
    // reach the meters unchanged. Every part must then be given every span, in order.
    std::size_t separate_loudness();
    void loudness_span(std::size_t part, std::span<const float> rendered);
    // The 5.1 bases meter the render only once the limiter (and at 96 kHz the rate
    // conversion) has conditioned it, and the limiter carries its state from frame to
    // frame: it stays with span(), and the meters after it may each run on a thread of
    // their own. The number of such meters, 0 where the spans are not conditioned. Every
    // span then goes to span(rendered, source, conditioned), which appends the span's
    // conditioned frames to `conditioned` instead of metering them, and each meter must
    // be given each span's conditioned frames, in order.
    std::size_t separate_conditioned();
    void span(std::span<const float> rendered, std::span<const float> source, std::vector<float>& conditioned);
    void conditioned_span(std::size_t meter, std::span<const float> conditioned);
    // After the pass: its status, and the source peaks with their tail flushed.
    Result<LoudnessResult> finish(const Status& pass, const SourcePeakMeters& source_peaks);

private:
    struct State;
    explicit RenderedLoudnessMeter(std::unique_ptr<State> st);
    std::unique_ptr<State> st_;
};

// The direct loudness meter of measure_source_loudness (the first 64 channels with the
// direct map), fed whole blocks.
class SourceLoudnessMeter {
public:
    // Fails with meter error "init".
    static Result<SourceLoudnessMeter> create(const WavInfo& info);
    void add(std::span<const float> block);
    bool failed() const { return error_.has_value(); }
    // After the pass: basis source-bed, with the peaks of source_bed_peak_meters.
    Result<LoudnessResult> finish(const Status& pass, const SourcePeakMeters& peaks);

private:
    SourceLoudnessMeter(LoudnessMeter meter, unsigned channels, LoudnessResult partial);
    LoudnessMeter meter_;
    unsigned channels_;
    LoudnessResult partial_;
    std::vector<float> first_m_;
    std::optional<Error> error_;
};

// The meters fed with rendered 12-channel frames.
struct RenderedMeters {
    SplitLoudnessMeter loudness;  // integrated loudness and range, with the basis's map
    TruePeakMeter true_peak;  // sample and true peak, declared at 48000 Hz
    // The 5.1 bases take integrated loudness and range from the renderer-style meter.
    std::optional<RendererMeter> renderer = std::nullopt;
};
// Feeds one slice of rendered frames: the renderer-style meter when there is one, the
// loudness meter, then (only when that succeeded) the true-peak meter. An empty slice does nothing. The error is the
// meter's error name.
// With `true_peak` or `loudness` false that meter is left out (it is fed elsewhere).
Status feed_rendered_meters(RenderedMeters& meters, std::span<const float> samples, bool true_peak = true,
                            bool loudness = true);

}  // namespace tavik
