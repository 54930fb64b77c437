#include "qc/album.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <compare>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "core/io.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "qc/batch.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace fs = std::filesystem;

// ---- Scan and pairing --------------------------------------------------------------------

namespace {

// A path component as text: empty when it is not valid UTF-8.
std::string component_text(const fs::path& component) {
    std::string s = component.string();
    if (utf8_first_fault(s)) return {};
    return s;
}

bool is_album_audio_extension(const fs::path& p) {
    return has_extension(p, {".wav", ".bwf", ".w64"});
}

// The visible direct sub-folders of the album folder, in path order. A name that is not
// valid UTF-8 is passed over like a hidden one.
Result<std::vector<fs::path>> album_sub_folders(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec.value()));
    std::vector<fs::path> out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = component_text(it->path().filename());
        if (name.empty() || name.front() == '.') continue;
        std::error_code dir_ec;
        if (fs::is_directory(it->path(), dir_ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The scan's working state: the masters and stereo files with their used marks, and the
// tracks formed so far.
struct PairingState {
    std::vector<AlbumFile> atmos;
    std::vector<AlbumFile> stereo;
    std::vector<bool> atmos_used;
    std::vector<bool> stereo_used;
    std::vector<AlbumTrack> tracks;
};

struct PairGroup {
    std::vector<std::size_t> atmos;
    std::vector<std::size_t> stereo;
};

AlbumTrack one_sided_track(const AlbumFile& file, bool is_atmos, std::string_view reason,
                           std::optional<std::uint32_t> number) {
    AlbumTrack t;
    t.title = file.stem;
    t.reason = std::string(reason);
    (is_atmos ? t.atmos : t.stereo) = file;
    t.track_number = number;
    return t;
}

// Turns one group into tracks: a pair for one file on each side, a one-sided track for a
// lone file, and one ambiguous track per file when either side has several.
void pair_album_tracks(PairingState& st, std::span<const std::size_t> atmos, std::span<const std::size_t> stereo,
                       std::optional<std::uint32_t> number) {
    if (atmos.size() == 1 && stereo.size() == 1) {
        st.atmos_used[atmos[0]] = true;
        st.stereo_used[stereo[0]] = true;
        AlbumTrack t;
        t.title = st.atmos[atmos[0]].stem;
        t.atmos = st.atmos[atmos[0]];
        t.stereo = st.stereo[stereo[0]];
        t.track_number = number;
        st.tracks.push_back(std::move(t));
        return;
    }
    if (atmos.size() <= 1 && stereo.size() <= 1) {
        for (const std::size_t i : atmos) {
            st.atmos_used[i] = true;
            st.tracks.push_back(one_sided_track(st.atmos[i], true, kNoStereoCounterpart, number));
        }
        for (const std::size_t i : stereo) {
            st.stereo_used[i] = true;
            st.tracks.push_back(one_sided_track(st.stereo[i], false, kNoAtmosCounterpart, number));
        }
        return;
    }
    for (const std::size_t i : atmos) {
        st.atmos_used[i] = true;
        st.tracks.push_back(one_sided_track(st.atmos[i], true, kAmbiguousTrack, number));
    }
    for (const std::size_t i : stereo) {
        st.stereo_used[i] = true;
        st.tracks.push_back(one_sided_track(st.stereo[i], false, kAmbiguousTrack, number));
    }
}

// Groups in the order their keys first appear.
template <typename Key>
struct OrderedGroups {
    std::vector<std::pair<Key, PairGroup>> groups;
    std::map<Key, std::size_t> where;

    PairGroup& at(const Key& key) {
        auto [it, inserted] = where.try_emplace(key, groups.size());
        if (inserted) groups.emplace_back(key, PairGroup{});
        return groups[it->second].second;
    }
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Full Unicode lower-casing (root locale: no Turkish or Lithuanian rules).
std::string unicode_lower(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return ascii_lower(utf8);
    const std::string src = utf8_lossy(utf8);
    std::string out(src.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                               static_cast<int32_t>(src.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return ascii_lower(src);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return ascii_lower(src);
}

// Words of valid UTF-8 text split at Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::int32_t word_start = 0;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (at > word_start) words.push_back(text.substr(static_cast<std::size_t>(word_start),
                                                             static_cast<std::size_t>(at - word_start)));
            word_start = i;
        }
    }
    if (n > word_start) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
    return words;
}

