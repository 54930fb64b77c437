/*
 * Builds a modal dialog on the stack from the caller's words and returns only once it is closed.
 * The icon, name, version and button are stacked in one vertical sizer, and the box is sized and
 * centred just before it is shown.
 */
#include "app/about_box.hpp"

#include <algorithm>
#include <string>

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "app/desktop.hpp"

namespace tavik::app {

void show_about_box(wxFrame& main, const AboutWords& words) {
    wxDialog box(&main, wxID_ANY, from_utf8(words.title), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
                 "about");
    // nanosvg parses the text in place: it gets a copy of its own.
    std::string svg = program_icon_svg();
    const wxBitmapBundle icon = wxBitmapBundle::FromSVG(svg.data(), wxSize(64, 64));

    // The controls are made with new but belong to the box, which deletes them when it goes out of
    // scope.
    auto* column = new wxBoxSizer(wxVERTICAL);
    if (icon.IsOk()) column->Add(new wxStaticBitmap(&box, wxID_ANY, icon), 0, wxALIGN_CENTRE | wxTOP, box.FromDIP(20));
    auto* name = new wxStaticText(&box, wxID_ANY, from_utf8(words.app_name));
    name->SetFont(name->GetFont().Bold().Scaled(1.5F));
    column->Add(name, 0, wxALIGN_CENTRE | wxTOP, box.FromDIP(12));
    column->Add(new wxStaticText(&box, wxID_ANY, from_utf8(words.version)), 0, wxALIGN_CENTRE | wxTOP, box.FromDIP(6));
    auto* close = new wxButton(&box, wxID_OK, from_utf8(words.close));
    close->SetDefault();
    column->Add(close, 0, wxALIGN_RIGHT | wxALL, box.FromDIP(16));
    box.SetSizer(column);
    // Escape acts as the Close button, whose wxID_OK ends the modal loop without a handler here.
    box.SetEscapeId(wxID_OK);

    // Wide enough that the window manager shows the whole title beside its buttons.
    const int title_px = box.GetTextExtent(from_utf8(words.title)).x;
    // At normal scale a 300 pixel title gives 460, while a 100 pixel one keeps the floor of 360.
    box.SetMinClientSize(wxSize(std::max(box.FromDIP(360), title_px + box.FromDIP(160)), -1));
    box.Fit();
    box.CentreOnParent();
    box.ShowModal();
}

}  // namespace tavik::app
