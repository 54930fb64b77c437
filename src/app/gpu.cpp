/*
 * Looks for a render node by opening one, since a node that is listed may still be closed to this
 * user.
 */
#include "app/gpu.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace tavik::app {

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code ec;
    // A missing folder sets `ec`, so the body is not entered.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("renderD")) continue;
        const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        return true;
    }
    return false;
}

}  // namespace tavik::app
