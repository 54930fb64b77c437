/*
 * Checks the functions that turn one stored sample into its absolute value as a double, and the
 * lookup that picks one by format tag and bit depth. Samples are built as raw bytes, so decoding
 * is covered along with scaling.
 */
#include "measure/abs_sample.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::ByteBuilder;

// Dividing by a power of two is exact in a double, so equality is safe to test. 0xFFFFFF must be
// sign-extended to -1, giving 2^-23; read as unsigned it would come out near 2.
TEST(AbsSample, IntegersScaleSoThatTheMostNegativeReadsOne) {
    EXPECT_EQ(abs_sample_i16(ByteBuilder().u16(0x8000).bytes), 1.0);
    EXPECT_EQ(abs_sample_i16(ByteBuilder().u16(0x7FFF).bytes), 32767.0 / 32768.0);
    EXPECT_EQ(abs_sample_i16(ByteBuilder().u16(0xFFFF).bytes), 0x1p-15);
    EXPECT_EQ(abs_sample_i24(ByteBuilder().u24(0x800000).bytes), 1.0);
    EXPECT_EQ(abs_sample_i24(ByteBuilder().u24(0xFFFFFF).bytes), 0x1p-23);
    EXPECT_EQ(abs_sample_i24(ByteBuilder().u24(0x000008).bytes), 0x1p-20);
    EXPECT_EQ(abs_sample_i32(ByteBuilder().u32(0x80000000u).bytes), 1.0);
    EXPECT_EQ(abs_sample_i32(ByteBuilder().u32(0xFFFFFFFFu).bytes), 0x1p-31);
}

TEST(AbsSample, FloatsDropTheSignAndKeepNanAndInfinity) {
    // The expected value is the float 0.1f widened, which differs from the double 0.1.
    EXPECT_EQ(abs_sample_f32(ByteBuilder().f32(-0.1f).bytes), static_cast<double>(0.1f));
    EXPECT_EQ(abs_sample_f64(ByteBuilder().f64(-1e-5).bytes), 1e-5);
    // NaN is unequal to itself, so it needs isnan.
    EXPECT_TRUE(std::isnan(abs_sample_f32(ByteBuilder().f32(-std::numeric_limits<float>::quiet_NaN()).bytes)));
    EXPECT_EQ(abs_sample_f64(ByteBuilder().f64(-std::numeric_limits<double>::infinity()).bytes),
              std::numeric_limits<double>::infinity());
}

TEST(AbsSample, ReaderByFormat) {
    EXPECT_EQ(abs_sample_reader(1, 16), &abs_sample_i16);
    EXPECT_EQ(abs_sample_reader(1, 24), &abs_sample_i24);
    EXPECT_EQ(abs_sample_reader(1, 32), &abs_sample_i32);
    EXPECT_EQ(abs_sample_reader(3, 32), &abs_sample_f32);
    EXPECT_EQ(abs_sample_reader(3, 64), &abs_sample_f64);
    // An unsupported pair gives a null pointer, which a caller has to test before calling through
    // it. The tag and the depth must match together: 16 bits works with tag 1 but not with tag 3.
    EXPECT_EQ(abs_sample_reader(1, 8), nullptr);
    EXPECT_EQ(abs_sample_reader(3, 16), nullptr);
    EXPECT_EQ(abs_sample_reader(0xFFFE, 24), nullptr);
    EXPECT_EQ(unsupported_pcm_format_message(1, 8), "unsupported PCM format for object removal (tag 0x0001, 8 bits)");
    EXPECT_EQ(unsupported_pcm_format_message(0xFFFE, 24),
              "unsupported PCM format for object removal (tag 0xfffe, 24 bits)");
}

}  // namespace
}  // namespace tavik
