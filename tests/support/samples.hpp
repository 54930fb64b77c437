#pragma once
// Where the third-party sample files live: $TAVIK_SAMPLES, else ../shared/samples beside
// the project. Tests that need them call SKIP_WITHOUT_SAMPLES(sub).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tavik::test {

inline std::filesystem::path samples_dir() {
    if (const char* p = std::getenv("TAVIK_SAMPLES"); p && *p) return p;
    if (const char* p = std::getenv("TAVIK_SAMPLES_DEFAULT"); p && *p) return p;
    return "../shared/samples";
}

}  // namespace tavik::test

#define SKIP_WITHOUT_SAMPLES(sub)                                                              \
    do {                                                                                       \
        if (!std::filesystem::is_directory(::tavik::test::samples_dir() / (sub)))               \
            GTEST_SKIP() << "sample folder " << (::tavik::test::samples_dir() / (sub)).string() \
                         << " is absent; skipping the real-file cases";                        \
    } while (0)
