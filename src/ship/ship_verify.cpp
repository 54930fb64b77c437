#include "ship/ship_verify.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/entry.hpp"
#include "core/io.hpp"
#include "core/sha256.hpp"
#include "core/write_file.hpp"
#include "ship/ship_atmos.hpp"
#include "ship/ship_executor.hpp"
#include "ship/ship_manifest.hpp"
#include "ship/ship_outputs.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_profiles.hpp"
#include "ship/ship_scratch.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCancelledByCaller = "cancelled by caller";
constexpr std::size_t kDigestChars = 64;  // a SHA-256 digest in hexadecimal
// The manifest of no bytes: the advice is the one a delivery gives its own left claim.
// It records nothing: the files beside it may be whole (the record emptied by hand, or lost
// while a resume renamed its next one over it), and are not judged.
constexpr std::string_view kEmptyRecordText =
    "the record is an empty file of the kind a delivery leaves when it is stopped while taking that name: with "
    "nothing in it, the delivered files cannot be verified against it, even if they are complete; if no delivery "
    "is writing there, remove it, then ship again";

// The stage as its type names it: "hashing_existing_dest" reads "HashingExistingDest".
std::string stage_debug_name(CancelStage s) {
    std::string out;
    bool upper = true;
    for (char c : cancel_stage_name(s)) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

std::unexpected<VerifyError> verify_failure(VerifyErrorKind kind, const fs::path& path, std::string message,
                                            int os = 0) {
    return std::unexpected(VerifyError{kind, CancelStage::Verifying, path, std::move(message), os});
}
std::unexpected<VerifyError> verify_failure(VerifyErrorKind kind, const fs::path& path, const Error& e) {
    return verify_failure(kind, path, e.message, e.os);
}
std::unexpected<VerifyError> verify_failure(VerifyErrorKind kind, const fs::path& path, const OsError& e) {
    return verify_failure(kind, path, e.text(), e.code);
}

// Whether a failed read of the record says no record is there: nothing at its name or on the
// way to it, a folder or a link there, or no errno at all (no regular file, seen before reading).
bool no_record_there(int os) { return os == 0 || os == ENOENT || os == ENOTDIR || os == EISDIR || os == ELOOP; }

// A record that could not be read: missing when none is there, else unreadable (this account
// may not read it, or its read failed).
std::unexpected<VerifyError> manifest_unread(const fs::path& path, std::string message, int os = 0) {
    return verify_failure(no_record_there(os) ? VerifyErrorKind::MissingManifest : VerifyErrorKind::UnreadableManifest,
                          path, std::move(message), os);
}

std::unexpected<VerifyError> cancelled(const fs::path& path, CancelStage stage = CancelStage::Verifying) {
    return std::unexpected(VerifyError{VerifyErrorKind::Cancelled, stage, path, std::string(kCancelledByCaller)});
}

// A path's components, without the empty ones a trailing separator makes and without ".".
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> parts;
    for (const fs::path& c : p)
        if (!c.empty() && c != ".") parts.push_back(c);
    return parts;
}

fs::path joined(const fs::path& base, const std::vector<fs::path>& parts, std::size_t from, std::size_t to) {
    fs::path p = base;
    for (std::size_t i = from; i < to; ++i) p /= parts[i];
    return p;
}

// `p` below `base`, name by name as written (nothing resolved): the names after `base`'s.
std::optional<fs::path> written_below(const fs::path& p, const fs::path& base) {
    if (p.is_absolute() != base.is_absolute()) return std::nullopt;
    const std::vector<fs::path> pp = components(p);
    const std::vector<fs::path> bp = components(base);
    if (pp.size() < bp.size() || !std::equal(bp.begin(), bp.end(), pp.begin())) return std::nullopt;
    return joined({}, pp, bp.size(), pp.size());
}

