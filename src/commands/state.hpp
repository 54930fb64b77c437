#pragma once
// The shared state the commands keep for the whole life of the process: the analysis
// cache (the latest successful analysis of each path text) and the album state (the last
// album measurement, with the generation counter that lets a newer measurement win).
//
// Each object is guarded by its own lock. A lock whose holder left by an exception is
// "poisoned": the guarded value may be half-changed, so later users are refused. For the
// album state that refusal is an ordinary error answer ("the album state is poisoned");
// for the analysis cache it is an internal fault ("analysis cache mutex").
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/file_stamp.hpp"
#include "qc/album.hpp"
#include "qc/analysis.hpp"

namespace tavik {

// A value behind a mutex with a poison flag. `with` runs `f` on the value under the lock;
// an exception out of `f` poisons the guard and propagates. On a poisoned guard `with`
// does not run `f` and answers nothing.
template <typename T>
class Guarded {
public:
    template <typename F>
    auto with(F&& f) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, T&>>, std::monostate,
                                                         std::invoke_result_t<F, T&>>> {
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::nullopt;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
                f(value_);
                return std::monostate{};
            } else {
                return f(value_);
            }
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

// ---- Analysis cache ----------------------------------------------------------------------

// Thrown (and answered by the command layer as a failed worker) when the cache lock is
// poisoned; nothing done under the lock can fail, so it marks an internal fault.
inline constexpr std::string_view kAnalysisCacheMutex = "analysis cache mutex";

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using AnalysisHandle = std::shared_ptr<const FileAnalysis>;

// How a folder batch measured an analysis, and the warning lines the measurement gave.
struct BatchMeasurement {
    AnalysisRequest request;
    std::vector<std::string> warnings;
};

// How a file check measured an analysis: the analysis as measured, before a Renderer
// report was adopted into it; the stereo reference it was aligned against, with the stamp
// that file had; and the warning lines the measurement gave.
struct CheckMeasurement {
    AnalysisHandle measured;
    std::optional<std::string> stereo_ref;
    std::optional<FileStamp> stereo_stamp;
    std::vector<std::string> warnings;
};

struct CachedAnalysis {
    AnalysisHandle analysis;
    std::optional<FileStamp> measured;  // the file when its measurement began
    // Set only when a folder batch made the analysis (no stereo reference, no import), so
    // that a later batch may check it again.
    std::shared_ptr<const BatchMeasurement> batch = nullptr;
    // Set only when a file check made it, so that a later check of the same file against
    // another target, or with another Renderer report, starts from it.
    std::shared_ptr<const CheckMeasurement> check = nullptr;
};

// A file a folder batch tried and could not analyse: the file when it was tried, how it
// was measured, and why it failed.
struct BatchFailure {
    std::optional<FileStamp> measured;
    AnalysisRequest request;
    Error error;
};

// Path text (byte for byte, no normalisation of any kind) to the latest successful
// analysis of that text. Unbounded; entries are only ever replaced.
struct AnalysisCache {
    Guarded<std::unordered_map<std::string, CachedAnalysis, TextHash, std::equal_to<>>> map;
    // Kept apart from the analyses, so that a failure never hides a good analysis and no
    // reader of `map` meets an entry without one; only the report of a stopped batch reads it.
    Guarded<std::unordered_map<std::string, BatchFailure, TextHash, std::equal_to<>>> batch_failures;
};

// The cached analysis of exactly this path text, shared (never copied); null when absent.
AnalysisHandle get_cached_analysis(AnalysisCache& cache, std::string_view path);
// The same, but null also when the file at the path is no longer the one that was
// measured, so that a verdict never outlives the file it was given for; `outdated` then
// says that an analysis is held, of an earlier state of the file (changed, replaced or
// touched since its check), rather than none at all. A file that can no longer be examined
// at all keeps its analysis: what to make of a vanished source is for the caller to say.
struct CurrentAnalysis {
    AnalysisHandle analysis;
    bool outdated = false;
};
CurrentAnalysis current_analysis(AnalysisCache& cache, std::string_view path);
// The stamp the file under exactly this path text had when its cached analysis was
// measured; none without an analysis or a stamp.
std::optional<FileStamp> cached_analysis_stamp(AnalysisCache& cache, std::string_view path);
// Stores the handle under a copy of the path text, replacing an equal key, with the stamp
// the file had when its measurement began (taken now when not given). An analysis that
// holds a read failure (an unreadable chunk: a failing disk or share) is never stored, by
// these and the two below, and takes away what was stored under the path: the file is
// read again next time rather than failing from memory once the medium recovers.
void cache_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis);
void cache_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis,
                    std::optional<FileStamp> measured);
