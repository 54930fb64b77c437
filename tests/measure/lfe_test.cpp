#include "measure/lfe.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/master_reader.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The LFE band the check measures on channel `index` of the master at `path`; `adjust`
// changes what was read first.
Result<LfeBandStats> analyze(const std::filesystem::path& path, std::uint64_t index,
                             const std::function<void(Master&)>& adjust = {}) {
    auto pass = test::measure_master_at(path, {.lfe_channel = index}, adjust);
    if (!pass) return fail(pass.error());
    return std::move(pass->lfe.value());
}

// A 5.1 file (L R C LFE Ls Rs) whose LFE holds `lfe` and whose other channels hold a loud
// tone that must not leak into the analysis.
void write_51(const std::filesystem::path& path, std::uint32_t rate, const std::vector<float>& lfe) {
    auto decoy = test::sine(3000.0, -1.0, rate, lfe.size());
    test::write_float_wav(path, rate, 6, test::interleave({decoy, decoy, decoy, lfe, decoy, decoy}));
}

TEST(LfeBandLimit, SineAbove400HzIsFoundAtItsLevel) {
    // 1 kHz at amplitude 0.1 (-20 dBFS), two seconds: several blocks and many frames.
    test::TempDir dir;
    struct Case {
        std::uint32_t rate;
        double bin_hz;  // fs / (2n)
    };
    for (auto [rate, bin_hz] : {Case{48000, 5.859375}, Case{44100, 5.38330078125}, Case{96000, 5.859375}}) {
        const auto path = dir / ("sine" + std::to_string(rate) + ".wav");
        write_51(path, rate, test::sine(1000.0, -20.0, rate, 2 * rate));
        auto r = analyze(path, 3);
        ASSERT_TRUE(r) << r.error().full();
        EXPECT_EQ(r->channel_index, 3u);
        ASSERT_TRUE(r->above_400hz_peak_hz && r->above_400hz_peak_dbfs) << rate;
        EXPECT_NEAR(*r->above_400hz_peak_hz, 1000.0, bin_hz) << rate;
        // The reported frequency is a whole bin of the expected width.
        const double bins = *r->above_400hz_peak_hz / bin_hz;
        EXPECT_EQ(bins, std::round(bins)) << rate;
        EXPECT_NEAR(*r->above_400hz_peak_dbfs, -20.0, 0.2) << rate;
        EXPECT_NEAR(r->total_rms_db, -20.0 - 10.0 * std::log10(2.0), 1e-3) << rate;
        ASSERT_TRUE(r->peak_dbfs);
        EXPECT_NEAR(*r->peak_dbfs, -20.0, 1e-3) << rate;
        // Nearly all of a 1 kHz tone passes the 200 Hz high-pass.
        ASSERT_TRUE(r->hf_ratio_db);
        EXPECT_NEAR(*r->hf_ratio_db, 0.0, 0.05) << rate;
    }
}

TEST(LfeBandLimit, LowOnlyContentAndWhiteNoise) {
    test::TempDir dir;
    write_51(dir / "low.wav", 48000, test::sine(50.0, -6.0, 48000, 96000));
    auto low = analyze(dir / "low.wav", 3);
    ASSERT_TRUE(low) << low.error().full();
    ASSERT_TRUE(low->hf_ratio_db);
    EXPECT_LT(*low->hf_ratio_db, -40.0);
    ASSERT_TRUE(low->above_400hz_peak_dbfs);
    // Only the onset and the cut at the end leak above 400 Hz.
    EXPECT_LT(*low->above_400hz_peak_dbfs, -50.0);
    EXPECT_GE(*low->above_400hz_peak_hz, 398.4375);

    write_51(dir / "noise.wav", 48000, test::white_noise(96000, -10.0, 7));
    auto noise = analyze(dir / "noise.wav", 3);
    ASSERT_TRUE(noise) << noise.error().full();
    ASSERT_TRUE(noise->hf_ratio_db);
    EXPECT_NEAR(*noise->hf_ratio_db, 0.0, 0.2);
    // Uniform noise of peak p has an RMS of p/sqrt(3).
    EXPECT_NEAR(noise->total_rms_db, -10.0 - 10.0 * std::log10(3.0), 0.05);
    EXPECT_NEAR(low->total_rms_db, -6.0 - 10.0 * std::log10(2.0), 1e-3);
}

TEST(LfeBandLimit, HighPassIsFourthOrderButterworthAt200Hz) {
    // Steady-state power gain 1 / (1 + (200/f)^8): -3 dB at the corner. Four seconds make
    // the onset transient negligible.
    test::TempDir dir;
    const std::pair<double, double> cases[] = {{100.0, -24.07}, {200.0, -3.01}, {400.0, -0.017}, {800.0, 0.0}};
    for (auto [freq, want_db] : cases) {
        test::write_float_wav(dir / "hp.wav", 48000, 1, test::sine(freq, -6.0, 48000, 4 * 48000));
        auto r = analyze(dir / "hp.wav", 0);
        ASSERT_TRUE(r && r->hf_ratio_db);
        EXPECT_NEAR(*r->hf_ratio_db, want_db, 0.05) << freq;
    }
}

TEST(LfeBandLimit, SpectrumIgnoresBinsBelow400Hz) {
    // A louder 300 Hz tone is not examined; the quieter 1 kHz tone above it is what counts.
    test::TempDir dir;
    auto loud = test::sine(300.0, -6.0, 48000, 48000);
    const auto quiet = test::sine(1000.0, -20.0, 48000, 48000);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] += quiet[i];
    test::write_float_wav(dir / "mix.wav", 48000, 1, loud);
    auto r = analyze(dir / "mix.wav", 0);
    ASSERT_TRUE(r && r->above_400hz_peak_hz && r->above_400hz_peak_dbfs);
    EXPECT_NEAR(*r->above_400hz_peak_hz, 1000.0, 5.859375);
    EXPECT_NEAR(*r->above_400hz_peak_dbfs, -20.0, 0.2);
}

