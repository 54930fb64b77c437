#pragma once
// Up-mix detection: is the height content of an immersive master mixed for the height
// speakers (discrete) or derived from the ear-level channels by an up-mixer (synthetic)?
// Six channels in the 7.1.4 positions L, R, Ltf, Rtf, Ltr, Rtr are measured for how
// much the heights repeat the ear level (coherence, spectral similarity), how much the
// front and rear heights repeat each other, and whether the heights carry the ripple of
// a comb filter; with the share of static objects these fold into a score from 0 to 100
// (high = discrete) and a verdict.
//
//   measure_master (measure/master_pass.hpp)        a master: render or source channels
//   AuthenticityAnalyzer                            the same analysis fed frame by frame
//   analyze_authenticity(streams, rate, ratio)      the analysis of six whole streams
//   authenticity_spectra(a, b, fft, window, band)   the pair coherence of two streams
//
// The streaming analyzer and the whole-stream analysis give identical figures: each
// accumulator adds the same frames in the same order through the same transforms, so
// memory stays flat however long the programme is.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/fft.hpp"
#include "core/json_writer.hpp"
#include "measure/render.hpp"
#include "readers/adm.hpp"
#include "readers/probe.hpp"
#include "readers/wav.hpp"

namespace tavik {

// ---------------------------------------------------------------------------------------
// Records

enum class AuthenticityVerdict : std::uint8_t {
    LikelyDiscrete,   // score 66 or more
    Inconclusive,     // 40 to 65
    LikelySynthetic,  // below 40
};

// "likely-discrete", "inconclusive", "likely-synthetic" (also the JSON form).
std::string_view authenticity_verdict_name(AuthenticityVerdict v);
AuthenticityVerdict authenticity_verdict(std::uint8_t score);

struct AuthenticityResult {
    std::uint8_t score = 0;  // 0-100, high = discrete height content
    AuthenticityVerdict verdict = AuthenticityVerdict::LikelySynthetic;
    float height_coherence = 0.0f;     // mean coherence of (Ltf,L) (Ltr,L) (Rtf,R) (Rtr,R)
    float overhead_redundancy = 0.0f;  // mean coherence of (Ltf,Ltr) (Rtf,Rtr)
    float envelope_similarity = 0.0f;  // mean spectral similarity of the height/ear pairs
    float comb_term = 0.0f;            // comb_prominence mapped onto 0-1
    float comb_prominence = 0.0f;      // largest cepstral peak/median of the heights
    float comb_delay_ms = 0.0f;        // 1000 / (quefrency bin · bin width) of that peak
    std::optional<float> object_static_ratio;  // share of objects that do not move

