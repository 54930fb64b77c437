#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "ship/ship_errors.hpp"
#include "ship/ship_verify.hpp"
#include "update/update_session.hpp"
#include "support/golden.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

bool listed(std::span<const FailureKind> rows, const FailureKind& kind) {
    return std::ranges::find(rows, kind) != rows.end();
}

template <std::size_t... I>
void each_alternative(std::index_sequence<I...>, auto&& fn) {
    (fn(ShipError(std::in_place_index<I>)), ...);
}

// Every failure a delivery can meet has a row in the list its kinds are dumped from, so that a
// new kind reaches the page's tests.
TEST(FailureKinds, EveryShipErrorHasAListedRow) {
    each_alternative(std::make_index_sequence<std::variant_size_v<ShipError>>(), [](const ShipError& e) {
        EXPECT_TRUE(listed(ship_failure_kinds(), ship_failure_kind(e))) << fmt_ship_error(e);
    });
    for (const int err : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EIO, 0}) {
        const ShipError e = io_failure("/out/x.wav", "write", err);
        EXPECT_TRUE(listed(ship_failure_kinds(), ship_failure_kind(e))) << fmt_ship_error(e);
    }
    for (const auto why : {RefusedDestination::LinkedFolder, RefusedDestination::NotAFile, RefusedDestination::NotOurs,
                           RefusedDestination::Changed, RefusedDestination::LeftClaim,
                           RefusedDestination::UnknownOutput}) {
        const ShipError e = ship_error::DestinationRefused{"/out/A/x.wav", why};
        EXPECT_TRUE(listed(ship_failure_kinds(), ship_failure_kind(e))) << fmt_ship_error(e);
    }
    for (const auto k : {VerifyErrorKind::MissingManifest, VerifyErrorKind::InvalidManifest, VerifyErrorKind::Io,
                         VerifyErrorKind::Cancelled, VerifyErrorKind::DamfBrokenPointer, VerifyErrorKind::LeftClaim})
        EXPECT_TRUE(listed(verify_failure_kinds(), verify_failure_kind(VerifyError{k, CancelStage::Verifying, "/out/manifest.json", ""}))) << static_cast<int>(k);
    // A read that failed, by the errno a read can meet.
    for (const auto k : {VerifyErrorKind::UnreadableManifest, VerifyErrorKind::Io})
        for (const int err : {EACCES, EPERM, EIO, ESTALE, 0})
            EXPECT_TRUE(listed(verify_failure_kinds(),
                               verify_failure_kind(VerifyError{k, CancelStage::Verifying, "/out/manifest.json", "", err})))
                    << static_cast<int>(k) << " " << err;
}

// A failure names its file exactly where its row says it does, so that a page which shows the
// name by the row never shows a path of a kind that has none, nor drops the one a kind has.
TEST(FailureKinds, AFailureNamesItsFileWhereItsRowSaysSo) {
    each_alternative(std::make_index_sequence<std::variant_size_v<ShipError>>(), [](ShipError e) {
        if (auto* f = std::get_if<ship_error::ForeignFiles>(&e)) f->paths = {"/out/A/y.wav"};
        EXPECT_EQ(ship_error_subject(e).has_value(), ship_failure_kind(e).names_subject) << fmt_ship_error(e);
    });
    const ShipError gone = ship_error::NotShippable{{ProfileBlock{block::SourceMissing{"/m/Mix.wav"}}}};
    EXPECT_EQ(ship_error_subject(gone), std::filesystem::path("/m/Mix.wav"));
    EXPECT_TRUE(ship_failure_kind(gone).names_subject);
    for (const int err : {ENOSPC, EROFS, EACCES, EIO}) {
        const ShipError e = io_failure("/out/x.wav", "write", err);
        EXPECT_EQ(ship_error_subject(e).has_value(), ship_failure_kind(e).names_subject) << err;
    }
}