bool is_dropped_word(std::string_view w) {
    static constexpr std::string_view kDropped[] = {"st", "lr", "2ch", "adm", "bwf", "714", "712", "atmos", "stereo"};
    return std::find(std::begin(kDropped), std::end(kDropped), w) != std::end(kDropped);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Letters and digits of any script, and the characters that continue a file name.
bool continues_a_name(char32_t c) {
    return c == '-' || c == '.' || c == '/' || c == '\\' || c == '_' || is_unicode_alphanumeric(c);
}

}  // namespace

std::string normalise_track_name(std::string_view stem) {
    std::string text = unicode_lower(stem);
    replace_all(text, "7.1.4", " ");
    replace_all(text, "7.1.2", " ");
    replace_all(text, "2.0", " ");
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '-' || c == '.' || c == '_'; }, ' ');
    std::string out;
    for (const std::string_view word : split_unicode_white_space(text)) {
        if (is_dropped_word(word)) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::optional<std::uint32_t> leading_track_number(std::string_view stem) {
    std::size_t digits = 0;
    while (digits < stem.size() && stem[digits] >= '0' && stem[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint32_t>(stem[i] - '0');
    return value;
}

Result<AlbumScan> measure_album(std::string_view folder) {
    const fs::path dir{std::string(folder)};
    auto listed = list_analyzable_files(dir);
    if (!listed) return fail(listed.error());
    auto subs = album_sub_folders(dir);
    if (!subs) return fail(subs.error());

    AlbumScan scan;
    scan.folder = std::string(folder);
    std::vector<fs::path> files = std::move(*listed);
    for (const fs::path& sub : *subs) {
        auto inner = list_analyzable_files(sub);
        if (!inner) {
            scan.skipped.push_back({sub, component_text(sub.filename()),
                                    std::string(kFolderUnreadable) + inner.error().full()});
            continue;
        }
        files.insert(files.end(), inner->begin(), inner->end());
    }

    PairingState st;
    for (const fs::path& path : files) {
        const std::string name = component_text(path.filename());
        auto skip = [&](std::string reason) { scan.skipped.push_back({path, name, std::move(reason)}); };
        if (!is_album_audio_extension(path)) {
            skip(std::string(kNotWavFile));
            continue;
        }
        auto info = open_wav(path);
        if (!info) {
            skip(info.error().full());
            continue;
        }
        AlbumFile file{path, name, component_text(path.filename().stem())};
        if (has_chunk(*info, "axml") || has_chunk(*info, "chna")) st.atmos.push_back(std::move(file));
        else if (info->channels == 2) st.stereo.push_back(std::move(file));
        else skip(std::string(kNotMasterOrStereo));
    }
    st.atmos_used.assign(st.atmos.size(), false);
    st.stereo_used.assign(st.stereo.size(), false);

    // A file with a track number is paired within its number group only, even when that
    // group yields no pair.
    OrderedGroups<std::uint32_t> by_number;
    for (std::size_t i = 0; i < st.atmos.size(); ++i)
        if (auto n = leading_track_number(st.atmos[i].stem)) by_number.at(*n).atmos.push_back(i);
    for (std::size_t i = 0; i < st.stereo.size(); ++i)
        if (auto n = leading_track_number(st.stereo[i].stem)) by_number.at(*n).stereo.push_back(i);
    for (const auto& [number, group] : by_number.groups) pair_album_tracks(st, group.atmos, group.stereo, number);

    OrderedGroups<std::string> by_name;
    for (std::size_t i = 0; i < st.atmos.size(); ++i)
        if (!st.atmos_used[i]) by_name.at(normalise_track_name(st.atmos[i].stem)).atmos.push_back(i);
    for (std::size_t i = 0; i < st.stereo.size(); ++i)
        if (!st.stereo_used[i]) by_name.at(normalise_track_name(st.stereo[i].stem)).stereo.push_back(i);
    for (const auto& [key, group] : by_name.groups) pair_album_tracks(st, group.atmos, group.stereo, std::nullopt);
    // Every file is now in exactly one track: the name groups take whatever the number
    // groups left.

    std::stable_sort(st.tracks.begin(), st.tracks.end(), [](const AlbumTrack& a, const AlbumTrack& b) {
        if (a.track_number.has_value() != b.track_number.has_value()) return a.track_number.has_value();
        if (a.track_number && *a.track_number != *b.track_number) return *a.track_number < *b.track_number;
        return a.title < b.title;  // byte order
    });
    scan.tracks = std::move(st.tracks);
    return scan;
}

std::optional<std::string> album_folder_name(std::string_view folder) {
    // Backslashes separate too, so that a Windows path reads the same everywhere.
    while (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
    const auto last = folder.find_last_of("/\\");
    const std::string_view name = last == std::string_view::npos ? folder : folder.substr(last + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return utf8_lossy(name);
}

std::string relative_to_album_folder(std::string_view reason, std::string_view folder) {
    std::string_view f = folder;
    while (!f.empty() && is_separator(f.back())) f.remove_suffix(1);
    if (f.empty()) return std::string(reason);
    std::string text(reason);
    replace_all(text, std::string(f) + "/", "");
    replace_all(text, std::string(f) + "\\", "");

    // The name the bare folder is shown by.
    const auto last = f.find_last_of("/\\");
    const std::string name =
        album_folder_name(f).value_or(utf8_lossy(last == std::string_view::npos ? f : f.substr(last + 1)));

    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (true) {
        const std::size_t at = text.find(f, i);
        if (at == std::string::npos) break;
        const std::size_t end = at + f.size();
        out.append(text, i, at - i);
        bool replace = end == text.size();
        if (!replace) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
            auto pos = static_cast<std::int32_t>(end);
            UChar32 c = 0;
            U8_NEXT(p, pos, static_cast<std::int32_t>(text.size()), c);
            replace = c < 0 || !continues_a_name(static_cast<char32_t>(c));
        }
        out.append(replace ? std::string_view(name) : f);
        i = end;
    }
    out.append(text, i);
    return out;
}

std::vector<AlbumSkipped> album_skipped_rows(const std::vector<SkippedFile>& skipped, std::string_view folder) {
    std::vector<AlbumSkipped> rows;
    rows.reserve(skipped.size());
    for (const SkippedFile& s : skipped) rows.push_back({s.name, relative_to_album_folder(s.reason, folder)});
    return rows;
}

// ---- Track measurement -------------------------------------------------------------------

std::optional<unsigned> available_parallelism() {
    const unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return std::nullopt;
    return n;
}

unsigned album_worker_count(std::optional<unsigned> parallelism) {
    if (!parallelism || *parallelism == 0) return 1;
    return std::min(*parallelism, kMaxAlbumWorkers);
}

namespace {

using LoudnessMeasure = Result<LoudnessResult> (*)(const fs::path&, const WavInfo&);

Result<LoudnessResult> open_and_measure(const fs::path& path, LoudnessMeasure measure) {
    auto info = open_wav(path);
    if (!info) return fail(info.error());
    return measure(path, *info);
}

}  // namespace

AlbumTrackMeasurement measure_album_track(const AlbumTrack& track, std::size_t index) {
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
        auto r = open_and_measure(path, measure_source_loudness);
        if (!r) add_note("stereo measurement failed: " + r.error().full());
        else if (!r->integrated_lufs) add_note("stereo loudness could not be measured (silence or too short)");
        else m.stereo_lufs = r->integrated_lufs;
    }
    if (track.atmos) {
        m.atmos_file = track.atmos->name;
        const fs::path& path = track.atmos->path;
        auto r = open_and_measure(path, measure_loudness);
        if (!r) {
            add_note("Atmos measurement failed: " + r.error().full());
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
        AlbumTrackMeasurement m = measure_album_track(shared.scan.tracks[index], index);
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

Result<AlbumMeasurement> measure_album_tracks(const AlbumScan& scan, AlbumProgressSink progress,
                                              std::optional<unsigned> parallelism) {
    AlbumWorkShared shared(scan, progress);
    {
        std::vector<std::thread> workers;
        const unsigned count = album_worker_count(parallelism);
        try {
            workers.reserve(count);
            for (unsigned i = 0; i < count; ++i) workers.emplace_back(album_worker_thread, std::ref(shared));
        } catch (const std::exception& e) {
            shared.record_failure(Error("could not start an album worker", Error(e.what())));
        }
        for (std::thread& w : workers) w.join();
    }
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

// ---- Comparison --------------------------------------------------------------------------

std::string_view album_status_word(AlbumStatus status) {
    switch (status) {
        case AlbumStatus::Pass: return "pass";
        case AlbumStatus::Warn: return "warn";
        case AlbumStatus::Skip: return "skip";
    }
    return "skip";
}

std::string album_row_note(const AlbumTrackMeasurement& track) {
    std::string note = track.note;
    if (track.atmos_basis == LoudnessBasis::Unavailable) {
        if (!note.empty()) note += "; ";
        note += "Atmos measurement basis unavailable: ";
        note += track.atmos_basis_error.value_or("");
    }
    return note;
}

namespace {

// The Atmos-minus-stereo difference of a track measured on both sides on a usable basis.
std::optional<double> paired_difference(const AlbumTrackMeasurement& t) {
    if (!t.stereo_lufs || !t.atmos_lufs || !t.atmos_basis || *t.atmos_basis == LoudnessBasis::Unavailable)
        return std::nullopt;
    return *t.atmos_lufs - *t.stereo_lufs;
}

int status_rank(AlbumStatus s) {
    switch (s) {
        case AlbumStatus::Warn: return 2;
        case AlbumStatus::Pass: return 1;
        case AlbumStatus::Skip: return 0;
    }
    return 0;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    const std::size_t n = values.size();
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A zero-based index counted from one, as text: the largest index has no 64-bit successor.
std::string one_based(std::uint64_t index) {
    if (index == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
    return std::to_string(index + 1);
}

}  // namespace

Result<AlbumTable> compare_album(const AlbumMeasurement& measurement, const AlbumReference& reference,
                                 double tolerance_lu) {
    const auto& tracks = measurement.tracks;
    std::vector<std::optional<double>> diffs;
    diffs.reserve(tracks.size());
    for (const auto& t : tracks) diffs.push_back(paired_difference(t));

    if (const auto* track = std::get_if<AlbumTrackReference>(&reference)) {
        if (track->index >= tracks.size())
            return failf("reference track {} is out of range (the album has {} tracks)", one_based(track->index),
                         tracks.size());
        if (!diffs[track->index]) return fail("reference track has no measured Atmos/stereo pair");
    }

    std::vector<double> paired;
    for (const auto& d : diffs)
        if (d) paired.push_back(*d);

    AlbumTable table;
    table.reference = reference;
    table.tolerance_lu = tolerance_lu;
    table.tolerance_provisional = true;
    std::optional<double> ref;
    if (paired.size() < 2) {
        table.note = std::string(kNeedTwoPairs);
    } else {
        const auto* track = std::get_if<AlbumTrackReference>(&reference);
        ref = track ? *diffs[track->index] : median_of(paired);
        table.reference_delta_db = ref;
    }

    std::vector<LoudnessBasis> bases;  // of the rows with a difference, first appearance first
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const auto& t = tracks[i];
        AlbumRow row;
        row.index = t.index;
        row.title = t.title;
        row.track_number = t.track_number;
        row.atmos_file = t.atmos_file;
        row.stereo_file = t.stereo_file;
        row.stereo_lufs = t.stereo_lufs;
        row.atmos_lufs = t.atmos_lufs;
        row.stereo_basis = t.stereo_basis;
        row.atmos_basis = t.atmos_basis;
        row.status = AlbumStatus::Skip;
        if (ref && diffs[i]) {
            row.delta_db = diffs[i];
            row.deviation_db = *diffs[i] - *ref;
            // A deviation exactly at the tolerance passes.
            row.status = std::abs(*row.deviation_db) > tolerance_lu ? AlbumStatus::Warn : AlbumStatus::Pass;
            if (std::find(bases.begin(), bases.end(), *t.atmos_basis) == bases.end()) bases.push_back(*t.atmos_basis);
        }
        row.note = album_row_note(t);
        if (!table.worst || status_rank(row.status) > status_rank(*table.worst)) table.worst = row.status;
        table.rows.push_back(std::move(row));
    }

    if (bases.size() >= 2) {
        std::vector<std::string> ids;
        for (const LoudnessBasis b : bases) ids.emplace_back(loudness_basis_id(b));
        std::sort(ids.begin(), ids.end());
        if (!table.note.empty()) table.note += "; ";
        table.note += fmt::format(
            "Atmos loudness was measured on different bases across tracks ({}); part of a difference can come "
            "from the measurement basis rather than the mix.",
            fmt::join(ids, ", "));
    }
    return table;
}

// ---- JSON --------------------------------------------------------------------------------

void serialize_album_reference(json::Writer& w, const AlbumReference& reference) {
    if (const auto* track = std::get_if<AlbumTrackReference>(&reference)) {
        auto o = w.object();
        json::serialize_field_u64(o, "track", track->index);
    } else {
        w.string("median");
    }
}

void serialize_album_status(json::Writer& w, AlbumStatus status) { w.string(album_status_word(status)); }

void serialize_album_row(json::Writer& w, const AlbumRow& row) {
    auto o = w.object();
    json::serialize_field_u64(o, "index", row.index);
    json::serialize_field_string(o, "title", row.title);
    json::serialize_field_opt_u32(o, "track_number", row.track_number);
    json::serialize_field_opt_string(o, "atmos_file", row.atmos_file);
    json::serialize_field_opt_string(o, "stereo_file", row.stereo_file);
    json::serialize_field_opt_f64(o, "stereo_lufs", row.stereo_lufs);
    json::serialize_field_opt_f64(o, "atmos_lufs", row.atmos_lufs);
    json::serialize_field_string(o, "stereo_basis", row.stereo_basis);
    serialize_field_opt_loudness_basis(o, "atmos_basis", row.atmos_basis);
    json::serialize_field_opt_f64(o, "delta_db", row.delta_db);
    json::serialize_field_opt_f64(o, "deviation_db", row.deviation_db);
    json::serialize_field_record(o, "status", row.status, serialize_album_status);
    json::serialize_field_string(o, "note", row.note);
}

void serialize_album_table(json::Writer& w, const AlbumTable& table) {
    auto o = w.object();
    json::serialize_field_vec_record(o, "rows", table.rows, serialize_album_row);
    json::serialize_field_record(o, "reference", table.reference, serialize_album_reference);
    json::serialize_field_opt_f64(o, "reference_delta_db", table.reference_delta_db);
    json::serialize_field_f64(o, "tolerance_lu", table.tolerance_lu);
    json::serialize_field_bool(o, "tolerance_provisional", table.tolerance_provisional);
    json::serialize_field_opt_record(o, "worst", table.worst, serialize_album_status);
    json::serialize_field_string(o, "note", table.note);
}

void serialize_album_skipped(json::Writer& w, const AlbumSkipped& skipped) {
    auto o = w.object();
    json::serialize_field_string(o, "name", skipped.name);
    json::serialize_field_string(o, "reason", skipped.reason);
}

void serialize_album_progress(json::Writer& w, const AlbumProgress& progress) {
    auto o = w.object();
    json::serialize_field_u64(o, "done", progress.done);
    json::serialize_field_u64(o, "total", progress.total);
    json::serialize_field_string(o, "current", progress.current);
}

void serialize_album_measure_response(json::Writer& w, const AlbumMeasureResponse& response) {
    auto o = w.object();
    json::serialize_field_record(o, "table", response.table, serialize_album_table);
    json::serialize_field_vec_record(o, "skipped", response.skipped, serialize_album_skipped);
}

}  // namespace tavik
