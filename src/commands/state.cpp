/*
 * Keeps analyses, batch failures and the last album measurement in memory between commands, along
 * with the stop flags of running checks. Analyses are stored through keep_entry, which refuses
 * failed reads, and looked up through cached_entry, which hands out a copy made under the lock.
 * Stamps are compared after that lock is released, so a match speaks for the file as it was when
 * the caller stamped it. An album measurement takes a ticket before its work and presents it when
 * storing, which lets a newer one win.
 */
#include "commands/state.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tavik {

namespace {

// A poisoned cache lock is an internal fault: the caller's worker fails with its name.
template <typename T>
T cache_or_fault(std::optional<T> v) {
    // Empty means `with` refused because an earlier function threw under the lock; a lookup that
    // finds nothing still arrives as a filled optional.
    if (!v) throw std::logic_error(std::string(kAnalysisCacheMutex));
    return std::move(*v);
}

// Whether an analysis holds a read that failed (a failing disk or share, a file cut while
// it was read): such an analysis is never kept, so that the file, unchanged, is read again
// once the medium recovers instead of failing from memory.
bool holds_read_failure(const AnalysisHandle& a) {
    // One unreadable chunk is enough. A null handle counts as no failure.
    return a && std::ranges::any_of(a->probe.anomalies,
                                    [](const ProbeAnomaly& x) { return x.kind == AnomalyKind::ChunkUnreadable; });
}

// The entry stored under `path`, or, for an analysis that holds a read failure, none at all
// (an earlier one of the same path is of an earlier state of the file).
void keep_entry(AnalysisCache& cache, std::string_view path, CachedAnalysis entry) {
    const bool keep = !holds_read_failure(entry.analysis);
    cache_or_fault(cache.map.with([&](auto& map) {
        // The entry is replaced whole, not merged: when a batch stores a path that a file check
        // had stored, the `check` part goes too, and the reverse.
        if (keep) map.insert_or_assign(std::string(path), std::move(entry));
        else if (const auto it = map.find(path); it != map.end()) map.erase(it);
    }));
}

// Whether what a batch stored was measured the way `request` asks.
bool measured_alike(const AnalysisRequest& stored, const AnalysisRequest& request) {
    return stored.measure == request.measure && stored.authenticity == request.authenticity;
}

}  // namespace

namespace {

// The copy shares the analysis instead of duplicating it, so a caller's handle stays valid when
// another thread replaces or erases the entry. An unknown path gives an entry with every part
// empty.
CachedAnalysis cached_entry(AnalysisCache& cache, std::string_view path) {
    return cache_or_fault(cache.map.with([&](auto& map) -> CachedAnalysis {
        auto it = map.find(path);
        return it == map.end() ? CachedAnalysis{} : it->second;
    }));
}

}  // namespace

AnalysisHandle get_cached_analysis(AnalysisCache& cache, std::string_view path) {
    return cached_entry(cache, path).analysis;
}

CurrentAnalysis current_analysis(AnalysisCache& cache, std::string_view path) {
    CachedAnalysis entry = cached_entry(cache, path);
    if (!entry.analysis) return {};
    const auto now = file_stamp(std::string(path));
    // An entry stored without a stamp never equals a file that has one, so it is reported as
    // outdated.
    if (!now || now == entry.measured) return {std::move(entry.analysis)};
    return {nullptr, true};
}

std::optional<FileStamp> cached_analysis_stamp(AnalysisCache& cache, std::string_view path) {
    return cached_entry(cache, path).measured;
}

void cache_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis) {
    cache_analysis(cache, path, std::move(analysis), file_stamp(std::string(path)));
}

void cache_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis,
                    std::optional<FileStamp> measured) {
    // Without `batch` and `check`, this entry is invisible to get_batch_analysis and
    // get_check_measurement.
    keep_entry(cache, path, CachedAnalysis{std::move(analysis), measured});
}

void cache_batch_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis,
                          std::optional<FileStamp> measured, std::shared_ptr<const BatchMeasurement> batch) {
    keep_entry(cache, path, CachedAnalysis{std::move(analysis), measured, std::move(batch)});
}

std::optional<CachedAnalysis> get_batch_analysis(AnalysisCache& cache, std::string_view path, AnalysisRequest request,
                                                 const std::optional<FileStamp>& now) {
    CachedAnalysis entry = cached_entry(cache, path);
    // `!now` is needed because two empty optionals compare equal: without it, an entry stored
    // without a stamp would match a file that cannot be examined.
    if (!entry.analysis || !entry.batch || !now || entry.measured != now) return std::nullopt;
    if (!measured_alike(entry.batch->request, request)) return std::nullopt;
    return entry;
}

