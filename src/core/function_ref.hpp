#pragma once
// A non-owning reference to a callable: two pointers, no allocation. Used where behaviour
// is passed in (the consumer of a block of samples, a cancellation test) and the callee
// only calls it during the call. The referenced callable must outlive the FunctionRef.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace tavik {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                 std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>)
    FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): lambdas convert implicitly
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* obj, Args... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F>*>(obj), std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

private:
    void* obj_;
    R (*call_)(void*, Args...);
};

}  // namespace tavik
