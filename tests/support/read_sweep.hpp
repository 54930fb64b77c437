#pragma once
// The read-fault sweep over one file: a job (a check, a strip, a delivery, an album) run
// once with the file's reads counted, then once for each of those reads failed alone and
// once for each cut short with the file ending there. Every faulted run must refuse (an
// error, or a Fail where the job answers with rows) or answer exactly as the whole run; a
// failed read may do the latter only when it kept no byte of the file from the job (it only
// looked for the file's end). A short read is no error by itself: a reader that asked for
// more than it needs may take what it got, but the bytes past the cut are gone.
//
//   sweep_read_faults(dir / "Master.wav", [&] { return refusal_of(run_the_check()); });
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tavik::test {

// What a job answered, as far as the sweep judges it.
struct SweptAnswer {
    bool refused = false;  // an error, a Fail, or whatever the job says instead of a result
    std::string text;      // what it answered: compared with the whole run's, shown on failure
};

// The faults of one sweep over a file with this many reads stay below this many a kind.
inline constexpr std::uint64_t kMostReadFaults = 48;

// The reads a sweep faults: every one up to `most`, else `most` of them spread evenly from
// the first to the last, both included (the same every time).
std::vector<std::uint64_t> reads_to_fault(std::uint64_t reads, std::uint64_t most = kMostReadFaults);

// Runs `job` whole (which must not refuse), then under each fault of `file`'s reads, and
// adds a test failure for every faulted run that breaks the rule. Answers the reads counted.
std::uint64_t sweep_read_faults(const std::filesystem::path& file, const std::function<SweptAnswer()>& job,
                                std::uint64_t most = kMostReadFaults);

}  // namespace tavik::test