// Every code core gives an error, and every errno group, has a row in the shared list.
TEST(FailureKinds, EveryCodeHasASharedRow) {
    for (int c = 0; c <= static_cast<int>(ErrorCode::Cancelled); ++c)
        for (const int err : {0, ENOSPC, EDQUOT, EROFS, EACCES, EPERM, EIO})
            EXPECT_TRUE(listed(shared_failure_kinds(), failure_kind_of(static_cast<ErrorCode>(c), err))) << c << " " << err;
    // A file that is no regular file is told by its sentence, as before it carried a code.
    EXPECT_EQ(error_kind_word(ErrorCode::NotRegular, 0), "");
    EXPECT_EQ(error_kind_word(ErrorCode::Medium, EROFS), "read_only");
    EXPECT_EQ(error_kind_word(ErrorCode::Eof, 0), "io");
    // A stop is one row wherever it is made, a delivery's too.
    EXPECT_EQ(&failure_kind_of(ErrorCode::Cancelled, 0), &failure_kind::kCancelled);
    EXPECT_EQ(ship_failure_kind(ShipError(ship_error::Cancelled{})), failure_kind::kCancelled);
}

// An install's failure is worded by the rows the page words an install by, or by its sentence:
// a stop, work in the way, a copy that cannot update itself (or a volume that turned out
// read-only); a full disk or a refused write is the sentence the page shows as it is.
TEST(FailureKinds, AnInstallsFailureHasAListedRowOrItsSentence) {
    using update::InstallFailure;
    using update::InstallRefusal;
    const struct {
        InstallFailure failure;
        std::string_view word;
    } cases[] = {
            {{Error("update:cancelled: the download of 1.1.0 was cancelled", ErrorCode::Cancelled)}, "cancelled"},
            {{Error("update:busy: batch_dir is running"), InstallRefusal::Busy, {"batch_dir"}}, "busy"},
            {{Error("update:busy"), InstallRefusal::Busy}, "busy"},
            {{Error("this copy of TAVIK QC cannot update itself (read-only file system)"), InstallRefusal::NotInPlace},
             "read_only"},
            {{Error("install: rename", Error("Read-only file system", ErrorCode::Os, EROFS))}, "read_only"},
            {{Error("install: write", Error("No space left on device", ErrorCode::Os, ENOSPC))}, ""},
            {{Error("install: open", Error("Permission denied", ErrorCode::Os, EACCES))}, ""},
            {{Error("update:none-pending")}, ""},
            // A stop's text alone, without its code, is no stop.
            {{Error("update:cancelled: the download of 1.1.0 was cancelled")}, ""},
    };
    for (const auto& c : cases) {
        const FailureKind& row = update::install_failure_kind(c.failure);
        EXPECT_EQ(row.word, c.word) << c.failure.error.full();
        if (!c.word.empty()) {
            EXPECT_TRUE(listed(update::install_failure_kinds(), row)) << c.word;
        }
    }
}

std::string rows_json(std::span<const FailureKind> rows) {
    std::string out = "[";
    for (const FailureKind& k : rows) {
        if (k.word.empty()) continue;
        out += fmt::format(
            "{}\n    {{\"word\": \"{}\", \"ends_incomplete\": {}, \"resume_can_help\": {}, \"names_subject\": {}}}",
            out.size() > 1 ? "," : "", k.word, k.ends_incomplete, k.resume_can_help, k.names_subject);
    }
    return out + "\n  ]";
}

// The words the back end gives a refusal or an incomplete delivery, by the command that gives
// them: the page words them by this file, and its tests hold its sentences to it, so a kind
// the page has no sentence for fails there. "strip" holds what any error of core or a
// subsystem is worded by; "update" what an update's install is.
TEST(FailureKinds, Dump) {
    // A run that failed with no kind of its own is answered as an incomplete delivery of kind "other".
    std::vector<FailureKind> ship(ship_failure_kinds().begin(), ship_failure_kinds().end());
    ship.push_back(ship_kind::kOther);
    const std::string dump =
            fmt::format("{{\n  \"strip\": {},\n  \"ship\": {},\n  \"verify\": {},\n  \"update\": {}\n}}\n",
                        rows_json(shared_failure_kinds()), rows_json(ship), rows_json(verify_failure_kinds()),
                        rows_json(update::install_failure_kinds()));
    // Kept where the page's code reads it.
    const auto tests_ship = test::golden_path(__FILE__, "-").parent_path().parent_path();
    test::expect_golden(tests_ship / "../../ui/src/lib/failure_kinds.json", dump);
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::ship
