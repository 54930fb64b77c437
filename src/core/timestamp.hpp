#pragma once
// The report timestamp: the time in UTC as "YYYY-MM-DD HH:MM:SS UTC", every field
// zero-padded (four digits for the year, two for the rest). Reports and delivery
// manifests carry it. The clock is a parameter so that tests can pin the time.
#include <chrono>
#include <string>

namespace tavik {

std::string report_timestamp(std::chrono::system_clock::time_point when);

// The timestamp of the current time.
std::string report_timestamp_now();

}  // namespace tavik
