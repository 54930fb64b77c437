/*
 * Shows the manual in one window of its own and passes later language and theme changes to it.
 * `open` settles the language, theme, page file and viewer address first and creates the frame
 * last, so a failure on the way leaves no half-made window. The page's text reaches the viewer
 * inside a script registered before the address is loaded; later changes run further scripts in
 * that same view. The toolkit owns the frame: `frame_` and `view_` are borrowed pointers, set by
 * `open` and cleared by its destroy handler, and null means that no manual is open.
 */
#include "app/manual_window.hpp"

#include <gtk/gtk.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/webview.h>

#include "app/desktop.hpp"
#include "app/manual.hpp"
#include "app/web_scheme.hpp"
#include "commands/context.hpp"

namespace tavik::app {

namespace {

// Falls back to the working directory when the link cannot be read. Taking the parent drops the
// file name, so the " (deleted)" that Linux appends to the link once the running file is removed
// does no harm.
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Installed: <prefix>/bin/tavik-qc with <prefix>/share/tavik-qc/resources; in the build
// tree the resources lie in the build folder.
std::filesystem::path default_resource_dir() {
#ifdef TAVIK_BUILD_RESOURCE_DIR
    return manual_resource_dir(executable_dir(), TAVIK_BUILD_RESOURCE_DIR);
#else
    return manual_resource_dir(executable_dir(), {});
#endif
}

// Ctrl+W and Escape close the window that has them, as a reading window closes. Taken from
// the window's first look at every event, before the toolkit hands the key to the web view,
// since the manual window has no menu of its own to carry them.
gboolean close_on_key(GtkWidget*, GdkEvent* event, gpointer data) {
    if (event->type != GDK_KEY_PRESS) return FALSE;
    const GdkEventKey* key = &event->key;
    // The mask drops Caps Lock and Num Lock, so Ctrl+W works with either on; Caps Lock yields the
    // capital key value, hence both are compared. Ctrl+Shift+W leaves two bits set and does not
    // match.
    const guint mods = key->state & gtk_accelerator_get_default_mod_mask();
    const bool ctrl_w = mods == GDK_CONTROL_MASK && (key->keyval == GDK_KEY_w || key->keyval == GDK_KEY_W);
    const bool escape = mods == 0 && key->keyval == GDK_KEY_Escape;
    if (!ctrl_w && !escape) return FALSE;
    // Closed after the toolkit has finished with this key, not in the middle of its dispatch.
    wxWindow* window = static_cast<wxWindow*>(data);
    window->CallAfter([window] { window->Close(); });
    // TRUE ends the handling here, so the web view does not also receive the key.
    return TRUE;
}

// The `theme` argument of `command`: "light", "dark", or none (the system's).
std::expected<std::string, std::string> theme_arg(const nlohmann::json& args, std::string_view command) {
    // Two layers: the outer one holds the reading error, the inner one is empty when no theme was
    // given. A theme that is present must match one of the two words exactly.
    auto theme = CommandArgs(args, command).opt_text("theme");
    if (!theme) return std::unexpected(theme.error());
    if (!*theme) return std::string();
    if (**theme != "light" && **theme != "dark")
        return std::unexpected(invalid_args_text("theme", command, "expected \"light\" or \"dark\""));
    return std::move(**theme);
}

// The frame with its web view. Links inside the page scroll it; other targets are stopped and,
// when they are web addresses, handed to the system.
class ManualFrame : public wxFrame {
public:
    ManualFrame(const std::string& url, const std::string& init_script, std::string_view title)
        : wxFrame(nullptr, wxID_ANY, from_utf8(title)) {
        SetName(from_utf8(kManualWindowLabel));
        SetClientSize(FromDIP(wxSize(820, 720)));
        SetMinClientSize(FromDIP(wxSize(480, 400)));
        SetIcon(program_icon());
        g_signal_connect(GetHandle(), "event", G_CALLBACK(close_on_key), this);
        view_ = wxWebView::New(this, wxID_ANY, "about:blank");
        auto* view = view_;
        // Must come before LoadURL below: the viewer page holds no manual text itself and gets it
        // from this script as it loads.
        view->AddUserScript(from_utf8(init_script));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(view, 1, wxEXPAND);
        SetSizer(sizer);
        // The manual stays on its page: links to the web open in the system's browser.
        view->Bind(wxEVT_WEBVIEW_NAVIGATING, [url](wxWebViewEvent& e) {
            const std::string target = to_utf8(e.GetURL());
            // Lets through the page itself, the blank start page and anchors: with a page ending
            // in "viewer.html", "viewer.html#setup" passes and "other.html" does not. `url` is
            // captured by copy because the handler outlives the constructor's argument.
            if (target == url || target == "about:blank" || target.starts_with(url + "#")) return;
            e.Veto();
            open_web_address(target);
        });
        view->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& e) { open_web_address(to_utf8(e.GetURL())); });
        view->LoadURL(from_utf8(url));
    }

