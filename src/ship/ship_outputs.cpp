/*
 * Builds the note, the checksum list and the manifest in memory, stages all three as scratch files
 * and renames them into place one by one. The manifest carries the digests of the other two texts,
 * so both must be final before it is serialized. The promotions share `roads`, and what they note
 * there can change the manifest halfway, in which case it is serialized and staged a second time.
 * An error returns at once, and outputs already renamed are not taken back here.
 */
#include "ship/ship_outputs.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/sha256.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

// to_chars without a precision gives the fewest digits that read back as the same double. Fixed
// form covers 12.5 as "12.5" and 3 as "3.0"; outside its range 0.00001 comes as "1e-05" and is
// rewritten to "1e-5", and 1e16 comes as "1e+16" and becomes "1e16".
std::string shortest_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Neither form needs more than 24 characters for a double in its range, so the result's error
    // code is not looked at.
    char buf[64];
    const double mag = std::fabs(v);
    // Zero is named on its own because it fails the lower bound and would otherwise come out as
    // "0e0"; negative zero keeps its sign as "-0.0".
    if (v == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool negative = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
        negative = exp[0] == '-';
        exp.erase(0, 1);
    }
    // to_chars pads the exponent to two digits; the leading zeros go, and an exponent of zeros
    // alone keeps one.
    const auto nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    return mantissa + "e" + (negative ? "-" : "") + exp;
}

// The run's record put back to Incomplete over a manifest that is in place but not known to
// be on the disk; a failure here leaves what is there.
void restore_incomplete_record(Manifest manifest, const DeliveryPath& path) {
    // The manifest came by value, so the caller's outcome keeps its own status.
    manifest.status = ShipStatus::Incomplete;
    const auto json = serialize_manifest(manifest);
    if (!json) return;
    auto scratch = create_scratch_file(path);
    if (!scratch || !scratch->write_all(text_bytes(*json))) return;
    (void)promote_scratch(std::move(*scratch), path, true);
}

}  // namespace

std::string note_optional_number(const std::optional<double>& v) {
    return v ? "Some(" + shortest_number(*v) + ")" : "None";
}