// The folders a verify reads in, each opened once: the output folder the sidecar folder lies
// in (reached as named: links on the way to it are the user's own), and below it the sidecar
// folder and the delivery root, never through a link. A path is reached below the deepest of
// them that holds it, one entry at a time through its descriptor, so that a delivery of any
// depth is read whole and a folder renamed meanwhile is still the one read. Nothing else is
// reached: a path that does not lie below the output folder, or that climbs out of it with
// "..", names nothing here. Paths stay the names the user knows; only the reading goes by
// descriptor.
class DeliveryFolders {
public:
    OsStatus open_output_folder(const fs::path& out_dir) {
        auto f = Folder::open(out_dir);
        if (!f) return std::unexpected(f.error());
        opened_.push_back(std::move(*f));
        return {};
    }
    // A folder of the delivery below one open already; one that is a link is not opened (its
    // files are not read, where the link is seen).
    void open(const fs::path& folder) {
        const auto where = place(folder);
        if (!where || where->rest.empty()) return;  // open already, or not to be reached
        if (auto f = where->holder->open_below(where->rest, false, nullptr, false)) opened_.push_back(std::move(*f));
    }
    // The folder `p` as a walk starts from it: an open folder and the names below it.
    OsResult<DeliveryPath> walk_from(const fs::path& p) const {
        const auto where = place(p);
        if (!where) return std::unexpected(OsError{ENOENT});
        return DeliveryPath(*where->holder, where->rest);
    }
    // The entry `p` names, reached name by name from the open folder that holds it; a link on
    // the way is not followed (ELOOP or ENOTDIR).
    OsResult<Entry> entry(const fs::path& p) const {
        const auto where = place(p);
        if (!where || where->rest.empty()) return std::unexpected(OsError{where ? EISDIR : ENOENT});
        return Entry::below(*where->holder, where->rest, Follow::No);
    }
    // The entries of the folder `p` (a link there not followed).
    OsResult<std::vector<Entry>> list(const fs::path& p) const {
        if (const auto where = place(p); where && where->rest.empty()) return Entry::all_in(*where->holder);
        auto e = entry(p);
        if (!e) return std::unexpected(e.error());
        return e->list();
    }
    // What stands at `p`; an open folder is a folder.
    OsResult<EntryStat> stat(const fs::path& p, Follow follow = Follow::No) const {
        if (const auto where = place(p); where && where->rest.empty()) return EntryStat{.type = EntryType::Folder};
        return stat_of(entry(p), follow);
    }
    // The first link on the way from the output folder to `p`, `p` itself included; none when
    // `p` lies elsewhere or nothing on the way to it is a link.
    std::optional<fs::path> link_on_the_way(const fs::path& p) const {
        if (opened_.empty()) return std::nullopt;
        const Folder& out = opened_.front();
        const auto rest = written_below(p, out.shown());
        if (!rest) return std::nullopt;
        fs::path below;
        for (const fs::path& name : components(*rest)) {
            below /= name;
            const auto st = stat(out.shown(below));
            if (!st) return std::nullopt;
            if (st->link()) return out.shown(below);
            if (!st->folder()) return std::nullopt;
        }
        return std::nullopt;
    }
    // Whether anything stands at `p` (a link there not followed).
    bool there(const fs::path& p) const { return stat(p).has_value(); }
    bool is_folder(const fs::path& p) const {
        const auto st = stat(p, Follow::Yes);
        return st && st->folder();
    }
    // The regular file at `p` (a link there not followed), open for reading.
    Result<ReadFile> open_file(const fs::path& p) const {
        const auto e = entry(p);
        if (!e) return fail(e.error().error());
        return e->open_read();
    }
    // At most `limit` bytes from the start of the regular file `p`.
    std::expected<std::string, PrefixReadError> read_prefix(const fs::path& p, std::size_t limit) const {
        auto file = open_file(p);
        if (!file) return std::unexpected(PrefixReadError{"open_ro", file.error()});
        auto text = read_up_to(*file, limit);
        if (!text) return std::unexpected(PrefixReadError{"read", text.error()});
        // A file that ends before its length was cut while it was read.
        if (text->size() < limit && file->medium_failed()) return std::unexpected(PrefixReadError{"read", eof_error()});
        return std::move(*text);
    }

private:
    struct Place {
        const Folder* holder;
        fs::path rest;
    };
    // The deepest open folder that holds `p`, and the names below it; none for a path outside
    // them all, or one that climbs out of its folder.
    std::optional<Place> place(const fs::path& p) const {
        std::optional<Place> found;
        for (const Folder& f : opened_) {
            auto below = written_below(p, f.shown());
            if (below && (!found || components(*below).size() < components(found->rest).size()))
                found = Place{&f, std::move(*below)};
        }
        if (!found) return std::nullopt;
        for (const fs::path& name : found->rest)
            if (name == "..") return std::nullopt;
        return found;
    }
    std::vector<Folder> opened_;  // the output folder first
};

constexpr std::string_view kNotRegular = "not a regular file";

// A pointer value that is a bare file name: no folder part, not "." or "..", not empty.
bool bare_file_name(std::string_view v) {
    return !v.empty() && v != "." && v != ".." && v.find_first_of("/\\") == std::string_view::npos;
}

// The pointers of the delivered `.atmos` master read at `at`, which the answer names `atmos`.
std::expected<void, VerifyError> check_pointers(const DeliveryFolders& folders, const fs::path& at,
                                                const fs::path& atmos, CancelCallback cancel) {
    if (cancel(CancelStage::Verifying, atmos)) return cancelled(atmos);
    auto text = folders.read_prefix(at, kAtmosTextLimit + 1);
    if (!text) return verify_failure(VerifyErrorKind::Io, atmos, text.error().error);
    if (text->size() > kAtmosTextLimit)
        return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos,
                    fmt::format(".atmos is over the {} byte limit", kAtmosTextLimit));
    auto pointers = parse_atmos_pointers(*text);
    if (!pointers) return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos, pointers.error().message);
    const fs::path folder = atmos.parent_path();
    for (AtmosPointerKind kind : {AtmosPointerKind::Metadata, AtmosPointerKind::Audio}) {
        bool found = false;
        for (const auto& p : *pointers) found = found || p.kind == kind;
        if (!found)
            return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos,
                        fmt::format("no `{}:` pointer line", atmos_pointer_key(kind)));
    }
    for (const auto& p : *pointers) {
        const bool names_file = bare_file_name(p.value) && [&] {
            const auto st = folders.stat(at.parent_path() / p.value);
            return st && st->regular();
        }();
        if (!names_file)
            return verify_failure(VerifyErrorKind::DamfBrokenPointer, atmos,
                        fmt::format("line {}: `{}: {}` names no file in {}", p.line, atmos_pointer_key(p.kind),
                                    p.value, path_text(folder)));
    }
    return {};
}