    wxWebView* view() const { return view_; }

private:
    wxWebView* view_ = nullptr;

    static void open_web_address(const std::string& target) {
        // Targets of other schemes, such as "file:", are dropped without a message, and so is a
        // failure to open the browser.
        if (target.starts_with("http://") || target.starts_with("https://")) (void)open_with_system(target, true);
    }
};

// Beside the owner, or centred on it, on the owner's screen.
void place_next_to(wxFrame& frame, wxWindow* owner) {
    if (owner == nullptr) return frame.Centre();
    const int display = wxDisplay::GetFromWindow(owner);
    // An owner that lies on no display is treated as being on the first one. The client area
    // leaves out desktop panels.
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    const wxRect own = owner->GetScreenRect();
    const wxSize size = frame.GetSize();
    const ScreenRect at = place_beside({own.x, own.y, own.width, own.height}, size.x, size.y,
                                       {area.x, area.y, area.width, area.height});
    frame.Move(at.x, at.y);
}

}  // namespace

// The arguments are checked before the open window is looked at, so a bad request fails even when
// it would merely raise that window.
std::expected<void, std::string> ManualWindow::open(const nlohmann::json& args, wxWindow* owner) {
    auto lang = CommandArgs(args, "open_manual").text("lang");
    if (!lang) return std::unexpected(lang.error());
    const std::string_view code = manual_language(*lang);
    auto theme = theme_arg(args, "open_manual");
    if (!theme) return std::unexpected(theme.error());
    if (frame_ != nullptr) {
        // An absent theme leaves an open window as it is, while `follow_theme` passes the empty
        // text on and so returns the page to the system's theme.
        if (!theme->empty()) run_in_view(*view_, manual_theme_script(*theme));
        // The open window keeps its page and language.
        if (auto* frame = dynamic_cast<wxTopLevelWindow*>(frame_)) {
            if (frame->IsIconized()) frame->Iconize(false);
            frame->Raise();
        }
        frame_->SetFocus();
        return {};
    }
    const auto resources = resource_dir_ ? *resource_dir_ : default_resource_dir();
    const auto folder = resources / "resources" / "manual";
    auto page = choose_manual_page(folder, code);
    if (!page) return std::unexpected(page.error());
    auto bytes = read_manual_bytes(page->markdown);
    if (!bytes) return std::unexpected(bytes.error());
    auto url = file_url(folder / "viewer.html");
    if (!url) return std::unexpected(url.error());
    // The script gets the code of the file found, the title the language asked for: without a
    // "ja.md", a request for "ja" shows the English page under the Japanese title.
    auto* frame = new ManualFrame(*url, manual_init_script(*bytes, page->code, *theme), manual_title(*lang));
    place_next_to(*frame, owner);
    frame_ = frame;
    view_ = frame->view();
    code_ = page->code;
    // Destroy events of child windows travel up to the frame too, so the source is compared before
    // the pointers are cleared. The handler captures `this`, so this object has to outlive the
    // frame.
    frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent& e) {
        if (e.GetEventObject() == frame) {
            frame_ = nullptr;
            view_ = nullptr;
        }
        e.Skip();
    });
    frame->Show();
    return {};
}

std::expected<void, std::string> ManualWindow::follow_language(const nlohmann::json& args) {
    auto lang = CommandArgs(args, "manual_language").text("lang");
    if (!lang) return std::unexpected(lang.error());
    if (frame_ == nullptr || view_ == nullptr) return {};
    const auto resources = resource_dir_ ? *resource_dir_ : default_resource_dir();
    auto page = choose_manual_page(resources / "resources" / "manual", manual_language(*lang));
    if (!page) return std::unexpected(page.error());
    // Compares the file chosen after any fallback with the one on show, so the same page is not
    // rendered again and the reader keeps the place.
    if (page->code == code_) return {};
    // Read before anything changes: on failure the window keeps its old page, title and `code_`.
    auto bytes = read_manual_bytes(page->markdown);
    if (!bytes) return std::unexpected(bytes.error());
    run_in_view(*view_, manual_render_script(*bytes, page->code));
    frame_->SetLabel(from_utf8(manual_title(*lang)));
    code_ = page->code;
    return {};
}

std::expected<void, std::string> ManualWindow::follow_theme(const nlohmann::json& args) {
    auto theme = theme_arg(args, "manual_theme");
    if (!theme) return std::unexpected(theme.error());
    if (view_ != nullptr) run_in_view(*view_, manual_theme_script(*theme));
    return {};
}

}  // namespace tavik::app
