#pragma once
// The process-wide flag of an update install. The install sets it (false to true by
// compare-and-swap) before it asks whether a packaging operation or an encode capture
// runs; those read it under their own session lock when they start, so an install and a
// long operation never run together. Only the update check reads the counter.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tavik {

inline std::atomic<bool> install_in_progress{false};
// What a packaging operation or an encode capture answers when an install holds the flag.
inline constexpr std::string_view kUpdateBeingInstalled = "an update is being installed; TAVIK QC will relaunch in a moment";
inline std::atomic<std::uint64_t> install_generation{0};

}  // namespace tavik