std::size_t cached_analysis_count(AnalysisCache& cache);
// A folder batch's analysis, stored with its stamp and how it was measured.
void cache_batch_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis,
                          std::optional<FileStamp> measured, std::shared_ptr<const BatchMeasurement> batch);
// The entry a folder batch stored under exactly this path text, when it measured with
// `request` and `now` is the stamp it measured the file at; none otherwise.
std::optional<CachedAnalysis> get_batch_analysis(AnalysisCache& cache, std::string_view path, AnalysisRequest request,
                                                 const std::optional<FileStamp>& now);

// A folder batch's failure to analyse a file, and the failure stored under exactly this
// path text when it was measured with `request` and `now` is the stamp it was tried at.
void cache_batch_failure(AnalysisCache& cache, std::string_view path, std::optional<FileStamp> measured,
                         AnalysisRequest request, Error error);
std::optional<Error> get_batch_failure(AnalysisCache& cache, std::string_view path, AnalysisRequest request,
                                       const std::optional<FileStamp>& now);

// A file check's analysis, stored with its stamp and how it was measured.
void cache_check_analysis(AnalysisCache& cache, std::string_view path, AnalysisHandle analysis,
                          std::optional<FileStamp> measured, std::shared_ptr<const CheckMeasurement> check);
// How a file check measured the file under exactly this path text, when `now` is the
// stamp it measured the file at; null otherwise.
std::shared_ptr<const CheckMeasurement> get_check_measurement(AnalysisCache& cache, std::string_view path,
                                                              const std::optional<FileStamp>& now);

// ---- Running checks ----------------------------------------------------------------------

// The checks and folder batches started with a run id, so that the front end that named
// the run can stop it. Registered when the command is accepted, before its work is queued,
// so a stop sent at once still finds it; gone when its work has answered.
class RunningChecks {
public:
    // Holds one run's stop flag while the run lives; the run asks it once a block or file.
    class Entry {
    public:
        Entry() = default;
        Entry(RunningChecks& owner, std::string id);
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&&) = delete;
        Entry(const Entry&) = delete;
        ~Entry();
        bool cancelled() const { return flag_ && flag_->load(std::memory_order_relaxed); }
        // The test a pass asks; empty for a run without an id, which nothing can stop.
        std::function<bool()> test() const;

    private:
        RunningChecks* owner_ = nullptr;
        std::string id_;
        std::shared_ptr<std::atomic<bool>> flag_;
    };

    // Raises the flag of every running check or batch started with this id; false when
    // none runs (it has answered already, or never started).
    bool cancel(std::string_view id);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<std::atomic<bool>>>> runs_;
};

// ---- Album state -------------------------------------------------------------------------

inline constexpr std::string_view kAlbumStatePoisoned = "the album state is poisoned";
inline constexpr std::string_view kAlbumSuperseded = "ALBUM_SUPERSEDED: a newer folder is being measured";

// The last stored album: the folder text of the measurement call and its measurement.
struct StoredAlbum {
    std::string folder;
    AlbumMeasurement measurement;
};

struct AlbumState {
    Guarded<std::optional<StoredAlbum>> stored;
    // Counts album measurements started; changed only by atomic increments, outside the lock.
    std::atomic<std::uint64_t> generation{0};
};

// Taken by every album measurement when it starts, before it reads anything: the
// generation after this call's increment.
std::uint64_t take_album_ticket(AlbumState& state);

// Stores the pair when no measurement has started since the ticket was taken (true), else
// leaves the stored album alone (false). The test and the replacement happen under the
// lock. Error: "the album state is poisoned". The pair is consumed either way.
std::expected<bool, std::string> store_album_measurement(AlbumState& state, std::uint64_t ticket, std::string folder,
                                                         AlbumMeasurement measurement);

// "ALBUM_SUPERSEDED: a newer folder is being measured"
std::string album_superseded_error();

// A copy of the stored album, taken under the lock. Errors: "the album state is
// poisoned", "no album has been measured yet".
std::expected<StoredAlbum, std::string> copy_stored_album(AlbumState& state);

}  // namespace tavik
