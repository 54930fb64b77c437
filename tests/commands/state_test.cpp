/*
 * Exercises the analysis cache and the lock wrapper it is built on. Entries are shared handles
 * looked up by exact key text, and an exception thrown under the lock stops later callbacks from
 * running. The last test joins the two: a lookup through a poisoned lock raises a logic_error
 * instead of reporting a miss.
 */
#include "commands/state.hpp"

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

AnalysisHandle analysis_named(const char* name) {
    auto a = std::make_shared<FileAnalysis>();
    a->probe.path = name;
    return a;
}

TEST(AnalysisCache, KeysAreExactTextAndALaterAnalysisReplacesTheEntry) {
    AnalysisCache cache;
    EXPECT_EQ(get_cached_analysis(cache, "/m/Song.wav"), nullptr);
    auto first = analysis_named("first");
    // Letter case and a doubled slash each make a separate key, so these three calls leave three
    // entries.
    cache_analysis(cache, "/m/Song.wav", first);
    cache_analysis(cache, "/M/song.wav", analysis_named("other"));
    cache_analysis(cache, "/m//Song.wav", analysis_named("other"));
    EXPECT_EQ(cached_analysis_count(cache), 3u);
    EXPECT_EQ(get_cached_analysis(cache, "/m/Song.wav"), first);  // shared, not copied
    EXPECT_EQ(get_cached_analysis(cache, "/m/./Song.wav"), nullptr);

    auto second = analysis_named("second");
    cache_analysis(cache, "/m/Song.wav", second);
    EXPECT_EQ(cached_analysis_count(cache), 3u);
    EXPECT_EQ(get_cached_analysis(cache, "/m/Song.wav"), second);
    EXPECT_EQ(first.use_count(), 1);  // the old handle was released, readers keep theirs
}

TEST(Guarded, AnExceptionUnderTheLockPoisonsIt) {
    Guarded<int> g;
    // The callback's result comes back in an optional: v starts at 0, so the increment yields 1.
    EXPECT_EQ(g.with([](int& v) { return ++v; }), std::optional<int>(1));
    EXPECT_THROW(g.with([](int& v) -> int { v = 99; throw std::runtime_error("half done"); }), std::runtime_error);
    EXPECT_TRUE(g.poisoned());
    bool ran = false;
    EXPECT_FALSE(g.with([&](int&) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(AnalysisCache, APoisonedLockIsAnInternalFault) {
    AnalysisCache cache;
    EXPECT_THROW(cache.map.with([](auto&) { throw std::bad_alloc(); }), std::bad_alloc);
    try {
        get_cached_analysis(cache, "x");
        FAIL() << "expected the fault";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "analysis cache mutex");
    }
}

}  // namespace
}  // namespace tavik
