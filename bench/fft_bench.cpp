// What planning the transforms without FFTW's SIMD codelets costs. core/fft.cpp plans every
// transform with FFTW_NO_SIMD, so that a spectrum, and the up-mix test's and the LFE band's
// figures made from it, have the same bits on every processor (with the codelets, FFTW
// chooses others on a processor without AVX). BM_RealTransform/N/P/S times one real forward
// transform of length N, in single (P = 0) or double (P = 1) precision, with the codelets
// (S = 1, as before) and without them (S = 0, as the check runs): the up-mix test's frames
// (4096) and cepstra (2048), single precision, and the LFE band's zero-padded frames (8192
// at 48 kHz), double.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace TAVIK_UNITY_ID {

template <typename T>
struct Fftw;
template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    static Plan plan(int n, float* in, fftwf_complex* out, unsigned flags) { return fftwf_plan_dft_r2c_1d(n, in, out, flags); }
    static void run(Plan p) { fftwf_execute(p); }
    static void destroy(Plan p) { fftwf_destroy_plan(p); }
    static void* alloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* p) { fftwf_free(p); }
    using Cx = fftwf_complex;
};
template <>
struct Fftw<double> {
    using Plan = fftw_plan;
    static Plan plan(int n, double* in, fftw_complex* out, unsigned flags) { return fftw_plan_dft_r2c_1d(n, in, out, flags); }
    static void run(Plan p) { fftw_execute(p); }
    static void destroy(Plan p) { fftw_destroy_plan(p); }
    static void* alloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* p) { fftw_free(p); }
    using Cx = fftw_complex;
};

template <typename T>
void transform(benchmark::State& state, int n, bool simd) {
    using F = Fftw<T>;
    auto* in = static_cast<T*>(F::alloc(sizeof(T) * static_cast<std::size_t>(n)));
    auto* out = static_cast<typename F::Cx*>(F::alloc(sizeof(typename F::Cx) * static_cast<std::size_t>(n / 2 + 1)));
    const unsigned flags = FFTW_ESTIMATE | (simd ? 0u : FFTW_NO_SIMD);
    typename F::Plan p = F::plan(n, in, out, flags);
    for (int i = 0; i < n; ++i) in[i] = static_cast<T>(std::sin(0.01 * i) + 0.001 * (i % 7));
    for (auto _ : state) {
        F::run(p);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    F::destroy(p);
    F::release(in);
    F::release(out);
}

void BM_RealTransform(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool simd = state.range(2) != 0;
    if (state.range(1) == 0) transform<float>(state, n, simd);
    else transform<double>(state, n, simd);
}
BENCHMARK(BM_RealTransform)
    ->Args({4096, 0, 1})->Args({4096, 0, 0})
    ->Args({2048, 0, 1})->Args({2048, 0, 0})
    ->Args({8192, 1, 1})->Args({8192, 1, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