// The folder given, resolved whole; a trailing separator names the same folder.
fs::path resolved_folder(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p;
    const fs::path resolved = fs::weakly_canonical(abs, ec);
    if (!ec) abs = resolved;
    while (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
    return abs;
}

// The sidecar folder given, without a trailing separator or "." after its name.
fs::path trimmed(const fs::path& given) {
    fs::path p = given;
    while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
    return p;
}

// The sidecar folder as it lies in the output folder: the folder it lies in resolved (a link
// above a delivery is the user's own, and the working folder plays no part), its own name as
// given, so that a link named as the sidecar folder is seen as one. A name that is no folder's
// own ("..", none) stands for the folder it leads to.
fs::path sidecar_in_output_folder(const fs::path& given) {
    const fs::path p = trimmed(given);
    if (!p.has_relative_path() || p.filename() == "..") return resolved_folder(given);
    return resolved_folder(p.has_parent_path() ? p.parent_path() : fs::path(".")) / p.filename();
}

// `p` below the output folder, when it lies there: the names that lead to the output folder
// are taken for the folder they reach (a link above the delivery is the user's own), the names
// below it as written, so that a link in the delivery stays one.
std::optional<fs::path> in_output_folder(const fs::path& p, const fs::path& out_dir) {
    if (auto rest = written_below(p, out_dir)) return out_dir / *rest;
    if (!p.is_absolute()) return std::nullopt;
    const std::vector<fs::path> parts = components(p);
    for (std::size_t k = 1; k < parts.size(); ++k) {
        std::error_code ec;
        const fs::path reached = fs::canonical(joined({}, parts, 0, k), ec);
        if (!ec && same_path(reached, out_dir)) return joined(out_dir, parts, k, parts.size());
    }
    return std::nullopt;
}

// Whether `folder` (a path below the output folder, as components) is the delivery root
// whose sidecar folder is named `sidecar_name`.
bool names_the_sidecar(const fs::path& out_dir, const fs::path& folder, const fs::path& sidecar_name) {
    return sidecar_folder_path(out_dir, folder).filename() == sidecar_name;
}

// The part of `rest` (components below the output folder) up to and including the
// delivery root that the sidecar folder is named after; none when no component is.
std::optional<fs::path> delivery_root_part(const fs::path& out_dir, const fs::path& rest, const fs::path& sidecar_name) {
    fs::path prefix;
    for (const fs::path& c : rest) {
        if (c.empty()) continue;
        prefix /= c;
        if (names_the_sidecar(out_dir, prefix, sidecar_name)) return prefix;
    }
    return std::nullopt;
}

// The levels the record's profile puts above every delivery root below the output folder
// ("DolbyAtmos" of "DolbyAtmos/{Artist}-{ProductTitle}"); none for a profile without them, or a
// record that names no profile this program knows.
std::vector<fs::path> root_levels(std::string_view profile_id) {
    std::vector<fs::path> levels;
    if (const auto id = parse_profile_id(profile_id))
        for (const fs::path& level : fs::path(std::string(profile_for(*id).root_mask)).parent_path())
            levels.push_back(level);
    return levels;
}

// Where the delivery a sidecar folder stands for lies: in the output folder the sidecar folder
// lies in, under the levels the record's profile puts above every root, the folder the sidecar
// folder is named after. A folder of the root's name anywhere else (a copy in another folder, a
// user's own) is no part of it, whatever a record names there.
struct RootPlace {
    fs::path out_dir;
    fs::path sidecar_name;
    std::vector<fs::path> levels;

    // The folder the roots lie in.
    fs::path above() const { return joined(out_dir, levels, 0, levels.size()); }
    // The root of the sidecar folder's own name without "__ship"; none for a name without it.
    std::optional<fs::path> named_root() const {
        constexpr std::string_view kSuffix = "__ship";
        std::string stem = sidecar_name.native();
        if (!stem.ends_with(kSuffix) || stem.size() == kSuffix.size()) return std::nullopt;
        stem.resize(stem.size() - kSuffix.size());
        return above() / stem;
    }
    // The root `p` lies in, when it lies in one: below the output folder without climbing out
    // of it, in a folder named for the sidecar folder right under the levels.
    std::optional<fs::path> root_of(const fs::path& p) const {
        const auto rest = path_inside(p, out_dir);
        if (!rest) return std::nullopt;
        const std::vector<fs::path> names = components(fs::path(*rest));
        if (names.size() < levels.size() + 2 || std::ranges::find(names, fs::path("..")) != names.end())
            return std::nullopt;
        if (!std::equal(levels.begin(), levels.end(), names.begin())) return std::nullopt;
        if (!names_the_sidecar(out_dir, names[levels.size()], sidecar_name)) return std::nullopt;
        return joined(out_dir, names, 0, levels.size() + 1);
    }
    // Where, in `parts` (a recorded path by component), the root's name stands under the
    // levels; the last such place before the file's name, from `first` on.
    std::optional<std::size_t> root_in(const std::vector<fs::path>& parts, std::size_t first) const {
        std::optional<std::size_t> at;
        for (std::size_t k = first + levels.size(); k + 1 < parts.size(); ++k)
            if (names_the_sidecar(out_dir, parts[k], sidecar_name) &&
                std::equal(levels.begin(), levels.end(), parts.begin() + static_cast<std::ptrdiff_t>(k - levels.size())))
                at = k;
        return at;
    }
};

// The roots beside the sidecar folder, for a record none of whose files leads to one: in the
// place the record's profile puts a root, the folder of the sidecar's name without "__ship",
// else every folder whose sidecar it would be.
std::vector<fs::path> roots_named_after(const DeliveryFolders& folders, const RootPlace& place) {
    const auto a_folder = [&](const fs::path& p) {
        const auto st = folders.stat(p);
        return st && st->folder();
    };
    if (const auto named = place.named_root(); named && a_folder(*named)) return {*named};
    std::vector<fs::path> found;
    if (auto listed = folders.list(place.above()))
        for (const Entry& e : *listed)
            if (names_the_sidecar(place.out_dir, e.name(), place.sidecar_name) && a_folder(place.above() / e.name()))
                found.push_back(place.above() / e.name());
    return found;
}

// Where a recorded destination lies. Deliveries recorded their destinations as the
// output folder was given; one given relatively holds paths relative to the folder the
// run was started in, which a verify from another folder does not share. The sidecar
// folder lies in the output folder beside the delivery root, so such a path is found
// below the sidecar's parent from the levels above the component naming the delivery root
// ("DolbyAtmos/Artist-Title"). Any other relative path (an edited record) names a file
// below the output folder, as a planned destination does: what it names never depends on
// the folder the verify runs in.
fs::path locate_recorded(const fs::path& recorded, const RootPlace& place) {
    if (recorded.is_absolute()) return recorded;
    const std::vector<fs::path> parts = components(recorded);
    // Components up to a ".." lie above the output folder's place in the recorded text.
    std::size_t first = 0;
    for (std::size_t i = 0; i < parts.size(); ++i)
        if (parts[i] == "..") first = i + 1;
    const auto root_at = place.root_in(parts, first);
    if (!root_at) return joined(place.out_dir, parts, 0, parts.size());
    return joined(place.out_dir, parts, *root_at - place.levels.size(), parts.size());
}

// Where a delivery that recorded its destinations whole was written, when that is not the
// output folder its sidecar folder lies in now: it was moved or copied there, and its files
// are the ones beside the sidecar folder, as SHA256SUMS names them.
struct Relocation {
    std::vector<fs::path> written_in;  // the output folder as recorded, by component
    fs::path written_root;             // the delivery root as recorded
};

// Whether a recorded destination, taken as it is, lies in a delivery root in `out_dir`
// (one that is there, when `root_there` is set).
bool lies_in_place(const DeliveryFolders& folders, const fs::path& recorded, const fs::path& out_dir,
                   const fs::path& sidecar_name, bool root_there) {
    const auto in_place = in_output_folder(recorded, out_dir);
    if (!in_place) return false;
    const auto rest = path_inside(*in_place, out_dir);
    if (!rest) return false;
    const auto part = delivery_root_part(out_dir, fs::path(*rest).parent_path(), sidecar_name);
    return part && (!root_there || folders.is_folder(out_dir / *part));
}

// A recorded destination of a delivery that was moved or copied, where it lies now: below
// the output folder the sidecar folder lies in, as it lay below the recorded one. A path
// recorded outside the recorded output folder stays as recorded.
fs::path relocated(const fs::path& recorded, const Relocation& moved, const fs::path& out_dir) {
    const std::vector<fs::path> parts = components(recorded);
    if (parts.size() <= moved.written_in.size() ||
        !std::equal(moved.written_in.begin(), moved.written_in.end(), parts.begin()))
        return recorded;
    return joined(out_dir, parts, moved.written_in.size(), parts.size());
}

// The paths SHA256SUMS in the sidecar folder lists, as written there; none when it is not
// there, is no regular file, or is longer than `limit`.
std::vector<std::string> listed_in_sums(const DeliveryFolders& folders, const fs::path& sidecar, std::size_t limit) {
    const fs::path path = sidecar / kSha256SumsFileName;
    // A list longer than the record's could be is none of its, and is not read.
    if (const auto st = folders.stat(path); !st || !st->regular() || st->size > limit) return {};
    const auto text = folders.read_prefix(path, limit + 1);
    if (!text || text->size() > limit) return {};
    std::vector<std::string> listed;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (const std::size_t sep = line.find("  "); sep != std::string_view::npos)
            listed.emplace_back(line.substr(sep + 2));
    }
    return listed;
}

