#pragma once
// The About box: the program's icon, its name and version, and a Close button, in the page's
// language; wide enough for its title.
#include <string_view>

#include <wx/frame.h>

namespace tavik::app {

// The desktop icon's SVG text, built into the program.
const char* program_icon_svg();

struct AboutWords {
    std::string_view title;       // "About TAVIK QC"
    std::string_view app_name;
    std::string_view version;     // "Version 1.2.3" as the language says it
    std::string_view close;
};

// Shows the box over `main` until it is closed.
void show_about_box(wxFrame& main, const AboutWords& words);

}  // namespace tavik::app
