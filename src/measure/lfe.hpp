#pragma once
// The LFE band-limit analysis of the one LFE channel of a master: its overall level,
// how much of its energy passes a 200 Hz high-pass, its peak, and the strongest spectral
// component at and above 400 Hz. Read by the "LFE band-limit" and "LFE above 400 Hz"
// check rows.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "readers/wav.hpp"

namespace tavik {

struct LfeBandStats {
    std::uint64_t channel_index = 0;  // 0-based index of the channel in the frame
    double total_rms_db = 0.0;        // 10·log10(E/N) of the finite samples; -inf when silent
    std::optional<double> hf_ratio_db;  // 10·log10(E_hp/E) after the 200 Hz high-pass
    std::optional<double> peak_dbfs;    // 20·log10 of the largest absolute finite sample
    std::optional<double> above_400hz_peak_dbfs;  // strongest spectral amplitude from 400 Hz up
    std::optional<double> above_400hz_peak_hz;    // its bin frequency; present with the level

    bool operator==(const LfeBandStats&) const = default;
};

// The analysis fed block by block (whole frames of all channels).
class LfeBandMeter {
public:
    // Errors, before anything is read: "LFE channel index {} out of range (file has {}
    // channels)"; a sample rate too high for the spectrum to be held in memory.
    static Result<LfeBandMeter> create(const WavInfo& info, std::uint64_t channel_index);
    ~LfeBandMeter();
    LfeBandMeter(LfeBandMeter&&) noexcept;
    LfeBandMeter& operator=(LfeBandMeter&&) noexcept;
    void add(std::span<const float> block);
    // Once, after the last block.
    LfeBandStats finish();

private:
    struct State;
    explicit LfeBandMeter(std::unique_ptr<State> st);
    std::unique_ptr<State> st_;
};

// JSON form: the six fields in declaration order; absent and non-finite values as null.
void serialize_lfe_band_stats(json::Writer& w, const LfeBandStats& v);
void serialize_field_opt_lfe_band_stats(json::ObjectWriter& o, std::string_view key,
                                        const std::optional<LfeBandStats>& v);

}  // namespace tavik
