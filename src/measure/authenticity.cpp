#include "measure/authenticity.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "measure/render.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavik {
namespace {

constexpr std::size_t kFrame = kAuthenticityFrame;
constexpr std::size_t kHop = kAuthenticityHop;
constexpr std::size_t kBins = kFrame / 2 + 1;
constexpr std::size_t kCombBins = 2048;  // log spectrum length, also the cepstral transform
constexpr std::size_t kMinFrames = 4;
constexpr std::uint8_t kInconclusiveTop = 65;  // the highest inconclusive score
constexpr std::size_t kQuefrencyLo = 3;
constexpr std::size_t kQuefrencyHi = 200;
constexpr std::size_t kQuefrencyMedian = 99;  // of the 198 values c[3..200], sorted
constexpr std::size_t kSix = kAuthenticityChannels;

// Stream indices (L R Ltf Rtf Ltr Rtr).
constexpr std::size_t kL = 0, kR = 1, kLtf = 2, kRtf = 3, kLtr = 4, kRtr = 5;
// The pairs measured for coherence: height/ear level first (also the similarity pairs),
// then front/rear heights. The first member is the height stream.
constexpr std::array<std::pair<std::size_t, std::size_t>, 6> kPairs = {
    {{kLtf, kL}, {kLtr, kL}, {kRtf, kR}, {kRtr, kR}, {kLtf, kLtr}, {kRtf, kRtr}}};
constexpr std::size_t kEarPairs = 4;
// The height streams in the order the comb measure visits them (earliest wins a tie).
constexpr std::array<std::size_t, 4> kCombStreams = {kLtf, kLtr, kRtf, kRtr};

using Complex = std::complex<float>;

float power(Complex x) { return x.real() * x.real() + x.imag() * x.imag(); }
float magnitude(Complex x) { return std::sqrt(power(x)); }

std::size_t band_size(AuthenticityBand band) { return band.hi >= band.lo ? band.hi - band.lo + 1 : 0; }

// A frame is active when its RMS is above 0.001 (-60 dBFS). NaN sums are inactive.
// `sum`: the frame's squares summed in order.
bool is_active(float sum) { return std::sqrt(sum / static_cast<float>(kFrame)) > 0.001f; }

bool frame_active(const float* x) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFrame; ++i) sum += x[i] * x[i];
    return is_active(sum);
}

// The windowed transform of one frame; the spectrum is left in the plan's output.
std::span<const Complex> transform(fft::RealForward<float>& fft, const float* x, std::span<const float> window) {
    const auto in = fft.input();
    for (std::size_t i = 0; i < kFrame; ++i) in[i] = x[i] * window[i];
    fft.execute();
    return fft.output();
}

void add_power(std::span<const Complex> x, AuthenticityBand band, std::vector<float>& acc) {
    for (std::size_t k = band.lo, i = 0; i < acc.size(); ++k, ++i) acc[i] += power(x[k]);
}

// The streaming analysis' inner loops, four bins at a time. Each lane computes exactly the
// expression of the plain loops above (the same products, added in the same order, and
// sqrt correctly rounded either way), so the sums are bit for bit those of the whole-stream
// analysis; only the bins are taken side by side.
#pragma GCC diagnostic ignored "-Wpsabi"
using AuthLanes = float __attribute__((vector_size(16), aligned(4)));
constexpr std::size_t kAuthLanes = 4;

