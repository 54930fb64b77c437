#pragma once
// The processor tier the measuring kernels run at, decided once per process.
//
// Each kernel family (the 7.1.4 render, the true-peak estimate, the channel levels, the
// 24-bit decode) has a plain form that every processor runs and faster forms for wider
// vector units beside it; each form gives the plain form's answer bit for bit. The families
// ask cpu_tier() which form runs; nothing else asks the processor what it has.
//
//   plain    any x86-64 processor (and any other architecture)
//   avx2     AVX2 and FMA
//   avx512   AVX-512 F, BW and VBMI (Ice Lake, Zen 4 and later)
//
// TAVIK_CPU_TIER=plain|avx2|avx512 in the environment sets a lower tier than the processor
// has (for a user who suspects a fast form, and for the tests); a tier the processor cannot
// run, or a name that is no tier, is refused.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Whether this build holds the AVX2 and AVX-512 tiers' forms: x86-64 builds compile each
// tier's forms in files of their own with that tier's flags (whatever the compiler); other
// builds have the plain forms alone. The one condition the tier files and the tables of forms
// ask.
#if defined(__x86_64__)
#define TAVIK_WIDE_FORMS 1
#else
#define TAVIK_WIDE_FORMS 0
#endif

namespace tavik {

enum class CpuTier : std::uint8_t { plain, avx2, avx512 };

inline constexpr std::array<CpuTier, 3> kCpuTiers = {CpuTier::plain, CpuTier::avx2, CpuTier::avx512};

// "plain", "avx2" or "avx512".
std::string_view cpu_tier_name(CpuTier tier);

// The highest tier this processor runs.
CpuTier host_cpu_tier();

// The tier that a TAVIK_CPU_TIER value (null when unset) asks for on a processor whose highest
// tier is `host`: the host's when unset or empty. An unknown name or a tier above the host's is
// an error naming both.
Result<CpuTier> requested_cpu_tier(const char* value, CpuTier host);

// The tier of this process, decided at the first call from the processor and TAVIK_CPU_TIER:
// an error when TAVIK_CPU_TIER is refused. The programs ask at their start, before any
// thread runs, and end with the error (exit status 2).
const Result<CpuTier>& process_cpu_tier();

// The tier the kernels run: the process's, or plain where its request was refused (which a
// program has ended on before any kernel runs).
CpuTier cpu_tier();

// A family's form for a tier, of its plain, AVX2 and AVX-512 forms.
template <typename Form>
Form form_for_tier(CpuTier tier, Form plain, Form avx2, Form avx512) {
    switch (tier) {
        case CpuTier::plain: return plain;
        case CpuTier::avx2: return avx2;
        case CpuTier::avx512: return avx512;
    }
    return plain;
}

// Whether this build holds the tier's own forms of the kernels (TAVIK_WIDE_FORMS); a tier
// without them runs the plain forms.
bool cpu_tier_has_forms(CpuTier tier);

// Whether TAVIK_CPU_TIER chose the tier (rather than the processor alone).
bool cpu_tier_forced();

// "avx2 (set by TAVIK_CPU_TIER; the processor runs up to avx512)" or "avx512 (the
// processor's highest)": the tier in effect and where it came from, for a build report, and
// when this build has no forms of the tier's own, that it runs the plain ones.
std::string cpu_tier_text();

}  // namespace tavik
