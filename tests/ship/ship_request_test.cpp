#include "ship/ship_request.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "ship/ship_answers.hpp"
#include "ship/ship_errors.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

ShipArgs sample_args() {
    ShipArgs a;
    a.path = "/m/Mix.wav";
    a.profile = "umg-atmos";
    a.artist = "Jane Doe";
    a.product_title = "My Song";
    a.track_title = "My Song";
    a.track_no = 3;
    return a;
}

TEST(ShipRequest, BlankOptionalFieldsAreAbsentButAnEmptyProductNumberIsNot) {
    ShipArgs a = sample_args();
    a.mixer_initials = "   ";
    a.studio_location = "\t";
    a.delivery_date = "20260102";
    a.product_number = "";
    const auto f = normalise_ship_args(a);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->mixer_initials);
    EXPECT_FALSE(f->studio_location);
    EXPECT_EQ(f->delivery_date, (NormalisedValue{"20260102", "20260102"}));
    EXPECT_EQ(f->product_number, (NormalisedValue{"", ""}));

    a.profile = "UMG-ATMOS";
    EXPECT_EQ(normalise_ship_args(a).error(), UnknownProfileId{"UMG-ATMOS"}.message());
}

TEST(ShipRequest, TheStereoReferenceFallsBackToTheAlignment) {
    ShipArgs a = sample_args();
    FileAnalysis analysis;
    EXPECT_FALSE(request_stereo_ref(a, analysis));
    SyncResult aligned;
    aligned.ref_path = "/refs/aligned.wav";
    analysis.sync = aligned;
    EXPECT_EQ(request_stereo_ref(a, analysis), std::optional<std::string>("/refs/aligned.wav"));
    a.stereo_ref = "";
    EXPECT_EQ(request_stereo_ref(a, analysis), std::optional<std::string>(""));

    const auto fields = normalise_ship_args(a);
    const PlanRequest r = build_plan_request(a, ProfileId::UmgAtmos, *fields, analysis, true);
    EXPECT_EQ(r.stereo_ref, std::optional<std::filesystem::path>(""));
    EXPECT_EQ(r.track_no, 3u);
    EXPECT_TRUE(r.no_stereo_evidence_ack);
    EXPECT_EQ(r.path, "/m/Mix.wav");
}

TEST(ShipAnswers, EmbeddedRecordsAndTheResumableAnswer) {
    json::Writer w;
    write_json_value(w, entry_qc_value(EntryQc{"umg-atmos", "Warn", {"A"}, {{"Programme start", "raw"}}}));
    EXPECT_EQ(w.take(),
              "{\"fail_items\":[\"A\"],\"overall\":\"Warn\",\"spec_id\":\"umg-atmos\",\"warn_items\":[{"
              "\"interpretation\":\"raw\",\"name\":\"Programme start\"}]}");
    write_json_value(w, entry_stereo_value(EntryStereo{std::nan(""), 0.5, "/r.wav"}));
    EXPECT_EQ(w.take(), "{\"offset_ms\":null,\"peak_correlation\":0.5,\"ref_path\":\"/r.wav\"}");
    write_ship_execute_result(w, incomplete_result(ship_error::SourceMissing{"/m/Mix.wav"}));
    const std::string missing_text = fmt_ship_error(ShipError{ship_error::SourceMissing{"/m/Mix.wav"}});
    EXPECT_EQ(w.take(),
              "{\"manifest_path\":\"\",\"sha256sums_path\":\"\",\"delivery_note_path\":\"\",\"status\":\"blocked\","
              "\"manifest_status\":\"incomplete\",\"overrides\":{\"allow_fail\":false,\"resumed_from\":null,"
              "\"no_stereo_evidence_ack\":false},\"wrote\":false,\"resumable\":false,\"reason\":" +
                      nlohmann::json(missing_text).dump() + ",\"reason_kind\":\"source_missing\",\"reason_path\":\"/m/Mix.wav\"}");
}

