#include "measure/channel_stats.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cpu_tiers.hpp"
#include "support/master_reader.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The levels the measurement pass gives of the master at `path`, read as the check reads it.
Result<ChannelLevels> measure(const std::filesystem::path& path) {
    auto pass = test::measure_master_at(path, {.channel_levels = true});
    if (!pass) return fail(pass.error());
    if (!pass->channel_levels) return fail("no levels");
    return *pass->channel_levels;
}

TEST(ChannelLevels, SineAtMinus20AcrossFormatsAndBlocks) {
    // Two seconds at 48 kHz span two blocks; the sine's crest lands on a sample, so the
    // peak is the amplitude and the RMS sits 3.0103 dB below it.
    test::TempDir dir;
    const auto tone = test::sine(1000.0, -20.0, 48000, 96000);
    const auto samples = test::interleave({tone, test::silence(tone.size()), tone});
    struct Case {
        const char* name;
        std::uint16_t tag, bits;
        double tol;
    };
    const Case cases[] = {{"f32.wav", test::kFloat, 32, 1e-5},
                          {"f64.wav", test::kFloat, 64, 1e-5},
                          {"p16.wav", test::kPcm, 16, 2e-3},
                          {"p24.wav", test::kPcm, 24, 1e-4}};
    for (const auto& c : cases) {
        test::WavSpec spec{.channels = 3, .bits = c.bits, .format_tag = c.tag};
        test::write_wav(dir / c.name, spec, samples);
        auto levels = measure(dir / c.name);
        ASSERT_TRUE(levels) << c.name << ": " << levels.error().full();
        ASSERT_EQ(levels->rms_db.size(), 3u);
        ASSERT_EQ(levels->peak_db.size(), 3u);
        for (std::size_t ch : {0u, 2u}) {
            EXPECT_NEAR(levels->rms_db[ch], -20.0 - 10.0 * std::log10(2.0), c.tol) << c.name;
            EXPECT_NEAR(levels->peak_db[ch], -20.0, c.tol) << c.name;
        }
        // A channel of all zeros has neither level.
        EXPECT_EQ(levels->rms_db[1], kMinusInf) << c.name;
        EXPECT_EQ(levels->peak_db[1], kMinusInf) << c.name;
    }
}

TEST(ChannelLevels, NonFiniteSamplesAreSkipped) {
    test::TempDir dir;
    // Channel 0: 0.5, NaN, -0.25, +Inf, -Inf repeated; channel 1: only NaN and infinities;
    // channel 2: a -1.0 peak among NaNs.
    std::vector<float> ch0, ch1, ch2;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 1000; ++i) {
        const float a[] = {0.5f, nan, -0.25f, inf, -inf};
        const float b[] = {nan, inf, -inf, nan, nan};
        const float c[] = {nan, -1.0f, nan, 0.0f, 0.0f};
        ch0.insert(ch0.end(), std::begin(a), std::end(a));
        ch1.insert(ch1.end(), std::begin(b), std::end(b));
        ch2.insert(ch2.end(), std::begin(c), std::end(c));
    }
    // Channels are measured eight side by side and the rest one by one: 19 channels
    // repeating the three patterns go through both ways.
    for (const std::size_t channels : {std::size_t{3}, std::size_t{19}}) {
        SCOPED_TRACE(channels);
        std::vector<std::vector<float>> chs;
        for (std::size_t c = 0; c < channels; ++c) chs.push_back(c % 3 == 0 ? ch0 : c % 3 == 1 ? ch1 : ch2);
        const auto path = dir / ("nan" + std::to_string(channels) + ".wav");
        test::write_float_wav(path, 48000, static_cast<std::uint16_t>(channels), test::interleave(chs));
        auto levels = measure(path);
        ASSERT_TRUE(levels) << levels.error().full();
        for (std::size_t c = 0; c < channels; ++c) {
            SCOPED_TRACE(c);
            if (c % 3 == 0) {
                EXPECT_DOUBLE_EQ(levels->rms_db[c], 20.0 * std::log10(std::sqrt((0.25 + 0.0625) / 2.0)));
                EXPECT_DOUBLE_EQ(levels->peak_db[c], 20.0 * std::log10(0.5));
            } else if (c % 3 == 1) {
                EXPECT_EQ(levels->rms_db[c], kMinusInf);
                EXPECT_EQ(levels->peak_db[c], kMinusInf);
            } else {
                EXPECT_DOUBLE_EQ(levels->rms_db[c], 20.0 * std::log10(std::sqrt(1.0 / 3.0)));
                EXPECT_EQ(levels->peak_db[c], 0.0);
            }
        }
    }
}

