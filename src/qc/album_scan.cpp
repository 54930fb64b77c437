// The album folder's files sorted into masters and stereo files and paired into tracks.
#include "qc/album.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/io.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "qc/batch.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace fs = std::filesystem;

namespace {

// A path component as text: empty when it is not valid UTF-8.
std::string component_text(const fs::path& component) {
    std::string s = component.string();
    if (utf8_first_fault(s)) return {};
    return s;
}

// A name's bytes as text the name keys can work on: valid UTF-8 as it is, every byte of an
// invalid sequence as a private-use character of its own (U+F700 + the byte), so that
// "Song\xff" and "Song\xff_stereo" pair while "Song\xfe" stays another track.
std::string pairing_text(std::string_view bytes) {
    std::string out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto n = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            append_code_point(out, static_cast<char32_t>(0xF700 + p[at]));
            i = at + 1;
        } else {
            out.append(bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        }
    }
    return out;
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

// A track's title: its file's stem, a name that is not valid UTF-8 as a distinct text.
std::string title_of(const AlbumFile& file) { return distinct_name_text(file.path.filename().stem().string()); }

AlbumTrack one_sided_track(const AlbumFile& file, bool is_atmos, std::string_view reason,
                           std::optional<std::uint32_t> number) {
    AlbumTrack t;
    t.title = title_of(file);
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
        t.title = title_of(st.atmos[atmos[0]]);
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

}  // namespace

Result<AlbumScan> measure_album(std::string_view folder) {
    const fs::path dir{std::string(folder)};
    // Every entry named like a master is listed, also one that cannot be read as a file (a
    // link to an unmounted drive, a FIFO, a folder): it stands among the skipped files with
    // why, so that no file of the album is left out without a word.
    auto listed = list_batch_files(dir);
    if (!listed) return fail(listed.error());
    auto subs = album_sub_folders(dir);
    if (!subs) return fail(subs.error());

    AlbumScan scan;
    scan.folder = std::string(folder);
    std::vector<ListedFile> files = std::move(*listed);
    for (const fs::path& sub : *subs) {
        auto inner = list_batch_files(sub);
        if (!inner) {
            scan.skipped.push_back({sub, component_text(sub.filename()),
                                    std::string(kFolderUnreadable) + inner.error().full()});
            continue;
        }
        files.insert(files.end(), inner->begin(), inner->end());
    }

    PairingState st;
    for (const ListedFile& listed_file : files) {
        const fs::path& path = listed_file.path;
        const std::string name = component_text(path.filename());
        auto skip = [&](std::string reason) { scan.skipped.push_back({path, name, std::move(reason)}); };
        if (auto not_checked = listed_file.not_checked_text()) {
            skip(std::move(*not_checked));
            continue;
        }
        if (!is_album_audio_extension(path)) {
            skip(std::string(kNotWavFile));
            continue;
        }
        auto info = open_wav(path);
        if (!info) {
            skip(info.error().full());
            continue;
        }
        const bool adm = has_chunk(*info, "axml", ChunkIdMatch::trimmed) || has_chunk(*info, "chna", ChunkIdMatch::trimmed);
        // Behind a chunk header that could not be read an ADM chunk may well be: such a file
        // is neither a master nor a stereo file for certain, and says why.
        if (!adm && info->unreadable_from) {
            skip(fmt::format("read chunk header at byte {}: {}", info->unreadable_from->byte,
                             info->unreadable_from->error.full()));
            continue;
        }
        AlbumFile file{path, distinct_name_text(path.filename().string()), pairing_text(path.filename().stem().string())};
        if (adm) st.atmos.push_back(std::move(file));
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

std::vector<AlbumSkipped> album_skipped_rows(const std::vector<SkippedFile>& skipped, std::string_view folder) {
    std::vector<AlbumSkipped> rows;
    rows.reserve(skipped.size());
    for (const SkippedFile& s : skipped) rows.push_back({s.name, relative_to_album_folder(s.reason, folder)});
    return rows;
}

}  // namespace tavik