    bool operator==(const AuthenticityResult&) const = default;
};

// JSON form: the nine fields in declaration order; non-finite measures as null.
void serialize_authenticity_result(json::Writer& w, const AuthenticityResult& r);
void serialize_field_authenticity_verdict(json::ObjectWriter& o, std::string_view key, AuthenticityVerdict v);
void serialize_field_opt_authenticity_result(json::ObjectWriter& o, std::string_view key,
                                             const std::optional<AuthenticityResult>& v);

// What became of the up-mix analysis of a master: the one measurement's answer, as the
// pass gives it and the analysis keeps it.
struct AuthenticityNotRequested {
    bool operator==(const AuthenticityNotRequested&) const = default;
};
struct AuthenticityFailed {
    std::string error;  // the failure's own message, without its causes
    bool operator==(const AuthenticityFailed&) const = default;
};
// Neither a render plan nor a 10- or 12-channel source to measure.
struct AuthenticityNotMeasured {
    bool operator==(const AuthenticityNotMeasured&) const = default;
};
using AuthenticityOutcome =
        std::variant<AuthenticityNotRequested, AuthenticityFailed, AuthenticityNotMeasured, AuthenticityResult>;

// The measured result of an outcome; null when there is none.
inline const AuthenticityResult* measured_authenticity(const AuthenticityOutcome& o) {
    return std::get_if<AuthenticityResult>(&o);
}

// ---------------------------------------------------------------------------------------
// Measurement of a master

// The six analysed channels, in this order, and the 7.1.4 outputs they come from.
inline constexpr std::size_t kAuthenticityChannels = 6;  // L, R, Ltf, Rtf, Ltr, Rtr
inline constexpr std::array<std::size_t, kAuthenticityChannels> kAuthenticityOutputs = {0, 1, 8, 9, 10, 11};
// The same positions among the source channels of masters without a usable plan.
inline constexpr std::array<std::size_t, kAuthenticityChannels> kAuthenticitySource12 = {0, 1, 8, 9, 10, 11};
inline constexpr std::array<std::size_t, kAuthenticityChannels> kAuthenticitySource10 = {0, 1, 6, 7, 8, 9};

// An object whose position ranges (max - min of x, y, z) are all at most 0.001 is static.
bool is_static_motion(const ObjectMotion& m);
// Static motion entries / listed objects in single precision (an object without a motion
// entry counts as moving); absent when the probe lists no objects.
std::optional<float> object_static_ratio(const FileProbe& probe);

// The six columns of a master without a usable plan: 12 channels read 0, 1, 8-11 and 10
// channels 0, 1, 6-9; any other count has none.
std::optional<std::array<std::size_t, kAuthenticityChannels>> authenticity_source_columns(std::size_t channels);

// ---------------------------------------------------------------------------------------
// Analysis

inline constexpr std::size_t kAuthenticityFrame = 4096;
inline constexpr std::size_t kAuthenticityHop = 2048;

// Bins lo..hi inclusive of the 100 Hz - 16 kHz analysis band of a 4,096-point transform
// (lo at least 1, hi at most 2047). Empty (lo > hi) at absurdly low rates.
struct AuthenticityBand {
    std::size_t lo = 1;
    std::size_t hi = 0;
};
AuthenticityBand authenticity_band(std::uint32_t sample_rate);

// The frame analysis' sums over the bins of a spectrum, several bins side by side; each
// bin gets exactly what the plain expression gives it, on the first min(sizes) entries.
// out[k] = re² + im² of x[k]:
void spectrum_powers(std::span<const std::complex<float>> x, std::span<float> out);
// acc[k] += sqrt(powers[k]), the magnitude of a bin:
void add_spectrum_roots(std::span<const float> powers, std::span<float> acc);
// cr[k] += ar·br + ai·bi and ci[k] += ai·br - ar·bi of a[k] and b[k]:
void add_cross_spectrum(std::span<const std::complex<float>> a, std::span<const std::complex<float>> b,
                        std::span<float> cr, std::span<float> ci);

// The periodic Hann window of the frame analysis, single precision.
std::array<float, kAuthenticityFrame> authenticity_window();

// Magnitude-squared coherence of streams a and b averaged over the band, each bin
// weighted by the geometric mean of the two powers; frames where both streams are
// active. 0 with fewer than 4 such frames.
float authenticity_spectra(std::span<const float> a, std::span<const float> b, fft::RealForward<float>& fft,
                           std::span<const float> window, AuthenticityBand band);

// The six streams L, R, Ltf, Rtf, Ltr, Rtr, each covering the whole programme.
using AuthenticityStreams = std::array<std::span<const float>, kAuthenticityChannels>;

// The analysis of six whole streams. Cannot fail: a measure without data is 0.
AuthenticityResult analyze_authenticity(const AuthenticityStreams& streams, std::uint32_t sample_rate,
                                        std::optional<float> static_ratio);

// The same analysis fed in order with interleaved six-sample frames, in stretches of any
// length; holds one analysis frame per channel and the accumulators, never the programme.
class AuthenticityAnalyzer {
public:
    explicit AuthenticityAnalyzer(std::uint32_t sample_rate);
    ~AuthenticityAnalyzer();
    AuthenticityAnalyzer(AuthenticityAnalyzer&&) noexcept;
    AuthenticityAnalyzer& operator=(AuthenticityAnalyzer&&) noexcept;

    // Frames of six interleaved samples (L R Ltf Rtf Ltr Rtr); a trailing partial frame
    // is ignored.
    void push(std::span<const float> frames);
    // The same from frames of `stride` interleaved samples, of which `columns` name the
    // six (each less than `stride`).
    void push(std::span<const float> frames, std::size_t stride,
              const std::array<std::size_t, kAuthenticityChannels>& columns);
    AuthenticityResult finish(std::optional<float> static_ratio) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavik
