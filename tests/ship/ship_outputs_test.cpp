/*
 * Renders the delivery note and writes the checksum list, note and manifest into temporary
 * folders, then compares the files with the expected text. A manifest from sample goes into
 * write_delivery_outputs, which hands back the file paths and the manifest as written, with the
 * digests of the other two files added. The callback sees each stage and stops the run by
 * returning true, while the path set names the files that may be replaced. The second run in the
 * writing test depends on the files left by the first.
 */
#include "ship/ship_outputs.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/io.hpp"
#include "core/sha256.hpp"

#include "support/temp_dir.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// The out prefix puts the destinations beside the sidecar folder, so the relative paths in the
// checksum list are the same wherever the temporary folder lies. The audio files are not created:
// sizes and digests are taken from the entries.
Manifest sample(const fs::path& out) {
    Manifest m;
    m.profile_id = "dolby-generic";
    m.profile_version = "0.2";
    m.ship_version = "1.0.14";
    m.created_utc = "2026-12-13 09:00:00 UTC";
    m.qc_version = "1.0.4";
    m.engine_version = "tavik-engine";
    m.status = ShipStatus::DryRun;
    m.entries = {{"admbwf", "/s/Mix.wav", out / "Root" / "ADMBWF" / "01_X_ADMBWF.wav", 10, "aa", {}, {}, {}},
                 {"damf.atmos", "/s/S.atmos", out / "Root" / "DAMF" / "01_X" / "01_X.atmos", 3, "bb", {},
                  EntryPairing{"matched", 0.0, 0.0}, {}}};
    return m;
}

// Answers false at every stage, so the run is not cancelled.
auto never = [](CancelStage, const fs::path&) { return false; };

TEST(ShipOutputs, DeliveryNoteLines) {
    const std::string note = delivery_note_text(sample("/out"));
    // The note spells the status dry-run, whereas the manifest JSON has DryRun. It also gives full
    // destination paths, unlike the checksum list, and the pairing line follows only the entry
    // that has one.
    EXPECT_EQ(note,
              "# Delivery note\n"
              "\n"
              "- Profile: `dolby-generic` v0.2\n"
              "- Ship: `1.0.14`\n"
              "- QC: `1.0.4` / Engine: `tavik-engine`\n"
              "- Status: `dry-run`\n"
              "\n"
              "- Profile source: `docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt` (Version "
              "2022.07)\n"
              "- Zip policy: `Allowed`\n"
              "\n"
              "## Notes\n"
              "- Delivery specifications can vary by service provider: confirm any additional requirements with your "
              "distributor.\n"
              "\n"
              "## Advisory rules (not stated by the platform)\n"
              "- no-trailing-silence-over-1-frame-non-album\n"
              "- damf-warn-at-96khz-without-damf\n"
              "- filename-charset-safety-only\n"
              "\n"
              "## Files\n"
              "- `admbwf` (10): `/out/Root/ADMBWF/01_X_ADMBWF.wav` (sha256: `aa`)\n"
              "- `damf.atmos` (3): `/out/Root/DAMF/01_X/01_X.atmos` (sha256: `bb`)\n"
              "  pairing: matched (adm_start=Some(0.0), damf_offset=Some(0.0))\n");

    Manifest m = sample("/out");
    // An unknown profile is still rendered, but without the source, zip policy, notes and advisory
    // parts. The blocked section appears only when there are reasons to list, while the Files
    // heading stays even with no entries.
    m.profile_id = "unknown";
    m.entries.clear();
    m.blocked = {"source missing under profile unknown"};
    m.status = ShipStatus::Blocked;
    EXPECT_EQ(delivery_note_text(m),
              "# Delivery note\n\n- Profile: `unknown` v0.2\n- Ship: `1.0.14`\n- QC: `1.0.4` / Engine: `tavik-engine`\n"
              "- Status: `blocked`\n\n## Blocked\n- source missing under profile unknown\n\n## Files\n");
}

TEST(ShipOutputs, OptionalNumbers) {
    // Whole numbers keep their ".0", and exponents have neither a plus sign nor padding, as in
    // 1e16 and 2.5e-5. The pair -0.0001 and 2.5e-5 brackets the point where small numbers switch
    // to exponent form.
    const std::pair<std::optional<double>, std::string> cases[] = {
        {std::nullopt, "None"}, {0.0, "Some(0.0)"},   {12.5, "Some(12.5)"},   {3.0, "Some(3.0)"},
        {1e16, "Some(1e16)"},   {2.5e-5, "Some(2.5e-5)"}, {-0.0001, "Some(-0.0001)"}, {std::nan(""), "Some(NaN)"},
    };
    // Comparing text rather than numbers lets the NaN case be checked, since NaN is not equal to
    // itself.
    for (const auto& [v, text] : cases) EXPECT_EQ(note_optional_number(v), text);
}

TEST(ShipOutputs, WritesTheThreeFilesManifestLast) {
    test::TempDir dir;
    const fs::path sidecar = dir / "Root__ship";
    std::vector<fs::path> promoted;
    // Only watches and never cancels. The manifest is announced under a stage of its own, so both
    // stages are needed to see all three names.
    auto record = [&](CancelStage s, const fs::path& p) {
        if (s == CancelStage::BeforePromote || s == CancelStage::BeforeManifest) promoted.push_back(p.filename());
        return false;
    };
    const Manifest m = sample(dir.path());
    NameRoads roads;
    const auto outcome = write_delivery_outputs(m, sidecar, record, PathSet(), roads);
    ASSERT_TRUE(outcome) << fmt_ship_error(outcome.error());
    // The manifest has to come last because it holds the digests of the other two, and so its
    // presence means that both are already in place.
    EXPECT_EQ(promoted, (std::vector<fs::path>{"SHA256SUMS", "DELIVERY_NOTE.md", "manifest.json"}));
    EXPECT_EQ(test::read_file_text(outcome->sha256sums_path),
              "aa  ../Root/ADMBWF/01_X_ADMBWF.wav\nbb  ../Root/DAMF/01_X/01_X.atmos\n");
    const std::string note = delivery_note_text(m);
    EXPECT_EQ(test::read_file_text(outcome->delivery_note_path), note);
    // The manifest written records the note's digest, so that a verify checks the note too,
    // and the list's, so that a later run tells the two from an edit.
    Manifest written = m;
    // The digest covers the exact bytes of the note, so any change in its text changes the
    // manifest too. The input manifest has neither digest; these two fields are the only
    // difference from what is written.
    written.delivery_note_sha256 = sha256_hex(sha256({reinterpret_cast<const std::uint8_t*>(note.data()), note.size()}));
    const std::string sums = test::read_file_text(outcome->sha256sums_path);
    written.sha256sums_sha256 = sha256_hex(sha256({reinterpret_cast<const std::uint8_t*>(sums.data()), sums.size()}));
    EXPECT_EQ(parse_manifest_json(test::read_file_text(outcome->manifest_path)).value(), written);
    EXPECT_EQ(outcome->manifest, written);

    // A second run into the same folder replaces the three files, found as its own, and leaves
    // no scratch file; where it was not told so, the files in place stay.
    Manifest other = m;
    other.status = ShipStatus::Complete;
    // The empty path set claims none of the existing files, so the run stops at the first name in
    // writing order, SHA256SUMS.
    const auto refused = write_delivery_outputs(other, sidecar, never, PathSet(), roads);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ShipError(ship_error::NameTaken{outcome->sha256sums_path}))
        << fmt_ship_error(refused.error());
    PathSet ours;
    for (const auto& p : {outcome->sha256sums_path, outcome->delivery_note_path, outcome->manifest_path}) ours.add(p);
    const auto again = write_delivery_outputs(other, sidecar, never, ours, roads);
    ASSERT_TRUE(again) << fmt_ship_error(again.error());
    // The note states the status, which has changed, so its new digest is taken from the result.
    // The checksum list depends only on the entries, and its digest must equal that of the first
    // run.
    other.delivery_note_sha256 = again->manifest.delivery_note_sha256;
    other.sha256sums_sha256 = again->manifest.sha256sums_sha256;
    EXPECT_TRUE(other.delivery_note_sha256);
    EXPECT_EQ(other.sha256sums_sha256, written.sha256sums_sha256);
    EXPECT_EQ(parse_manifest_json(test::read_file_text(outcome->manifest_path)).value(), other);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(sidecar)) ++files;
    EXPECT_EQ(files, 3u);
}

TEST(ShipOutputs, CancelBeforeManifestAndEmptyRuns) {
    test::TempDir dir;
    const fs::path sidecar = dir / "R__ship";
    Manifest m = sample(dir.path());
    m.entries.clear();
    // Cancels once the list and note are in place but before the manifest takes its name.
    auto stop = [](CancelStage s, const fs::path&) { return s == CancelStage::BeforeManifest; };
    NameRoads roads;
    const auto r = write_delivery_outputs(m, sidecar, stop, PathSet(), roads);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()), "cancelled by caller at stage before_manifest on " + (sidecar / "manifest.json").string());
    // Without entries the list is still written, as an empty file.
    EXPECT_EQ(test::read_file_text(sidecar / "SHA256SUMS"), "");
    EXPECT_TRUE(test::read_file_text(sidecar / "DELIVERY_NOTE.md").ends_with("\n## Files\n"));
    EXPECT_FALSE(fs::exists(sidecar / "manifest.json"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(sidecar)) ++files;
    // Just the list and the note: the cancelled manifest leaves no scratch file, and the two
    // finished files are not taken back.
    EXPECT_EQ(files, 2u);

    m.entries = sample(dir.path()).entries;
    // The source path appears in neither the note nor the checksum list, so the bad byte can only
    // fail the manifest's serialization.
    m.entries[0].source_path = "/s/\xff.wav";
    const auto bad = write_delivery_outputs(m, dir / "X__ship", never, PathSet(), roads);
    ASSERT_FALSE(bad);
    EXPECT_EQ(fmt_ship_error(bad.error()), "io error on " + (dir / "X__ship" / "manifest.json").string() +
                                               " (serde_json): path contains invalid UTF-8 characters");
    // Unlike the cancelled run, which keeps two files, this failure leaves not even the folder
    // behind.
    EXPECT_FALSE(fs::exists(dir / "X__ship"));
}

}  // namespace
}  // namespace tavik::ship
