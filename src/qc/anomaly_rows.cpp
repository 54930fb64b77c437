/*
 * Sorts a probe's anomalies to check rows through the kind table. A row first collects its own
 * anomalies, then picks the first of one kind from that collection, so probe order decides which
 * one it gets.
 */
#include "qc/anomaly_rows.hpp"

#include <algorithm>

namespace tavik {

std::optional<AnomalyRow> row_reading(AnomalyKind kind) {
    const auto* at = std::ranges::find(kAnomalyReaders, kind, &AnomalyReader::kind);
    if (at == kAnomalyReaders.end()) return std::nullopt;
    return at->row;
}

// The pointers lead into the probe, which must outlive them with its anomalies unchanged.
std::vector<const ProbeAnomaly*> anomalies_read_by(const FileProbe& probe, AnomalyRow row) {
    std::vector<const ProbeAnomaly*> out;
    // An empty optional equals no row, so a kind without a table line reaches none.
    for (const ProbeAnomaly& a : probe.anomalies)
        if (row_reading(a.kind) == row) out.push_back(&a);
    return out;
}

const ProbeAnomaly* first_read_by(const std::vector<const ProbeAnomaly*>& read, AnomalyKind kind) {
    const auto at = std::ranges::find_if(read, [&](const ProbeAnomaly* a) { return a->kind == kind; });
    return at == read.end() ? nullptr : *at;
}

const ProbeAnomaly* first_read_by(const std::vector<const ProbeAnomaly*>& read, AnomalyKind kind,
                                  std::string_view chunk) {
    const auto at =
            std::ranges::find_if(read, [&](const ProbeAnomaly* a) { return a->kind == kind && anomaly_about_chunk(*a, chunk); });
    return at == read.end() ? nullptr : *at;
}

}  // namespace tavik