// Each way a delivery can fail carries the kind a page words it by, set where the failure is
// made: a failure of the system by its errno, never by its text.
TEST(ShipAnswers, EveryFailureCarriesItsKind) {
    using namespace ship_error;
    // incomplete: the run had begun to write and answers an incomplete delivery; else it refused.
    const struct {
        ShipError error;
        std::string_view kind;
        bool incomplete;
        bool resumable;
    } cases[] = {
        {io_failure("/v/x.part", "write", ENOSPC), "disk_full", true, false},
        {io_failure("/v/x.part", "write", EDQUOT), "disk_full", true, false},
        {io_failure("/v/x.part", "create_new_scratch", EROFS), "read_only", true, false},
        {io_failure("/v/x.part", "create_new_scratch", EACCES), "permission", true, false},
        {io_failure("/v/x.part", "rename", EPERM), "permission", true, false},
        {io_failure("/v/x.part", "read", EIO), "io", true, true},
        {io_failure("/v/x.part", "write", OsError{ENOSPC}.error()), "disk_full", true, false},
        // A text alone, whatever it says, is no errno.
        {Io{"/v/x.part", io_error(ENOSPC).message, "write"}, "io", true, true},
        // A manifest that cannot be written as JSON is written no better by a resume.
        {ManifestUnwritable{"/v/manifest.json", "invalid UTF-8"}, "io", true, false},
        {SourceChanged{"/m/a.wav", 1, 2, 3, 4}, "source_changed", true, false},
        {ChangedWhileDelivered{"/m/a.wav", true}, "source_changed", true, false},
        {SourceMissing{"/m/a.wav"}, "source_missing", true, false},
        {FolderMoved{"/out", true}, "folder_moved", true, false},
        {FolderMoved{"/out/Root", false}, "folder_moved", true, false},
        // A file that took a name meanwhile is another's, and a resume meets it again.
        {NameTaken{"/out/A/x.wav"}, "not_ours", true, false},
        // A file this delivery wrote and someone edited since: the user's own edit, told apart.
        {DestinationRefused{"/out/A/x.wav", RefusedDestination::Changed}, "changed_since", false, false},
        {DestinationRefused{"/out/A__ship/manifest.json", RefusedDestination::LeftClaim}, "left_claim", false, false},
        {DestinationRefused{"/out/A/x.wav", RefusedDestination::NotOurs}, "not_ours", false, false},
        {ForeignFiles{{"/out/A/y"}}, "not_ours", false, false},
        {DestinationBusy{"/out"}, "destination_busy", false, false},
        // A copy that read back otherwise was not put in place; a second run copies it again.
        {ShaMismatch{"/m/a", "/out/a", "00", "11"}, "copy_mismatch", true, true},
        {EarlierDelivery{"/out/A/01_Old.wav", "/out/A__ship/manifest.json"}, "earlier_delivery", false, false},
        {DamfPointer{"/m/a.atmos", "no such file"}, "io", false, false},
        {Cancelled{CancelStage::Copying, "/m/a"}, "cancelled", false, true},
        {NoEntries{}, "refused", false, false},
        {NotShippable{}, "refused", false, false},
        // A master moved or renamed since the Preview: nothing written, and said as such.
        {NotShippable{{ProfileBlock{block::SourceMissing{"/m/a.wav"}}, ProfileBlock{block::NoQcEvidence{"x"}}}}, "source_missing",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt_ship_error(c.error));
        EXPECT_EQ(ship_error_kind(c.error), c.kind);
        EXPECT_EQ(ship_failure_kind(c.error).ends_incomplete, c.incomplete);
        if (!c.incomplete) continue;  // refused before anything is written: a rejection, not an incomplete delivery
        const auto r = incomplete_result(c.error);
        EXPECT_EQ(r.reason_kind, std::string(c.kind));
        EXPECT_EQ(r.reason, fmt_ship_error(c.error));
        EXPECT_EQ(r.resumable, c.resumable);
    }
}

