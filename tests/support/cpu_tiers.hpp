#pragma once
// The processor tiers this machine runs, for the tests that hold every faster form of a
// kernel to its plain form.
#include <string>
#include <vector>

#include "core/cpu.hpp"

namespace tavik::test {

// plain first, then every tier up to the processor's highest.
inline std::vector<CpuTier> runnable_tiers() {
    std::vector<CpuTier> out;
    for (CpuTier t : kCpuTiers)
        if (t <= host_cpu_tier()) out.push_back(t);
    return out;
}

inline std::string tier_trace(CpuTier t) { return "tier " + std::string(cpu_tier_name(t)); }

}  // namespace tavik::test
