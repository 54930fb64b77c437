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

std::uint64_t take_album_ticket(AlbumState& state) { return state.generation.fetch_add(1) + 1; }

std::expected<bool, std::string> store_album_measurement(AlbumState& state, std::uint64_t ticket, std::string folder,
                                                         AlbumMeasurement measurement) {
    auto stored = state.stored.with([&](std::optional<StoredAlbum>& album) {
        if (state.generation.load() != ticket) return false;
        album = StoredAlbum{std::move(folder), std::move(measurement)};
        return true;
    });
    if (!stored) return std::unexpected(std::string(kAlbumStatePoisoned));
    return *stored;
}

std::string album_superseded_error() { return std::string(kAlbumSuperseded); }

std::expected<StoredAlbum, std::string> copy_stored_album(AlbumState& state) {
    auto copy = state.stored.with([](const std::optional<StoredAlbum>& album) { return album; });
    if (!copy) return std::unexpected(std::string(kAlbumStatePoisoned));
    if (!*copy) return std::unexpected(std::string("no album has been measured yet"));
    return std::move(**copy);
}

}  // namespace tavik
