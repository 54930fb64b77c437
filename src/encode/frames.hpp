#pragma once
// The two signals the comparison reads, the master render and the capture, as 12-channel
// frames in bus order read by frame range: held in memory, or lying in a file of raw
// little-endian float32 frames. A programme of an hour is 8 GB a side, so the comparison
// only ever reads bounded pieces and its memory does not grow with the length.
//
//   BusFrames m = pcm;                                   // a view of a RenderedPcm
//   auto c = BusFrames::open_file(path, rate, map, cancelled);
//   c->read(first, buffer);                              // buffer.size() / 12 frames
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "core/error.hpp"
#include "encode/capture.hpp"
#include "measure/render.hpp"

namespace tavik::encode {

// Asked between pieces of work; true once the run was cancelled.
using CancelTest = std::function<bool()>;

// What stops a comparison part-way. Thrown by `BusFrames::read` and caught where the
// comparison is started (compare_capture); they never leave this module.
struct FrameReadFailure {
    Error error;
};
struct ComparisonCancelled {};

// Frames per piece the comparison reads at a time (6 MB of 12-channel floats).
inline constexpr std::uint64_t kFramesPerPiece = 1u << 17;

class BusFrames {
public:
    // Views: the PCM or capture must outlive the view.
    BusFrames(const RenderedPcm& pcm);       // NOLINT: a view stands in for the PCM
    BusFrames(const MappedCapture& capture); // NOLINT: likewise

    // A file of whole 12-channel frames. With `bus_of_tap`, file channel t is put on bus
    // bus_of_tap[t] (a capture in tap order); without, the file is in bus order already.
    // The cancel test is asked before every read. Error: the file system's.
    static Result<BusFrames> open_file(const std::filesystem::path& path, std::uint32_t sample_rate,
                                       const std::optional<std::array<std::size_t, kBusChannels>>& bus_of_tap,
                                       CancelTest cancelled);

    std::uint64_t frames() const { return frames_; }
    std::uint32_t sample_rate() const { return sample_rate_; }

    // Copies frames [first, first + out.size() / 12) into `out`; the range must lie in
    // the signal. Throws FrameReadFailure or ComparisonCancelled.
    void read(std::uint64_t first, std::span<float> out) const;
    // Throws ComparisonCancelled once the run was cancelled.
    void check_cancelled() const;

private:
    struct File;
    BusFrames() = default;
    const float* memory_ = nullptr;  // 12 floats per frame
    std::shared_ptr<File> file_;
    std::uint64_t frames_ = 0;
    std::uint32_t sample_rate_ = 0;
};

// The capture as the comparison reads it: its frames and what its sidecar and the
// channel map say of it.
struct CaptureFrames {
    BusFrames frames;
    std::uint64_t dropouts = 0;
    std::array<bool, kBusChannels> unverified{};

    CaptureFrames(const MappedCapture& capture)  // NOLINT: a view stands in for the capture
        : frames(capture), dropouts(capture.sidecar.dropouts), unverified(capture.channel_map.unverified) {}
    CaptureFrames(BusFrames f, std::uint64_t d, const std::array<bool, kBusChannels>& u)
        : frames(std::move(f)), dropouts(d), unverified(u) {}
};

// The capture file and its sidecar, opened for the comparison: the frames put into bus
// order by the compiled-in map as they are read, or the block of a capture that cannot
// be compared (as map_capture_channels refuses it). Errors: the sidecar's, as
// read_capture_sidecar gives them, and the file system's.
Result<std::variant<CaptureFrames, EncodeBlock>> open_capture_frames(const std::filesystem::path& capture_path,
                                                                     const std::filesystem::path& sidecar_path,
                                                                     CancelTest cancelled);

}  // namespace tavik::encode
