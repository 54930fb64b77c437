#pragma once
// The app's own scheme ("tavik://app/…"): the web view asks for the page's files and gets
// them from the table stored in the program, never from the disk. And the one way the
// program's windows run a script in their pages.
#include <string_view>

#include <webkit2/webkit2.h>

#include "app_config/context.hpp"

class wxWebView;

namespace tavik::app {

// Registers the scheme, as secure and open to the page's own cross-origin requests, on the
// web context of `web`. Every view of the program shares that context, so the first call
// registers and later ones do nothing. `assets` must outlive every view.
void register_app_scheme(WebKitWebView* web, const app_config::AssetTable& assets);

// Runs `script` in the page of `view`, without waiting for it: the synchronous form would spin
// a nested event loop. Straight to the engine: the toolkit's own wrapper evaluates through
// eval(), which the pages' Content-Security-Policy rightly refuses.
void run_in_view(wxWebView& view, std::string_view script);

}  // namespace tavik::app
