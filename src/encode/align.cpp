/*
 * Aligns a capture with its master in stages, each narrowing the next search. align_capture
 * reduces both signals to normalised envelopes, takes the best block offset from coarse_peak and
 * gives it in samples to fine_channel_lag for each channel but the LFE. The median of the reliable
 * lags becomes the global lag, and the gain sums come last because they are taken at the lags just
 * chosen. If no lag can be found, the result is a no_alignment block with the coarse correlation,
 * 0 if there is none. probe_lag_constancy needs a finished Alignment and reuses fine_channel_lag.
 */
#include "encode/align.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "core/fft.hpp"
#include "core/number_text.hpp"
#include "core/text.hpp"

namespace tavik::encode {
namespace {

// Floor below which an RMS, an energy or a norm counts as zero, so that no division or square root
// rests on rounding noise.
constexpr double kTiny = std::numeric_limits<double>::epsilon();

// Centre and scale an envelope to unit RMS; false when it cannot be (empty, not
// finite, or flat).
bool normalise(std::vector<double>& e) {
    if (e.empty()) return false;
    double sum = 0.0;
    for (double v : e) {
        if (!std::isfinite(v)) return false;
        sum += v;
    }
    const double mean = sum / static_cast<double>(e.size());
    double sq = 0.0;
    for (double& v : e) {
        v -= mean;
        sq += v * v;
    }
    const double rms = std::sqrt(sq / static_cast<double>(e.size()));
    // The negated comparison also rejects a NaN, which a plain rms <= kTiny would let through. On
    // this exit the vector is already centred but not scaled, so a caller must not go on using it.
    if (!(rms > kTiny) || !std::isfinite(rms)) return false;
    for (double& v : e) v /= rms;
    return true;
}

// The best block offset so far. found tells a real peak from the initial zeros, since a true best
// correlation may be zero or negative.
struct CoarsePeak {
    std::int64_t k = 0;
    double corr = 0.0;
    bool found = false;
};

// Tries every offset from -2000 to 2000 blocks, about 10 s either way, and keeps the highest
// correlation. A positive k means the capture is late: k = 3 pairs em[0] with ec[3], and k = -3
// pairs em[3] with ec[0].
CoarsePeak coarse_peak(const std::vector<double>& em, const std::vector<double>& ec, double norm) {
    CoarsePeak best;
    const auto nm = static_cast<std::int64_t>(em.size());
    const auto nc = static_cast<std::int64_t>(ec.size());
    for (std::int64_t k = -kCoarseSearchBlocks; k <= kCoarseSearchBlocks; ++k) {
        const std::int64_t f = std::max<std::int64_t>(0, -k);
        const std::int64_t m = std::max<std::int64_t>(0, k);
        // Once the offset passes the end of either envelope there is no overlap, and n below would
        // be zero or negative.
        if (f >= nm || m >= nc) continue;
        const std::int64_t n = std::min(nm - f, nc - m);
        double acc = 0.0;
        for (std::int64_t i = 0; i < n; ++i) acc += em[f + i] * ec[m + i];
        // The norm covers both whole envelopes, not just the overlap, so an offset where only a
        // few blocks meet cannot score high by chance.
        const double c = acc / norm;
        if (!std::isfinite(c)) continue;
        // The strict comparison keeps the smallest k among equal peaks. The found test lets the
        // first finite value in even when it is negative.
        if (!best.found || c > best.corr) {
            best = {k, c, true};
        }
    }
    return best;
}

EncodeBlock no_alignment(double corr) { return EncodeBlock{NoAlignment{corr}}; }

// The capture's level against the master for the factor that brings it back. Adding
// zero turns the -0 of an exact match into 0: a perfect capture reads "+0.00 dB".
double level_db(double factor) { return -20.0 * std::log10(factor) + 0.0; }

}  // namespace

std::uint64_t envelope_block(std::uint32_t sample_rate) {
    // At 44100 Hz the product is 220.5 and the block 221 frames. Rates below 100 Hz round to 0,
    // which callers must treat as no block at all.
    const double b = round_half_away(static_cast<double>(sample_rate) * 0.005);
    if (!(b > 0.0)) return 0;
    return static_cast<std::uint64_t>(b);
}

namespace {

// Block RMS of per-frame channel sums, fed a piece at a time.
class EnvelopeBuilder {
public:
    explicit EnvelopeBuilder(std::uint64_t block) : block_(block) {}
    void add(std::span<const float> samples, std::uint64_t channels) {
        // Each piece must hold whole frames: samples after the last whole one are ignored and not
        // carried to the next call. channels must not be zero.
        const std::uint64_t frames = samples.size() / channels;
        for (std::uint64_t f = 0; f < frames; ++f) {
            double s = 0.0;
            for (std::uint64_t ch = 0; ch < channels; ++ch) s += static_cast<double>(samples[f * channels + ch]);
            acc_ += s * s;
            if (++in_block_ == block_) {
                out_.push_back(std::sqrt(acc_ / static_cast<double>(block_)));
                acc_ = 0.0;
                in_block_ = 0;
            }
        }
    }
    std::vector<double> finish() {
        // The last block may be short, so it is averaged over the frames it really has; dividing
        // by the full block would make the tail look quieter than it is.
        if (in_block_ > 0) out_.push_back(std::sqrt(acc_ / static_cast<double>(in_block_)));
        return std::move(out_);
    }

private:
    std::uint64_t block_;
    std::vector<double> out_;
    double acc_ = 0.0;
    std::uint64_t in_block_ = 0;
};

// One channel of the frames [first, first + count), widened, into `out`.
void read_channel(const BusFrames& signal, std::size_t channel, std::uint64_t first, std::uint64_t count,
                  std::span<double> out, std::vector<float>& piece) {
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(kFramesPerPiece, count - done);
        piece.resize(n * kBusChannels);
        signal.read(first + done, piece);
        for (std::uint64_t j = 0; j < n; ++j) out[done + j] = static_cast<double>(piece[j * kBusChannels + channel]);
        done += n;
    }
}

}  // namespace

