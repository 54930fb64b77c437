#include "commands/state.hpp"

#include <stdexcept>

namespace tavik {

namespace {

// A poisoned cache lock is an internal fault: the caller's worker fails with its name.
template <typename T>
T cache_or_fault(std::optional<T> v) {
    if (!v) throw std::logic_error(std::string(kAnalysisCacheMutex));
    return std::move(*v);
}

}  // namespace

AnalysisHandle get_cached_analysis(AnalysisCache& cache, std::string_view path) {
    return cache_or_fault(cache.map.with([&](auto& map) -> AnalysisHandle {
        auto it = map.find(path);
        return it == map.end() ? nullptr : it->second;
    }));
}

void cache_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis) {
    cache_or_fault(cache.map.with([&](auto& map) { map.insert_or_assign(std::string(path), std::move(analysis)); }));
}

std::size_t cached_analysis_count(AnalysisCache& cache) {
    return cache_or_fault(cache.map.with([](auto& map) { return map.size(); }));
}

}  // namespace tavik
