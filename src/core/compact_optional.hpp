#pragma once
// An optional float, double or array of floats held in the value's own bytes: "absent" is
// one signalling-NaN bit pattern in the (first) float. Hours of ADM automation keep
// millions of blocks of such fields, and std::optional's flag and padding doubled each.
//
// It reads like std::optional (has_value, *, ->, value_or, comparisons with values,
// optionals and std::nullopt) and converts to and from it. A value stored with exactly the
// absent pattern (a crafted NaN) is kept as the plain quiet NaN instead: every other
// value, NaNs and signed zeros among them, is kept to the bit.
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace tavik {

namespace compact_optional_detail {

template <class F>
struct AbsentBits;
template <>
struct AbsentBits<float> {
    using Bits = std::uint32_t;
    static constexpr Bits value = 0x7FA5A5A5u;
};
template <>
struct AbsentBits<double> {
    using Bits = std::uint64_t;
    static constexpr Bits value = 0x7FF5A5A5A5A5A5A5u;
};

template <class T>
struct Head {
    using Float = T;
    static constexpr Float& of(T& v) { return v; }
    static constexpr const Float& of(const T& v) { return v; }
};
template <class F, std::size_t N>
struct Head<std::array<F, N>> {
    static_assert(N > 0);
    using Float = F;
    static constexpr Float& of(std::array<F, N>& v) { return v[0]; }
    static constexpr const Float& of(const std::array<F, N>& v) { return v[0]; }
};

}  // namespace compact_optional_detail

template <class T>
class CompactOptional {
    using Head = compact_optional_detail::Head<T>;
    using Float = typename Head::Float;
    using Absent = compact_optional_detail::AbsentBits<Float>;
    static_assert(std::is_floating_point_v<Float>);

public:
    CompactOptional() noexcept : value_(absent()) {}
    CompactOptional(std::nullopt_t) noexcept : value_(absent()) {}
    CompactOptional(const T& v) noexcept : value_(stored(v)) {}
    CompactOptional(const std::optional<T>& v) noexcept : value_(v ? stored(*v) : absent()) {}

    bool has_value() const noexcept {
        return std::bit_cast<typename Absent::Bits>(Head::of(value_)) != Absent::value;
    }
    explicit operator bool() const noexcept { return has_value(); }
    // Like std::optional's, only when there is a value.
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }
    T value_or(const T& otherwise) const noexcept { return has_value() ? value_ : otherwise; }
    void reset() noexcept { value_ = absent(); }

    operator std::optional<T>() const {
        return has_value() ? std::optional<T>(value_) : std::optional<T>(std::nullopt);
    }

    friend bool operator==(const CompactOptional& a, const CompactOptional& b) {
        return std::optional<T>(a) == std::optional<T>(b);
    }
    friend bool operator==(const CompactOptional& a, const std::optional<T>& b) { return std::optional<T>(a) == b; }
    friend bool operator==(const CompactOptional& a, const T& b) { return a.has_value() && a.value_ == b; }
    friend bool operator==(const CompactOptional& a, std::nullopt_t) { return !a.has_value(); }

private:
    static T absent() noexcept {
        T v{};
        Head::of(v) = std::bit_cast<Float>(Absent::value);
        return v;
    }
    static T stored(T v) noexcept {
        if (std::bit_cast<typename Absent::Bits>(Head::of(v)) == Absent::value)
            Head::of(v) = std::numeric_limits<Float>::quiet_NaN();
        return v;
    }

    T value_;
};

}  // namespace tavik
