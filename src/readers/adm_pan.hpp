#pragma once
// The panning law that puts an ADM object on the twelve outputs of 7.1.4: pairwise
// constant-power panning inside an ear-level ring and a height ring, split by z, plus the
// channelLock, zoneExclusion and objectDivergence controls. All in 32-bit float.
//
// Outputs, in order: L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "readers/adm_xml.hpp"

namespace tavik {

inline constexpr std::size_t kPlanOutputs = 12;

struct OutputGain {
    std::uint8_t output = 0;  // 0..11
    float gain = 0.0f;

    bool operator==(const OutputGain&) const = default;
};

// A short list of (output, gain); an output never occurs twice.
struct GainList {
    std::array<OutputGain, kPlanOutputs> items{};
    std::size_t count = 0;

    void push(std::uint8_t output, float gain) { items[count++] = OutputGain{output, gain}; }
    const OutputGain* begin() const { return items.data(); }
    const OutputGain* end() const { return items.data() + count; }
    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const OutputGain& operator[](std::size_t i) const { return items[i]; }
    bool operator==(const GainList& o) const {
        if (count != o.count) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (!(items[i] == o.items[i])) return false;
        return true;
    }
};

// The panning controls of one block.
struct PanParams {
    std::optional<float> max_distance;     // channelLock maxDistance
    std::optional<float> divergence;       // objectDivergence, [0, 1]
    std::optional<float> azimuth_range;    // objectDivergence azimuthRange, degrees
    std::array<bool, kPlanOutputs> excluded{false, false, false, true};  // LFE always excluded
    bool channel_lock = false;

    bool operator==(const PanParams&) const = default;
};

struct RingSpeaker {
    std::uint8_t output;
    float azimuth;  // degrees, negative to the left
};

PanParams block_pan_params(const AdmBlock& block);

GainList pan_ring(float azimuth, float gain, std::span<const RingSpeaker> ring);
GainList pan_point(const Vec3f& position, float gain);
GainList pan_point_constrained(const Vec3f& position, float gain, const PanParams& params);
// The entry point for the plan and its keyframes.
GainList pan_object(const Vec3f& position, float gain, const PanParams& params);

std::span<const RingSpeaker> ear_ring();

}  // namespace tavik
