#pragma once
// The table of reports and their overall status that the back end's rule, the command
// line's exit status and the page's copy of the rule are all held to
// (tests/shared/verdict_cases.json, read by the page's tests too).
#include <string>
#include <vector>

#include "qc/check_items.hpp"

namespace tavik::test {

struct VerdictCase {
    std::string what;
    SpecReport report;    // rows with names and statuses only
    CheckStatus overall;  // what the one rule makes of them
};

// Every case of the shared table; fails the calling test when the file cannot be read.
std::vector<VerdictCase> verdict_cases();

}  // namespace tavik::test
