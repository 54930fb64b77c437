/*
 * Tests the parts shared by all check reports: the overall verdict, the status words, the removal
 * of rows and the JSON form. Reports are built by hand from names and statuses, since these
 * functions never look at a master. The expected texts are spelled out in full, so a renamed row
 * or status shows up here.
 */
#include "qc/check_items.hpp"

#include <gtest/gtest.h>

#include "qc/check_names.hpp"
#include "support/verdict_cases.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using S = CheckStatus;

SpecReport report_of(std::vector<std::pair<std::string_view, CheckStatus>> rows) {
    SpecReport r{"umg-atmos", "UMG Delivery (Atmos)", {}};
    // Expected and actual are fillers: the tests that use this look only at names, statuses and
    // order.
    for (auto [name, status] : rows) r.items.push_back(make_check_item(name, status, "e", "a"));
    return r;
}

// The cases are a table the page's copy of the rule and the command line's exit status are
// held to as well.
TEST(SpecReportOverall, FollowsTheOneRule) {
    const auto cases = test::verdict_cases();
    // Without a lower bound, an empty table would let the loop pass without checking anything.
    EXPECT_GE(cases.size(), 10u);
    for (const auto& c : cases) EXPECT_EQ(spec_report_overall(c.report), c.overall) << c.what;
}

TEST(CheckRows, BrokenRuleStatusAndWords) {
    EXPECT_EQ(broken_rule_status(false), S::Fail);
    EXPECT_EQ(broken_rule_status(true), S::Warn);
    // Pins the number behind Warn to 1, so that reordering the enum is noticed.
    EXPECT_EQ(static_cast<int>(broken_rule_status(true)), 2 - 1);
    EXPECT_EQ(check_status_word(S::Pass), "Pass");
    EXPECT_EQ(check_status_word(S::Warn), "Warn");
    EXPECT_EQ(check_status_word(S::Fail), "Fail");
    EXPECT_EQ(check_status_word(S::Skip), "Skip");
}

std::vector<std::string> names_and_status(const std::vector<CheckItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name + "/" + std::string(check_status_word(i.status)));
    return out;
}

TEST(CheckRows, DropRowsKeepsTheOthersInOrder) {
    // Eleven rows, of which seven stay. Both rows named exactly "Bit depth" go whatever their
    // status, but the name with a trailing space stays. Of the duration and alignment rows only
    // the skipped ones go, and the skipped true peak stays because it is neither.
    std::vector<CheckItem> items = report_of({{rows::kSampleRate, S::Pass},
                                              {rows::kBitDepth, S::Fail},
                                              {rows::kStereoAlignment, S::Skip},
                                              {rows::kDurationMatch, S::Pass},
                                              {rows::kDurationMatch, S::Warn},
                                              {rows::kDurationMatch, S::Fail},
                                              {rows::kDurationMatch, S::Skip},
                                              {rows::kStereoAlignment, S::Warn},
                                              {"Bit depth ", S::Pass},
                                              {rows::kBitDepth, S::Pass},
                                              {rows::kTruePeak, S::Skip}})
                                       .items;
    // Both calls edit the vector in place, and the rows that are left must keep their order.
    drop_bit_depth_rows(items);
    drop_skipped_sync_rows(items);
    EXPECT_EQ(names_and_status(items),
              (std::vector<std::string>{"Sample rate/Pass", "Duration match/Pass", "Duration match/Warn",
                                        "Duration match/Fail", "Stereo alignment/Warn", "Bit depth /Pass",
                                        "True peak/Skip"}));
}

TEST(CheckRows, JsonForms) {
    SpecReport r{"tme-atmos", "腾讯音乐 TME", {}};
    json::Writer empty;
    serialize_spec_report(empty, r);
    // A report without rows still writes an empty items array, and the non-ASCII name goes out as
    // plain UTF-8, not as escapes.
    EXPECT_EQ(empty.take(), R"({"spec_id":"tme-atmos","spec_name":"腾讯音乐 TME","items":[]})");

    r.items.push_back(make_check_item(rows::kTruePeak, S::Warn, "≤ -1.0 dBTP", "-0.96 dBTP", "quote \" and\nline"));
    // No note is passed, yet the JSON keeps the key with an empty string, so a reader finds the
    // same five keys in each row.
    r.items.push_back(make_check_item(rows::kDialnorm, S::Skip, "", kNotMeasured));
    json::Writer w;
    serialize_spec_report(w, r);
    // In a raw string the backslashes are literal: the quote and the line break of the note must
    // come out as two-character escapes.
    EXPECT_EQ(w.take(),
              R"({"spec_id":"tme-atmos","spec_name":"腾讯音乐 TME","items":[)"
              R"({"name":"True peak","status":"Warn","expected":"≤ -1.0 dBTP","actual":"-0.96 dBTP","note":"quote \" and\nline"},)"
              R"({"name":"Dialnorm","status":"Skip","expected":"","actual":"not measured","note":""}]})");
}

}  // namespace
}  // namespace tavik
