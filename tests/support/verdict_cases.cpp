/*
 * Turns the shared JSON table into VerdictCase values, each pairing a report made of named,
 * statused rows with the overall status expected of it.
 */
#include "support/verdict_cases.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tavik::test {
namespace {

// Inverts check_status_word by trying each status. An unknown word fails the running test but
// still yields Skip, so the loading goes on.
CheckStatus status_of(const std::string& word) {
    for (const auto s : {CheckStatus::Pass, CheckStatus::Warn, CheckStatus::Fail, CheckStatus::Skip})
        if (word == check_status_word(s)) return s;
    ADD_FAILURE() << "not a status word: " << word;
    return CheckStatus::Skip;
}

}  // namespace

std::vector<VerdictCase> verdict_cases() {
    const auto path = std::filesystem::path(TAVIK_SHARED_CASES_DIR) / "verdict_cases.json";
    // With exceptions off, malformed text parses to a discarded value, which is no array and so
    // takes the failure branch below.
    const auto table = nlohmann::json::parse(read_file_text(path), nullptr, false);
    if (!table.is_array() || table.empty()) {
        ADD_FAILURE() << "no cases in " << path;
        return {};
    }
    std::vector<VerdictCase> out;
    for (const auto& c : table) {
        VerdictCase v{c.at("what"), SpecReport{"t", "T", {}}, status_of(c.at("overall"))};
        for (const auto& row : c.at("items"))
            v.report.items.push_back(make_check_item(row.at(0).get<std::string>(), status_of(row.at(1)), "", ""));
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace tavik::test
