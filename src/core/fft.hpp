#pragma once
// Thin wrapper over FFTW, single and double precision. Each transform object owns its
// plan and its aligned input and output buffers; fill input(), call execute(), read
// output(). Transforms are unnormalised (a forward then inverse pass scales by n).
//
// Plans are made with FFTW_ESTIMATE and FFTW_NO_SIMD, so the same length always gets the
// same plan, and the same results, whatever the timing or the processor. FFTW's planner is not thread-safe: creating and
// destroying plans is serialised under one process-wide lock, while execute() runs
// freely on any thread (one object per thread).
//
// A length of 0 gives an empty transform whose execute() does nothing. Allocation
// failure throws std::bad_alloc, like a std::vector would; callers that take a length
// from a file bound it first.
#include <complex>
#include <cstddef>
#include <span>
#include <utility>

namespace tavik::fft {

// An fftw_malloc'ed array of T (SIMD-aligned), zero-filled on creation.
template <typename T>
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t n);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<T> span() { return {data_, size_}; }
    std::span<const T> span() const { return {data_, size_}; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

enum class Direction { Forward, Backward };

// Real-input forward transform of length n: n reals in, n/2 + 1 complex bins out
// (X[k] = sum x[j]·e^(-2πi·jk/n)).
template <typename T>
class RealForward {
public:
    explicit RealForward(std::size_t n);
    ~RealForward();
    RealForward(RealForward&& o) noexcept;
    RealForward& operator=(RealForward&&) = delete;
    RealForward(const RealForward&) = delete;
    RealForward& operator=(const RealForward&) = delete;

    std::size_t size() const { return n_; }
    std::span<T> input() { return in_.span(); }
    std::span<const std::complex<T>> output() const { return out_.span(); }
    void execute();

private:
    std::size_t n_;
    AlignedBuffer<T> in_;
    AlignedBuffer<std::complex<T>> out_;
    void* plan_ = nullptr;
};

// Complex-to-real inverse transform of length n: n/2 + 1 bins in, n reals out
// (x[j] = sum X[k]·e^(+2πi·jk/n) over the Hermitian-completed spectrum). FFTW may
// overwrite the input during execute(): refill it before each call.
template <typename T>
class RealInverse {
public:
    explicit RealInverse(std::size_t n);
    ~RealInverse();
    RealInverse(RealInverse&& o) noexcept;
    RealInverse& operator=(RealInverse&&) = delete;
    RealInverse(const RealInverse&) = delete;
    RealInverse& operator=(const RealInverse&) = delete;

    std::size_t size() const { return n_; }
    std::span<std::complex<T>> input() { return in_.span(); }
    std::span<const T> output() const { return out_.span(); }
    void execute();

private:
    std::size_t n_;
    AlignedBuffer<std::complex<T>> in_;
    AlignedBuffer<T> out_;
    void* plan_ = nullptr;
};

// Complex transform of length n in the given direction (Forward: e^(-2πi·jk/n),
// Backward: e^(+2πi·jk/n)).
template <typename T>
class ComplexTransform {
public:
    ComplexTransform(std::size_t n, Direction dir);
    ~ComplexTransform();
    ComplexTransform(ComplexTransform&& o) noexcept;
    ComplexTransform& operator=(ComplexTransform&&) = delete;
    ComplexTransform(const ComplexTransform&) = delete;
    ComplexTransform& operator=(const ComplexTransform&) = delete;

    std::size_t size() const { return n_; }
    std::span<std::complex<T>> input() { return in_.span(); }
    std::span<const std::complex<T>> output() const { return out_.span(); }
    void execute();

private:
    std::size_t n_;
    AlignedBuffer<std::complex<T>> in_;
    AlignedBuffer<std::complex<T>> out_;
    void* plan_ = nullptr;
};

extern template class AlignedBuffer<float>;
extern template class AlignedBuffer<double>;
extern template class AlignedBuffer<std::complex<float>>;
extern template class AlignedBuffer<std::complex<double>>;
extern template class RealForward<float>;
extern template class RealForward<double>;
extern template class RealInverse<float>;
extern template class RealInverse<double>;
extern template class ComplexTransform<float>;
extern template class ComplexTransform<double>;

}  // namespace tavik::fft
