#pragma once
// Check rows, the report of one file against one target, and the one rule that condenses
// a report into an overall status (shared by the reports, the front end and packaging).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"

namespace tavik {

enum class CheckStatus : std::uint8_t { Pass = 0, Warn = 1, Fail = 2, Skip = 3 };

// "Pass", "Warn", "Fail" or "Skip".
std::string_view check_status_word(CheckStatus s);

// A rule broken on a target that treats it as advisory is Warn, otherwise Fail.
constexpr CheckStatus broken_rule_status(bool advisory) { return advisory ? CheckStatus::Warn : CheckStatus::Fail; }

// Shared row texts.
inline constexpr std::string_view kAdvisoryMarker = " (advisory)";  // ends an advisory row's expected text
inline constexpr std::string_view kNotMeasured = "not measured";    // actual text of a row without input
inline constexpr std::string_view kNotAnalyzed = "not analyzed";
inline constexpr std::string_view kUnknownValue = "—";              // a value the probe reports as 0

struct CheckItem {
    std::string name;  // from the vocabulary in qc/check_names.hpp
    CheckStatus status = CheckStatus::Skip;
    std::string expected;
    std::string actual;
    std::string note;  // empty when there is none
};

CheckItem make_check_item(std::string_view name, CheckStatus status, std::string_view expected,
                          std::string_view actual, std::string_view note = {});

struct SpecReport {
    std::string spec_id;
    std::string spec_name;
    std::vector<CheckItem> items;  // in the order produced
};

// Fail if any row fails; else Warn if any row warns; else Skip when there are no rows,
// when a "Channel count" row is skipped, or when nothing but "File naming" and
// "DAMF package" passes; else Pass.
CheckStatus spec_report_overall(const SpecReport& report);

// Remove every "Bit depth" row, keeping the order of the others.
void drop_bit_depth_rows(std::vector<CheckItem>& items);
// Remove every skipped "Duration match" or "Stereo alignment" row.
void drop_skipped_sync_rows(std::vector<CheckItem>& items);

// JSON forms: {"name","status","expected","actual","note"} and
// {"spec_id","spec_name","items"}.
void serialize_check_status(json::Writer& w, CheckStatus s);
void serialize_field_check_status(json::ObjectWriter& o, std::string_view key, CheckStatus s);
void serialize_check_item(json::Writer& w, const CheckItem& item);
void serialize_spec_report(json::Writer& w, const SpecReport& report);

}  // namespace tavik
