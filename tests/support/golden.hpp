#pragma once
// Golden-file comparison. A test passes the golden's path (usually beside the test source:
// golden_path(__FILE__, "name")) and the text it produced; the comparison is byte-exact.
// Run with TAVIK_UPDATE_GOLDEN=1 to rewrite the files from the current output, then review
// the diff before committing it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace tavik::test {

inline std::filesystem::path golden_path(const char* test_source, const std::string& name) {
    std::filesystem::path source(test_source);
#ifdef TAVIK_TEST_COMPILE_DIR
    // A compiler cache may name the source relative to the folder it was compiled in.
    if (source.is_relative()) source = std::filesystem::path(TAVIK_TEST_COMPILE_DIR) / source;
#endif
    return source.parent_path() / "golden" / name;
}

inline void expect_golden(const std::filesystem::path& path, const std::string& actual) {
    if (const char* u = std::getenv("TAVIK_UPDATE_GOLDEN"); u && *u == '1') {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "golden file " << path << " is missing";
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (want == actual) return;
    // Point at the first difference: whole texts of this size are unreadable in a failure.
    std::size_t i = 0;
    while (i < want.size() && i < actual.size() && want[i] == actual[i]) ++i;
    const std::size_t from = i < 80 ? 0 : i - 80;
    ADD_FAILURE() << "output differs from " << path << " at byte " << i << "\n  golden: ..."
                  << want.substr(from, 160) << "\n  actual: ..." << actual.substr(from, 160);
}

}  // namespace tavik::test
