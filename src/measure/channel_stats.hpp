#pragma once
// Per-channel RMS and peak levels of a master's source PCM, measured straight from the
// data chunk without rendering. The check rows read them (silent-object test) and the
// silent-object strip plans with them.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/cpu.hpp"
#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "readers/wav.hpp"

namespace tavik {

// One level pair per channel of the file, in the file's channel order, in dBFS.
// An entry is -inf when the channel has no finite sample or only zeros.
struct ChannelLevels {
    std::vector<double> rms_db;   // 20·log10 of the RMS of the channel's finite samples
    std::vector<double> peak_db;  // 20·log10 of the largest absolute finite sample

    bool operator==(const ChannelLevels&) const = default;
};

// The levels fed block by block: per channel a sum of squares, a peak and a count of the
// finite samples. The sums are built plain and for AVX2 and AVX-512 from one body
// (channel_stats_forms.hpp, a file per tier); the meter runs the process's tier
// (core/cpu.hpp), every one giving the same levels.
class ChannelLevelsMeter {
public:
    // `tier`: the sums' form; the process's tier but in the tests.
    explicit ChannelLevelsMeter(std::size_t channels, CpuTier tier = cpu_tier());
    // Whole frames of interleaved samples (a trailing partial frame is ignored).
    void add(std::span<const float> block);
    // The same for the channels [first, last) alone: each channel's figures depend on
    // its own samples only, so parts of the channels can be measured side by side.
    void add_channels(std::span<const float> block, std::size_t first, std::size_t last);
    std::size_t channels() const { return channels_; }
    ChannelLevels finish() const;

private:
    CpuTier tier_;
    std::size_t channels_;
    std::vector<double> sum_;
    std::vector<double> peak_;
    std::vector<std::uint64_t> count_;
};

// JSON form: {"rms_db":[...],"peak_db":[...]}, -inf entries as null.
void serialize_channel_levels(json::Writer& w, const ChannelLevels& v);
void serialize_field_opt_channel_levels(json::ObjectWriter& o, std::string_view key,
                                        const std::optional<ChannelLevels>& v);

}  // namespace tavik
