#pragma once
// Up-mix detection: whether the height content of an immersive master was mixed for the
// height loudspeakers or derived from the ear-level channels. The records below are what
// the analysis stores and the check rows read; the measurement itself sits behind them.
#include <cstdint>
#include <optional>

namespace tavik {

// JSON: "likely-discrete" (score 66 and up), "inconclusive" (40-65), "likely-synthetic".
enum class AuthenticityVerdict : std::uint8_t { LikelyDiscrete, Inconclusive, LikelySynthetic };

struct AuthenticityResult {
    std::uint8_t score = 0;  // 0..100; higher speaks for discrete height content
    AuthenticityVerdict verdict = AuthenticityVerdict::LikelySynthetic;
    float height_coherence = 0.0f;     // mean coherence of the height/ear-level pairs, 0..1
    float overhead_redundancy = 0.0f;  // mean coherence of the front/rear height pairs, 0..1
    float envelope_similarity = 0.0f;  // mean spectral similarity of the height/ear-level pairs
    float comb_term = 0.0f;            // comb_prominence mapped onto 0..1
    float comb_prominence = 0.0f;      // largest comb prominence of the height channels
    float comb_delay_ms = 0.0f;        // delay of that comb; 0 when the prominence is 0
    std::optional<float> object_static_ratio;  // share of non-moving objects; absent without objects

    bool operator==(const AuthenticityResult&) const = default;
};

}  // namespace tavik
