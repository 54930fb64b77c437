#include "measure/sync.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace tavik {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kMinCorrelation = 0.5;

// Frames per window the way a fixed hop would round it; 0 only below 100 Hz, where no
// window of a 5 ms grid can be formed.
std::uint64_t rounded_hop(std::uint32_t rate) { return saturating_u64(round_half_away(0.005 * rate)); }

Error invalid_rate(std::uint32_t rate) {
    return Error(fmt::format("invalid sample rate for sync envelope: {}", rate));
}

double duration_secs(const WavInfo& info) {
    const std::uint64_t frame_bytes = std::uint64_t{info.channels} * bytes_per_sample(info);
    const std::uint64_t frames = frame_bytes == 0 ? 0 : info.data_size / frame_bytes;
    return info.sample_rate == 0 ? 0.0 : static_cast<double>(frames) / static_cast<double>(info.sample_rate);
}

// Mean removed, unit RMS; false when the list is flat or not finite.
bool normalise(std::vector<double>& v) {
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / n;
    double squares = 0.0;
    for (double& x : v) {
        x -= mean;
        squares += x * x;
    }
    const double rms = std::sqrt(squares / n);
    if (!(rms > kEpsilon) || !std::isfinite(rms)) return false;
    for (double& x : v) x /= rms;
    return true;
}

double energy(const std::vector<double>& v) {
    double e = 0.0;
    for (double x : v) e += x * x;
    return e;
}

bool all_zero(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; });
}
bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The overlap of one lag: master from i0, reference from j0, n values.
struct Overlap {
    std::size_t i0 = 0, j0 = 0, n = 0;
};
std::optional<Overlap> overlap(int lag, std::size_t m, std::size_t r) {
    const std::size_t i0 = lag > 0 ? static_cast<std::size_t>(lag) : 0;
    const std::size_t j0 = lag < 0 ? static_cast<std::size_t>(-lag) : 0;
    if (i0 >= m || j0 >= r) return std::nullopt;
    return Overlap{i0, j0, std::min(r - j0, m - i0)};
}

}  // namespace

void serialize_sync_result(json::Writer& w, const SyncResult& r) {
    auto o = w.object();
    json::serialize_field_f64(o, "offset_ms", r.offset_ms);
    json::serialize_field_f64(o, "peak_correlation", r.peak_correlation);
    json::serialize_field_f64(o, "duration_delta_ms", r.duration_delta_ms);
    json::serialize_field_string(o, "ref_path", r.ref_path);
}

void serialize_field_opt_sync_result(json::ObjectWriter& o, std::string_view key, const std::optional<SyncResult>& v) {
    json::serialize_field_opt_record(o, key, v, serialize_sync_result);
}

SyncOutcome sync_outcome(Result<std::optional<SyncResult>> aligned) {
    if (!aligned) return SyncFailed{aligned.error().full(), aligned.error().code == ErrorCode::Unreadable};
    if (!*aligned) return SyncNoResult{};
    return std::move(**aligned);
}

std::uint64_t sync_window_end(std::uint64_t k, std::uint32_t rate) {
    return (k * rate + kSyncWindowsPerSecond / 2) / kSyncWindowsPerSecond;
}

RmsEnvelope make_rms_envelope(std::uint32_t rate) {
    RmsEnvelope e;
    e.rate = rate;
    e.hop = sync_window_end(1, rate);
    return e;
}

void RmsEnvelope::feed(double s) {
    sum_squares += s * s;
    if (++count < hop) return;
    values.push_back(std::sqrt(sum_squares / static_cast<double>(count)));
    count = 0;
    sum_squares = 0.0;
    // The next window on the grid; empty ones (below 200 Hz) hold the value just made.
    for (;;) {
        const std::uint64_t k = values.size();
        hop = sync_window_end(k + 1, rate) - sync_window_end(k, rate);
        if (hop > 0) break;
        values.push_back(values.back());
    }
}

void RmsEnvelope::flush() {
    if (count == 0) return;
    values.push_back(std::sqrt(sum_squares / static_cast<double>(count)));
    count = 0;
    sum_squares = 0.0;
}

void feed_rendered_sum(RmsEnvelope& envelope, std::span<const float> rendered) {
    for (std::size_t f = 0; f + kRenderOutputs <= rendered.size(); f += kRenderOutputs) {
        // Added in output order: ((o0 + o1) + o2) + ...
        double sum = rendered[f];
        for (std::size_t o = 1; o < kRenderOutputs; ++o) sum += rendered[f + o];
        envelope.feed(sum);
    }
}