// The recorded output folder is what comes before the delivery root in a recorded path: the
// last component before the file name that the sidecar folder is named after, under the levels
// the record's profile puts above every root ("DolbyAtmos/Artist-Title"), and those levels;
// a user's folder named as the root's last level (a convenience copy beside the delivery) is
// no delivery root, whatever a checksum list beside it says. A path is passed over where a
// folder on the way to its root holds a sidecar folder of this name, whose root that is (the
// delivery a copy came from, below the copy's folder). Of the recorded paths, one under which
// recorded files lie now is taken; else one whose files lie where SHA256SUMS in the sidecar
// folder names them; else one whose root is a folder beside the sidecar folder now; else the
// first. None when the delivery lies where it was written.
std::optional<Relocation> relocation(const DeliveryFolders& folders, const std::vector<ManifestEntry>& entries,
                                     const fs::path& sidecar, const RootPlace& place) {
    const fs::path out_dir = sidecar.parent_path();
    const fs::path sidecar_name = sidecar.filename();
    const std::size_t levels = place.levels.size();
    struct Recorded {
        const fs::path* path;
        std::vector<fs::path> parts;
        std::size_t root_at;
    };
    std::vector<Recorded> recorded;
    std::size_t sums_limit = 0;
    for (const auto& e : entries) {
        // A line: the digest, two blanks, a path no longer than the recorded one and "../".
        sums_limit += kDigestChars + e.dest_path.native().size() + 8;
        if (!e.dest_path.is_absolute()) continue;
        std::vector<fs::path> parts = components(e.dest_path);
        if (const auto root_at = place.root_in(parts, 1)) recorded.push_back({&e.dest_path, std::move(parts), *root_at});
    }
    if (recorded.empty()) return std::nullopt;
    const auto as_written_in = [](const Recorded& r, std::size_t j) {
        return Relocation{std::vector<fs::path>(r.parts.begin(), r.parts.begin() + static_cast<std::ptrdiff_t>(j)),
                          joined({}, r.parts, 0, r.root_at + 1)};
    };
    const auto root_there = [&](const Recorded& r, std::size_t j) {
        return folders.is_folder(joined(out_dir, r.parts, j, r.root_at + 1));
    };
    const auto written_in = [&](const Recorded& r, std::size_t j, bool root_is_there) -> std::optional<Relocation> {
        const fs::path folder = joined({}, r.parts, 0, j);
        if (same_path(resolved_folder(folder), out_dir)) return std::nullopt;
        // A copy into a folder above the one the delivery was written in holds the delivery
        // it came from below it too: that one is meant only when the folder it was written in
        // keeps no sidecar folder of its own.
        if (lies_in_place(folders, *r.path, out_dir, sidecar_name, root_is_there) &&
            !folders.is_folder(folder / sidecar_name))
            return std::nullopt;
        return as_written_in(r, j);
    };
    struct Candidate {
        const Recorded* r;
        std::size_t j;
    };
    // Another delivery's sidecar folder on the way to the root below the output folder.
    const auto nearer_sidecar = [&](const Recorded& r, std::size_t j) {
        for (std::size_t k = j + 1; k <= r.root_at; ++k)
            if (folders.is_folder(joined(out_dir, r.parts, j, k) / sidecar_name)) return true;
        return false;
    };
    std::vector<Candidate> candidates;
    for (const Recorded& r : recorded)
        if (!nearer_sidecar(r, r.root_at - levels)) candidates.push_back({&r, r.root_at - levels});

    const std::vector<std::string> listed = listed_in_sums(folders, sidecar, sums_limit);
    const auto named_in_sums = [&](const Candidate& c) {
        const Relocation moved = as_written_in(*c.r, c.j);
        return std::ranges::all_of(recorded, [&](const Recorded& r) {
            const auto beside = path_inside(relocated(*r.path, moved, out_dir), sidecar, 1);
            if (!beside) return false;
            std::string line = "../" + *beside;
            std::ranges::replace(line, '\\', '/');
            return std::ranges::find(listed, line) != listed.end();
        });
    };
    const auto files_there = [&](const Candidate& c) {
        const Relocation moved = as_written_in(*c.r, c.j);
        return std::ranges::count_if(recorded,
                                     [&](const Recorded& r) { return folders.there(relocated(*r.path, moved, out_dir)); });
    };
    const Candidate* chosen = nullptr;
    for (const Candidate& c : candidates)
        if (!chosen && files_there(c) > 0) chosen = &c;
    if (!chosen && !listed.empty())
        for (const Candidate& c : candidates)
            if (named_in_sums(c)) {
                chosen = &c;
                break;
            }
    if (!chosen)
        for (const Candidate& c : candidates)
            if (root_there(*c.r, c.j)) return written_in(*c.r, c.j, true);
    if (!chosen) return written_in(recorded.front(), recorded.front().root_at - levels, false);
    return written_in(*chosen->r, chosen->j, root_there(*chosen->r, chosen->j));
}

