#pragma once
// How the window's web views draw. Where a graphics processor is there, WebKit's own policy
// stands. Where none is (a virtual machine, a remote desktop, a display server without one),
// WebKit would composite the page through a software GL stack: every animation, scroll and
// repaint then costs more than the analysis the page shows. The window then draws its pages
// without compositing, and with scroll bars that do not fade in and out over the page.

namespace tavik::app {

// Once, before the toolkit starts: the drawing policy for this machine. A choice the user's
// environment already makes (WEBKIT_DISABLE_COMPOSITING_MODE, GTK_OVERLAY_SCROLLING) stands.
void choose_drawing_policy();

// What was chosen: whether the web views composite, and whether scroll bars overlay the page.
struct DrawingPolicy {
    bool compositing = true;
    bool overlay_scroll_bars = true;
};
DrawingPolicy drawing_policy();

}  // namespace tavik::app
