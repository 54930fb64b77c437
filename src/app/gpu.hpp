#pragma once
// Whether the web views can draw with a graphics processor.
#include <filesystem>

namespace tavik::app {

// True when `dri` holds a render node (renderD…) that this user may open.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tavik::app
