#include "core/timestamp.hpp"

#include <fmt/format.h>

namespace tavik {

std::string report_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Floor, not truncate: a time before 1970 still falls into the right second and day.
    const auto secs = floor<seconds>(when);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

std::string report_timestamp_now() { return report_timestamp(std::chrono::system_clock::now()); }

}  // namespace tavik