void cache_batch_failure(AnalysisCache& cache, std::string_view path, std::optional<FileStamp> measured,
                         AnalysisRequest request, Error error) {
    cache_or_fault(cache.batch_failures.with([&](auto& map) {
        map.insert_or_assign(std::string(path), BatchFailure{measured, request, std::move(error)});
    }));
}

std::optional<Error> get_batch_failure(AnalysisCache& cache, std::string_view path, AnalysisRequest request,
                                       const std::optional<FileStamp>& now) {
    // The outer optional from `with` is unwrapped by cache_or_fault; the inner one is empty when
    // no failure is stored for the path.
    auto entry = cache_or_fault(cache.batch_failures.with([&](auto& map) -> std::optional<BatchFailure> {
        auto it = map.find(path);
        return it == map.end() ? std::nullopt : std::optional<BatchFailure>(it->second);
    }));
    if (!entry || !now || entry->measured != now) return std::nullopt;
    if (!measured_alike(entry->request, request)) return std::nullopt;
    return std::move(entry->error);
}

void cache_check_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis,
                          std::optional<FileStamp> measured, std::shared_ptr<const CheckMeasurement> check) {
    // The null `batch` keeps a later folder batch from taking over an analysis that a file check
    // made.
    keep_entry(cache, path, CachedAnalysis{std::move(analysis), measured, nullptr, std::move(check)});
}

std::shared_ptr<const CheckMeasurement> get_check_measurement(AnalysisCache& cache, std::string_view path,
                                                              const std::optional<FileStamp>& now) {
    CachedAnalysis entry = cached_entry(cache, path);
    if (!entry.check || !now || entry.measured != now) return nullptr;
    return entry.check;
}

std::size_t cached_analysis_count(AnalysisCache& cache) {
    return cache_or_fault(cache.map.with([](auto& map) { return map.size(); }));
}

// fetch_add answers the value before the increment: with the counter at 4, this call gets 5 and
// the counter then holds 5.
std::uint64_t take_album_ticket(AlbumState& state) { return state.generation.fetch_add(1) + 1; }

std::expected<bool, std::string> store_album_measurement(AlbumState& state, std::uint64_t ticket, std::string folder,
                                                         AlbumMeasurement measurement) {
    auto stored = state.stored.with([&](std::optional<StoredAlbum>& album) {
        // With tickets 5 and 6 taken, the counter reads 6 and ticket 5 is refused, whichever
        // finishes first. A ticket taken just after this test does not undo the store; its own
        // store waits for the lock and then replaces the album.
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
    // An empty outer optional means a poisoned lock, an empty inner one that nothing was stored
    // yet.
    if (!copy) return std::unexpected(std::string(kAlbumStatePoisoned));
    if (!*copy) return std::unexpected(std::string("no album has been measured yet"));
    return std::move(**copy);
}

// ---- Running checks ----------------------------------------------------------------------

RunningChecks::Entry::Entry(RunningChecks& owner, std::string id)
    : owner_(&owner), id_(std::move(id)), flag_(std::make_shared<std::atomic<bool>>(false)) {
    std::lock_guard lock(owner_->mutex_);
    // Ids need not be unique; each run adds its own row with its own flag. The owner must outlive
    // the entry, whose destructor locks it again.
    owner_->runs_.emplace_back(id_, flag_);
}

// The row in `runs_` holds the same flag and needs no change. The null owner left behind makes the
// moved-from entry's destructor do nothing.
RunningChecks::Entry::Entry(Entry&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)), flag_(std::move(other.flag_)) {}

RunningChecks::Entry::~Entry() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    // Matched by flag, not id: when two runs share an id, the one that ends removes just its own
    // row.
    std::erase_if(owner_->runs_, [this](const auto& run) { return run.second == flag_; });
}

std::function<bool()> RunningChecks::Entry::test() const {
    if (!flag_) return {};
    // The closure holds the flag itself, not the entry, so it still works after the entry is moved
    // or destroyed.
    return [flag = flag_] { return flag->load(std::memory_order_relaxed); };
}

bool RunningChecks::cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    bool found = false;
    // The loop goes on after a match, so runs sharing the id are all told to stop.
    for (auto& [run_id, flag] : runs_)
        if (run_id == id) {
            flag->store(true, std::memory_order_relaxed);
            found = true;
        }
    return found;
}

}  // namespace tavik
