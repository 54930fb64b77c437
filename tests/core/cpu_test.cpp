#include "core/cpu.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

TEST(CpuTier, RequestsUpToTheProcessorsTierAreTakenAndOthersRefused) {
    struct Case {
        const char* value;
        CpuTier host;
        std::optional<CpuTier> tier;  // none: refused
        const char* error;
    };
    const Case cases[] = {
        {nullptr, CpuTier::avx512, CpuTier::avx512, ""},
        {"", CpuTier::avx2, CpuTier::avx2, ""},
        {"plain", CpuTier::avx512, CpuTier::plain, ""},
        {"avx2", CpuTier::avx512, CpuTier::avx2, ""},
        {"avx512", CpuTier::avx512, CpuTier::avx512, ""},
        {"plain", CpuTier::plain, CpuTier::plain, ""},
        {"avx512", CpuTier::avx2, std::nullopt,
         "TAVIK_CPU_TIER=avx512 asks for a processor tier this processor cannot run (its highest is avx2)"},
        {"avx2", CpuTier::plain, std::nullopt,
         "TAVIK_CPU_TIER=avx2 asks for a processor tier this processor cannot run (its highest is plain)"},
        {"AVX2", CpuTier::avx512, std::nullopt, "TAVIK_CPU_TIER=AVX2 is no processor tier (plain, avx2 or avx512)"},
        {"sse", CpuTier::avx512, std::nullopt, "TAVIK_CPU_TIER=sse is no processor tier (plain, avx2 or avx512)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        const auto got = requested_cpu_tier(c.value, c.host);
        if (c.tier) {
            ASSERT_TRUE(got.has_value()) << got.error().full();
            EXPECT_EQ(*got, *c.tier);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().full(), c.error);
        }
    }
}

TEST(CpuTier, TheProcessRunsATierItsProcessorHas) {
    EXPECT_LE(cpu_tier(), host_cpu_tier());
    // The tests run with no TAVIK_CPU_TIER or one this processor runs: the process's request
    // is granted, and it is the tier the kernels take.
    ASSERT_TRUE(process_cpu_tier().has_value()) << process_cpu_tier().error().full();
    EXPECT_EQ(*process_cpu_tier(), cpu_tier());
    EXPECT_EQ(cpu_tier_name(CpuTier::plain), "plain");
    EXPECT_EQ(cpu_tier_name(CpuTier::avx2), "avx2");
    EXPECT_EQ(cpu_tier_name(CpuTier::avx512), "avx512");
    // Every tier the processor runs has its own forms in an x86-64 build, whatever compiled it.
    for (CpuTier t : kCpuTiers) EXPECT_EQ(cpu_tier_has_forms(t), t == CpuTier::plain || TAVIK_WIDE_FORMS == 1);
}

}  // namespace
}  // namespace tavik