// The SHA256SUMS the manifest gives, checked against the one in the sidecar folder: a
// list a user's tools read instead of the manifest must not say something else. Missing
// when it is not there, changed when its text differs (or it is no regular file, which is
// never opened).
void check_sha256sums(const DeliveryFolders& folders, const Manifest& m, const std::vector<fs::path>& located,
                      const fs::path& sidecar, VerifyOutcome& out) {
    const fs::path path = sidecar / kSha256SumsFileName;
    Manifest as_located = m;
    const fs::path out_dir = sidecar.parent_path();
    for (std::size_t i = 0; i < as_located.entries.size(); ++i)
        if (path_inside(located[i], out_dir)) as_located.entries[i].dest_path = located[i];
    const std::string expected = sha256sums_lines(as_located, sidecar);
    const auto digest = [](std::string_view text) {
        return sha256_hex(sha256(text_bytes(text)));
    };
    const auto st = folders.stat(path);
    if (!st) {
        out.missing.push_back(path);
        return;
    }
    std::string actual;
    std::optional<std::string> not_read;
    if (st->regular() && st->size != expected.size()) {
        // Of another length than the list the record implies, it is not that list, and is
        // not read to say so (a sparse file of terabytes would keep the verify reading).
        not_read = "size";
    } else if (st->regular()) {
        auto text = folders.read_prefix(path, expected.size() + 1);
        if (text && *text == expected) return;
        if (text && text->size() > expected.size()) not_read = "size";  // grown since it was looked at
        else if (text) actual = digest(*text);
    }
    if (st->link()) out.links.push_back(path);
    out.changed.push_back({path, digest(expected), std::move(actual), std::move(not_read)});
}