// Many channels go through the meter several groups of eight at a time; each channel must
// still read what it reads alone, summed in frame order. 45 channels: four groups, one
// more, and five left over; some with NaN and infinities; fed whole, and split in two
// channel ranges at odd places, as the whole-master pass shares them out.
TEST(ChannelLevels, ManyChannelsReadEachAsItReadsAlone) {
    constexpr std::size_t kCh = 45;
    constexpr std::size_t kFrames = 3000;
    std::vector<std::vector<float>> ch;
    for (std::size_t c = 0; c < kCh; ++c) ch.push_back(test::white_noise(kFrames, -30.0 + double(c % 29), 800 + c));
    test::inject_nan(ch[3], 17);
    test::inject_inf(ch[33], 2999, false);
    test::inject_inf(ch[42], 0, true);
    ch[20] = test::silence(kFrames);
    const auto x = test::interleave(ch);

    ChannelLevels expected;
    for (const auto& c : ch) {
        double sum = 0.0, peak = 0.0;
        std::uint64_t n = 0;
        for (float v : c) {
            if (!std::isfinite(v)) continue;
            sum += double(v) * double(v);
            peak = std::max(peak, std::fabs(double(v)));
            ++n;
        }
        const double m = n ? sum / double(n) : 0.0;
        expected.rms_db.push_back(m > 0.0 ? 20.0 * std::log10(std::sqrt(m)) : kMinusInf);
        expected.peak_db.push_back(peak > 0.0 ? 20.0 * std::log10(peak) : kMinusInf);
    }
    for (std::size_t split : {kCh, std::size_t{23}, std::size_t{1}, std::size_t{40}}) {
        ChannelLevelsMeter meter(kCh);
        // Blocks of uneven length, as the last block of a file is.
        for (std::size_t f = 0; f < kFrames; f += 1000 + f % 7) {
            const std::size_t n = std::min<std::size_t>(1000 + f % 7, kFrames - f);
            const std::span<const float> block(x.data() + f * kCh, n * kCh);
            meter.add_channels(block, 0, split);
            meter.add_channels(block, split, kCh);
        }
        const auto got = meter.finish();
        EXPECT_EQ(got.rms_db, expected.rms_db) << "split at " << split;
        EXPECT_EQ(got.peak_db, expected.peak_db) << "split at " << split;
    }
}

TEST(ChannelLevels, FullScaleNegativePcmAndEmptyData) {
    test::TempDir dir;
    // 16-bit 0x8000 decodes to exactly -1.0: 0 dB both ways.
    test::WavSpec spec{.channels = 1, .bits = 16};
    test::write_wav_bytes(dir / "neg.wav", spec, test::ByteBuilder{}.u16(0x8000).u16(0x8000).bytes);
    auto levels = measure(dir / "neg.wav");
    ASSERT_TRUE(levels) << levels.error().full();
    EXPECT_EQ(levels->rms_db, std::vector<double>{0.0});
    EXPECT_EQ(levels->peak_db, std::vector<double>{0.0});

    // No frame at all: every channel is silent, one entry each.
    test::write_wav_bytes(dir / "empty.wav", test::WavSpec{.channels = 2}, {});
    levels = measure(dir / "empty.wav");
    ASSERT_TRUE(levels) << levels.error().full();
    EXPECT_EQ(levels->rms_db, (std::vector<double>{kMinusInf, kMinusInf}));
    EXPECT_EQ(levels->peak_db, (std::vector<double>{kMinusInf, kMinusInf}));
}

TEST(ChannelLevels, StreamErrorsPassUnchanged) {
    test::TempDir dir;
    // A data chunk that claims more than the file holds fails at the missing bytes, and
    // no partial result comes back.
    test::WavSpec lying{.channels = 2, .bits = 16, .data_size_field = 400000};
    test::write_wav(dir / "cut.wav", lying, test::silence(2 * 70000));
    auto r = measure(dir / "cut.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "failed to fill whole buffer");
}

TEST(ChannelLevels, JsonForm) {
    ChannelLevels v{{-23.1, kMinusInf}, {-3.2, kMinusInf}};
    json::Writer w;
    serialize_channel_levels(w, v);
    EXPECT_EQ(w.take(), R"({"rms_db":[-23.1,null],"peak_db":[-3.2,null]})");

    json::Writer w2;
    {
        auto o = w2.object();
        serialize_field_opt_channel_levels(o, "channel_stats", std::nullopt);
        serialize_field_opt_channel_levels(o, "again", ChannelLevels{{-6.0}, {0.0}});
    }
    EXPECT_EQ(w2.take(), R"({"channel_stats":null,"again":{"rms_db":[-6.0],"peak_db":[0.0]}})");
}

// Every form of the sums gives the plain form's levels bit for bit: channel counts around the
// groups of eight and the four groups taken at once, ranges that start inside a group,
// blocks that end inside a tile of frames, integer-like finite programme (the peak found on
// the bits) and programme with NaN and infinities (the sample-by-sample skip).
TEST(ChannelLevelsForms, EveryTierMeasuresAsThePlainForm) {
    constexpr std::size_t kFrames = 1300;
    for (std::size_t channels : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 40u, 45u}) {
        for (bool finite : {true, false}) {
            SCOPED_TRACE(std::to_string(channels) + (finite ? " finite" : " with NaN and infinities"));
            std::vector<std::vector<float>> ch;
            for (std::size_t c = 0; c < channels; ++c) ch.push_back(test::white_noise(kFrames, -40.0 + double(c % 31), 300 + c));
            if (!finite) {
                test::inject_nan(ch[channels - 1], 600);
                test::inject_inf(ch[channels / 2], 1299, true);
                test::inject_inf(ch[0], 0, false);
            }
            const auto x = test::interleave(ch);
            std::vector<ChannelLevels> got;
            for (CpuTier tier : test::runnable_tiers()) {
                ChannelLevelsMeter meter(channels, tier);
                const std::size_t split = std::min<std::size_t>(3, channels);
                for (std::size_t f = 0; f < kFrames; f += 511) {
                    const std::size_t n = std::min<std::size_t>(511, kFrames - f);
                    const std::span<const float> block(x.data() + f * channels, n * channels);
                    meter.add_channels(block, 0, split);
                    meter.add_channels(block, split, channels);
                }
                got.push_back(meter.finish());
            }
            for (std::size_t t = 1; t < got.size(); ++t) {
                SCOPED_TRACE(test::tier_trace(test::runnable_tiers()[t]));
                EXPECT_EQ(got[t].rms_db, got[0].rms_db);
                EXPECT_EQ(got[t].peak_db, got[0].peak_db);
            }
        }
    }
}

}  // namespace
}  // namespace tavik
