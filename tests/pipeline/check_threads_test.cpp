// A check runs on no more threads than its budget has cores: every thread the process
// starts while the check runs is counted as it starts and ends, whoever starts it (this
// test program's own pthread_create stands in front of the C library's and counts).
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "measure/master_pass.hpp"
#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "strip/planner.hpp"
#include "support/adm_builder.hpp"
#include "support/temp_dir.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<int> live{0};     // threads started while counting that have not ended
std::atomic<int> most{0};     // the most of them at once
std::atomic<int> started{0};  // every one of them

struct CountedStart {
    void* (*run)(void*);
    void* arg;
};

void* run_counted(void* p) {
    const CountedStart start = *static_cast<CountedStart*>(p);
    delete static_cast<CountedStart*>(p);
    const int now = ++live;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    void* result = start.run(start.arg);
    --live;
    return result;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!counting) return create(thread, attr, run, arg);
    ++started;
    auto* start = new CountedStart{run, arg};
    const int r = create(thread, attr, run_counted, start);
    if (r != 0) delete start;
    return r;
}

namespace tavik {
namespace TAVIK_UNITY_ID {

// Counts the threads started from now until it goes.
struct ThreadCount {
    ThreadCount() {
        live = most = started = 0;
        counting = true;
    }
    ~ThreadCount() { counting = false; }
};

// Whether the count sees the threads the standard library starts.
bool threads_counted() {
    ThreadCount count;
    std::thread([] {}).join();
    return started == 1;
}

// Larger than a master measured on the caller's thread alone, with a bed and a moving
// object: the render, its loudness meter in parts, the up-mix test and every source meter.
std::filesystem::path write_moving_master(const test::TempDir& dir) {
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.objects.push_back({"Fly", {test::cartesian_block(0.0, 6.0, {-1.0f, 1.0f, 0.0f}),
                                   test::cartesian_block(6.0, 6.0, {1.0f, -1.0f, 0.5f})}});
    const auto path = dir / "m.wav";
    test::write_adm_wav(path, adm, 48000 * 12);
    return path;
}

TEST(CheckThreads, NoMoreBesideTheCallerThanTheBudgetHasCores) {
    if (!threads_counted()) GTEST_SKIP() << "threads are started without pthread_create: nothing counts them";
    test::TempDir dir;
    const auto path = write_moving_master(dir);
    ASSERT_GT(std::filesystem::file_size(path), kSmallPassBytes);

    for (const unsigned cores : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << cores << " cores");
        AnalysisRequest request = test::kEverything;
        request.budget = WorkBudget{cores};
        test::Warnings w;
        ThreadCount count;
        const auto a = analyze_file(path, &test::spec("umg-atmos"), request, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        ASSERT_TRUE(a->loudness);
        // Beside the caller's thread at most as many as the budget has cores at once: under
        // one core, at most two threads in all.
        EXPECT_LE(most.load(), static_cast<int>(cores)) << started.load() << " threads started";
    }
}

// The strip's plan streams the samples in parts whose decoding, levels and exact peaks are
// stages of their own: three stages a part, run by no more threads than the budget's cores.
TEST(CheckThreads, AStripPlanNoMoreThanTheBudgetHasCores) {
    if (!threads_counted()) GTEST_SKIP() << "threads are started without pthread_create: nothing counts them";
    test::TempDir dir;
    const auto path = write_moving_master(dir);
    for (const unsigned cores : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << cores << " cores");
        ThreadCount count;
        const auto plan = strip::plan_strip(path, WorkBudget{cores});
        ASSERT_TRUE(plan || plan.error().is_nothing_to_remove()) << plan.error().full();
        EXPECT_LE(most.load(), static_cast<int>(cores)) << started.load() << " threads started";
        if (cores == 1) {
            EXPECT_EQ(started.load(), 0);
        }
    }
}

}  // namespace
}  // namespace tavik
