#pragma once
// Overloaded{lambda, lambda, ...}: one visitor made of several lambdas, for std::visit.
namespace tavik {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tavik