// The one file a failure asks the user to act on travels beside its text: the file in the
// way, the empty file a stop left, the folder that moved, the source that is gone; none where
// no one path is the cause.
TEST(ShipAnswers, AFailureNamesTheFileItIsAbout) {
    using namespace ship_error;
    const struct {
        ShipError error;
        std::optional<std::filesystem::path> subject;
    } cases[] = {
        {DestinationRefused{"/out/A/x.wav", RefusedDestination::NotOurs}, "/out/A/x.wav"},
        {DestinationRefused{"/out/A__ship/manifest.json", RefusedDestination::LeftClaim}, "/out/A__ship/manifest.json"},
        {ForeignFiles{{"/out/A/y", "/out/A/z"}}, "/out/A/y"},
        {LeftScratch{"/out/A/.tavik-ship.1.3.x.wav.part", 1, "", {}}, "/out/A/.tavik-ship.1.3.x.wav.part"},
        {io_failure("/out/A/x.wav", "rename", EEXIST), "/out/A/x.wav"},
        {FolderMoved{"/out", true}, "/out"},
        {SourceMissing{"/m/a.wav"}, "/m/a.wav"},
        // A master gone since the Preview: the plan refused names it.
        {NotShippable{{ProfileBlock{block::SourceMissing{"/m/a.wav"}}}}, "/m/a.wav"},
        {NameTaken{"/out/A/x.wav"}, "/out/A/x.wav"},
        {EarlierDelivery{"/out/A/01_Old.wav", "/out/A__ship/manifest.json"}, "/out/A/01_Old.wav"},
        // The copy that read back otherwise, by the name it was to take.
        {ShaMismatch{"/m/a", "/out/a", "00", "11"}, "/out/a"},
        {ChangedWhileDelivered{"/m/a.wav", true}, "/m/a.wav"},
        // A full volume is about the volume, not the file being written.
        {io_failure("/out/A/x.wav", "write", ENOSPC), std::nullopt},
        // A scratch file that could not be written is gone with the failure: named by the file it
        // was to become.
        {io_failure("/out/A/.tavik-ship.12.3-ab@studio-b.x.wav.part", "write", EIO), "/out/A/x.wav"},
        {Cancelled{CancelStage::Copying, "/m/a"}, std::nullopt},
        {NotShippable{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt_ship_error(c.error));
        EXPECT_EQ(ship_error_subject(c.error), c.subject);
        if (ship_failure_kind(c.error).ends_incomplete) {
            EXPECT_EQ(incomplete_result(c.error).reason_path,
                      c.subject ? std::optional<std::string>(c.subject->string()) : std::nullopt);
        }
    }
}

// The cause goes with an incomplete delivery, and a resume is offered only where it can help:
// a source that changed, or a destination folder that moved, asks for a new plan first. Which
// folder moved is said by the answer, not left to a comparison of names.
TEST(ShipAnswers, AnIncompleteDeliveryCarriesItsCause) {
    const struct {
        ShipError error;
        bool resumable;
        std::optional<bool> output_folder_moved = std::nullopt;
    } cases[] = {
        {io_failure("/out/x.wav", "write", ENOSPC), false},
        {io_failure("/out/x.wav", "create_new_scratch", EROFS), false},
        {io_failure("/out", "create_dir_all", EACCES), false},
        {io_failure("/out/x.wav", "rename", EIO), true},
        {ship_error::SourceChanged{"/m/Mix.wav", 1, 2, 3, 4}, false},
        {ship_error::ChangedWhileDelivered{"/m/Mix.wav", true}, false},
        {ship_error::FolderMoved{"/out", true}, false, true},
        {ship_error::FolderMoved{"/out/Root", false}, false, false},
        {ship_error::ShaMismatch{"/m/Mix.wav", "/out/Root/01.wav", "00", "11"}, true},
    };
    for (const auto& c : cases) {
        const auto r = incomplete_result(c.error);
        SCOPED_TRACE(*r.reason);
        EXPECT_EQ(r.resumable, c.resumable);
        EXPECT_EQ(r.output_folder_moved, c.output_folder_moved);
        json::Writer w;
        write_ship_execute_result(w, r);
        const auto json = nlohmann::json::parse(w.take());
        EXPECT_EQ(json.contains("output_folder_moved"), c.output_folder_moved.has_value());
        if (c.output_folder_moved) {
            EXPECT_EQ(json["output_folder_moved"], *c.output_folder_moved);
        }
        EXPECT_EQ(r.reason, fmt_ship_error(c.error));
        EXPECT_EQ(r.manifest_status, "incomplete");
        EXPECT_FALSE(r.wrote);
    }
    EXPECT_NE(fmt_ship_error(io_failure("/out/x.wav", "write", ENOSPC)).find("/out/x.wav"), std::string::npos);
}

}  // namespace
}  // namespace tavik::ship
