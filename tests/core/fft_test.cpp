/*
 * Checks the real and complex transforms against a directly summed DFT in long double, and the
 * inverse against the forward transform. A transform owns its input and output buffers: a test
 * fills input(), calls execute() and reads output(). Nothing is normalised in either direction, so
 * expected values carry the factor n. The remaining tests cover length zero, moves, buffer
 * alignment and use from several threads at once.
 */
#include "core/fft.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::fft {
namespace TAVIK_UNITY_ID {

// Reference DFT in long double, sign -1 forward, +1 backward.
std::vector<std::complex<long double>> dft(const std::vector<std::complex<long double>>& x, int sign) {
    const std::size_t n = x.size();
    std::vector<std::complex<long double>> y(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<long double> s = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // Reducing j * k modulo n in integers keeps the angle within one turn, so large
            // products cost no precision: for n = 8, j = 3, k = 5 the phase is 7/8 of a turn, not
            // 15/8.
            const long double a = sign * 2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) /
                                  static_cast<long double>(n);
            s += x[j] * std::complex<long double>(std::cos(a), std::sin(a));
        }
        y[k] = s;
    }
    return y;
}

// The fixed seed makes a failure repeatable. Braces evaluate left to right, so the real part is
// drawn before the imaginary one.
std::vector<std::complex<long double>> random_signal(std::size_t n, bool real, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<std::complex<long double>> x(n);
    for (auto& v : x) v = {d(rng), real ? 0.0 : d(rng)};
    return x;
}

// Lengths: trivial, odd, prime, powers of two and the sizes the LFE analysis uses.
const std::size_t kLengths[] = {1, 2, 3, 5, 8, 12, 17, 64, 100, 1024, 8192};

// The bound grows with the size of the sums (√n) and the depth of the transform (log2 n). For n =
// 1024 in double it is 1e-14 * 8 * 11 * 32, about 2.8e-11. The added 1 keeps it above zero at n =
// 1, where the logarithm is 0.
template <typename T>
double tolerance(std::size_t n) {
    const double eps = std::is_same_v<T, float> ? 1e-6 : 1e-14;
    return eps * 8.0 * (1.0 + std::log2(static_cast<double>(n))) * std::sqrt(static_cast<double>(n));
}

template <typename T>
void check_real_forward() {
    for (std::size_t n : kLengths) {
        if (n > 1024) continue;  // the O(n²) reference is slow beyond that
        const auto x = random_signal(n, true, static_cast<unsigned>(n));
        RealForward<T> f(n);
        ASSERT_EQ(f.input().size(), n);
        // The spectrum of a real signal mirrors itself, so only the bins up to n / 2 are kept: 5
        // for n = 8, 3 for n = 5.
        ASSERT_EQ(f.output().size(), n / 2 + 1);
        for (std::size_t i = 0; i < n; ++i) f.input()[i] = static_cast<T>(x[i].real());
        f.execute();
        const auto want = dft(x, -1);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(f.output()[k].real(), static_cast<double>(want[k].real()), tolerance<T>(n)) << n << " " << k;
            EXPECT_NEAR(f.output()[k].imag(), static_cast<double>(want[k].imag()), tolerance<T>(n)) << n << " " << k;
        }
    }
}

TEST(Fft, RealForwardMatchesDft) {
    check_real_forward<double>();
    check_real_forward<float>();
}

template <typename T>
void check_real_round_trip() {
    for (std::size_t n : kLengths) {
        const auto x = random_signal(n, true, 7u + static_cast<unsigned>(n));
        RealForward<T> f(n);
        // The inverse must be told n, as the bin count does not give it: lengths 2 and 3 both have
        // 2 bins.
        RealInverse<T> inv(n);
        ASSERT_EQ(inv.input().size(), n / 2 + 1);
        ASSERT_EQ(inv.output().size(), n);
        // The signal itself is the reference here, so no slow DFT is needed and length 8192 is
        // tested as well.
        for (std::size_t i = 0; i < n; ++i) f.input()[i] = static_cast<T>(x[i].real());
        f.execute();
        std::copy(f.output().begin(), f.output().end(), inv.input().begin());
        inv.execute();
        // Unnormalised: the round trip scales by n.
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(inv.output()[i] / static_cast<T>(n), static_cast<double>(x[i].real()), tolerance<T>(n)) << n;
    }
}

TEST(Fft, RealInverseUndoesForwardTimesN) {
    check_real_round_trip<double>();
    check_real_round_trip<float>();
}

