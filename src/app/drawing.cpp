#include "app/drawing.hpp"

#include <cstdlib>
#include <string_view>

#include "app/gpu.hpp"

namespace tavik::app {

namespace {

// WebKit and GTK read these from the process's environment when they start; the web
// processes WebKit starts inherit them.
constexpr const char* kNoCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kOverlayScrolling = "GTK_OVERLAY_SCROLLING";

bool set_and_not_off(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) != "0";
}

}  // namespace

void choose_drawing_policy() {
    if (has_render_node()) return;
    setenv(kNoCompositing, "1", 0);
    setenv(kOverlayScrolling, "0", 0);
}

DrawingPolicy drawing_policy() {
    const char* overlay = std::getenv(kOverlayScrolling);
    return {!set_and_not_off(kNoCompositing), overlay == nullptr || std::string_view(overlay) != "0"};
}

}  // namespace tavik::app