std::vector<double> envelope(std::span<const float> samples, std::uint64_t channels, std::uint64_t frames,
                             std::uint32_t sample_rate) {
    const std::uint64_t block = envelope_block(sample_rate);
    if (block == 0 || channels == 0) return {};
    // The frame count is cut to what the span holds, so first() below cannot run past its end.
    frames = std::min<std::uint64_t>(frames, samples.size() / channels);
    EnvelopeBuilder builder(block);
    builder.add(samples.first(frames * channels), channels);
    return builder.finish();
}

std::vector<double> envelope(const BusFrames& signal) {
    const std::uint64_t block = envelope_block(signal.sample_rate());
    if (block == 0) return {};
    // One builder spans all pieces; a new one per piece would close a short block at each piece
    // end and shift every later block in time.
    EnvelopeBuilder builder(block);
    std::vector<float> piece;
    for (std::uint64_t first = 0; first < signal.frames(); first += kFramesPerPiece) {
        const std::uint64_t n = std::min<std::uint64_t>(kFramesPerPiece, signal.frames() - first);
        piece.resize(n * kBusChannels);
        signal.read(first, piece);
        builder.add(piece, kBusChannels);
    }
    return builder.finish();
}

// Correlates the master window with a capture stretch one block longer at both ends, by FFT, and
// normalises each lag by the energy of the capture samples it covers. Returns nothing when either
// stretch leaves its signal, when the master window is silent or when no lag gives a finite value.
std::optional<FineLag> fine_channel_lag(const BusFrames& master, const BusFrames& capture, std::size_t channel,
                                        std::uint64_t start, std::uint64_t length, std::int64_t coarse_lag) {
    const auto b = static_cast<std::int64_t>(envelope_block(master.sample_rate()));
    const auto r = static_cast<std::int64_t>(start);
    const auto w = static_cast<std::int64_t>(length);
    if (length == 0 || b < 1 || start + length > master.frames()) return std::nullopt;
    // The search reaches b samples before and after the shifted window, and all of that must lie
    // inside the capture. The sums are signed because a negative lag can take them below zero.
    if (r + coarse_lag - b < 0 || r + coarse_lag + w + b > static_cast<std::int64_t>(capture.frames()))
        return std::nullopt;

    const std::uint64_t ylen = length + 2 * static_cast<std::uint64_t>(b);
    const auto y0 = static_cast<std::uint64_t>(r + coarse_lag - b);
    // The transform is circular, so it must hold both stretches end to end or products would wrap
    // into the wanted lags. With length 262144 and b 240, ylen is 262624, the sum 524768, and n
    // becomes 1048576.
    std::uint64_t n = 1;
    while (n < length + ylen) n <<= 1;
    // A transform that cannot be set up (no memory for it) gives no result.
    try {
        std::vector<float> piece;
        fft::RealForward<double> fx(n);
        // Only the first `length` inputs are written; the correlation relies on the rest being
        // zero.
        read_channel(master, channel, start, length, fx.input().first(length), piece);
        double ex = 0.0;
        for (std::uint64_t j = 0; j < length; ++j) ex += fx.input()[j] * fx.input()[j];
        if (ex <= kTiny) return std::nullopt;
        fft::RealForward<double> fy(n);
        read_channel(capture, channel, y0, ylen, fy.input().first(ylen), piece);
        // prefix[j] is the energy of the first j capture samples, so the energy under any window
        // is one subtraction. It is built before execute, so it does not depend on the transform
        // leaving its input intact.
        std::vector<double> prefix(ylen + 1, 0.0);
        for (std::uint64_t j = 0; j < ylen; ++j) prefix[j + 1] = prefix[j] + fy.input()[j] * fy.input()[j];
        fx.execute();
        fy.execute();
        fft::RealInverse<double> inv(n);
        // Conjugating the master spectrum turns the product into a correlation: output k is the
        // sum of x[j] * y[j + k].
        for (std::size_t k = 0; k < inv.input().size(); ++k)
            inv.input()[k] = std::conj(fx.output()[k]) * fy.output()[k];
        inv.execute();
        const auto rr = inv.output();

        std::optional<FineLag> best;
        const double nd = static_cast<double>(n);
        // Index 0 is the earliest lag, coarse_lag - b, and index b is the coarse lag itself. With
        // b = 240 and a coarse lag of 720, k = 250 stands for lag 730.
        for (std::int64_t k = 0; k <= 2 * b; ++k) {
            const double e = prefix[static_cast<std::size_t>(k) + length] - prefix[static_cast<std::size_t>(k)];
            if (e <= kTiny) continue;
            // Dividing by n takes out the transform's scale, and the root of both energies makes
            // the result independent of level. A quiet capture therefore scores as high as a loud
            // one.
            const double c = rr[static_cast<std::size_t>(k)] / nd / std::sqrt(ex * e);
            if (!std::isfinite(c)) continue;
            if (!best || c > best->corr) best = FineLag{coarse_lag - b + k, c};
        }
        return best;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> median_lag(std::vector<std::int64_t> lags) {
    if (lags.empty()) return std::nullopt;
    std::sort(lags.begin(), lags.end());
    // The result is always one of the measured lags, never an average of two: {3, 5, 9, 10} gives
    // 9. A single outlier among several equal lags has no effect.
    return lags[lags.size() / 2];
}

std::vector<std::int64_t> collect_reliable_lags(const std::array<std::optional<std::int64_t>, kBusChannels>& lags,
                                                std::span<const std::size_t> channels) {
    std::vector<std::int64_t> out;
    for (std::size_t ch : channels)
        if (ch < kBusChannels && lags[ch]) out.push_back(*lags[ch]);
    return out;
}

namespace {

// Per channel, over the master frames that have a capture frame at the channel's lag:
// the sums of capture squared and of capture times master.
struct GainSums {
    std::array<double, kBusChannels> cc{};
    std::array<double, kBusChannels> cm{};
};

GainSums gain_sums(const BusFrames& master, const BusFrames& capture,
                   const std::array<std::int64_t, kBusChannels>& lags) {
    GainSums sums;
    lagged_pass(master, capture, lags, [&](std::size_t ch, std::int64_t lo, std::int64_t hi, auto m_at, auto c_at) {
        // The visitor runs once per piece for each channel, so the totals resume from the stored
        // values. Each visit touches only its own channel's slots.
        double scc = sums.cc[ch];
        double scm = sums.cm[ch];
        for (std::int64_t i = lo; i < hi; ++i) {
            const double c = static_cast<double>(c_at(i));
            const double m = static_cast<double>(m_at(i));
            scc += c * c;
            scm += c * m;
        }
        sums.cc[ch] = scc;
        sums.cm[ch] = scm;
    });
    return sums;
}

// The least-squares factor over the listed channels, from their sums.
std::optional<double> gain_of(const GainSums& sums, std::span<const std::size_t> channels) {
    double scc = 0.0;
    double scm = 0.0;
    // The sums are pooled before dividing, so loud channels weigh more than quiet ones; averaging
    // separate gains would let a nearly silent channel distort the result.
    for (std::size_t ch : channels) {
        scc += sums.cc[ch];
        scm += sums.cm[ch];
    }
    // Minimising the sum of (m - g * c) squared gives g = scm / scc. For a capture at half level,
    // c = m / 2, the ratio is (1/2) / (1/4) = 2. Silence has no answer, and a zero or negative
    // factor has no decibel value.
    if (!(scc > kTiny) || !std::isfinite(scm)) return std::nullopt;
    const double g = scm / scc;
    if (!std::isfinite(g) || !(g > 0.0)) return std::nullopt;
    return g;
}

}  // namespace

// Each call reads both signals from start to end. To get several gains at the same lags, form them
// from one gain_sums result as align_capture does.
std::optional<double> channel_gain(const BusFrames& master, const BusFrames& capture,
                                   std::span<const std::size_t> channels,
                                   const std::array<std::int64_t, kBusChannels>& lags) {
    return gain_of(gain_sums(master, capture, lags), channels);
}

AlignResult align_capture(const BusFrames& master, const BusFrames& capture) {
    std::vector<double> em = envelope(master);
    std::vector<double> ec = envelope(capture);
    if (!normalise(em) || !normalise(ec)) return no_alignment(0.0);
    double sm = 0.0;
    double sc = 0.0;
    for (double v : em) sm += v * v;
    for (double v : ec) sc += v * v;
    const double norm = std::sqrt(sm * sc);
    if (!(norm > kTiny) || !std::isfinite(norm)) return no_alignment(0.0);
    const CoarsePeak peak = coarse_peak(em, ec, norm);
    if (!peak.found) return no_alignment(0.0);
    if (peak.corr < kCorrelationFloor) return no_alignment(peak.corr);
    const auto b = static_cast<std::int64_t>(envelope_block(master.sample_rate()));
    // From blocks to samples: a peak at k = 3 with 240-sample blocks gives a coarse lag of 720,
    // right to about one block.
    const std::int64_t u = peak.k * b;

    // One window for all channels, centred in the master, halved until the capture holds
    // it shifted by the coarse lag with one block to spare on either side.
    if (master.frames() < 2) return no_alignment(peak.corr);
    // Clearing the lowest bit makes the starting window even. At least two master frames are
    // needed here, or the window would start at zero.
    std::uint64_t v = std::min<std::uint64_t>(master.frames(), kFineWindowMax) & ~std::uint64_t{1};
    std::uint64_t h = 0;
    for (;;) {
        h = (master.frames() - v) / 2;
        const auto hs = static_cast<std::int64_t>(h);
        const auto vs = static_cast<std::int64_t>(v);
        // These are the bounds fine_channel_lag demands. With 480000 master frames, u = -120000
        // and b = 240, the window 262144 starts at 108928 and would begin before the capture;
        // halved to 131072 it starts at 174464 and needs capture frames 54224 to 185776.
        if (hs + u - b >= 0 && hs + u + vs + b <= static_cast<std::int64_t>(capture.frames())) break;
        v /= 2;
        if (v == 0) return no_alignment(peak.corr);
    }

    Alignment a;
    a.coarse_corr = peak.corr;
    std::array<std::optional<std::int64_t>, kBusChannels> measured{};
    for (std::size_t ch = 0; ch < kBusChannels; ++ch) {
        // Unreliable until proven otherwise, so every early continue below leaves the right flag.
        // The LFE is not measured and keeps it.
        a.lag_unreliable[ch] = true;
        if (ch == kLfeChannel) continue;
        const auto fine = fine_channel_lag(master, capture, ch, h, v, u);
        if (!fine) continue;
        // The correlation is stored before the floor is applied, so a rejected channel still
        // reports how close it came.
        a.fine_corr[ch] = fine->corr;
        if (fine->corr < kCorrelationFloor) continue;
        a.lag_unreliable[ch] = false;
        measured[ch] = fine->lag_samples;
    }
    auto global = median_lag(collect_reliable_lags(measured, LAG_CHANNELS));
    // The listed channels decide when at least one of them is reliable. Only if none is do the
    // remaining ones, such as the heights, get a say.
    if (!global) {
        static constexpr std::array<std::size_t, kBusChannels> kAll{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        global = median_lag(collect_reliable_lags(measured, kAll));
    }
    if (!global) return no_alignment(peak.corr);
    const std::int64_t lag = *global;
    std::int64_t dispersion = 0;
    // The largest distance of any reliable channel from the global lag, including channels that
    // had no part in the median.
    for (const auto& m : measured)
        if (m) dispersion = std::max(dispersion, *m > lag ? *m - lag : lag - *m);
    a.lag_samples = lag;
    a.lag_ms = static_cast<double>(lag) * 1000.0 / static_cast<double>(master.sample_rate());
    a.lag_dispersion = dispersion;
    // One sample of spread is tolerated: lags 100, 100 and 101 all use 100. At two or more, each
    // measured channel keeps its own lag and the others take the global one.
    a.per_channel_lag = dispersion > 1;
    for (std::size_t ch = 0; ch < kBusChannels; ++ch)
        a.per_channel_lag_samples[ch] = (a.per_channel_lag && measured[ch]) ? *measured[ch] : lag;

    // One pass gives the sums of every channel; the gains are formed from them.
    const GainSums sums = gain_sums(master, capture, a.per_channel_lag_samples);
    // With no usable gain the level reads 0 dB. Below, a channel without one, such as a silent
    // channel, takes the global gain.
    const double g = gain_of(sums, LAG_CHANNELS).value_or(1.0);
    a.gain_db = level_db(g);
    for (std::size_t ch = 0; ch < kBusChannels; ++ch) {
        const std::array<std::size_t, 1> one{ch};
        a.per_channel_gain_db[ch] = level_db(gain_of(sums, one).value_or(g));
    }
    return a;
}

ProbeResult probe_lag_constancy(const BusFrames& master, const CaptureFrames& capture, const Alignment& alignment) {
    constexpr std::uint64_t kWindows = 5;
    const double rate = static_cast<double>(master.sample_rate());
    const auto w = static_cast<std::uint64_t>(std::trunc(10.0 * rate));
    const auto h = static_cast<std::uint64_t>(std::trunc(2.0 * rate));
    // The test keeps the unsigned subtraction from wrapping when the master is shorter than head
    // and tail together.
    const std::uint64_t span = master.frames() > 2 * h ? master.frames() - 2 * h : 0;
    // Five windows of 10 s plus 2 s at each end make 54 s. A zero rate gives w == 0 and is also
    // turned away here.
    if (w == 0 || span < kWindows * w) {
        const double duration = rate > 0.0 ? static_cast<double>(master.frames()) / rate : 0.0;
        return LagConstancyProbe{
            "skipped",
            fmt::format("capture is {} s; the lag-constancy probe needs {} s ({} s head + {} x {} s windows + {} s "
                        "tail), so continuity was NOT checked",
                        fixed_decimals(duration, 1), fixed_decimals(54.0, 1), 2, 5, 10, 2),
            0};
    }
    const std::int64_t lag = alignment.lag_samples;
    std::uint64_t checked = 0;
    for (std::uint64_t i = 0; i < kWindows; ++i) {
        // Spreads the starts evenly so that the last window ends where the tail begins. For 180 s,
        // span is 176 s and the starts are 2, 43.5, 85, 126.5 and 168 s. Multiplying before
        // dividing by 4 keeps the integer rounding to less than a frame.
        const std::uint64_t start = h + (span - w) * i / 4;
        // Searches one block either side of the global lag. A window with no result is left out of
        // the count and is not taken as a dropout.
        const auto fine = fine_channel_lag(master, capture.frames, 0, start, w, lag);
        if (!fine) continue;
        ++checked;
        // A difference of a single sample is enough, and the first such window ends the probe; its
        // start time in the master goes into the block.
        if (fine->lag_samples != lag)
            return EncodeBlock{CaptureDropout{capture.dropouts, static_cast<double>(start) / rate,
                                              fine->lag_samples, lag}};
    }
    if (checked == 0)
        return LagConstancyProbe{
            "skipped",
            std::string("no probe window could be measured (silent or unusable material), so continuity was NOT "
                        "checked"),
            0};
    if (checked < kWindows)
        return LagConstancyProbe{
            "probed", fmt::format("{} of {} windows could be measured; the rest were unusable", checked, kWindows),
            checked};
    return LagConstancyProbe{"probed", std::nullopt, checked};
}

}  // namespace tavik::encode