// The delivery note the manifest recorded the digest of: missing when it is not there,
// changed when its bytes differ (or it is no regular file, which is never opened). The note
// is made from the record, so its length is known where the text the record implies has the
// digest recorded; a note of another length is changed without being read. Where the record
// implies no such text (an older program's note), a file longer than any record's note is.
void check_delivery_note(const DeliveryFolders& folders, const fs::path& path, const std::string& recorded,
                         std::uint64_t implied_size, bool implied_is_recorded, VerifyOutcome& out) {
    const auto st = folders.stat(path);
    if (!st) {
        out.missing.push_back(path);
        return;
    }
    std::string actual;
    std::optional<std::string> not_read;
    const bool could_be =
        implied_is_recorded ? st->size == implied_size : st->size <= kManifestReadLimit + implied_size;
    if (st->regular() && !could_be) not_read = "size";
    else if (st->regular())
        if (auto file = folders.open_file(path))
            if (auto digest = hash_file_sha256(*file)) actual = std::move(*digest);
    if (st->link()) out.links.push_back(path);
    if (actual != recorded) out.changed.push_back({path, recorded, std::move(actual), std::move(not_read)});
}

// The links met on the way to the recorded files.
struct Links {
    std::vector<fs::path> at;  // each where it is read (below the output folder), once
};

// What stands at a delivered name in place of a file, as a changed row says it: none for a
// regular file.
std::optional<std::string_view> not_a_file(EntryType type) {
    switch (type) {
        case EntryType::Regular: return std::nullopt;
        case EntryType::Folder: return "folder";
        case EntryType::Fifo: return "fifo";
        case EntryType::Device: return "device";
        case EntryType::Socket: return "socket";
        case EntryType::Link:
        case EntryType::Other: break;
    }
    return "other";
}

// `shown` without the names that `at` has below `link`: the link as the answer names the
// file reached through it.
fs::path as_shown(const fs::path& shown, const fs::path& at, const fs::path& link) {
    std::vector<fs::path> names = components(shown);
    const std::size_t below = components(at).size() - components(link).size();
    return joined({}, names, 0, names.size() - std::min(below, names.size()));
}

// Every recorded file hashed again where it is read (`located`), named by its entry's
// `dest_path`; `regular[i]` tells whether a regular file stands at entry i's name (a link not). A link holds no delivered
// content, whatever it points at (the source master, say), nor does a file reached through a
// link standing for a folder of the delivery (its root, a folder in it, as `cp -a` copies a
// link): such a file is changed, with no digest of its own, and the answer names the link. So is
// a file of another size than the one delivered (a sparse file of terabytes is not read to its
// end to say so), and a folder, pipe, device or socket at a delivered name, which is never opened.
// A file recorded outside the delivery's own folders (`outside[i]`) is missing, and not looked for.
std::expected<void, VerifyError> check_recorded(const DeliveryFolders& folders, const std::vector<ManifestEntry>& entries,
                                                const std::vector<fs::path>& located, const std::vector<bool>& outside,
                                                CancelCallback cancel, Links& links, std::vector<bool>& regular,
                                                VerifyOutcome& out) {
    regular.assign(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ManifestEntry& e = entries[i];
        if (cancel(CancelStage::Verifying, e.dest_path)) return cancelled(e.dest_path);
        if (outside[i]) {
            out.missing.push_back(e.dest_path);
            continue;
        }
        const auto st = folders.stat(located[i]);
        auto link = folders.link_on_the_way(located[i]);
        if (!link && st && st->link()) link = located[i];
        if (link) {
            if (!contains_path(links.at, *link)) {
                links.at.push_back(*link);
                out.links.push_back(as_shown(e.dest_path, located[i], *link));
            }
            out.changed.push_back({e.dest_path, e.sha256, std::string()});
            continue;
        }
        if (!st) {
            out.missing.push_back(e.dest_path);
            continue;
        }
        if (const auto kind = not_a_file(st->type)) {
            out.changed.push_back({e.dest_path, e.sha256, std::string(), std::string(*kind)});
            continue;
        }
        regular[i] = true;
        if (st->size != e.bytes) {
            out.changed.push_back({e.dest_path, e.sha256, std::string(), "size"});
            continue;
        }
        auto digest = hash_open_file(folders.open_file(located[i]), e.dest_path, CancelStage::Verifying,
                                     e.dest_path, cancel);
        if (!digest) {
            if (const auto* c = std::get_if<ship_error::Cancelled>(&digest.error())) return cancelled(c->path, c->stage);
            const auto* io = std::get_if<ship_error::Io>(&digest.error());
            return verify_failure(VerifyErrorKind::Io, e.dest_path, fmt_ship_error(digest.error()), io ? io->os : 0);
        }
        if (*digest == e.sha256) ++out.matched;
        else out.changed.push_back({e.dest_path, e.sha256, std::move(*digest)});
    }
    return {};
}