[[gnu::always_inline]] inline AuthLanes load_lanes(const float* p) {
    AuthLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store_lanes(float* p, AuthLanes v) { std::memcpy(p, &v, sizeof v); }
// The real (even) and imaginary (odd) lanes of two vectors of two complex values each.
[[gnu::always_inline]] inline AuthLanes even_lanes(AuthLanes a, AuthLanes b) {
    return __builtin_shufflevector(a, b, 0, 2, 4, 6);
}
[[gnu::always_inline]] inline AuthLanes odd_lanes(AuthLanes a, AuthLanes b) {
    return __builtin_shufflevector(a, b, 1, 3, 5, 7);
}

// out[k] = power(x[k]) for k < n.
void powers_of_bins(const Complex* x, float* out, std::size_t n) {
    const float* f = reinterpret_cast<const float*>(x);
    std::size_t k = 0;
    for (const std::size_t whole = n - n % kAuthLanes; k < whole; k += kAuthLanes) {
        AuthLanes a = load_lanes(f + 2 * k), b = load_lanes(f + 2 * k + kAuthLanes);
        a *= a;
        b *= b;
        store_lanes(out + k, even_lanes(a, b) + odd_lanes(a, b));
    }
    for (; k < n; ++k) out[k] = power(x[k]);
}

// acc[i] += x[i] for i < n.
void add_floats(const float* x, float* acc, std::size_t n) {
    std::size_t i = 0;
    for (const std::size_t whole = n - n % kAuthLanes; i < whole; i += kAuthLanes) store_lanes(acc + i, load_lanes(acc + i) + load_lanes(x + i));
    for (; i < n; ++i) acc[i] += x[i];
}

// acc[i] += magnitude, the square root of a power p[i], for i < n.
void add_roots_of(const float* p, float* acc, std::size_t n) {
    std::size_t i = 0;
    // Four roots at once with SSE, which every x86-64 processor has: no processor tier
    // chooses this form, and it gives std::sqrt's correctly rounded roots.
#if defined(__x86_64__)
    for (const std::size_t whole = n - n % kAuthLanes; i < whole; i += kAuthLanes)
        store_lanes(acc + i, load_lanes(acc + i) + AuthLanes(_mm_sqrt_ps(__m128(load_lanes(p + i)))));
#endif
    for (; i < n; ++i) acc[i] += std::sqrt(p[i]);
}

// cr[i] and ci[i] += the cross spectrum of a[i] and b[i], for i < n.
void add_cross_of(const Complex* a, const Complex* b, float* cr, float* ci, std::size_t n) {
    const float* fa = reinterpret_cast<const float*>(a);
    const float* fb = reinterpret_cast<const float*>(b);
    std::size_t i = 0;
    for (const std::size_t whole = n - n % kAuthLanes; i < whole; i += kAuthLanes) {
        const AuthLanes a0 = load_lanes(fa + 2 * i), a1 = load_lanes(fa + 2 * i + kAuthLanes);
        const AuthLanes b0 = load_lanes(fb + 2 * i), b1 = load_lanes(fb + 2 * i + kAuthLanes);
        // ar·br and ai·bi side by side, then ar·bi and ai·br.
        const AuthLanes same0 = a0 * b0, same1 = a1 * b1;
        const AuthLanes swapped0 = a0 * __builtin_shufflevector(b0, b0, 1, 0, 3, 2);
        const AuthLanes swapped1 = a1 * __builtin_shufflevector(b1, b1, 1, 0, 3, 2);
        store_lanes(cr + i, load_lanes(cr + i) + (even_lanes(same0, same1) + odd_lanes(same0, same1)));
        store_lanes(ci + i, load_lanes(ci + i) + (odd_lanes(swapped0, swapped1) - even_lanes(swapped0, swapped1)));
    }
    for (; i < n; ++i) {
        cr[i] += a[i].real() * b[i].real() + a[i].imag() * b[i].imag();
        ci[i] += a[i].imag() * b[i].real() - a[i].real() * b[i].imag();
    }
}

// out[i] = x[i] * w[i] for i < n.
void multiply_floats(const float* x, const float* w, float* out, std::size_t n) {
    std::size_t i = 0;
    for (const std::size_t whole = n - n % kAuthLanes; i < whole; i += kAuthLanes) store_lanes(out + i, load_lanes(x + i) * load_lanes(w + i));
    for (; i < n; ++i) out[i] = x[i] * w[i];
}

// Cross and auto spectra of a pair over the band, summed over the frames where both
// streams are active.
struct PairSpectra {
    std::vector<float> saa, sbb, cr, ci;
    std::size_t frames = 0;

    explicit PairSpectra(std::size_t bins) : saa(bins), sbb(bins), cr(bins), ci(bins) {}

    void add(std::span<const Complex> a, std::span<const Complex> b, AuthenticityBand band) {
        add_power(a, band, saa);
        add_power(b, band, sbb);
        for (std::size_t k = band.lo, i = 0; i < cr.size(); ++k, ++i) {
            cr[i] += a[k].real() * b[k].real() + a[k].imag() * b[k].imag();
            ci[i] += a[k].imag() * b[k].real() - a[k].real() * b[k].imag();
        }
        ++frames;
    }

    // The same from the pair's power spectra (bins from 0) and spectra.
    void add(std::span<const float> pa, std::span<const float> pb, std::span<const Complex> a,
             std::span<const Complex> b, AuthenticityBand band) {
        const std::size_t n = saa.size();
        add_floats(pa.data() + band.lo, saa.data(), n);
        add_floats(pb.data() + band.lo, sbb.data(), n);
        add_cross_of(a.data() + band.lo, b.data() + band.lo, cr.data(), ci.data(), n);
        ++frames;
    }

    float coherence() const {
        if (frames < kMinFrames) return 0.0f;
        float num = 0.0f;
        float den = 0.0f;
        for (std::size_t i = 0; i < saa.size(); ++i) {
            const float p = saa[i] * sbb[i];
            if (!(p > 0.0f)) continue;
            const float gamma = std::min((cr[i] * cr[i] + ci[i] * ci[i]) / p, 1.0f);
            const float weight = std::sqrt(p);
            num += gamma * weight;
            den += weight;
        }
        return den > 0.0f ? num / den : 0.0f;
    }
};

// Pearson correlation of the two averaged level spectra; only a positive correlation
// counts as similarity.
float similarity(std::span<const float> pa, std::span<const float> pb, std::size_t frames) {
    const std::size_t n = pa.size();
    if (frames < kMinFrames || n < 2) return 0.0f;
    std::vector<float> da(n), db(n);
    float sa = 0.0f;
    float sb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        da[i] = 10.0f * std::log10(pa[i] + 1e-12f);
        db[i] = 10.0f * std::log10(pb[i] + 1e-12f);
        sa += da[i];
        sb += db[i];
    }
    const float ma = sa / static_cast<float>(n);
    const float mb = sb / static_cast<float>(n);
    float cov = 0.0f;
    float va = 0.0f;
    float vb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float xa = da[i] - ma;
        const float xb = db[i] - mb;
        cov += xa * xb;
        va += xa * xa;
        vb += xb * xb;
    }
    const float product = va * vb;
    if (!(product > 0.0f)) return 0.0f;
    const float r = cov / std::sqrt(product);
    return r > 0.0f ? r : 0.0f;
}

