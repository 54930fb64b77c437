#pragma once
// The app's own scheme ("tavik://app/…"): the web view asks for the page's files and gets
// them from the table stored in the program, never from the disk.
#include <webkit2/webkit2.h>

#include "app_config/context.hpp"

namespace tavik::app {

// Registers the scheme, as secure and open to the page's own cross-origin requests, on the
// web context of `web`. Every view of the program shares that context, so the first call
// registers and later ones do nothing. `assets` must outlive every view.
void register_app_scheme(WebKitWebView* web, const app_config::AssetTable& assets);

}  // namespace tavik::app