std::optional<EnvelopeAlignment> align_envelopes(std::vector<double> master, std::vector<double> reference) {
    if (master.empty() || reference.empty()) return std::nullopt;
    if (all_zero(master) || all_zero(reference)) return std::nullopt;
    if (!all_finite(master) || !all_finite(reference)) return std::nullopt;
    if (!normalise(master) || !normalise(reference)) return std::nullopt;
    const double u = std::sqrt(energy(master) * energy(reference));
    if (!(u > kEpsilon) || !std::isfinite(u)) return std::nullopt;

    const std::size_t m = master.size();
    const std::size_t r = reference.size();
    const double* M = master.data();
    const double* R = reference.data();
    // Eight lags are summed side by side: each keeps its own sum in index order (so its
    // value is exactly the one-lag-at-a-time sum), but the eight chains run in parallel.
    constexpr int kLanes = 8;
    double best = -std::numeric_limits<double>::infinity();
    std::optional<int> best_lag;
    for (int first = -kSyncMaxLag; first <= kSyncMaxLag; first += kLanes) {
        std::array<std::optional<Overlap>, kLanes> ov;
        // Plain arrays: the inner loop stays cheap in unoptimised builds too.
        const double* mp[kLanes] = {};
        const double* rp[kLanes] = {};
        double sum[kLanes] = {};
        std::size_t common = std::numeric_limits<std::size_t>::max();
        for (int d = 0; d < kLanes; ++d) {
            if (first + d <= kSyncMaxLag) ov[d] = overlap(first + d, m, r);
            common = std::min(common, ov[d] ? ov[d]->n : 0);
            if (ov[d]) {
                mp[d] = M + ov[d]->i0;
                rp[d] = R + ov[d]->j0;
            }
        }
        for (std::size_t k = 0; k < common; ++k)
            for (int d = 0; d < kLanes; ++d) sum[d] += mp[d][k] * rp[d][k];
        for (int d = 0; d < kLanes; ++d) {
            if (!ov[d]) continue;
            for (std::size_t k = common; k < ov[d]->n; ++k) sum[d] += mp[d][k] * rp[d][k];
            const double c = sum[d] / u;
            if (std::isfinite(c) && c > best) {
                best = c;
                best_lag = first + d;
            }
        }
    }
    if (!best_lag || best < kMinCorrelation) return std::nullopt;
    return EnvelopeAlignment{*best_lag, best};
}

namespace {

// A reference whose bytes cannot be had, under the one step that says so.
Error reference_unreadable(const Error& why) {
    return Error(std::string(kReferenceUnreadable), why).with_code(ErrorCode::Unreadable);
}

}  // namespace

Result<SyncReference> open_sync_reference(const WavInfo& info, const std::filesystem::path& ref_path) {
    auto file = ReadFile::open(ref_path);
    if (!file)
        return fail(reference_unreadable(Error(fmt::format("open {}", ref_path.string()), file.error())));
    auto ref = read_wav_info(*file);
    // A medium that fails is no file in the wrong form, wherever in the header it fails:
    // the comparison asked for cannot be made.
    if (ref ? ref->unreadable_from.has_value() : file->medium_failed()) {
        const Error why = !ref ? ref.error()
                               : Error(fmt::format("read chunk header at byte {}", ref->unreadable_from->byte),
                                       ref->unreadable_from->error);
        return fail(reference_unreadable(Error(fmt::format("read {}", ref_path.string()), why)));
    }
    if (!ref) return fail(ref.error());
    if (ref->channels != 1 && ref->channels != 2)
        return failf("stereo reference must have 1 or 2 channels, got {}", ref->channels);
    // A coding the stream cannot decode is told now, so that a stream that fails later
    // failed to read.
    if (auto s = decode_samples({}, *ref, {}); !s) return fail(s.error());
    if (rounded_hop(info.sample_rate) == 0) return fail(invalid_rate(info.sample_rate));
    return SyncReference{ref_path, std::move(*ref), std::move(*file)};
}

Result<std::optional<SyncResult>> finish_sync(const WavInfo& info, SyncReference ref, RmsEnvelope master) {
    if (rounded_hop(ref.info.sample_rate) == 0) return fail(invalid_rate(ref.info.sample_rate));
    RmsEnvelope reference = make_rms_envelope(ref.info.sample_rate);
    const std::size_t channels = ref.info.channels;
    const auto s = for_each_block(std::move(ref.file), ref.info, [&](std::span<const float> block) {
        for (std::size_t f = 0; f + channels <= block.size(); f += channels) {
            double sum = block[f];
            if (channels == 2) sum += block[f + 1];
            reference.feed(sum);
        }
    });
    if (!s) return fail(reference_unreadable(Error(fmt::format("read {}", ref.path.string()), s.error())));
    master.flush();
    reference.flush();
    const auto aligned = align_envelopes(std::move(master.values), std::move(reference.values));
    if (!aligned) return std::optional<SyncResult>{};
    SyncResult result;
    result.offset_ms = static_cast<double>(aligned->lag) * 0.005 * 1000.0;
    result.peak_correlation = aligned->correlation;
    result.duration_delta_ms = (duration_secs(info) - duration_secs(ref.info)) * 1000.0;
    result.ref_path = ref.path.string();
    return result;
}


}  // namespace tavik
