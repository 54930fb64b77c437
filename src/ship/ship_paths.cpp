/*
 * Compares, orders and shortens paths purely as text, without asking the file system. Splitting a
 * path into a root mark and its components is the common first step: equality and set lookups
 * flatten the result into a key, while ordering and containment work on the components. A change
 * to the splitting therefore changes all of these together, which keeps sorting and equality in
 * agreement. Deriving the sidecar name stands apart and uses the standard path's own components.
 */
#include "ship/ship_paths.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

struct PathParts {
    bool rooted = false;
    std::vector<std::string> parts;
};

bool is_drive(std::string_view part) {
    return part.size() == 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

// "/a//b/./c/" gives a root mark and a, b, c; "./a" keeps its dot as the first of two components.
// "C:\x" is not marked rooted, because its first character is no separator.
PathParts split(std::string_view t) {
    PathParts out;
    out.rooted = !t.empty() && (t.front() == '/' || t.front() == '\\');
    std::size_t i = 0;
    // Running up to and including the size lets the last component end without a separator; an
    // empty piece there is dropped.
    while (i <= t.size()) {
        std::size_t j = t.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = t.size();
        const std::string_view part = t.substr(i, j - i);
        // A leading "." says the path is relative to here and stays; interior ones go.
        const bool leading_dot = part == "." && !out.rooted && out.parts.empty();
        if (!part.empty() && (part != "." || leading_dot)) {
            out.parts.emplace_back(part);
            if (out.parts.size() == 1 && is_drive(part)) out.parts[0] = ascii_upper(part);
        }
        i = j + 1;
    }
    return out;
}

// One text per identity: a root mark and the components joined by a byte that no
// component holds.
std::string identity_key(std::string_view t) {
    // The closing byte after each component keeps "a/bc" and "ab/c" apart.
    const PathParts p = split(t);
    std::string key = p.rooted ? "/" : "";
    for (const auto& part : p.parts) {
        key += part;
        key += '\0';
    }
    return key;
}

}  // namespace

bool same_path_text(std::string_view a, std::string_view b) { return identity_key(a) == identity_key(b); }

bool same_path(const fs::path& a, const fs::path& b) { return same_path_text(a.native(), b.native()); }

// Two paths are equivalent here exactly when their keys are equal, which the removal of duplicates
// after sorting relies on.
bool path_less(const fs::path& a, const fs::path& b) {
    PathParts pa = split(a.native());
    PathParts pb = split(b.native());
    // A drive prefix, then the root, then the components.
    const bool da = !pa.parts.empty() && is_drive(pa.parts[0]);
    const bool db = !pb.parts.empty() && is_drive(pb.parts[0]);
    // False sorts before true: paths without a drive come first, and below, relative ones before
    // rooted ones.
    if (da != db) return da < db;
    if (da && pa.parts[0] != pb.parts[0]) return pa.parts[0] < pb.parts[0];
    if (pa.rooted != pb.rooted) return pa.rooted < pb.rooted;
    return std::lexicographical_compare(pa.parts.begin(), pa.parts.end(), pb.parts.begin(), pb.parts.end());
}

bool PathSet::add(const fs::path& p) { return keys_.insert(identity_key(p.native())).second; }

bool PathSet::contains(const fs::path& p) const { return keys_.contains(identity_key(p.native())); }

bool contains_path(std::span<const fs::path> list, const fs::path& p) {
    const std::string key = identity_key(p.native());
    return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return identity_key(q.native()) == key; });
}

void sort_unique_paths(std::vector<fs::path>& list) {
    // The stable sort keeps equal paths in their incoming order, so unique drops the later ones.
    std::stable_sort(list.begin(), list.end(), path_less);
    list.erase(std::unique(list.begin(), list.end(), same_path), list.end());
}

// For "/out/Mix/a.wav" and base "/out/Mix" the result is "a.wav", and with base_up 1 it is
// "Mix/a.wav". A path equal to the base gives an empty string, not none.
std::optional<std::string> path_inside(const fs::path& p, const fs::path& base, std::size_t base_up) {
    const PathParts pp = split(p.native());
    PathParts pb = split(base.native());
    if (base_up > 0) {
        if (pb.parts.size() < base_up) return std::nullopt;
        // A bare drive has no parent to step up to.
        if (pb.parts.size() == 1 && is_drive(pb.parts[0])) return std::nullopt;
        pb.parts.resize(pb.parts.size() - base_up);
    }
    if (pp.rooted != pb.rooted || pp.parts.size() < pb.parts.size()) return std::nullopt;
    if (!std::equal(pb.parts.begin(), pb.parts.end(), pp.parts.begin())) return std::nullopt;
    std::string rest;
    for (std::size_t i = pb.parts.size(); i < pp.parts.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += pp.parts[i];
    }
    return utf8_lossy(rest);
}

fs::path sidecar_folder_path(const fs::path& out_dir, const fs::path& root) {
    // An early, blocked plan has no root; its sidecar name is then "__ship" alone.
    if (root.empty()) return out_dir / "__ship";
    const fs::path full = root.is_absolute() ? root : out_dir / root;
    // The last component, ignoring trailing separators.
    fs::path last;
    for (const auto& c : full)
        if (!c.empty()) last = c;
    std::string name = last.native();
    // A root of "/" has no name to take a stem from, so the folder is plain "__ship".
    if (name == "/") name.clear();
    std::string stem = name;
    // Without this test the last dot of ".." would be cut and leave ".".
    if (name != "..") {
        const std::size_t dot = name.rfind('.');
        // Only the last extension goes: "Mix.v2.wav" gives "Mix.v2".
        if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
    }
    return out_dir / (utf8_lossy(stem) + "__ship");
}

}  // namespace tavik::ship
