#pragma once
// What every part of the window shares with the toolkit and the desktop: text across the
// toolkit's string type, the program's icon, and handing an address or a file to the
// program the desktop has registered for it.
#include <expected>
#include <string>
#include <string_view>

#include <wx/icon.h>
#include <wx/string.h>

namespace tavik::app {

// The toolkit refuses text that is not UTF-8; broken sequences become U+FFFD first.
wxString from_utf8(std::string_view s);
std::string to_utf8(const wxString& s);

// The program's icon, drawn from the built-in pixels: the main window, the manual window
// and the About box show it.
wxIcon program_icon();

// Error: why nothing took it (no program registered, or the registered one could not be
// started), so that the page's own fallback can run.
std::expected<void, std::string> open_with_system(const std::string& target, bool is_url);

}  // namespace tavik::app
