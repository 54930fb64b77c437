/*
 * Serves 12-channel frames by range, either from samples in memory or from a raw float32 file read
 * through one reused buffer. A set memory_ pointer selects the first way; the second asks the
 * cancel test, reads, and puts the channels into bus order. Failures while opening come back as
 * results, failures while reading as exceptions.
 */
#include "encode/frames.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/bytes.hpp"
#include "core/io.hpp"

namespace tavik::encode {

// Copies of a BusFrames share this object, buffer included, so file reads through them must not
// run at the same time.
struct BusFrames::File {
    ReadFile file;
    std::optional<std::array<std::size_t, kBusChannels>> bus_of_tap;
    CancelTest cancelled;
    std::vector<std::byte> bytes;  // reused by every read
};

// The frame count is the smaller of what is claimed and what the samples hold: 100 claimed frames
// over 1188 samples give 99. A channel count other than kBusChannels gives no frames.
BusFrames::BusFrames(const RenderedPcm& pcm)
    : memory_(pcm.samples.data()),
      frames_(pcm.channels == kBusChannels ? std::min<std::uint64_t>(pcm.frames, pcm.samples.size() / kBusChannels) : 0),
      sample_rate_(pcm.sample_rate) {}

BusFrames::BusFrames(const MappedCapture& capture)
    : memory_(capture.samples.data()),
      frames_(capture.channels == kBusChannels
                      ? std::min<std::uint64_t>(capture.frames, capture.samples.size() / kBusChannels)
                      : 0),
      sample_rate_(capture.sample_rate) {}

Result<BusFrames> BusFrames::open_file(const std::filesystem::path& path, std::uint32_t sample_rate,
                                       const std::optional<std::array<std::size_t, kBusChannels>>& bus_of_tap,
                                       CancelTest cancelled) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    BusFrames out;
    out.file_ = std::make_shared<File>(File{std::move(*file), bus_of_tap, std::move(cancelled), {}});
    // The division drops a trailing partial frame: at 48 bytes a frame, 100 bytes give 2 frames.
    out.frames_ = *size / (kBusChannels * sizeof(float));
    out.sample_rate_ = sample_rate;
    return out;
}

void BusFrames::check_cancelled() const {
    // Memory views have no File and so never throw here; an empty cancel test is skipped as well.
    if (file_ && file_->cancelled && file_->cancelled()) throw ComparisonCancelled{};
}

void BusFrames::read(std::uint64_t first, std::span<float> out) const {
    const std::uint64_t count = out.size() / kBusChannels;
    if (memory_) {
        std::copy_n(memory_ + first * kBusChannels, count * kBusChannels, out.begin());
        return;
    }
    check_cancelled();
    File& f = *file_;
    f.bytes.resize(count * kBusChannels * sizeof(float));
    if (auto s = f.file.read_exact_at(first * kBusChannels * sizeof(float), f.bytes); !s)
        throw FrameReadFailure{s.error()};
    for (std::uint64_t fr = 0; fr < count; ++fr) {
        const std::byte* in = f.bytes.data() + fr * kBusChannels * sizeof(float);
        float* o = out.data() + fr * kBusChannels;
        for (std::size_t t = 0; t < kBusChannels; ++t) {
            // If entry 0 of the map is 3, the first float of each file frame lands at index 3 of
            // the output frame.
            o[f.bus_of_tap ? (*f.bus_of_tap)[t] : t] = load_le<float>(in + t * sizeof(float));
        }
    }
}

Result<std::variant<CaptureFrames, EncodeBlock>> open_capture_frames(const std::filesystem::path& capture_path,
                                                                     const std::filesystem::path& sidecar_path,
                                                                     CancelTest cancelled) {
    auto sidecar = read_capture_sidecar(capture_path, sidecar_path);
    if (!sidecar) return fail(sidecar.error());
    const ChannelMap map = load_channel_map();
    auto frames = BusFrames::open_file(capture_path, sidecar->sample_rate, map.bus_of_tap, std::move(cancelled));
    if (!frames) return fail(frames.error());
    std::error_code ec;
    const std::uint64_t bytes = std::filesystem::file_size(capture_path, ec);
    if (ec) return fail(io_error(ec.value()));
    // The length goes in as floats, not frames, so a partial last frame still shows: 100 bytes
    // count as 25 floats, though open_file sees 2 frames, or 24.
    if (auto block = capture_block(*sidecar, bytes / sizeof(float))) return std::move(*block);
    return CaptureFrames(std::move(*frames), sidecar->dropouts, map.unverified);
}

}  // namespace tavik::encode