template <typename T>
void check_complex(Direction dir) {
    for (std::size_t n : kLengths) {
        if (n > 1024) continue;
        const auto x = random_signal(n, false, 99u + static_cast<unsigned>(n));
        ComplexTransform<T> t(n, dir);
        for (std::size_t i = 0; i < n; ++i)
            t.input()[i] = {static_cast<T>(x[i].real()), static_cast<T>(x[i].imag())};
        t.execute();
        // The reference takes the sign of the exponent, -1 forward and +1 backward, and neither
        // side divides by n.
        const auto want = dft(x, dir == Direction::Forward ? -1 : 1);
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(t.output()[k].real(), static_cast<double>(want[k].real()), tolerance<T>(n)) << n << " " << k;
            EXPECT_NEAR(t.output()[k].imag(), static_cast<double>(want[k].imag()), tolerance<T>(n)) << n << " " << k;
        }
    }
}

TEST(Fft, ComplexBothDirectionsMatchDft) {
    check_complex<double>(Direction::Forward);
    check_complex<double>(Direction::Backward);
    check_complex<float>(Direction::Forward);
    check_complex<float>(Direction::Backward);
}

TEST(Fft, SineLandsInItsBin) {
    // A full-scale cosine on bin 10 of 64 gives n/2 there and nothing elsewhere.
    RealForward<double> f(64);
    // The cosine's energy splits evenly between bins 10 and 54, 32 each; bin 54 lies in the
    // mirrored half, which the output leaves out.
    for (std::size_t i = 0; i < 64; ++i) f.input()[i] = std::cos(2.0 * std::numbers::pi * 10.0 * static_cast<double>(i) / 64.0);
    f.execute();
    for (std::size_t k = 0; k <= 32; ++k) EXPECT_NEAR(std::abs(f.output()[k]), k == 10 ? 32.0 : 0.0, 1e-12) << k;
}

TEST(Fft, ZeroLengthIsAnEmptyTransform) {
    RealForward<double> f(0);
    RealInverse<float> inv(0);
    ComplexTransform<double> c(0, Direction::Forward);
    EXPECT_TRUE(f.input().empty());
    // The rule of n / 2 + 1 bins would give one bin here; length zero is the exception and has
    // none.
    EXPECT_TRUE(f.output().empty());
    EXPECT_TRUE(inv.output().empty());
    f.execute();
    inv.execute();
    c.execute();
}

TEST(Fft, MovedTransformStillRuns) {
    RealForward<float> a(16);
    RealForward<float> b(std::move(a));
    // Only one sample is set, so the test also relies on the rest of the input starting at zero. A
    // unit impulse has the value 1 in each bin.
    b.input()[0] = 1.0f;
    b.execute();
    for (auto v : b.output()) EXPECT_FLOAT_EQ(v.real(), 1.0f);
}

TEST(Fft, BuffersAreAlignedAndZeroed) {
    AlignedBuffer<double> buf(37);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % 16, 0u);
    for (double v : buf.span()) EXPECT_EQ(v, 0.0);
    AlignedBuffer<double> moved = std::move(buf);
    EXPECT_EQ(moved.size(), 37u);
    // Reading the moved-from buffer is deliberate: it must report itself empty, not keep its old
    // size.
    EXPECT_EQ(buf.size(), 0u);
}

TEST(Fft, PlansFromManyThreadsGiveIdenticalResults) {
    // Analyses run in parallel: planning must be safe and every thread must get the
    // bit-identical result of the single-threaded transform.
    const std::size_t n = 4096;
    std::vector<double> x(n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (auto& v : x) v = d(rng);
    // The reference is computed before a thread starts, so its plan is made without competition.
    RealForward<double> ref(n);
    std::copy(x.begin(), x.end(), ref.input().begin());
    ref.execute();
    const std::vector<std::complex<double>> want(ref.output().begin(), ref.output().end());

    // Each thread counts in its own slot, so the counters need no lock; they are read after the
    // joins.
    std::vector<int> mismatches(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The index t is captured by value because the loop changes it; x and want are shared but
        // only read.
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 10; ++rep) {
                RealForward<double> f(n);
                RealInverse<float> other(256 + static_cast<std::size_t>(rep));  // mixed planners at once
                std::copy(x.begin(), x.end(), f.input().begin());
                f.execute();
                other.execute();
                // The comparison is exact on purpose, as a tolerance would hide a thread that got
                // a differently rounded result.
                for (std::size_t k = 0; k < want.size(); ++k)
                    if (f.output()[k] != want[k]) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace tavik::fft
