// The page keeps its own copies of a few of the back end's fixed texts: the words and row names
// of the overall verdict, and the keys of where a batch entry stands. These tests read the
// page's sources beside the C++ constants, so the two cannot drift apart; and a stop, which the
// page tells by its kind alone, reaches it with that kind.
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "commands/context.hpp"
#include "encode/encode_session.hpp"
#include "measure/master_pass.hpp"
#include "qc/batch.hpp"
#include "qc/check_items.hpp"
#include "qc/check_names.hpp"
#include "support/temp_dir.hpp"
#include "update/cancelled.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

std::string page_source(std::string_view name) {
    const auto text = test::read_file_text(std::filesystem::path(TAVIK_PAGE_LIB_DIR) / name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// The double-quoted strings between `start` and the first `end` after it; fails the test
// when either is missing.
std::vector<std::string> quoted_after(const std::string& source, std::string_view start, char end) {
    const auto from = source.find(start);
    EXPECT_NE(from, std::string::npos) << "no " << start;
    if (from == std::string::npos) return {};
    const auto to = source.find(end, from + start.size());
    EXPECT_NE(to, std::string::npos) << "no end of " << start;
    std::vector<std::string> out;
    for (auto at = source.find('"', from); at < to;) {
        const auto close = source.find('"', at + 1);
        if (close == std::string::npos) break;
        out.emplace_back(source.substr(at + 1, close - at - 1));
        at = source.find('"', close + 1);
    }
    return out;
}

// A stopped run's refusal carries the kind "cancelled", by which the page tells it: a stop is
// the error's code, set where the run was stopped and kept by every step that wraps it; a text
// that merely reads like a stop is not one, and a run's other failures are their text alone.
TEST(PageTexts, AStopIsToldByItsKind) {
    const struct {
        Error error;
        std::string_view kind;
    } cases[] = {
        {check_cancelled(), "cancelled"},
        {check_cancelled().context("analyse /m/a.wav"), "cancelled"},
        {encode::capture_cancelled(), "cancelled"},
        {encode::capture_cancelled("capture cancelled before it started"), "cancelled"},
        {update::update_cancelled("download", "1.1.0"), "cancelled"},
        {Error("check cancelled"), ""},
        {Error("update:cancelled: the download of 1.1.0 was cancelled"), ""},
        {Error("open /check cancelled/A.wav", Error("No such file or directory (os error 2)", ErrorCode::Os, ENOENT)), ""},
        {Error("read data", Error("No space left on device (os error 28)", ErrorCode::Os, ENOSPC)), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_failure_answer(c.error).error(), Rejection(c.error.full(), c.kind)) << c.error.full();
}

TEST(PageTexts, VerdictWordsAndRowsAreTheReportsOwn) {
    const auto source = page_source("verdict.ts");
    std::vector<std::string> words;
    for (const auto s : {CheckStatus::Pass, CheckStatus::Warn, CheckStatus::Fail, CheckStatus::Skip})
        words.emplace_back(check_status_word(s));
    EXPECT_EQ(words, (std::vector<std::string>{"Pass", "Warn", "Fail", "Skip"}));
    EXPECT_EQ(quoted_after(source, "export type Status =", ';'), words);

    // The rows that never make a report Pass alone, and the row whose skip keeps it from Pass.
    const std::vector<std::string> rows{std::string(rows::kFileNaming), std::string(rows::kDamfPackage),
                                        std::string(rows::kChannelCount)};
    EXPECT_EQ(rows, (std::vector<std::string>{"File naming", "DAMF package", "Channel count"}));
    EXPECT_EQ(quoted_after(source, "const NOT_EVIDENCE =", ';'), (std::vector<std::string>{rows[0], rows[1]}));
    EXPECT_EQ(quoted_after(source, "const channelsSkipped =", ';'), (std::vector<std::string>{rows[2], "Skip"}));
}

// The page's vocabulary of where a batch entry stands is the batch answer's, in its order, and
// its count line names the standings besides pass, warn and fail in the back end's order.
TEST(PageTexts, BatchStandingsAreTheAnswersOwn) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kBatchStandings; ++i) keys.emplace_back(batch_standing_key(static_cast<BatchStanding>(i)));
    EXPECT_EQ(quoted_after(page_source("../analysis.ts"), "export type Standing =", ';'), keys);
    EXPECT_EQ(quoted_after(page_source("../state/batch.ts"), "export const OTHER_STANDINGS =", ';'),
              std::vector<std::string>(keys.begin() + 3, keys.end()));
}

}  // namespace
}  // namespace tavik