// The text is hashed into the manifest afterwards, so it can use only fields that are settled
// before then: neither its own digest nor the name road can appear in it.
std::string delivery_note_text(const Manifest& m) {
    std::string out;
    const auto line = [&](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("# Delivery note");
    line("");
    line(fmt::format("- Profile: `{}` v{}", m.profile_id, m.profile_version));
    line(fmt::format("- Ship: `{}`", m.ship_version));
    line(fmt::format("- QC: `{}` / Engine: `{}`", m.qc_version, m.engine_version));
    line(fmt::format("- Status: `{}`", ship_status_word(m.status)));
    line("");
    // An id that does not parse leaves out the profile's source, notes and advisory rules; the
    // rest of the note is still written.
    if (auto id = parse_profile_id(m.profile_id)) {
        const DeliveryProfile& p = profile_for(*id);
        line(fmt::format("- Profile source: `{}` ({})", p.spec_source, p.spec_version));
        line(fmt::format("- Zip policy: `{}`", zip_policy_name(p.zip_policy)));
        line("");
        if (!p.notes.empty()) {
            line("## Notes");
            for (std::string_view n : p.notes) line(fmt::format("- {}", n));
            line("");
        }
        const auto advisory = advisory_rule_ids(p.rules);
        if (!advisory.empty()) {
            line("## Advisory rules (not stated by the platform)");
            for (std::string_view r : advisory) line(fmt::format("- {}", r));
            line("");
        }
    }
    if (!m.blocked.empty()) {
        line("## Blocked");
        for (const auto& b : m.blocked) line(fmt::format("- {}", b));
        line("");
    }
    line("## Files");
    for (const auto& e : m.entries) {
        line(fmt::format("- `{}` ({}): `{}` (sha256: `{}`)", e.role, e.bytes, path_text(e.dest_path), e.sha256));
        // A pairing adds an indented line below its file, for example with "adm_start=Some(12.5),
        // damf_offset=None" when only the first value is known.
        if (e.pairing)
            line(fmt::format("  pairing: {} (adm_start={}, damf_offset={})", e.pairing->damf_match,
                             note_optional_number(e.pairing->adm_start_secs),
                             note_optional_number(e.pairing->damf_offset_secs)));
    }
    return out;
}

ShipResult<ExecuteOutcome> write_delivery_outputs(const Manifest& manifest, const DeliveryPath& sidecar,
                                                  CancelCallback cancel, const PathSet& replaceable,
                                                  NameRoads& roads, std::vector<MadeFolder>* made) {
    const DeliveryPath manifest_file = sidecar / kManifestFileName, sums_file = sidecar / kSha256SumsFileName,
                       note_file = sidecar / kDeliveryNoteFileName;
    // Digests and name road are set on this copy; the caller's manifest stays as it was.
    ExecuteOutcome outcome{manifest, manifest_file.shown(), sums_file.shown(), note_file.shown()};
    const std::string note = delivery_note_text(manifest);
    const std::string sums = sha256sums_lines(manifest, sidecar.shown());
    // The digests are taken over the very strings staged below, so neither text may change from
    // here on.
    outcome.manifest.delivery_note_sha256 = sha256_hex(sha256(text_bytes(note)));
    outcome.manifest.sha256sums_sha256 = sha256_hex(sha256(text_bytes(sums)));
    // Only ever sets the field, so calling it again after the promotions is harmless when nothing
    // was claimed.
    const auto name_roads = [&] {
        if (roads.claimed) outcome.manifest.name_road = std::string(kClaimedNameRoad);
    };
    name_roads();
    // Serialized before any folder is made, so a manifest that cannot be written as JSON fails
    // without touching the disk.
    auto json = serialize_manifest(outcome.manifest);
    if (!json)
        return std::unexpected(ship_error::ManifestUnwritable{outcome.manifest_path, json.error().message});

    if (auto c = poll_cancel(cancel, CancelStage::BeforeScratch, sidecar.shown()))
        return std::unexpected(std::move(*c));
    if (auto s = create_delivery_folders(sidecar, made); !s) return std::unexpected(s.error());

    // A failed write or a cancel during these three stagings returns before any output has its
    // final name.
    auto sums_scratch = stage_output_file(text_bytes(sums), sums_file, cancel);
    if (!sums_scratch) return std::unexpected(sums_scratch.error());
    auto note_scratch = stage_output_file(text_bytes(note), note_file, cancel);
    if (!note_scratch) return std::unexpected(note_scratch.error());
    auto json_scratch = stage_output_file(text_bytes(*json), manifest_file, cancel);
    if (!json_scratch) return std::unexpected(json_scratch.error());

    // Cancellation is polled before each rename, so a cancel between two of them leaves the
    // earlier outputs in place and the manifest not yet renamed.
    const auto promote = [&](ScratchFile& f, CancelStage stage, const DeliveryPath& dest) -> ShipStatusResult {
        if (auto c = poll_cancel(cancel, stage, dest.shown())) return std::unexpected(std::move(*c));
        return promote_scratch(std::move(f), dest, replaceable.contains(dest.shown()), &roads);
    };
    if (auto s = promote(*sums_scratch, CancelStage::BeforePromote, sums_file); !s) return std::unexpected(s.error());
    if (auto s = promote(*note_scratch, CancelStage::BeforePromote, note_file); !s) return std::unexpected(s.error());
    ScratchFile* manifest_scratch = &*json_scratch;
    std::optional<ShipResult<ScratchFile>> restaged;
    // True only when the claim came after the first serialization; had it been known then, the
    // field would already be set.
    if (roads.claimed && !outcome.manifest.name_road) {
        // The first two outputs were the run's first new names on such a volume (a dry run's):
        // the record staged before says nothing of it, and is staged again.
        name_roads();
        // The two digests still hold, since neither the note nor the sums mention the name road.
        json = serialize_manifest(outcome.manifest);
        if (!json)
            return std::unexpected(ship_error::ManifestUnwritable{outcome.manifest_path, json.error().message});
        // Kept in the outer optional so the new scratch file outlives this block, as the pointer
        // to it is used below.
        restaged.emplace(stage_output_file(text_bytes(*json), manifest_file, cancel));
        if (!*restaged) return std::unexpected(restaged->error());
        manifest_scratch = &**restaged;
    }
    if (auto s = promote(*manifest_scratch, CancelStage::BeforeManifest, manifest_file); !s) {
        // Renamed into place, but its folder could not be flushed: the record must not say
        // the delivery is complete while the answer says it is not.
        if (manifest_file.stat() && manifest.status != ShipStatus::Incomplete)
            restore_incomplete_record(outcome.manifest, manifest_file);
        // The caller gets the promotion's own error; whether the record could be rewritten is not
        // reported.
        return std::unexpected(s.error());
    }
    return outcome;
}

}  // namespace tavik::ship
