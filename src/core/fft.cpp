/*
 * Runs one-dimensional FFTW transforms in float or double. A constructor allocates zeroed input
 * and output buffers, then make_plan builds a plan bound to those two addresses; execute() runs
 * that plan, and the destructor destroys it before the buffers go. Api<T> picks the FFTW precision
 * at compile time, so each transform class is written once and holds its plan as a void pointer.
 * Length 0 passes through as null buffers and a null plan, which the later steps skip.
 */
#include "core/fft.hpp"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include <fftw3.h>

namespace tavik::fft {
namespace {

// FFTW's planner keeps global state; every plan creation and destruction, in either
// precision, goes through this one lock.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Estimated plans without the library's SIMD codelets: a plan then depends on the length
// alone, not on the vector units of the processor (with them, FFTW chooses other codelets
// on a processor without AVX, and the spectra differ in their last bits), so a transform
// gives the same bits on every machine.
constexpr unsigned kPlanFlags = FFTW_ESTIMATE | FFTW_NO_SIMD;

template <typename T>
struct Api;

template <>
struct Api<double> {
    using Plan = fftw_plan;
    using Cx = fftw_complex;
    static void* malloc(std::size_t bytes) { return fftw_malloc(bytes); }
    static void free(void* p) { fftw_free(p); }
    static Plan r2c(int n, double* in, std::complex<double>* out) {
        // std::complex<double> and fftw_complex both hold the real part, then the imaginary, so
        // the cast changes no data.
        return fftw_plan_dft_r2c_1d(n, in, reinterpret_cast<Cx*>(out), kPlanFlags);
    }
    static Plan c2r(int n, std::complex<double>* in, double* out) {
        return fftw_plan_dft_c2r_1d(n, reinterpret_cast<Cx*>(in), out, kPlanFlags);
    }
    static Plan c2c(int n, std::complex<double>* in, std::complex<double>* out, int sign) {
        return fftw_plan_dft_1d(n, reinterpret_cast<Cx*>(in), reinterpret_cast<Cx*>(out), sign, kPlanFlags);
    }
    static void execute(void* p) { fftw_execute(static_cast<Plan>(p)); }
    static void destroy(void* p) { fftw_destroy_plan(static_cast<Plan>(p)); }
};

template <>
struct Api<float> {
    using Plan = fftwf_plan;
    using Cx = fftwf_complex;
    static void* malloc(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void free(void* p) { fftwf_free(p); }
    static Plan r2c(int n, float* in, std::complex<float>* out) {
        return fftwf_plan_dft_r2c_1d(n, in, reinterpret_cast<Cx*>(out), kPlanFlags);
    }
    static Plan c2r(int n, std::complex<float>* in, float* out) {
        return fftwf_plan_dft_c2r_1d(n, reinterpret_cast<Cx*>(in), out, kPlanFlags);
    }
    static Plan c2c(int n, std::complex<float>* in, std::complex<float>* out, int sign) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<Cx*>(in), reinterpret_cast<Cx*>(out), sign, kPlanFlags);
    }
    static void execute(void* p) { fftwf_execute(static_cast<Plan>(p)); }
    static void destroy(void* p) { fftwf_destroy_plan(static_cast<Plan>(p)); }
};

// Unwraps std::complex, so that AlignedBuffer<std::complex<float>> allocates and frees through
// Api<float>.
template <typename T>
struct Scalar {
    using type = T;
};
template <typename T>
struct Scalar<std::complex<T>> {
    using type = T;
};

int checked_length(std::size_t n) {
    // FFTW takes the length as an int: 2147483647 passes, 2147483648 throws instead of wrapping to
    // a negative length.
    if (n > static_cast<std::size_t>(INT_MAX)) throw std::bad_alloc();
    return static_cast<int>(n);
}

// Plan under the lock; a planner that gives up is treated like an allocation failure.
template <typename Make>
void* make_plan(std::size_t n, Make&& make) {
    // A null plan marks the empty transform; the planner is not asked for length 0.
    if (n == 0) return nullptr;
    const int len = checked_length(n);
    std::lock_guard lock(planner_mutex());
    void* p = make(len);
    if (!p) throw std::bad_alloc();
    return p;
}

template <typename T>
void destroy_plan(void* p) {
    if (!p) return;
    std::lock_guard lock(planner_mutex());
    Api<T>::destroy(p);
}

}  // namespace