TEST(LfeBandLimit, ALaterToneWinsOnlyWhenItIsLouder) {
    // A second of 1 kHz, then a second of 2 kHz a hair louder or softer (both equally far
    // from a bin centre, so their peaks differ by the level step alone): the louder one
    // counts, however late it comes, and most bins are never the loudest.
    test::TempDir dir;
    struct Case {
        double step_db;
        double want_hz;
    };
    for (const auto [step_db, want_hz] : {Case{0.05, 2000.0}, Case{-0.05, 1000.0}}) {
        auto x = test::sine(1000.0, -20.0, 48000, 48000);
        const auto later = test::sine(2000.0, -20.0 + step_db, 48000, 48000);
        x.insert(x.end(), later.begin(), later.end());
        test::write_float_wav(dir / "two.wav", 48000, 1, x);
        auto r = analyze(dir / "two.wav", 0);
        ASSERT_TRUE(r && r->above_400hz_peak_hz && r->above_400hz_peak_dbfs) << step_db;
        EXPECT_NEAR(*r->above_400hz_peak_hz, want_hz, 5.859375) << step_db;
        EXPECT_NEAR(*r->above_400hz_peak_dbfs, -20.0 + std::max(step_db, 0.0), 0.2) << step_db;
    }
}

TEST(LfeBandLimit, SilentLfe) {
    test::TempDir dir;
    write_51(dir / "silent.wav", 48000, test::silence(48000));
    auto r = analyze(dir / "silent.wav", 3);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, (LfeBandStats{3, kMinusInf, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    json::Writer w;
    serialize_lfe_band_stats(w, *r);
    EXPECT_EQ(w.take(),
              R"({"channel_index":3,"total_rms_db":null,"hf_ratio_db":null,"peak_dbfs":null,)"
              R"("above_400hz_peak_dbfs":null,"above_400hz_peak_hz":null})");
}

TEST(LfeBandLimit, NonFiniteSamplesNeitherFilterNorFrame) {
    // The same tone with NaN and infinities spliced in must give exactly the figures of
    // the clean tone: skipped samples touch no sum, filter state or frame.
    test::TempDir dir;
    const auto clean = test::sine(700.0, -12.0, 48000, 30000);
    std::vector<float> dirty;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        if (i % 97 == 5) dirty.push_back(std::numeric_limits<float>::quiet_NaN());
        if (i % 131 == 7) dirty.push_back(-std::numeric_limits<float>::infinity());
        dirty.push_back(clean[i]);
    }
    test::write_float_wav(dir / "clean.wav", 48000, 1, clean);
    test::write_float_wav(dir / "dirty.wav", 48000, 2, test::interleave({test::silence(dirty.size()), dirty}));
    auto a = analyze(dir / "clean.wav", 0);
    auto b = analyze(dir / "dirty.wav", 1);
    ASSERT_TRUE(a && b);
    b->channel_index = 0;
    EXPECT_EQ(*a, *b);

    // Nothing but non-finite samples behaves like silence.
    std::vector<float> junk(5000, std::numeric_limits<float>::quiet_NaN());
    test::inject_inf(junk, 10);
    test::write_float_wav(dir / "junk.wav", 48000, 1, junk);
    auto j = analyze(dir / "junk.wav", 0);
    ASSERT_TRUE(j);
    EXPECT_EQ(*j, (LfeBandStats{0, kMinusInf, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(LfeBandLimit, FileShorterThanHalfAFrameIsStillExamined) {
    // 1000 samples never fill a 4096 frame from its initial 2048 zeros; the tail push does.
    test::TempDir dir;
    test::write_float_wav(dir / "short.wav", 48000, 1, test::sine(2000.0, -6.0, 48000, 1000));
    auto r = analyze(dir / "short.wav", 0);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(r->above_400hz_peak_hz);
    EXPECT_NEAR(*r->above_400hz_peak_hz, 2000.0, 2 * 5.859375);
}

TEST(LfeBandLimit, RefusalsComeBeforeTheSamplesAreRead) {
    test::TempDir dir;
    const auto path = dir / "m.wav";
    test::write_float_wav(path, 48000, 6, test::silence(6 * 1000));
    auto r = analyze(path, 6);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "LFE channel index 6 out of range (file has 6 channels)");

    // A header claiming an absurd rate is refused before anything is allocated for it,
    // even when the data chunk claims more than the file holds.
    r = analyze(path, 3, [](Master& m) {
        m.info.sample_rate = 4'000'000'000u;
        m.info.data_size += 1000;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(),
              "sample rate 4000000000 Hz is too high for the LFE spectrum (frames above 262144 samples)");

    // A valid index reaches the stream and its error.
    r = analyze(path, 5, [](Master& m) { m.info.data_size += 1000; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "failed to fill whole buffer");
}

TEST(LfeBandLimit, JsonFormKeepsKeyOrder) {
    LfeBandStats v{3, -31.5, -42.25, -12.0, -60.5, 1001.953125};
    json::Writer w;
    {
        auto o = w.object();
        serialize_field_opt_lfe_band_stats(o, "lfe", v);
        serialize_field_opt_lfe_band_stats(o, "none", std::nullopt);
    }
    EXPECT_EQ(w.take(),
              R"({"lfe":{"channel_index":3,"total_rms_db":-31.5,"hf_ratio_db":-42.25,"peak_dbfs":-12.0,)"
              R"("above_400hz_peak_dbfs":-60.5,"above_400hz_peak_hz":1001.953125},"none":null})");
}

}  // namespace
}  // namespace tavik
