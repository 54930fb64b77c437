/*
 * Looks in a requested folder for `.atmos` masters, matches them to the file being delivered by
 * start offset, and lists what to ship with them. Profiles that take no such set return early; for
 * the others the candidates are gathered, resolved, sorted and judged one by one, and a match adds
 * entries for its files. Obstacles go to the caller's blocked list, while warnings and entries
 * come back in the pairing. This code copies and writes no files, it only plans.
 */
#include "ship/ship_damf.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"
#include "readers/timecode.hpp"
#include "ship/ship_paths.hpp"

namespace tavik::ship {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamfPackage = "DAMF package";
constexpr std::string_view kAtmosSuffix = ".atmos";

// Only the last extension counts: "mix.atmos" qualifies, while "mix.atmos.audio" has the extension
// ".audio" and is not taken for a master.
bool has_atmos_extension(const fs::path& p) { return p.extension() == ".atmos"; }

// The error_code form answers false for a missing or unreadable path instead of throwing.
bool is_regular_file_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::uint64_t> stat_size(const fs::path& p) {
    const auto fp = read_fingerprint(p);
    return fp ? std::optional<std::uint64_t>(fp->bytes) : std::nullopt;
}

// The entries of a folder; nothing when it cannot be listed, and the listing ends at
// the first entry that cannot be read.
std::vector<fs::path> list_folder(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A file stem as Unicode text; none when missing or not UTF-8.
std::optional<std::string> unicode_stem(const fs::path& p) {
    const fs::path stem = p.stem();
    if (stem.empty()) return std::nullopt;
    const std::string& s = stem.native();
    if (utf8_first_fault(s)) return std::nullopt;
    return s;
}

// Removes the suffix repeatedly: "a.atmos.atmos" has the stem "a.atmos", which is cut down to "a".
// The result serves only the name comparison that may raise a warning.
std::optional<std::string> damf_stem(const fs::path& candidate) {
    auto stem = unicode_stem(candidate);
    if (!stem) return stem;
    while (ends_with(*stem, kAtmosSuffix)) stem->resize(stem->size() - kAtmosSuffix.size());
    return stem;
}

void warn(DamfPairing& out, std::string_view text) {
    out.warnings.push_back({PlanWarningKind::Rule, std::string(kDamfPackage), text});
}

}  // namespace

// Resolving links first lets one file reached by two paths count once; counted twice, it would
// match twice and block the plan as ambiguous. If resolving fails, the path is kept as found, so
// the candidate is still judged.
void load_damf_candidate(std::vector<fs::path>& candidates, const fs::path& found) {
    std::error_code ec;
    fs::path p = fs::canonical(found, ec);
    if (ec) p = found;
    if (!contains_path(candidates, p)) candidates.push_back(std::move(p));
}

DamfPairing pair_damf_masters(const DeliveryProfile& profile, const PlanRequest& req, std::uint32_t sample_rate,
                              std::optional<double> adm_start, const fs::path& root, std::string_view track_no_text, std::string_view title,
                              std::vector<ProfileBlock>& blocked) {
    DamfPairing out;
    const auto raise = [&](BlockReason r) { blocked.push_back({std::move(r), req.profile}); };
    // An absent set blocks only SonyMusicAtmos at 96000 Hz or above. At 48000 Hz, or for
    // DolbyGeneric, the pairing just comes back empty.
    const auto damf_missing_test = [&] {
        if (profile.id == ProfileId::SonyMusicAtmos && sample_rate >= 96000) raise(block::DamfMissing{});
    };

    // The profiles that return here never have the folder listed; asking for one earns a warning,
    // not a block.
    switch (profile.id) {
        case ProfileId::UmgAtmos:
        case ProfileId::UmgArchival:
            if (req.damf_dir)
                warn(out, "profile states no DAMF placement (UMG \u00a72.2 forbids sub-folders); DAMF not shipped");
            return out;
        case ProfileId::DistributorGeneric:
            if (req.damf_dir) warn(out, "profile states no DAMF placement; DAMF not shipped");
            return out;
        case ProfileId::SonyMusicAtmos:
        case ProfileId::DolbyGeneric: break;
    }
    if (!req.damf_dir) {
        damf_missing_test();
        return out;
    }

    // Searches the folder and one level below it: dir/a.atmos and dir/s/a.atmos are found,
    // dir/s/t/a.atmos is not.
    std::vector<fs::path> candidates;
    for (const fs::path& entry : list_folder(*req.damf_dir)) {
        if (has_atmos_extension(entry)) {
            load_damf_candidate(candidates, entry);
            continue;
        }
        std::error_code ec;
        if (!fs::is_directory(entry, ec)) continue;
        for (const fs::path& inner : list_folder(entry))
            if (has_atmos_extension(inner)) load_damf_candidate(candidates, inner);
    }
    // Directory listings come in no set order; sorting keeps entries and blocks in the same order
    // from run to run.
    sort_unique_paths(candidates);
    if (candidates.empty()) {
        damf_missing_test();
        return out;
    }

    // Track "01" and title "Song" give the base "01_Song", used for both the folder and the files:
    // DAMF/01_Song/01_Song.atmos under root.
    const std::string base = fmt::format("{}_{}", track_no_text, title);
    const fs::path folder = root / "DAMF" / base;
    const std::optional<std::string> master_stem = unicode_stem(req.path);
    std::size_t matched = 0;
    // A master whose path is not UTF-8 is matched with no .atmos master.
    if (utf8_first_fault(req.path.native())) adm_start.reset();
    for (const fs::path& candidate : candidates) {
        // Each verdict other than a match adds a block and moves on, so one unfit candidate blocks
        // the plan even when another one matches.
        const DamfOffsetMatch verdict = match_damf_offset_at(adm_start, candidate);
        if (const auto* m = std::get_if<damf::Mismatch>(&verdict)) {
            raise(block::DamfMismatch{m->adm_start_secs, m->damf_offset_secs});
            continue;
        }
        if (std::holds_alternative<damf::AdmStartUnreadable>(verdict)) {
            raise(block::DamfUnreadable{std::string(kWhyAdmStartUnreadable)});
            continue;
        }
        if (const auto* u = std::get_if<damf::DamfUnusable>(&verdict)) {
            raise(block::DamfUnreadable{std::string(u->missing_offset ? kWhyDamfNoOffset : kWhyDamfUnreadable)});
            continue;
        }
        // The branches above must have dealt with every other alternative, because std::get throws
        // on the wrong one; a new verdict needs its own branch first.
        const double start = std::get<damf::Matched>(verdict).adm_start_secs;
        ++matched;
        if (damf_stem(candidate) != master_stem)
            warn(out, "damf stem differs from source stem (offset matched; verify it is the same session)");

        // Cuts one suffix only, unlike damf_stem, because the result must lead to the real files
        // on disk: /d/mix.atmos becomes /d/mix, and the siblings are /d/mix.atmos.audio and
        // /d/mix.atmos.metadata.
        std::string stem_path = candidate.native();
        if (ends_with(stem_path, kAtmosSuffix)) stem_path.resize(stem_path.size() - kAtmosSuffix.size());
        const EntryPairing pairing{"matched", start, start};
        // Returns false and adds no entry when the size of the source cannot be read; the caller
        // decides whether that matters.
        const auto add = [&](const fs::path& source, std::string_view suffix, EntryRole role) {
            const auto bytes = stat_size(source);
            if (!bytes) return false;
            out.entries.push_back({source, folder / (base + std::string(suffix)), *bytes, role, pairing, std::nullopt});
            return true;
        };
        // The delivered `.atmos` text points at its audio and metadata siblings; a set
        // without one of them cannot be delivered whole, so it blocks the plan by name.
        for (std::string_view suffix : {".atmos.audio", ".atmos.metadata"}) {
            const fs::path sibling = stem_path + std::string(suffix);
            if (!is_regular_file_following_links(sibling) || !add(sibling, suffix, EntryRole::DamfAtmos))
                raise(block::DamfUnreadable{std::string(kWhyDamfSiblingMissing) + path_text(sibling)});
        }
        // This file is optional: the result of add is ignored, so its absence adds no entry and no
        // block.
        add(stem_path + ".atmos.dbmd", ".atmos.dbmd", EntryRole::DamfAtmosDbmd);

        // The old names come from the resolved file, the new ones from base: mix.atmos.audio
        // becomes 01_Song.atmos.audio. rewrite_atmos_pointers fails if the text names any other
        // sibling.
        const std::string old = path_text(fs::path(stem_path).filename());
        out.entries.push_back({candidate, folder / (base + ".atmos"), stat_size(candidate).value_or(0),
                               EntryRole::DamfAtmos, pairing,
                               PointerRename{old + ".atmos.metadata", base + ".atmos.metadata", old + ".atmos.audio",
                                             base + ".atmos.audio"}});
    }
    // All matches share one folder and base, so two of them would claim the same destinations. The
    // entries are dropped as a whole rather than one being picked; warnings and earlier blocks
    // stay.
    if (matched >= 2) {
        raise(block::DamfAmbiguous{matched});
        out.entries.clear();
    }
    return out;
}

}  // namespace tavik::ship