// Files added anywhere in the delivery: in the sidecar folder and the delivery root (`walked`).
// A link named already, standing for a folder or file of the delivery, is not added too; a
// root that is such a link is not walked.
std::expected<void, VerifyError> find_added(const DeliveryFolders& folders, const std::vector<fs::path>& walked,
                                            const std::vector<fs::path>& located, const Links& links,
                                            CancelCallback cancel, VerifyOutcome& out) {
    bool stopped_by_cancel = false;
    auto before = [&](const fs::path& p) { return stopped_by_cancel = cancel(CancelStage::Verifying, p); };
    auto on_file = [&](const fs::path& p) {
        if (!is_sidecar_output_name(p) && !contains_path(located, p) && !contains_path(links.at, p))
            out.added.push_back(p);
    };
    // A folder on the way to no recorded file was added too; one that holds an added file
    // is named by that file.
    std::vector<fs::path> stray_folders;
    auto on_folder = [&](const fs::path& p) {
        const auto leads_to = [&](const fs::path& l) { return path_inside(l, p).has_value(); };
        const bool on_the_way = std::ranges::any_of(located, leads_to);
        if (!on_the_way) stray_folders.push_back(p);
    };
    for (const fs::path& folder : walked) {
        if (contains_path(links.at, folder)) continue;
        // A folder that is not there holds nothing added.
        auto top = folders.walk_from(folder);
        if (!top && top.error().code != ENOENT && top.error().code != ENOTDIR)
            return verify_failure(VerifyErrorKind::Io, folder, top.error());
        if (!top) continue;
        if (auto stop = walk_tree(*top, before, on_file, on_folder)) {
            if (stopped_by_cancel) return cancelled(stop->path);
            return verify_failure(VerifyErrorKind::Io, stop->path, io_error(stop->err).message, stop->err);
        }
    }
    const std::size_t added_files = out.added.size();
    for (const fs::path& folder : stray_folders) {
        // Named once: by an added file in it, or, for a tree of empty folders, by its top.
        const auto inside = [&](const fs::path& a) { return path_inside(a, folder).has_value(); };
        const auto holds = [&](const fs::path& a) { return path_inside(folder, a).has_value(); };
        const bool named = std::ranges::any_of(out.added.begin(), out.added.begin() + added_files, inside) ||
                           std::ranges::any_of(out.added.begin() + added_files, out.added.end(), holds);
        if (!named) out.added.push_back(folder);
    }
    return {};
}

}  // namespace

const FailureKind& verify_failure_kind(const VerifyError& e) {
    switch (e.kind) {
        case VerifyErrorKind::MissingManifest: return ship_kind::kManifestMissing;
        case VerifyErrorKind::InvalidManifest: return ship_kind::kManifestInvalid;
        case VerifyErrorKind::LeftClaim: return ship_kind::kLeftClaim;
        case VerifyErrorKind::Cancelled: return ship_kind::kCancelled;
        // A read that failed, by core's row of its errno: one this account may not make
        // ("permission"), or any other ("io").
        case VerifyErrorKind::UnreadableManifest:
        case VerifyErrorKind::Io: return failure_kind_of(ErrorCode::Os, e.os);
        case VerifyErrorKind::DamfBrokenPointer: break;
    }
    return failure_kind::kIo;
}

std::span<const FailureKind> verify_failure_kinds() {
    static constexpr FailureKind kRows[] = {ship_kind::kManifestMissing, ship_kind::kManifestInvalid,
                                            ship_kind::kLeftClaim,       failure_kind::kPermission,
                                            failure_kind::kIo,           ship_kind::kCancelled};
    return kRows;
}

namespace {

std::string verify_kind_text(const VerifyError& e) {
    switch (e.kind) {
        case VerifyErrorKind::MissingManifest: return "MissingManifest";
        case VerifyErrorKind::UnreadableManifest: return "UnreadableManifest";
        // A left claim is written as the invalid manifest it is; a page tells it by its kind.
        case VerifyErrorKind::InvalidManifest:
        case VerifyErrorKind::LeftClaim: return "InvalidManifest";
        case VerifyErrorKind::Io: return "Io";
        case VerifyErrorKind::Cancelled: return fmt::format("Cancelled {{ stage: {} }}", stage_debug_name(e.stage));
        case VerifyErrorKind::DamfBrokenPointer: return "DamfBrokenPointer";
    }
    return "Io";
}

}  // namespace

std::string fmt_verify_error(const VerifyError& e) {
    return fmt::format("{}: {}: {}", verify_kind_text(e), path_text(e.path), e.message);
}

std::string verify_summary_line(const VerifyOutcome& o) {
    return fmt::format("added={} missing={} changed={} matched={} ok={}", o.added.size(), o.missing.size(),
                       o.changed.size(), o.matched, o.ok);
}

