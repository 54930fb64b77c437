#include "app_config/build_fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavik::app_config {

void context_build_failed(const Error& error, std::source_location where) {
    std::fputs(fmt::format("{}:{}:{}: unexpected error: {}\ngenerated context panicked during creation\n",
                           where.file_name(), where.line(), where.column(), error.full())
                   .c_str(),
               stderr);
    std::fflush(stderr);
    // _Exit: the building thread may not be the main thread, and nothing of the
    // half-built program is worth tearing down in order.
    std::_Exit(101);
}

}  // namespace tavik::app_config
