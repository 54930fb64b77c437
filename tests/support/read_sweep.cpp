/*
 * Runs a job once undisturbed to count its reads of a file and keep its answer, then runs it again
 * for each chosen read and kind of fault. A faulted run may refuse; if it answers, the answer must
 * be the undisturbed one, and a failed read that withheld bytes allows no answer at all.
 */
#include "support/read_sweep.hpp"

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/read_faults.hpp"

namespace tavik::test {

std::vector<std::uint64_t> reads_to_fault(std::uint64_t reads, std::uint64_t most) {
    std::vector<std::uint64_t> out;
    if (reads == 0 || most == 0) return out;
    // A `most` of 1 has to be taken here, as the spacing below divides by `most - 1`.
    if (reads <= most || most == 1) {
        for (std::uint64_t i = 0; i < std::min(reads, most); ++i) out.push_back(i);
        return out;
    }
    // Spreads the picks evenly with both ends included: 10 reads and a `most` of 4 give 0, 3, 6
    // and 9.
    for (std::uint64_t k = 0; k < most; ++k) out.push_back(k * (reads - 1) / (most - 1));
    return out;
}

std::uint64_t sweep_read_faults(const std::filesystem::path& file, const std::function<SweptAnswer()>& job,
                                std::uint64_t most) {
    std::uint64_t reads = 0;
    SweptAnswer whole;
    {
        // The scope ends this guard before the sweep, since only one fault can be in place at a
        // time.
        const auto counting = InjectedReadFault::counting(file);
        whole = job();
        reads = counting->reads();
    }
    EXPECT_FALSE(whole.refused) << file.filename().string() << " read whole: " << whole.text;
    EXPECT_GT(reads, 0u) << file.filename().string() << " is never read";
    // Without a whole answer there is nothing to compare with.
    if (whole.refused) return reads;
    struct Kind {
        const char* what;
        bool failing;  // the read fails, rather than gives fewer bytes than it asked for
        std::unique_ptr<InjectedReadFault> (*put)(const std::filesystem::path&, std::uint64_t);
    };
    const Kind kinds[] = {
            {"failed", true, [](const std::filesystem::path& p, std::uint64_t n) { return InjectedReadFault::nth_read(p, n, EIO); }},
            {"short, and the file ends there", false, &InjectedReadFault::short_read},
    };
    for (const Kind& kind : kinds)
        for (const std::uint64_t i : reads_to_fault(reads, most)) {
            SCOPED_TRACE(fmt::format("{}: read {} of {} {}", file.filename().string(), i, reads, kind.what));
            // Lives for one turn of the loop, so it is gone before the next fault is put in place.
            const auto fault = kind.put(file, i);
            const SweptAnswer a = job();
            if (a.refused) continue;
            if (kind.failing && fault->withheld_bytes())
                ADD_FAILURE() << "answers as though it read the whole file: " << a.text;
            else
                EXPECT_EQ(a.text, whole.text) << "a fault that kept no byte it needed from it changed the answer";
        }
    return reads;
}

}  // namespace tavik::test
