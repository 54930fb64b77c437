#include "qc/anomaly_rows.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>

#include "check_fixtures.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// Every value the kind's type can hold that names a kind (the JSON has words for it).
std::vector<AnomalyKind> every_kind() {
    using Raw = std::underlying_type_t<AnomalyKind>;
    std::vector<AnomalyKind> kinds;
    for (unsigned v = 0; v <= std::numeric_limits<Raw>::max(); ++v) {
        const auto kind = static_cast<AnomalyKind>(v);
        if (!anomaly_kind_text(kind, "dbmd").empty()) kinds.push_back(kind);
    }
    return kinds;
}

// A fault a probe can carry that no row reads would pass unseen: every kind has its line in
// the table, once.
TEST(AnomalyRows, EveryKindIsReadByARowOrMarkedInformationOnly) {
    const auto kinds = every_kind();
    ASSERT_FALSE(kinds.empty());
    for (const AnomalyKind kind : kinds) {
        SCOPED_TRACE(anomaly_kind_text(kind, "dbmd"));
        EXPECT_EQ(std::ranges::count(kAnomalyReaders, kind, &AnomalyReader::kind), 1)
                << "give the kind a row in kAnomalyReaders, or mark it AnomalyRow::InformationOnly";
    }
    EXPECT_EQ(kAnomalyReaders.size(), kinds.size());
}

// The row the table names does judge the kind: on a clean master, one anomaly of it gives
// a row that is not passed and that shows what the probe found.
TEST(AnomalyRows, EachKindReadByARowShowsInItUnpassed) {
    for (const AnomalyReader& reader : kAnomalyReaders) {
        if (reader.row == AnomalyRow::InformationOnly) continue;
        SCOPED_TRACE(anomaly_kind_text(reader.kind, "dbmd"));
        test::CheckInputs in;
        const bool automation = reader.row == AnomalyRow::ObjectPositions;
        const AnomalySubject subject = automation ? AnomalySubject{ObjectSubject{11, "Vox"}} : ChunkSubject{"dbmd"};
        in.probe.anomalies.push_back({subject, reader.kind, "what the probe found"});
        const SpecReport r = test::run_check(test::spec("umg-atmos"), in);
        const bool shown = std::ranges::any_of(r.items, [](const CheckItem& row) {
            return row.status != CheckStatus::Pass && (row.actual.find("what the probe found") != std::string::npos ||
                                                       row.note.find("what the probe found") != std::string::npos);
        });
        EXPECT_TRUE(shown);
        EXPECT_NE(spec_report_overall(r), CheckStatus::Pass);
    }
}

}  // namespace
}  // namespace tavik
