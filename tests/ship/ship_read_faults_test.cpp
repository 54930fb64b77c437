// Deliveries from a disk that fails a read: each read of each source failed in turn and cut
// short in turn. The delivery stops with the error, no file stands under a delivered name
// with other bytes than its source's, the record never says Complete, and the sources keep
// their bytes.
#include "ship/ship_executor.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ship/delivery_fixture.hpp"
#include "support/read_sweep.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

TEST(ShipReadFaults, AFailedOrShortReadOfASourceIsAnIncompleteDelivery) {
    Fixture f;
    std::vector<std::string> sources;
    for (const PlanEntry& e : f.plan.entries) sources.push_back(test::read_file_text(e.source));
    const auto job = [&] {
        fs::remove_all(f.out);
        const auto never = [](CancelStage, const fs::path&) { return false; };
        const auto r = execute_delivery(f.plan, f.out, kWrite, never);
        for (std::size_t i = 0; i < f.plan.entries.size(); ++i) {
            const PlanEntry& e = f.plan.entries[i];
            EXPECT_EQ(test::read_file_text(e.source), sources[i]) << e.source << " changed";
            // A copied file in place holds its source's bytes (the .atmos text is rewritten).
            if (!e.pointer_rename && fs::exists(f.out / e.dest)) {
                EXPECT_EQ(test::read_file_text(f.out / e.dest), sources[i]) << e.dest;
            }
        }
        if (!r || r->manifest.status != ShipStatus::Complete) {
            expect_nothing_wrong_in_place(f);
            return test::SweptAnswer{true, r ? "not complete" : fmt_ship_error(r.error())};
        }
        std::string text;
        for (const auto& name : tree(f.out)) text += name + "\n";
        for (const ManifestEntry& e : r->manifest.entries) text += e.sha256 + "\n";
        return test::SweptAnswer{false, text};
    };
    for (const PlanEntry& e : f.plan.entries) test::sweep_read_faults(e.source, job);
}

}  // namespace
}  // namespace tavik::ship
