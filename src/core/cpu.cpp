#include "core/cpu.hpp"

#include <cstdlib>
#include <string>

namespace tavik {

namespace {

constexpr const char* kTierVariable = "TAVIK_CPU_TIER";

struct Decision {
    Result<CpuTier> tier;
    bool forced;
};

Decision decide() {
    const char* value = std::getenv(kTierVariable);
    return {requested_cpu_tier(value, host_cpu_tier()), value != nullptr && *value != '\0'};
}

const Decision& decision() {
    static const Decision d = decide();
    return d;
}

}  // namespace

std::string_view cpu_tier_name(CpuTier tier) {
    switch (tier) {
        case CpuTier::plain: return "plain";
        case CpuTier::avx2: return "avx2";
        case CpuTier::avx512: return "avx512";
    }
    return "plain";
}

CpuTier host_cpu_tier() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The AVX-512 forms use byte permutes (VBMI) and byte and word lanes (BW) besides the
    // foundation: a processor that lacks either runs the AVX2 forms throughout, so that every
    // tier is one set of forms the tests run as a whole.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return CpuTier::avx512;
    // The AVX2 forms use fused multiply-adds, which every AVX2 processor of these years has.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return CpuTier::avx2;
#endif
    return CpuTier::plain;
}

Result<CpuTier> requested_cpu_tier(const char* value, CpuTier host) {
    if (value == nullptr || *value == '\0') return host;
    const std::string_view name(value);
    for (CpuTier t : kCpuTiers) {
        if (name != cpu_tier_name(t)) continue;
        if (t > host)
            return failf("{}={} asks for a processor tier this processor cannot run (its highest is {})",
                         kTierVariable, name, cpu_tier_name(host));
        return t;
    }
    return failf("{}={} is no processor tier (plain, avx2 or avx512)", kTierVariable, name);
}

const Result<CpuTier>& process_cpu_tier() { return decision().tier; }

CpuTier cpu_tier() { return decision().tier.value_or(CpuTier::plain); }

bool cpu_tier_forced() { return decision().forced; }

bool cpu_tier_has_forms(CpuTier tier) { return TAVIK_WIDE_FORMS || tier == CpuTier::plain; }

std::string cpu_tier_text() {
    const CpuTier tier = cpu_tier();
    std::string text =
        cpu_tier_forced()
            ? fmt::format("{} (set by {}; the processor runs up to {})", cpu_tier_name(tier), kTierVariable,
                          cpu_tier_name(host_cpu_tier()))
            : fmt::format("{} (the processor's highest)", cpu_tier_name(tier));
    if (!cpu_tier_has_forms(tier)) text += "; this build has no forms of its own for it and runs the plain ones";
    return text;
}

}  // namespace tavik