// Mean magnitude spectrum of the active frames of one height stream.
struct CombSpectrum {
    std::vector<float> m = std::vector<float>(kCombBins);
    std::size_t frames = 0;

    void add(std::span<const Complex> x) {
        for (std::size_t k = 0; k < kCombBins; ++k) m[k] += magnitude(x[k]);
        ++frames;
    }
    // The same from the stream's power spectrum.
    void add_powers(std::span<const float> p) {
        add_roots_of(p.data(), m.data(), kCombBins);
        ++frames;
    }
};

struct Comb {
    float prominence = 0.0f;
    float delay_ms = 0.0f;
    bool heard = false;  // the stream had enough active frames to be measured at all
};

std::array<float, kCombBins> cepstral_window() {
    std::array<float, kCombBins> v{};
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < kCombBins; ++i)
        v[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * two_pi / static_cast<float>(kCombBins)));
    return v;
}

// Cepstral peak over its median: a delayed copy ripples the log spectrum regularly and
// shows as one strong quefrency.
Comb comb_measure(const CombSpectrum& s, double delta_f, fft::RealForward<float>& cepstrum) {
    if (s.frames < kMinFrames) return {};
    const auto v = cepstral_window();
    const float frames = static_cast<float>(s.frames);
    const auto in = cepstrum.input();
    for (std::size_t k = 0; k < kCombBins; ++k) in[k] = std::log10(s.m[k] / frames + 1e-9f) * v[k];
    cepstrum.execute();
    const auto out = cepstrum.output();
    std::array<float, kQuefrencyHi - kQuefrencyLo + 1> c{};
    for (std::size_t q = kQuefrencyLo; q <= kQuefrencyHi; ++q) c[q - kQuefrencyLo] = magnitude(out[q]);

    float peak = 0.0f;
    std::size_t peak_q = kQuefrencyLo;
    for (std::size_t q = kQuefrencyLo; q <= kQuefrencyHi; ++q) {
        if (c[q - kQuefrencyLo] > peak) {
            peak = c[q - kQuefrencyLo];
            peak_q = q;
        }
    }
    // NaN (from non-finite samples) sorts last, so the sort stays well defined.
    auto sorted = c;
    std::sort(sorted.begin(), sorted.end(),
              [](float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const float median = sorted[kQuefrencyMedian];
    Comb comb;
    comb.heard = true;
    comb.prominence = median > 0.0f ? peak / median : 0.0f;
    // The cepstrum runs over kCombBins bins of delta_f Hz each, so quefrency bin q counts q
    // ripples across kCombBins·delta_f Hz: a copy delayed by q / (kCombBins·delta_f) seconds.
    comb.delay_ms = static_cast<float>(1000.0 * static_cast<double>(peak_q) /
                                       (static_cast<double>(kCombBins) * delta_f));
    return comb;
}

double bin_width(std::uint32_t rate) { return static_cast<double>(rate) / static_cast<double>(kFrame); }

// The measures folded into the result.
struct Measures {
    std::array<float, kPairs.size()> coherence{};
    std::array<float, kEarPairs> similarity{};
    std::array<Comb, kCombStreams.size()> comb{};
};

AuthenticityResult combine(const Measures& m, std::optional<float> static_ratio) {
    AuthenticityResult r;
    r.height_coherence = (m.coherence[0] + m.coherence[1] + m.coherence[2] + m.coherence[3]) / 4.0f;
    r.overhead_redundancy = (m.coherence[4] + m.coherence[5]) / 2.0f;
    r.envelope_similarity = (m.similarity[0] + m.similarity[1] + m.similarity[2] + m.similarity[3]) / 4.0f;
    for (const Comb& c : m.comb) {
        if (c.prominence > r.comb_prominence) {
            r.comb_prominence = c.prominence;
            r.comb_delay_ms = c.delay_ms;
        }
    }
    r.comb_term = std::min(1.0f, std::max(0.0f, (r.comb_prominence - 3.0f) / 12.0f));
    float s = 0.55f * r.height_coherence + 0.2f * r.overhead_redundancy + 0.15f * r.envelope_similarity +
              0.1f * r.comb_term;
    if (s > 1.0f) s = 1.0f;
    if (static_ratio) {
        s = 0.4f * *static_ratio + 0.6f * s;
        if (s > 1.0f) s = 1.0f;
    }
    // A score that cannot be formed (non-finite input) saturates to 0 like any count.
    const float score = round_half_away((1.0f - s) * 100.0f);
    r.score = !(score >= 0.0f) ? 0 : score > 100.0f ? 100 : static_cast<std::uint8_t>(score);
    // Heights too quiet to measure leave every measure at 0, which would read as the most
    // discrete content there is; silence shows nothing either way, so the score stays in
    // the inconclusive band (every pair needs an active height frame, so no comb heard
    // means nothing at all was measured).
    const bool heard = std::any_of(m.comb.begin(), m.comb.end(), [](const Comb& c) { return c.heard; });
    if (!heard) r.score = std::min(r.score, kInconclusiveTop);
    r.verdict = authenticity_verdict(r.score);
    r.object_static_ratio = static_ratio;
    return r;
}

bool frame_fits(std::size_t p, std::size_t length) { return length >= kFrame && p <= length - kFrame; }

// Spectral similarity of one pair over the whole streams (its own walk over the frames).
float whole_similarity(std::span<const float> a, std::span<const float> b, fft::RealForward<float>& fft,
                       std::span<const float> window, AuthenticityBand band) {
    std::vector<float> pa(band_size(band)), pb(band_size(band));
    std::size_t frames = 0;
    const std::size_t length = std::min(a.size(), b.size());
    for (std::size_t p = 0; frame_fits(p, length); p += kHop) {
        if (!frame_active(a.data() + p) || !frame_active(b.data() + p)) continue;
        add_power(transform(fft, a.data() + p, window), band, pa);
        add_power(transform(fft, b.data() + p, window), band, pb);
        ++frames;
    }
    return similarity(pa, pb, frames);
}

CombSpectrum whole_comb_spectrum(std::span<const float> x, fft::RealForward<float>& fft,
                                 std::span<const float> window) {
    CombSpectrum s;
    for (std::size_t p = 0; frame_fits(p, x.size()); p += kHop) {
        if (frame_active(x.data() + p)) s.add(transform(fft, x.data() + p, window));
    }
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

std::string_view authenticity_verdict_name(AuthenticityVerdict v) {
    switch (v) {
        case AuthenticityVerdict::LikelyDiscrete: return "likely-discrete";
        case AuthenticityVerdict::Inconclusive: return "inconclusive";
        case AuthenticityVerdict::LikelySynthetic: return "likely-synthetic";
    }
    return "likely-synthetic";
}

AuthenticityVerdict authenticity_verdict(std::uint8_t score) {
    if (score > kInconclusiveTop) return AuthenticityVerdict::LikelyDiscrete;
    if (score >= 40) return AuthenticityVerdict::Inconclusive;
    return AuthenticityVerdict::LikelySynthetic;
}

void serialize_field_authenticity_verdict(json::ObjectWriter& o, std::string_view key, AuthenticityVerdict v) {
    json::serialize_field_static_str(o, key, authenticity_verdict_name(v));
}

void serialize_authenticity_result(json::Writer& w, const AuthenticityResult& r) {
    auto o = w.object();
    json::serialize_field_u8(o, "score", r.score);
    serialize_field_authenticity_verdict(o, "verdict", r.verdict);
    json::serialize_field_f32(o, "height_coherence", r.height_coherence);
    json::serialize_field_f32(o, "overhead_redundancy", r.overhead_redundancy);
    json::serialize_field_f32(o, "envelope_similarity", r.envelope_similarity);
    json::serialize_field_f32(o, "comb_term", r.comb_term);
    json::serialize_field_f32(o, "comb_prominence", r.comb_prominence);
    json::serialize_field_f32(o, "comb_delay_ms", r.comb_delay_ms);
    json::serialize_field_opt_f32(o, "object_static_ratio", r.object_static_ratio);
}

void serialize_field_opt_authenticity_result(json::ObjectWriter& o, std::string_view key,
                                             const std::optional<AuthenticityResult>& v) {
    json::serialize_field_opt_record(o, key, v, serialize_authenticity_result);
}

// ---------------------------------------------------------------------------------------
// Analysis

void spectrum_powers(std::span<const std::complex<float>> x, std::span<float> out) {
    powers_of_bins(x.data(), out.data(), std::min(x.size(), out.size()));
}

void add_spectrum_roots(std::span<const float> powers, std::span<float> acc) {
    add_roots_of(powers.data(), acc.data(), std::min(powers.size(), acc.size()));
}

void add_cross_spectrum(std::span<const std::complex<float>> a, std::span<const std::complex<float>> b,
                        std::span<float> cr, std::span<float> ci) {
    add_cross_of(a.data(), b.data(), cr.data(), ci.data(), std::min({a.size(), b.size(), cr.size(), ci.size()}));
}

AuthenticityBand authenticity_band(std::uint32_t sample_rate) {
    const double delta_f = bin_width(sample_rate);
    AuthenticityBand band;
    band.lo = static_cast<std::size_t>(std::max<std::uint64_t>(1, saturating_u64(std::floor(100.0 / delta_f))));
    band.hi = static_cast<std::size_t>(std::min<std::uint64_t>(2047, saturating_u64(std::floor(16000.0 / delta_f))));
    return band;
}

std::array<float, kAuthenticityFrame> authenticity_window() {
    std::array<float, kFrame> w{};
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    for (std::size_t i = 0; i < kFrame; ++i)
        w[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * two_pi / static_cast<float>(kFrame)));
    return w;
}

float authenticity_spectra(std::span<const float> a, std::span<const float> b, fft::RealForward<float>& fft,
                           std::span<const float> window, AuthenticityBand band) {
    PairSpectra acc(band_size(band));
    std::vector<Complex> spectrum_a(kBins);
    const std::size_t length = std::min(a.size(), b.size());
    for (std::size_t p = 0; frame_fits(p, length); p += kHop) {
        if (!frame_active(a.data() + p) || !frame_active(b.data() + p)) continue;
        const auto sa = transform(fft, a.data() + p, window);
        std::copy(sa.begin(), sa.end(), spectrum_a.begin());
        acc.add(spectrum_a, transform(fft, b.data() + p, window), band);
    }
    return acc.coherence();
}

AuthenticityResult analyze_authenticity(const AuthenticityStreams& streams, std::uint32_t sample_rate,
                                        std::optional<float> static_ratio) {
    fft::RealForward<float> fft(kFrame);
    fft::RealForward<float> cepstrum(kCombBins);
    const auto window = authenticity_window();
    const AuthenticityBand band = authenticity_band(sample_rate);
    Measures m;
    for (std::size_t i = 0; i < kEarPairs; ++i) {
        const auto [h, e] = kPairs[i];
        m.coherence[i] = authenticity_spectra(streams[h], streams[e], fft, window, band);
        m.similarity[i] = whole_similarity(streams[h], streams[e], fft, window, band);
    }
    for (std::size_t i = kEarPairs; i < kPairs.size(); ++i)
        m.coherence[i] = authenticity_spectra(streams[kPairs[i].first], streams[kPairs[i].second], fft, window, band);
    for (std::size_t j = 0; j < kCombStreams.size(); ++j)
        m.comb[j] = comb_measure(whole_comb_spectrum(streams[kCombStreams[j]], fft, window), bin_width(sample_rate),
                                 cepstrum);
    return combine(m, static_ratio);
}

struct AuthenticityAnalyzer::State {
    std::uint32_t rate;
    AuthenticityBand band;
    std::array<float, kFrame> window = authenticity_window();
    fft::RealForward<float> fft{kFrame};
    // One analysis frame per channel, planar; `fill` frames are held.
    std::array<std::vector<float>, kSix> frame;
    std::size_t fill = 0;
    std::array<std::vector<Complex>, kSix> spectrum;
    // The power of each bin below kCombBins, which holds the band: every pair and the comb
    // measure read it, and it is worked out once per channel.
    std::array<std::vector<float>, kSix> powers;
    std::vector<PairSpectra> pairs;
    std::array<CombSpectrum, kCombStreams.size()> combs;

    explicit State(std::uint32_t sample_rate) : rate(sample_rate), band(authenticity_band(sample_rate)) {
        for (auto& f : frame) f.assign(kFrame, 0.0f);
        for (auto& s : spectrum) s.assign(kBins, Complex{});
        for (auto& p : powers) p.assign(kCombBins, 0.0f);
        pairs.assign(kPairs.size(), PairSpectra(band_size(band)));
    }

    // Every measure of one frame position: each channel is transformed at most once,
    // and only when some measure reads it.
    void analyse_frame() {
        // The six sums side by side: each adds its own samples in order, as frame_active
        // does, but no sum waits on another's additions.
        std::array<const float*, kSix> x{};
        for (std::size_t c = 0; c < kSix; ++c) x[c] = frame[c].data();
        std::array<float, kSix> sums{};
        for (std::size_t i = 0; i < kFrame; ++i)
#pragma GCC unroll 6
            for (std::size_t c = 0; c < kSix; ++c) sums[c] += x[c][i] * x[c][i];
        std::array<bool, kSix> active{};
        for (std::size_t c = 0; c < kSix; ++c) active[c] = is_active(sums[c]);
        std::array<bool, kSix> needed = active;
        needed[kL] = active[kL] && (active[kLtf] || active[kLtr]);
        needed[kR] = active[kR] && (active[kRtf] || active[kRtr]);
        for (std::size_t c = 0; c < kSix; ++c) {
            if (!needed[c]) continue;
            multiply_floats(frame[c].data(), window.data(), fft.input().data(), kFrame);
            fft.execute();
            const auto s = fft.output();
            std::copy(s.begin(), s.end(), spectrum[c].begin());
            powers_of_bins(spectrum[c].data(), powers[c].data(), kCombBins);
        }
        for (std::size_t i = 0; i < kPairs.size(); ++i) {
            const auto [a, b] = kPairs[i];
            if (active[a] && active[b]) pairs[i].add(powers[a], powers[b], spectrum[a], spectrum[b], band);
        }
        for (std::size_t j = 0; j < kCombStreams.size(); ++j)
            if (active[kCombStreams[j]]) combs[j].add_powers(powers[kCombStreams[j]]);
    }
};

AuthenticityAnalyzer::AuthenticityAnalyzer(std::uint32_t sample_rate)
    : state_(std::make_unique<State>(sample_rate)) {}
AuthenticityAnalyzer::~AuthenticityAnalyzer() = default;
AuthenticityAnalyzer::AuthenticityAnalyzer(AuthenticityAnalyzer&&) noexcept = default;
AuthenticityAnalyzer& AuthenticityAnalyzer::operator=(AuthenticityAnalyzer&&) noexcept = default;

void AuthenticityAnalyzer::push(std::span<const float> frames) {
    push(frames, kSix, {0, 1, 2, 3, 4, 5});
}

void AuthenticityAnalyzer::push(std::span<const float> frames, std::size_t stride,
                                const std::array<std::size_t, kAuthenticityChannels>& columns) {
    State& s = *state_;
    const std::size_t count = stride == 0 ? 0 : frames.size() / stride;
    // Up to the end of the analysis frame at a time, one channel after another.
    for (std::size_t done = 0; done < count;) {
        const std::size_t m = std::min(kFrame - s.fill, count - done);
        for (std::size_t c = 0; c < kSix; ++c) {
            const float* x = frames.data() + done * stride + columns[c];
            float* to = s.frame[c].data() + s.fill;
            for (std::size_t f = 0; f < m; ++f, x += stride) to[f] = *x;
        }
        done += m;
        s.fill += m;
        if (s.fill < kFrame) continue;
        s.analyse_frame();
        // The second half of this frame is the first half of the next.
        for (auto& ch : s.frame) std::copy(ch.begin() + kHop, ch.end(), ch.begin());
        s.fill = kFrame - kHop;
    }
}

AuthenticityResult AuthenticityAnalyzer::finish(std::optional<float> static_ratio) const {
    const State& s = *state_;
    fft::RealForward<float> cepstrum(kCombBins);
    Measures m;
    for (std::size_t i = 0; i < kPairs.size(); ++i) m.coherence[i] = s.pairs[i].coherence();
    // Both frames active for the pair: the power sums are exactly those of the coherence.
    for (std::size_t i = 0; i < kEarPairs; ++i) m.similarity[i] = similarity(s.pairs[i].saa, s.pairs[i].sbb, s.pairs[i].frames);
    for (std::size_t j = 0; j < kCombStreams.size(); ++j) m.comb[j] = comb_measure(s.combs[j], bin_width(s.rate), cepstrum);
    return combine(m, static_ratio);
}

// ---------------------------------------------------------------------------------------
// Measurement of a master

bool is_static_motion(const ObjectMotion& m) { return m.d_x <= 0.001f && m.d_y <= 0.001f && m.d_z <= 0.001f; }

std::optional<float> object_static_ratio(const FileProbe& probe) {
    if (probe.objects.empty()) return std::nullopt;
    const auto still = std::count_if(probe.motion.begin(), probe.motion.end(), is_static_motion);
    return static_cast<float>(still) / static_cast<float>(probe.objects.size());
}

std::optional<std::array<std::size_t, kAuthenticityChannels>> authenticity_source_columns(std::size_t channels) {
    if (channels == 12) return kAuthenticitySource12;
    if (channels == 10) return kAuthenticitySource10;
    return std::nullopt;
}


}  // namespace tavik
