#pragma once
// Integrated loudness and loudness range of one programme measured by several loudness
// meters, each over a part of its channels, so that the parts can be fed on threads of
// their own. The library does the K-weighting and the sum of each part's 400 ms blocks
// (every 100 ms) and 3 s blocks (every second); the parts' block energies are added into
// the programme's, and the gating (absolute, relative, loudness range) is done on those
// sums as the library does it on its own blocks. The figures agree with one library
// meter over all channels to well within a thousandth of a LU (a block's energy comes
// back from its loudness in LUFS, and the parts add up in another order); a test keeps
// the library as the reference.
//
//   auto m = SplitLoudnessMeter::create(48000, kRendered714Map, 4);
//   m->add_frames(k, block);   // part k on its own thread; every part sees every frame
//   m->integrated();           // LUFS, -inf when no block passes the gates
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/ebur128.hpp"
#include "core/error.hpp"
#include "core/parallel.hpp"

namespace tavik {

class SplitLoudnessMeter {
public:
    // A meter for map.size() interleaved channels at `rate`, its measured channels (those
    // the map does not leave out) shared among at most `parts` library meters of
    // neighbouring channels. Fails with the library's error name ("InvalidChannelIndex"
    // for 0 or more than 64 channels, "InvalidMode" for a rate it refuses, "NoMem").
    // The library meters are made side by side on as many threads as `budget` has cores
    // (the caller's among them), one after another on the caller's thread for one core;
    // how many parts there are does not depend on it.
    static Result<SplitLoudnessMeter> create(std::uint32_t rate, std::span<const MeterChannel> map,
                                             std::size_t parts, WorkBudget budget = {});

    std::size_t channels() const { return channels_; }
    std::size_t parts() const { return parts_.size(); }

    // Whole frames of channels() interleaved samples (a trailing partial frame is
    // ignored) to one part, which reads its own channels. Different parts may be fed at
    // the same time on different threads; each part must be given every frame, in order.
    Status add_frames(std::size_t part, std::span<const float> frames);
    // The same frames to every part in turn.
    Status add_frames(std::span<const float> frames);

    // The first part's error, if feeding any part failed.
    Status status() const;
    // Integrated loudness in LUFS (-inf when no block passed the gates).
    Result<double> integrated() const;
    // Loudness range in LU; NaN when no block passed the absolute gate, as LoudnessMeter
    // gives it.
    Result<double> loudness_range() const;

private:
    struct Part {
        LoudnessMeter meter;
        std::vector<unsigned> columns;  // its channels among the interleaved ones
        std::vector<float> buffer;      // its channels of the frames fed, reused
        std::uint64_t fed = 0;          // frames fed
        // Block energies not yet added into the programme's: a part ahead of the others
        // holds its last few here.
        std::deque<double> blocks;       // each 400 ms block, every 100 ms
        std::deque<double> short_terms;  // each 3 s block, every second
        std::optional<Error> error;
    };
    // The programme's block energies, summed over the parts (in part order) as soon as
    // every part has given its own, so that hours of programme keep one list, not one a part.
    struct Sums {
        std::mutex lock;
        std::vector<double> blocks;
        std::vector<double> short_terms;
    };
    SplitLoudnessMeter(std::size_t channels, std::uint64_t step)
        : channels_(channels), step_(step), sums_(std::make_unique<Sums>()) {}
    void add_energy(Part& part, std::deque<double> Part::*pending, std::vector<double> Sums::*sums, double energy);

    std::size_t channels_;
    std::uint64_t step_;  // frames in 100 ms, as the library counts them
    std::vector<Part> parts_;
    std::unique_ptr<Sums> sums_;
};

}  // namespace tavik
