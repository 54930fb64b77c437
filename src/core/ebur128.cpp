/*
 * Puts libebur128 behind LoudnessMeter: create() checks the arguments, opens a library state and
 * assigns the channels, add_frames() feeds it interleaved floats, and the readings query what has
 * been fed so far. Library codes other than success come back as errors carrying the name from
 * ebur128_error_name(). A reading needs its mode to have been requested in create(), or the
 * library refuses it.
 */
#include "core/ebur128.hpp"

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavik {
namespace {

// Modes and channel positions reach the library as plain numbers, so a mismatch would silently
// select something else; these checks stop the build instead.
static_assert(kMeterMomentary == EBUR128_MODE_M);
static_assert(kMeterShortTerm == EBUR128_MODE_S);
static_assert(kMeterIntegrated == EBUR128_MODE_I);
static_assert(kMeterRange == EBUR128_MODE_LRA);
static_assert(kMeterSamplePeak == EBUR128_MODE_SAMPLE_PEAK);
static_assert(kMeterTruePeak == EBUR128_MODE_TRUE_PEAK);
static_assert(static_cast<int>(MeterChannel::Mp110) == EBUR128_Mp110);
static_assert(static_cast<int>(MeterChannel::Mp060) == EBUR128_Mp060);
static_assert(static_cast<int>(MeterChannel::Mm090) == EBUR128_Mm090);
static_assert(static_cast<int>(MeterChannel::Up045) == EBUR128_Up045);
static_assert(static_cast<int>(MeterChannel::Um135) == EBUR128_Um135);
static_assert(static_cast<int>(MeterChannel::Bm045) == EBUR128_Bm045);

// The library accepts rates from 16 Hz to 2.8224 MHz.
constexpr std::uint32_t kMinRate = 16;
constexpr std::uint32_t kMaxRate = 2822400;

std::unexpected<Error> meter_fail(int code) { return fail(std::string(ebur128_error_name(code))); }

ebur128_state* state(void* p) { return static_cast<ebur128_state*>(p); }

}  // namespace

std::string_view ebur128_error_name(int code) {
    switch (code) {
        case EBUR128_SUCCESS: return "Success";
        case EBUR128_ERROR_NOMEM: return "NoMem";
        case EBUR128_ERROR_INVALID_MODE: return "InvalidMode";
        case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "InvalidChannelIndex";
        case EBUR128_ERROR_NO_CHANGE: return "NoChange";
        default: return "Unknown";
    }
}

// ebur128_destroy() takes the address of the pointer and nulls it, so it is given a local copy.
void LoudnessMeter::Destroy::operator()(void* st) const {
    auto* s = state(st);
    ebur128_destroy(&s);
}

Result<LoudnessMeter> LoudnessMeter::create(unsigned channels, std::uint32_t rate, MeterModes modes,
                                            std::span<const MeterChannel> map) {
    // A map shorter than the channel count is accepted, a longer one is not.
    if (channels == 0 || channels > kMaxMeterChannels || map.size() > channels)
        return meter_fail(EBUR128_ERROR_INVALID_CHANNEL_INDEX);
    if (rate < kMinRate || rate > kMaxRate) return meter_fail(EBUR128_ERROR_INVALID_MODE);
    // With valid arguments the library fails only for want of memory.
    ebur128_state* st = ebur128_init(channels, rate, modes);
    if (st == nullptr) return meter_fail(EBUR128_ERROR_NOMEM);
    // The meter owns the state from here on, so an early return in the loop below also frees it.
    LoudnessMeter m(st, channels, rate, modes);
    for (unsigned c = 0; c < channels; ++c) {
        // Channels past the end of the map stay out of the loudness: with 6 channels and a map of
        // 4, channels 4 and 5 are unused.
        const int value = c < map.size() ? static_cast<int>(map[c]) : EBUR128_UNUSED;
        if (int rc = ebur128_set_channel(st, c, value); rc != EBUR128_SUCCESS) return meter_fail(rc);
    }
    return m;
}

Status LoudnessMeter::add_frames(std::span<const float> samples) {
    // Counts whole frames only: 13 samples on 6 channels feed 2 frames, and the last sample is not
    // carried over to the next call. create() refuses zero channels, so the division is sound.
    const std::size_t frames = samples.size() / channels_;
    if (frames == 0) return {};
    if (int rc = ebur128_add_frames_float(state(st_.get()), samples.data(), frames); rc != EBUR128_SUCCESS)
        return meter_fail(rc);
    return {};
}

// A programme with nothing above the gate is a success holding -inf, so callers must handle that
// value as well as the error.
Result<double> LoudnessMeter::integrated() {
    double v = 0;
    if (int rc = ebur128_loudness_global(state(st_.get()), &v); rc != EBUR128_SUCCESS) return meter_fail(rc);
    return v;
}

Result<double> LoudnessMeter::loudness_range() {
    double v = 0;
    if (int rc = ebur128_loudness_range(state(st_.get()), &v); rc != EBUR128_SUCCESS) return meter_fail(rc);
    // Nothing above the absolute gate: the integrated loudness is -inf, and a range of a
    // programme that was never measured is not 0 LU.
    if (measures(kMeterIntegrated)) {
        double integrated = 0;
        // The NaN compares unequal even to itself, so callers need std::isnan. Without the
        // integrated mode, or if this query fails, the library's range is returned as it is, 0
        // included.
        if (ebur128_loudness_global(state(st_.get()), &integrated) == EBUR128_SUCCESS && std::isinf(integrated))
            return std::numeric_limits<double>::quiet_NaN();
    }
    return v;
}

// Covers the last 400 ms fed, so a curve or a maximum needs a reading between calls to
// add_frames().
Result<double> LoudnessMeter::momentary() {
    double v = 0;
    if (int rc = ebur128_loudness_momentary(state(st_.get()), &v); rc != EBUR128_SUCCESS) return meter_fail(rc);
    return v;
}

// Like momentary(), but over the last 3 seconds.
Result<double> LoudnessMeter::short_term() {
    double v = 0;
    if (int rc = ebur128_loudness_shortterm(state(st_.get()), &v); rc != EBUR128_SUCCESS) return meter_fail(rc);
    return v;
}

// The highest absolute sample since creation, as linear amplitude (1.0 is full scale) and not in
// decibels.
Result<double> LoudnessMeter::sample_peak(unsigned channel) {
    double v = 0;
    if (int rc = ebur128_sample_peak(state(st_.get()), channel, &v); rc != EBUR128_SUCCESS) return meter_fail(rc);
    return v;
}

// Linear as well, but estimated between the samples by oversampling, so it can pass 1.0 where no
// sample does.
Result<double> LoudnessMeter::true_peak(unsigned channel) {
    double v = 0;
    if (int rc = ebur128_true_peak(state(st_.get()), channel, &v); rc != EBUR128_SUCCESS) return meter_fail(rc);
    return v;
}

}  // namespace tavik