std::expected<VerifyOutcome, VerifyError> verify_delivery(const fs::path& root, CancelCallback cancel) {
    const fs::path manifest_path = root / kManifestFileName;
    if (cancel(CancelStage::Verifying, manifest_path)) return cancelled(manifest_path);
    // The sidecar folder and the output folder it lies in, resolved up to the sidecar's own
    // name, so that the recorded destinations compare with what the walks find whatever folder
    // this runs in; both are read by descriptor from here on, and nothing else is.
    const fs::path sidecar = sidecar_in_output_folder(root);
    const fs::path out_dir = sidecar.parent_path();
    DeliveryFolders folders;
    if (auto s = folders.open_output_folder(out_dir); !s)
        return manifest_unread(manifest_path, s.error().text(), s.error().code);
    // A link there leads to some other delivery's record, the original of a copy, say.
    if (const auto st = folders.stat(sidecar); st && st->link())
        return manifest_unread(manifest_path, fmt::format("{} is a link: a delivery's folders are never read through one",
                                                          path_text(trimmed(root))));
    folders.open(sidecar);
    const fs::path manifest_there = sidecar / kManifestFileName;
    if (const auto st = folders.stat(manifest_there); st && !st->regular() && !st->folder())
        return manifest_unread(manifest_path, std::string(kNotRegular));
    // One byte over the limit tells an oversized manifest from one of exactly the limit.
    auto bytes = folders.read_prefix(manifest_there, kManifestReadLimit + 1);
    if (!bytes) return manifest_unread(manifest_path, bytes.error().error.message, bytes.error().error.os);
    // No record was ever written there: a delivery stopped while it took the record's name
    // (or a file someone emptied) leaves nothing a reader could name a fault in.
    if (bytes->empty()) return verify_failure(VerifyErrorKind::LeftClaim, manifest_path, std::string(kEmptyRecordText));
    if (bytes->size() > kManifestReadLimit)
        return verify_failure(VerifyErrorKind::InvalidManifest, manifest_path,
                    fmt::format("manifest.json is over the {} byte limit", kManifestReadLimit));
    auto manifest = parse_manifest_json(*bytes);
    if (!manifest) return verify_failure(VerifyErrorKind::InvalidManifest, manifest_path, manifest.error().full());
    bytes->clear();
    // The note as the record implies it, before its destinations are read where they lie now.
    const std::string implied_note = delivery_note_text(*manifest);

    const RootPlace place{out_dir, sidecar.filename(), root_levels(manifest->profile_id)};
    const auto moved = relocation(folders, manifest->entries, sidecar, place);
    // Each recorded file as the answer names it (the entry's `dest_path`) and where it is read,
    // or that it lies outside the delivery the sidecar folder is named after.
    std::vector<fs::path> located;
    std::vector<bool> outside;
    VerifyOutcome out;
    // The sidecar folder, and the delivery root, which is the folder the sidecar folder is
    // named after, in the place the profile puts it: the folders walked for added files, each
    // opened once. The root is walked whatever the record names (a record edited to name a
    // copy elsewhere does not keep the delivery's own files from being looked at); a root of
    // another name the sidecar folder stands for too ("Root.v2" beside "Root__ship") is walked
    // where recorded files lie in it, or where it is the only one.
    std::vector<fs::path> walked{sidecar};
    const auto walk = [&](const fs::path& root) {
        if (!contains_path(walked, root)) walked.push_back(root);
    };
    for (auto& e : manifest->entries) {
        const fs::path recorded = e.dest_path;
        e.dest_path = moved && e.dest_path.is_absolute() ? relocated(e.dest_path, *moved, out_dir)
                                                         : locate_recorded(e.dest_path, place);
        located.push_back(in_output_folder(e.dest_path, out_dir).value_or(e.dest_path));
        const auto root = place.root_of(located.back());
        outside.push_back(!root);
        if (root) walk(*root);
        else out.outside.push_back(recorded);
    }
    if (const auto named = place.named_root()) {
        const auto st = folders.stat(*named);
        if (st && st->folder()) walk(*named);
    }
    if (walked.size() == 1)
        for (const fs::path& r : roots_named_after(folders, place)) walk(r);
    for (const fs::path& folder : walked) folders.open(folder);

    if (moved) out.moved_from = moved->written_root;
    Links links;
    std::vector<bool> regular;
    if (auto s = check_recorded(folders, manifest->entries, located, outside, cancel, links, regular, out); !s)
        return std::unexpected(s.error());
    if (auto s = find_added(folders, walked, located, links, cancel, out); !s) return std::unexpected(s.error());
    check_sha256sums(folders, *manifest, located, sidecar, out);
    if (const auto& recorded = manifest->delivery_note_sha256)
        check_delivery_note(folders, sidecar / kDeliveryNoteFileName, *recorded, implied_note.size(),
                            sha256_hex(sha256(text_bytes(implied_note))) == *recorded, out);

    for (std::size_t i = 0; i < manifest->entries.size(); ++i) {
        const ManifestEntry& e = manifest->entries[i];
        if (e.role != "damf.atmos" || e.dest_path.extension() != ".atmos") continue;
        // Missing, or changed with nothing to read; a pointer file of another length is still
        // read, as far as its limit.
        if (!regular[i]) continue;
        if (auto s = check_pointers(folders, located[i], e.dest_path, cancel); !s) return std::unexpected(s.error());
    }
    if (cancel(CancelStage::Verifying, manifest_path)) return cancelled(manifest_path);

    out.ok = out.added.empty() && out.missing.empty() && out.changed.empty() &&
             (manifest->status == ShipStatus::Complete || manifest->status == ShipStatus::DryRun);
    return out;
}

}  // namespace tavik::ship