template <typename T>
AlignedBuffer<T>::AlignedBuffer(std::size_t n) : size_(n) {
    if (n == 0) return;
    // Keeps the byte count from wrapping: with a 64-bit size_t and 16-byte elements, n = 2^60
    // would multiply to 0 and leave a huge size_ over a tiny block.
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = Api<typename Scalar<T>::type>::malloc(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    std::memset(p, 0, n * sizeof(T));
    data_ = static_cast<T*>(p);
}

template <typename T>
AlignedBuffer<T>::~AlignedBuffer() {
    if (data_) Api<typename Scalar<T>::type>::free(data_);
}

template <typename T>
AlignedBuffer<T>& AlignedBuffer<T>::operator=(AlignedBuffer&& o) noexcept {
    // Without this test a self-assignment would free the block and then keep pointing at it. After
    // a real move the source is null with size 0, so its destructor frees nothing.
    if (this != &o) {
        if (data_) Api<typename Scalar<T>::type>::free(data_);
        data_ = std::exchange(o.data_, nullptr);
        size_ = std::exchange(o.size_, 0);
    }
    return *this;
}

// Length 8 gives 5 bins and length 7 gives 4; the rest are mirrored conjugates. Planning comes
// last because the plan records the buffers' addresses; if it throws, the buffers already built
// free themselves.
template <typename T>
RealForward<T>::RealForward(std::size_t n) : n_(n), in_(n), out_(n == 0 ? 0 : n / 2 + 1) {
    plan_ = make_plan(n, [&](int len) { return static_cast<void*>(Api<T>::r2c(len, in_.data(), out_.data())); });
}
// The plan stays usable after a move because the buffers hand over their pointers, not their
// contents, so the addresses it recorded still hold. Setting the source's plan to null keeps it
// from being destroyed twice.
template <typename T>
RealForward<T>::RealForward(RealForward&& o) noexcept
    : n_(std::exchange(o.n_, 0)), in_(std::move(o.in_)), out_(std::move(o.out_)), plan_(std::exchange(o.plan_, nullptr)) {}
template <typename T>
RealForward<T>::~RealForward() {
    destroy_plan<T>(plan_);
}
template <typename T>
void RealForward<T>::execute() {
    if (plan_) Api<T>::execute(plan_);
}

// Lengths 6 and 7 both take 4 bins, so n cannot be worked out from the input and must be given.
template <typename T>
RealInverse<T>::RealInverse(std::size_t n) : n_(n), in_(n == 0 ? 0 : n / 2 + 1), out_(n) {
    plan_ = make_plan(n, [&](int len) { return static_cast<void*>(Api<T>::c2r(len, in_.data(), out_.data())); });
}
template <typename T>
RealInverse<T>::RealInverse(RealInverse&& o) noexcept
    : n_(std::exchange(o.n_, 0)), in_(std::move(o.in_)), out_(std::move(o.out_)), plan_(std::exchange(o.plan_, nullptr)) {}
template <typename T>
RealInverse<T>::~RealInverse() {
    destroy_plan<T>(plan_);
}
template <typename T>
void RealInverse<T>::execute() {
    if (plan_) Api<T>::execute(plan_);
}

template <typename T>
ComplexTransform<T>::ComplexTransform(std::size_t n, Direction dir) : n_(n), in_(n), out_(n) {
    const int sign = dir == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    plan_ = make_plan(n, [&](int len) { return static_cast<void*>(Api<T>::c2c(len, in_.data(), out_.data(), sign)); });
}
template <typename T>
ComplexTransform<T>::ComplexTransform(ComplexTransform&& o) noexcept
    : n_(std::exchange(o.n_, 0)), in_(std::move(o.in_)), out_(std::move(o.out_)), plan_(std::exchange(o.plan_, nullptr)) {}
template <typename T>
ComplexTransform<T>::~ComplexTransform() {
    destroy_plan<T>(plan_);
}
template <typename T>
void ComplexTransform<T>::execute() {
    if (plan_) Api<T>::execute(plan_);
}

// The member bodies are visible only here, so a further element type needs its line here and an
// extern line in the header, and a further precision an Api specialisation too.
template class AlignedBuffer<float>;
template class AlignedBuffer<double>;
template class AlignedBuffer<std::complex<float>>;
template class AlignedBuffer<std::complex<double>>;
template class RealForward<float>;
template class RealForward<double>;
template class RealInverse<float>;
template class RealInverse<double>;
template class ComplexTransform<float>;
template class ComplexTransform<double>;

}  // namespace tavik::fft
