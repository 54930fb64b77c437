// The album's tracks measured on a few workers. The folder scan, the name keys, the
// comparison and the JSON records are in the album_*.cpp files beside this one.
#include "qc/album.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "measure/master_pass.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace fs = std::filesystem;

unsigned album_worker_count(std::optional<unsigned> parallelism) {
    if (!parallelism || *parallelism == 0) return 1;
    return std::min(*parallelism, kMaxAlbumWorkers);
}

namespace {

Result<LoudnessResult> measure_stereo_side(const fs::path& path) {
    auto wav = open_wav_file(path);
    if (!wav) return fail(wav.error());
    return measure_source_loudness(std::move(wav->file), wav->info);
}

// The Atmos master is opened once: its plan and Dolby metadata come from that open, and
// its samples are streamed as the check streams them.
Result<LoudnessResult> measure_atmos_side(const fs::path& path, WorkBudget budget) {
    auto master = open_master(path, {.header_errors = HeaderErrors::bare, .budget = budget});
    if (!master) return fail(master.error());
    // A metadata chunk the medium failed to give would change the basis the loudness is
    // measured on without a word: the track tells the failed read instead.
    if (auto read = every_chunk_read(master->probe); !read) return fail(read.error());
    MasterPassResult r = measure_master(*master, MasterPassRequest{.loudness = true});
    return std::move(*r.loudness);
}

}  // namespace

bool is_no_track_reason(std::string_view reason) { return reason == kNotWavFile || reason == kNotMasterOrStereo; }

AlbumTrackMeasurement measure_album_track(const AlbumTrack& track, std::size_t index, WorkBudget budget) {
    AlbumTrackMeasurement m;
    m.index = index;
    m.title = track.title;
    m.track_number = track.track_number;
    m.note = track.reason;
    auto add_note = [&m](std::string_view text) {
        if (!m.note.empty()) m.note += "; ";
        m.note += text;
    };

    // The stereo side first, then the master, both on this worker.
    if (track.stereo) {
        m.stereo_file = track.stereo->name;
        const fs::path& path = track.stereo->path;
        auto r = measure_stereo_side(path);
        if (!r) add_note(std::string(kStereoMeasurementFailed) + r.error().full());
        else if (!r->integrated_lufs) add_note("stereo loudness could not be measured (silence or too short)");
        else m.stereo_lufs = r->integrated_lufs;
    }
    if (track.atmos) {
        m.atmos_file = track.atmos->name;
        const fs::path& path = track.atmos->path;
        auto r = measure_atmos_side(path, budget);
        if (!r) {
            add_note(std::string(kAtmosMeasurementFailed) + r.error().full());
        } else {
            m.atmos_lufs = r->integrated_lufs;
            m.atmos_basis = r->basis;
            m.atmos_basis_error = r->basis_error;
        }
    }
    return m;
}

namespace {

// What the workers share: the tracks, the two counters and one locked slot per track.
struct AlbumWorkShared {
    struct Slot {
        std::mutex lock;
        std::optional<AlbumTrackMeasurement> value;
    };

    AlbumWorkShared(const AlbumScan& s, AlbumProgressSink p) : scan(s), progress(p), slots(s.tracks.size()) {}

    const AlbumScan& scan;
    AlbumProgressSink progress;
    WorkBudget budget;  // each worker's
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::vector<Slot> slots;

    // The first worker that could not start or ended abnormally.
    std::mutex failure_lock;
    std::optional<Error> failure;

    void record_failure(Error e) {
        const std::lock_guard guard(failure_lock);
        if (!failure) failure = std::move(e);
    }
};

void album_measure_worker(AlbumWorkShared& shared) {
    const std::size_t total = shared.scan.tracks.size();
    while (true) {
        const std::size_t index = shared.next.fetch_add(1);
        if (index >= total) return;
        AlbumTrackMeasurement m = measure_album_track(shared.scan.tracks[index], index, shared.budget);
        const std::size_t done = shared.done.fetch_add(1) + 1;
        shared.progress(AlbumProgress{done, total, m.title});
        auto& slot = shared.slots[index];
        const std::lock_guard guard(slot.lock);
        slot.value = std::move(m);
    }
}

// The worker thread's body: nothing may escape it (that would end the process), so an
// exception ends this worker and is recorded; the others go on with the remaining tracks.
void album_worker_thread(AlbumWorkShared& shared) noexcept {
    try {
        album_measure_worker(shared);
    } catch (const std::exception& e) {
        shared.record_failure(Error("an album worker ended abnormally", Error(e.what())));
    } catch (...) {
        shared.record_failure(Error("an album worker ended abnormally", Error("unknown exception")));
    }
}

}  // namespace

Result<AlbumMeasurement> measure_album_tracks(const AlbumScan& scan, AlbumProgressSink progress, WorkBudget budget) {
    AlbumWorkShared shared(scan, progress);
    const unsigned worker_count = album_worker_count(budget.cores);
    shared.budget = budget.share(worker_count);
    const std::vector<std::function<void()>> workers(worker_count,
                                                     [&shared] { album_worker_thread(shared); });
    if (auto why = run_on_own_threads(workers))
        shared.record_failure(Error("could not start an album worker", Error(std::move(*why))));
    if (shared.failure) return fail(std::move(*shared.failure));

    AlbumMeasurement out;
    out.folder = scan.folder;
    out.tracks.reserve(shared.slots.size());
    for (std::size_t i = 0; i < shared.slots.size(); ++i) {
        auto& value = shared.slots[i].value;
        if (value) {
            out.tracks.push_back(std::move(*value));
        } else {
            AlbumTrackMeasurement empty;
            empty.index = i;
            out.tracks.push_back(std::move(empty));
        }
    }
    out.skipped = scan.skipped;
    return out;
}

}  // namespace tavik
