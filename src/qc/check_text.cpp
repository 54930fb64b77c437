#include "qc/check_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace tavik {
namespace {

// Both Pro Logic IIx bases (48 and 96 kHz) share one note.
constexpr std::string_view kPrologicNote =
    "Measured on TAVIK's canonical six-channel 5.1 bed Pro Logic IIx render with Manual trims. "
    "Symmetric surround crossfeed, physical bed trim gains and a linked limiter with fast and "
    "slow recovery are checked against own Renderer 5.5 PCM and independent quiet and hot 48/96 "
    "kHz controls. Objects, other bed layouts and nonneutral balances remain outside this "
    "profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when "
    "the underlying value lies within 0.04 dB of a rounding boundary. Not a certified "
    "Dolby-equivalent measurement.";

// Indexed by the basis order; "unavailable" (13) has no note here.
constexpr std::string_view kBasisNotes[] = {
    // render-7.1.4
    "Measured on TAVIK's internal 7.1.4 render (BS.1770-4), not Dolby's 5.1 loudness render. "
    "Dolby 5.1 downmix and trim metadata are not applied. Loudness and true peak are not "
    "calibrated equivalents to Dolby Renderer; use its analysis for label delivery decisions.",
    // render-5.1-bed
    "Measured on TAVIK's 5.1 bed render with the master's Direct render and Manual trims "
    "(BS.1770-4). Includes a linked limiter validated on own 48 kHz hot, burst and dual-channel "
    "fixtures against Renderer 5.5. Integrated and true peak can differ from Renderer 5.5 by one "
    "0.1 display step when the underlying value lies within 0.04 dB of a rounding boundary. "
    "Active objects, nonneutral balances and other downmix modes are not covered by this basis.",
    // render-5.1-bed-96k
    "Measured on TAVIK's 96 kHz Direct 5.1 bed render with Manual trims and a linked limiter "
    "before conversion to 48 kHz for BS.1770-4 measurement. Own Renderer 5.5 PCM and unseen hot, "
    "modulated and dual-channel controls validate the limiter order and timing. Source channel "
    "peaks retain the original 96 kHz PCM. Short-burst Range remains under validation. Integrated "
    "and true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value "
    "lies within 0.04 dB of a rounding boundary. Active objects, nonneutral balances and other "
    "profiles are outside this basis. Not a certified Dolby-equivalent measurement.",
    // render-5.1-bed-fold
    "Measured on TAVIK's canonical six-channel 5.1 bed fold-down using Lo/Ro or Direct render "
    "with room balance and Manual trims (BS.1770-4). Each surround's two -3 dB expanded channels "
    "sum into its surround output, with no front leakage. Own Renderer 5.5 PCM and independent "
    "modulated, mixed and trim controls validate this matrix. A linked bed limiter runs before "
    "measurement. Objects, other bed layouts, nonneutral balances and Pro Logic IIx are outside "
    "this profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step "
    "when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified "
    "Dolby-equivalent measurement.",
    // render-5.1-bed-fold-96k
    "Measured on TAVIK's 96 kHz canonical six-channel 5.1 bed fold-down using Lo/Ro or Direct "
    "render with room balance and Manual trims. Each surround's two -3 dB expanded channels sum "
    "into its surround output, with no front leakage. The existing linked bed limiter runs before "
    "conversion to 48 kHz for BS.1770-4 measurement. Own Renderer 5.5 and independent mixed and "
    "hot transient controls validate this profile. Source channel peaks retain the original 96 "
    "kHz PCM. Objects, other bed layouts, nonneutral balances and Pro Logic IIx are outside this "
    "profile. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when "
    "the underlying value lies within 0.04 dB of a rounding boundary. Not a certified "
    "Dolby-equivalent measurement.",
    // render-5.1-bed-prologic
    kPrologicNote,
    // render-5.1-bed-prologic-96k
    kPrologicNote,
    // render-5.1-static
    "Measured on TAVIK's 5.1 Direct render with the master's Manual trims and static Cartesian "
    "point objects (BS.1770-4). Cartesian point routing and a linked limiter with fast and slow "
    "recovery are calibrated against own Renderer 5.5 PCM exports and independently checked on "
    "new hot transient controls. Own 48/96 kHz static, vertical-motion and hot controls also "
    "check height-weighted Manual trims. Some panner boundaries remain under validation. "
    "Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the "
    "underlying value lies within 0.04 dB of a rounding boundary. Moving objects, size/diffuse "
    "metadata, arbitrary block gain, nonneutral balances and other downmix modes are not covered. "
    "Not a certified Dolby-equivalent measurement.",
    // render-5.1-static-96k
    "Measured on TAVIK's 96 kHz Direct 5.1 render with Manual trims and static Cartesian point "
    "objects. A linked limiter with fast and slow recovery runs before conversion to 48 kHz for "
    "BS.1770-4 measurement. Own Renderer 5.5 PCM and independent hot transient controls check the "
    "limiter's source clock and recovery. Source channel peaks retain the original 96 kHz PCM. "
    "Moving objects, active non-5.1 beds, size/diffuse metadata, arbitrary block gain, nonneutral "
    "balances and other downmix modes are outside this profile. Own 48/96 kHz static, "
    "vertical-motion and hot controls also check height-weighted Manual trims. Integrated and "
    "true peak can differ from Renderer 5.5 by one 0.1 display step when the underlying value "
    "lies within 0.04 dB of a rounding boundary. Not a certified Dolby-equivalent measurement.",
    // render-5.1-motion
    "Measured on TAVIK's 48 kHz 5.1 Direct render with Manual trims and Cartesian point motion. "
    "Raw ADM events, coordinate smoothing and speaker-gain interpolation are validated against "
    "own Renderer 5.5 PCM and independent motion fixtures. A linked limiter with fast and slow "
    "recovery is checked against own hot motion PCM and independent transient controls. "
    "Size/diffuse objects, changing block gains, nonneutral balances and other downmix modes "
    "remain outside this profile. Own 48/96 kHz static, vertical-motion and hot controls also "
    "check height-weighted Manual trims. Some panner boundaries remain under validation. "
    "Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step when the "
    "underlying value lies within 0.04 dB of a rounding boundary. Not a certified "
    "Dolby-equivalent measurement.",
    // render-5.1-motion-96k
    "Measured on TAVIK's 96 kHz Direct 5.1 render with Manual trims and Cartesian point motion. A "
    "linked limiter with fast and slow recovery runs before conversion to 48 kHz for BS.1770-4 "
    "measurement. Event timing uses the original source rate; the 1024-frame ramp preserves the "
    "48 kHz smoothing duration. Native Renderer 5.5 PCM, paired-rate controls and independent hot "
    "motion with bed audio check this pipeline. Size/diffuse objects, changing block gains, "
    "active non-5.1 beds, nonneutral balances and other downmix modes remain outside this "
    "profile. Own 48/96 kHz static, vertical-motion and hot controls also check height-weighted "
    "Manual trims. Integrated and true peak can differ from Renderer 5.5 by one 0.1 display step "
    "when the underlying value lies within 0.04 dB of a rounding boundary. Not a certified "
    "Dolby-equivalent measurement.",
    // dolby-renderer-report
    "Imported from the selected Dolby Renderer Entire-master Dolby Atmos report. Master path, "
    "full measurement range and file modification order were checked; import records the current "
    "master and report SHA-256. These are Dolby's displayed Integrated, True Peak and Range, not "
    "TAVIK estimates. The report is user-supplied and is not cryptographically authenticated by "
    "Dolby.",
    // source-bed
    "Measured on source PCM using the bed channel map (BS.1770-4); no Dolby Atmos loudness "
    "render.",
};

// Reads a fixed-decimal text back; nullopt when it is not a number.
std::optional<double> read_back(const std::string& text) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string format_min_decimals(double value, double limit) {
    if (value == limit) return fixed_decimals(value, 1);
    for (int n = 1; n <= 3; ++n) {
        std::string text = fixed_decimals(value, n);
        auto back = read_back(text);
        if (!back || *back != limit) return text;
    }
    return fixed_decimals(value, 3);
}

std::string gigabytes_text(std::uint64_t bytes) {
    // Truncate to hundredths first so that a file just under a cap never reads as the cap.
    return fixed_decimals(static_cast<double>(bytes / 10'000'000) / 100.0, 2);
}

std::string loudness_window_text(double tolerance_lu, double minimum, double maximum) {
    std::string tol = tolerance_lu > 0 ? fmt::format(" (±{})", plain_number(tolerance_lu)) : std::string();
    if (std::isfinite(minimum))
        return fmt::format("{} … {} LUFS{}", fixed_decimals(minimum, 0), fixed_decimals(maximum, 0), tol);
    return fmt::format("≤ {} LUFS{}", fixed_decimals(maximum, 0), tol);
}

std::string_view measurement_basis_note_at(std::size_t basis_index) {
    if (basis_index >= std::size(kBasisNotes)) return {};
    return kBasisNotes[basis_index];
}

std::vector<std::string> rate_labels(std::span<const std::uint32_t> rates_hz) {
    std::vector<std::string> out;
    out.reserve(rates_hz.size());
    for (auto r : rates_hz) out.push_back(fmt::format("{} Hz", r));
    return out;
}

std::vector<std::string> frame_rate_labels(std::span<const double> rates_fps) {
    std::vector<std::string> out;
    out.reserve(rates_fps.size());
    for (double r : rates_fps) {
        if (std::abs(r - 24000.0 / 1001.0) < 0.001) {
            out.emplace_back("23.976");
        } else if (std::abs(r - 30000.0 / 1001.0) < 0.001) {
            out.emplace_back("29.97");
        } else if (std::isfinite(r) && std::trunc(r) == r) {
            // Whole rates print as integers; huge ones saturate rather than overflow.
            constexpr double kTop = 9223372036854775808.0;  // 2^63
            std::int64_t whole = r >= kTop    ? std::numeric_limits<std::int64_t>::max()
                                 : r <= -kTop ? std::numeric_limits<std::int64_t>::min()
                                              : static_cast<std::int64_t>(r);
            out.push_back(fmt::format("{}", whole));
        } else {
            out.push_back(fixed_decimals(r, 3));
        }
    }
    return out;
}

std::vector<std::string> first_number_labels(std::span<const std::uint32_t> numbers, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(n, numbers.size()); ++i) out.push_back(fmt::format("{}", numbers[i]));
    return out;
}

std::vector<std::string> hex_byte_labels(std::span<const std::uint8_t> bytes, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(n, bytes.size()); ++i) out.push_back(fmt::format("0x{:02x}", bytes[i]));
    return out;
}

void dedup_bytes(std::vector<std::uint8_t>& bytes) {
    bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
}

bool is_lfe_label(std::string_view label) {
    std::string upper(label);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper.find("LFE") != std::string::npos;
}

}  // namespace tavik
