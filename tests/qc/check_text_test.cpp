/*
 * Pins the exact text that the check helpers produce for sizes, loudness windows, notes, rates and
 * byte lists. Each test feeds literal values to free functions and compares whole strings, so a
 * changed digit, dash or space fails. No state passes between tests. The byte helpers also work as
 * a chain: collect the raw bytes, sort them, merge equal neighbours, then format up to a limit.
 */
#include "qc/check_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

// As a negative minimum this means the window has no lower bound, which turns the text from a
// range into "≤ maximum".
constexpr double kInf = std::numeric_limits<double>::infinity();
using Texts = std::vector<std::string>;

TEST(CheckText, GigabytesTruncateToHundredths) {
    EXPECT_EQ(gigabytes_text(0), "0.00");
    EXPECT_EQ(gigabytes_text(9'999'999), "0.00");
    // A hundredth of a gigabyte is 10,000,000 bytes, so one byte less still reads 0.00. Rounding
    // would show 2.00 for 1,999,999,999 and overstate the size.
    EXPECT_EQ(gigabytes_text(10'000'000), "0.01");
    EXPECT_EQ(gigabytes_text(1'999'999'999), "1.99");
    EXPECT_EQ(gigabytes_text(2'000'000'000), "2.00");
    EXPECT_EQ(gigabytes_text(2'345'678'901), "2.34");
    EXPECT_EQ(gigabytes_text(std::numeric_limits<std::uint64_t>::max()), "18446744073.70");
}

TEST(CheckText, LoudnessWindowText) {
    // The arguments are tolerance, minimum, maximum. The ± part appears just for a tolerance above
    // zero.
    EXPECT_EQ(loudness_window_text(0.1, -18.0, -14.0), "-18 … -14 LUFS (±0.1)");
    EXPECT_EQ(loudness_window_text(0.0, -kInf, -16.0), "≤ -16 LUFS");
    EXPECT_EQ(loudness_window_text(0.1, -kInf, -18.0), "≤ -18 LUFS (±0.1)");
    EXPECT_EQ(loudness_window_text(1.0, -31.0, -18.0), "-31 … -18 LUFS (±1)");  // plain form of 1.0
    EXPECT_EQ(loudness_window_text(0.0, -20.0, -16.0), "-20 … -16 LUFS");
    EXPECT_EQ(loudness_window_text(-0.5, -20.0, -16.0), "-20 … -16 LUFS");      // no negative tolerance text
    EXPECT_EQ(loudness_window_text(0.0, -23.5, -22.5), "-24 … -22 LUFS");       // {:.0}, ties to even
}

TEST(CheckText, MeasurementBasisNotes) {
    using B = LoudnessBasis;
    EXPECT_TRUE(measurement_basis_note(B::Render714).starts_with("Measured on TAVIK's internal 7.1.4 render (BS.1770-4)"));
    EXPECT_TRUE(measurement_basis_note(B::Render51Motion96)
                    .starts_with("Measured on TAVIK's 96 kHz Direct 5.1 render with Manual trims and Cartesian point motion."));
    EXPECT_TRUE(measurement_basis_note(B::DolbyRendererReport).starts_with("Imported from the selected Dolby Renderer"));
    EXPECT_EQ(measurement_basis_note(B::SourceBed),
              "Measured on source PCM using the bed channel map (BS.1770-4); no Dolby Atmos loudness render.");
    // The two Pro Logic IIx bases share one note; every other basis has its own.
    EXPECT_EQ(measurement_basis_note(B::Render51BedProLogic), measurement_basis_note(B::Render51BedProLogic96));
    // The numbers 0 to 12 stand for the enumerators, and 5 and 6 must be the two bases that share
    // a note. A basis numbered 13 or higher is not covered until both bounds are raised.
    for (int a = 0; a < 13; ++a) {
        EXPECT_FALSE(measurement_basis_note(static_cast<B>(a)).empty()) << a;
        for (int b = a + 1; b < 13; ++b) {
            if (a == 5 && b == 6) continue;
            EXPECT_NE(measurement_basis_note(static_cast<B>(a)), measurement_basis_note(static_cast<B>(b))) << a << " " << b;
        }
    }
}

TEST(CheckText, RateAndFrameRateLabels) {
    const std::uint32_t rates[] = {48000, 96000, 0};
    EXPECT_EQ(rate_labels(rates), (Texts{"48000 Hz", "96000 Hz", "0 Hz"}));
    EXPECT_TRUE(rate_labels({}).empty());

    const double fps[] = {23.976, 24000.0 / 1001.0, 29.97, 30.0 / 1.001, 24.0, 25.0, 30.0, 23.5, 59.94,
                          23.9755, 23.975, 1e300, kInf, std::nan("")};
    // Whole rates print without decimals and 29.97 keeps two, while 23.5 and 59.94 are padded to
    // three. 1e300 is clamped to the largest signed 64-bit integer.
    EXPECT_EQ(frame_rate_labels(fps), (Texts{"23.976", "23.976", "29.97", "29.97", "24", "25", "30", "23.500",
                                             "59.940", "23.976", "23.975", "9223372036854775807", "inf", "NaN"}));
}

TEST(CheckText, NumberAndByteLists) {
    const std::uint32_t tracks[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(first_number_labels(tracks, 8), (Texts{"11", "12", "13", "14", "15", "16", "17", "18"}));
    EXPECT_EQ(first_number_labels(std::span(tracks, 2), 8), (Texts{"11", "12"}));
    EXPECT_TRUE(first_number_labels(tracks, 0).empty());

    const std::uint8_t bytes[] = {7, 200, 9, 12, 255};
    EXPECT_EQ(hex_byte_labels(bytes, 4), (Texts{"0x07", "0xc8", "0x09", "0x0c"}));
    EXPECT_EQ(hex_byte_labels(bytes, 9), (Texts{"0x07", "0xc8", "0x09", "0x0c", "0xff"}));

    std::vector<std::uint8_t> d{3, 3, 5, 3};
    // Merges equal neighbours and nothing else, so the last 3 survives because 5 separates it from
    // the first two.
    dedup_bytes(d);
    EXPECT_EQ(d, (std::vector<std::uint8_t>{3, 5, 3}));
    std::vector<std::uint8_t> sorted{1, 1, 1, 4, 9, 9};
    dedup_bytes(sorted);
    EXPECT_EQ(sorted, (std::vector<std::uint8_t>{1, 4, 9}));
}

// Records shaped like the probe's and the Dolby metadata's, to show the helpers take
// whatever carries the fields they read.
struct Bed {
    std::uint32_t track_index;
    std::string label;
};
enum class Mode { Off, Near, Unknown };
struct Element {
    std::uint8_t raw;
    Mode mode;
};

TEST(CheckText, LfeLabelsAndUnknownBinauralBytes) {
    const std::vector<Bed> beds{{1, "L"}, {2, "LFE"}, {3, "lfe"}, {4, "Lfe2"}, {5, "LF"}, {6, "ÅLFEÅ"}, {7, "L-F-E"}};
    // The match ignores case and accepts "LFE" anywhere in the label, but the three letters must
    // be adjacent: "L-F-E" is left out.
    EXPECT_EQ(lfe_bed_labels(beds), (Texts{"LFE", "lfe", "Lfe2", "ÅLFEÅ"}));
    EXPECT_TRUE(lfe_bed_labels(std::vector<Bed>{}).empty());

    const std::vector<Element> els{{0, Mode::Off}, {0x17, Mode::Unknown}, {1, Mode::Near}, {0x09, Mode::Unknown},
                                   {0x17, Mode::Unknown}};
    // The predicate decides by mode, not by raw value, and the result keeps input order and
    // duplicates.
    auto raw = unknown_binaural_raw_bytes(els, [](Mode m) { return m == Mode::Unknown; });
    EXPECT_EQ(raw, (std::vector<std::uint8_t>{0x17, 0x09, 0x17}));
    // The Binaural metadata row sorts, merges and shows at most four.
    std::sort(raw.begin(), raw.end());
    // Needs the sort before it. In the order 0x17, 0x09, 0x17 the equal bytes are not neighbours
    // and both would stay.
    dedup_bytes(raw);
    EXPECT_EQ(hex_byte_labels(raw, 4), (Texts{"0x09", "0x17"}));
}

}  // namespace
}  // namespace tavik
