#pragma once
// Helpers shared by the analysis pipeline tests: warning capture, targets by id and the
// JSON form of an analysis.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline/analysis.hpp"
#include "qc/check_names.hpp"

namespace tavik::test {

using Lines = std::vector<std::string>;

// Collects the warning lines of one analysis.
struct Warnings {
    Lines lines;
    WarningSink sink() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

// What check_file measures (everything), and what a folder batch measures (no up-mix test).
inline constexpr AnalysisRequest kEverything{.measure = true, .authenticity = true};
inline constexpr AnalysisRequest kMeasured{.measure = true};

inline const DeliverySpec& spec(std::string_view id) {
    const DeliverySpec* s = find_spec(id);
    if (!s) throw std::runtime_error("no target " + std::string(id));
    return *s;
}

inline std::string json_of(const FileAnalysis& a) { return json::to_json(a, serialize_file_analysis); }

inline std::vector<std::string> keys_of(const std::string& json_text) {
    std::vector<std::string> keys;
    const auto doc = nlohmann::ordered_json::parse(json_text);
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace tavik::test
