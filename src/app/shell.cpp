#include "app/shell.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <wx/aboutdlg.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/snglinst.h>
#include <wx/stdpaths.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/webview.h>
#include <wx/wx.h>

#include "app/assets.hpp"
#include "app/bridge_text.hpp"
#include "app/drop.hpp"
#include "app/manual.hpp"
#include "app/menu.hpp"
#include "app/raw_texts.hpp"
#include "app_config/build_fatal.hpp"
#include "app_config/command_permissions.hpp"
#include "app_config/context.hpp"
#include "commands/dispatch.hpp"
#include "commands/report_file.hpp"
#include "core/text.hpp"

namespace tavik::app {

namespace {

using nlohmann::json;

// Clicks on links that would open a new window (target "_blank", or Ctrl or Shift held)
// go to the system's handler instead, for web, mail and telephone addresses. Registered on
// the window in the bubbling phase, so a click the page has already handled is left alone.
constexpr std::string_view kLinkInterceptionScript = R"js((function () {
  if (location.protocol !== 'tavik:') return;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var node = e.target;
    if (node && node.nodeType !== 1) node = node.parentElement;
    var a = node && node.closest ? node.closest('a[href]') : null;
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.tavik.postMessage(JSON.stringify({ id: null, cmd: 'plugin:opener|open_url', args: { url: url.href } }));
  }, false);
})();)js";

// window.tavik.postMessage is the page's door to the host.
constexpr std::string_view kBridgeScript = R"js((function () {
  if (window.tavik && window.tavik.postMessage) return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavik;
  if (h) window.tavik = { postMessage: function (m) { h.postMessage(String(m)); } };
})();)js";

std::string json_text(std::string_view s) { return json(utf8_lossy(s)).dump(); }

wxString from_utf8(std::string_view s) {
    const std::string valid = utf8_lossy(s);
    return wxString::FromUTF8(valid.data(), valid.size());
}
std::string to_utf8(const wxString& s) {
    const auto buf = s.utf8_str();
    return std::string(buf.data(), buf.length());
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

// Installed: <prefix>/bin/tavik-qc with <prefix>/share/tavik-qc/resources; in the build
// tree the resources lie in the build folder.
std::filesystem::path default_resource_dir() {
    const auto exe = executable_dir();
    const auto installed = exe.parent_path() / "share" / "tavik-qc";
    std::error_code ec;
    if (std::filesystem::is_directory(installed / "resources", ec)) return installed;
#ifdef TAVIK_BUILD_RESOURCE_DIR
    return TAVIK_BUILD_RESOURCE_DIR;
#else
    return installed;
#endif
}

// The program's icon, drawn from the built-in pixels: the window, the manual window and the
// About box show it.
wxIcon program_icon() {
    const auto icon = app_config::default_window_icon();
    wxImage img(static_cast<int>(icon.width), static_cast<int>(icon.height));
    img.InitAlpha();
    for (std::uint32_t i = 0; i < icon.width * icon.height; ++i) {
        const int x = static_cast<int>(i % icon.width);
        const int y = static_cast<int>(i / icon.width);
        img.SetRGB(x, y, icon.rgba[4 * i], icon.rgba[4 * i + 1], icon.rgba[4 * i + 2]);
        img.SetAlpha(x, y, icon.rgba[4 * i + 3]);
    }
    wxIcon out;
    out.CopyFromBitmap(wxBitmap(img));
    return out;
}

// Hands an address or a file to the program the desktop has registered for it. Error: why
// nothing took it (no program registered, or the registered one could not be started),
// so that the page's own fallback can run.
std::expected<void, std::string> open_with_system(const std::string& target, bool is_url) {
    std::string uri = target;
    if (!is_url) {
        GError* error = nullptr;
        gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, &error);
        if (file_uri == nullptr) {
            std::string why = error != nullptr ? error->message : "not an absolute path";
            if (error != nullptr) g_error_free(error);
            return std::unexpected(fmt::format("could not open {}: {}", utf8_lossy(target), utf8_lossy(why)));
        }
        uri = file_uri;
        g_free(file_uri);
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string why = error != nullptr ? error->message : "no program is registered for it";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(fmt::format("no program opened {}: {}", utf8_lossy(target), utf8_lossy(why)));
    }
    return {};
}

// The place of this start among the user's running windows: 0 for the first, 1 for a
// second started beside it, and so on. Each place is held by a lock file for as long as the
// process runs; a later start takes the first free one and opens offset by it, so that a
// second window never lies exactly on top of the first.
int claim_window_place() {
    static std::vector<std::unique_ptr<wxSingleInstanceChecker>> held;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const wxString dir = runtime != nullptr && *runtime != '\0' ? wxString::FromUTF8(runtime) : wxString(system_temp_dir().string());
    constexpr int kPlaces = 8;
    for (int place = 0; place < kPlaces; ++place) {
        auto checker = std::make_unique<wxSingleInstanceChecker>();
        const wxString name = wxString::Format("tavik-qc-%s-window-%d", wxGetUserId(), place);
        if (!checker->Create(name, dir) || checker->IsAnotherRunning()) continue;
        held.push_back(std::move(checker));
        return place;
    }
    return kPlaces;
}

// The dialog filters of the page, {name, extensions}, as a wx wildcard. GTK compares
// patterns case-sensitively, so each extension is offered in both cases.
wxString wildcard_from_filters(const json& filters) {
    std::string out;
    if (!filters.is_array()) return wxString();
    for (const auto& f : filters) {
        if (!f.is_object()) continue;
        const std::string name = f.value("name", std::string());
        std::string patterns;
        const auto exts = f.find("extensions");
        if (exts == f.end() || !exts->is_array()) continue;
        for (const auto& e : *exts) {
            if (!e.is_string()) continue;
            const std::string ext = e.get<std::string>();
            for (const auto& variant : {ascii_lower(ext), ascii_upper(ext)}) {
                const std::string p = variant == "*" ? "*" : "*." + variant;
                if (patterns.find(p + ";") != std::string::npos || patterns.ends_with(p)) continue;
                if (!patterns.empty()) patterns += ';';
                patterns += p;
            }
        }
        if (patterns.empty()) continue;
        if (!out.empty()) out += '|';
        out += name + "|" + patterns;
    }
    return from_utf8(out);
}

const json& options_of(const json& args) {
    static const json empty = json::object();
    if (!args.is_object()) return empty;
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
    return args;
}

std::string str_arg(const json& o, const char* key) {
    auto it = o.is_object() ? o.find(key) : o.end();
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag_arg(const json& o, const char* key) {
    auto it = o.is_object() ? o.find(key) : o.end();
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

class Shell;
Shell* g_shell = nullptr;

// ---- the main window ----------------------------------------------------------------------

class MainFrame : public wxFrame {
public:
    MainFrame(Shell& shell, const app_config::WindowConfig& cfg);
    wxWebView* view() const { return view_; }
    // The page, not the frame, gets at least the configured minimum: the menu bar comes
    // on top of it. Measured from the frame as it stands, so it is called again whenever
    // the menu bar may have changed height.
    void fit_minimum();

private:
    Shell& shell_;
    wxWebView* view_ = nullptr;
    wxSize page_min_;
};

class ManualFrame : public wxFrame {
public:
    ManualFrame(const std::string& url, const std::string& init_script);
};

class Shell {
public:
    Shell(app_config::ApplicationContext ctx, ShellOptions options)
        : ctx_(std::move(ctx)), options_(std::move(options)) {}

    bool start();

    // From the web view: one message of the page.
    void on_message(const std::string& message);
    // Navigation: only the app's own pages load in the main window.
    void on_navigating(wxWebViewEvent& e);
    void on_new_window(wxWebViewEvent& e);
    void on_loaded(wxWebViewEvent& e);
    void on_menu(wxCommandEvent& e);
    void on_main_closed() {
        main_ = nullptr;
        alive_->store(false);
    }

    // Any thread: an event for the page, delivered on the GUI thread.
    void emit(std::string event, std::string payload);
    // GUI thread: drag and drop as the native view reports it.
    void drag_entered(std::string_view uri_list);
    void drag_moved(double x, double y);
    void drag_left();
    void dropped(std::string_view uri_list);

    const app_config::AssetTable& assets() const { return ctx_.assets; }

private:
    void settle(const json& id, bool ok, std::string_view value_json);
    void run_script(const std::string& script);
    void answer(const json& id, const CommandAnswer& a, AnswerBody body = AnswerBody::Json);
    void builtin(const BridgeRequest& r);
    std::expected<std::string, std::string> apply_menu(const json& args);
    std::expected<std::string, std::string> open_manual(const json& args);
    void install_menu(const MenuLabels& labels, std::string_view lang);
    std::expected<void, std::string> launch(const std::string& what, bool is_url);
#ifdef TAVIK_TEST_HOOKS
    bool test_command(const BridgeRequest& r);
    json menu_snapshot() const;
    std::vector<json> opened_;
    bool test_started_ = false;
#endif

    app_config::ApplicationContext ctx_;
    ShellOptions options_;
    std::unique_ptr<Dispatcher> dispatcher_;
    MainFrame* main_ = nullptr;
    wxWindow* manual_ = nullptr;
    std::map<std::string, int> item_ids_;  // menu item id -> toolkit id, stable across rebuilds
    std::map<int, std::string> item_names_;
    std::string menu_lang_ = "en";
    RawTexts raw_texts_;  // GUI thread only
    // A check or batch frees its analyses in the worker threads' heaps, which keep the
    // pages for the next allocation; a quiet second after the last answer they are handed
    // back, so the window's memory follows what its screens show, not the busiest moment.
    std::unique_ptr<wxTimer> trim_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    std::uint64_t next_listener_ = 1;

    friend class MainFrame;
};

// ---- custom scheme -------------------------------------------------------------------------

void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
    if (g_shell == nullptr) return;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse r = serve_asset(g_shell->assets(), uri != nullptr ? uri : "");
    const gsize size = r.body.size();
    GBytes* bytes = g_bytes_new(r.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response says of itself, its type included.
    soup_message_headers_append(headers, "Content-Type", r.mime.c_str());
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void register_app_scheme(WebKitWebView* web) {
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_view_get_context(web);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_app_request, nullptr,
                                           nullptr);
}

// ---- drag and drop -----------------------------------------------------------------------
//
// The page's own drop events carry File objects without paths; the native view's drag
// signals carry the text/uri-list of the files. Drags from outside the program that offer
// such a list are taken here, before the view's own handlers, and handed to the page as
// events with full paths. Drags inside the page are left to the view.

struct DragState {
    bool ours = false;
    bool entered = false;
    bool dropping = false;
};
DragState g_drag;

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_files(GtkWidget* widget, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;  // started inside the program
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    }
    (void)widget;
    return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
    if (!offers_files(widget, context)) return FALSE;
    g_drag.ours = true;
    if (!g_drag.entered) {
        g_drag.entered = true;
        g_drag.dropping = false;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (g_shell != nullptr) g_shell->drag_moved(x, y);
    return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) {
    if (!g_drag.ours) return;
    g_drag.entered = false;
    // A drop is announced by a leave first; whether it was one is known only after it.
    wxTheApp->CallAfter([] {
        if (!g_drag.dropping && g_shell != nullptr) g_shell->drag_left();
    });
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!g_drag.ours) return FALSE;
    g_drag.dropping = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
                  gpointer) {
    if (!g_drag.ours) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::string list;
    if (data != nullptr && gtk_selection_data_get_length(data) > 0) {
        const guchar* raw = gtk_selection_data_get_data(data);
        list.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    }
    if (g_drag.dropping) {
        gtk_drag_finish(context, TRUE, FALSE, time);
        g_drag = DragState{};
        if (g_shell != nullptr) g_shell->dropped(list);
    } else if (g_shell != nullptr) {
        g_shell->drag_entered(list);
    }
}

void connect_drag_signals(WebKitWebView* web) {
    GtkWidget* w = GTK_WIDGET(web);
    g_signal_connect(w, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(w, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(w, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(w, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
}

// ---- Shell -----------------------------------------------------------------------------------

MainFrame::MainFrame(Shell& shell, const app_config::WindowConfig& cfg)
    : wxFrame(nullptr, wxID_ANY, from_utf8(cfg.title)), shell_(shell) {
    SetClientSize(FromDIP(wxSize(static_cast<int>(cfg.width), static_cast<int>(cfg.height))));
    if (cfg.min_width && cfg.min_height) {
        page_min_ = wxSize(static_cast<int>(*cfg.min_width), static_cast<int>(*cfg.min_height));
        fit_minimum();
    }
    SetIcon(program_icon());

    view_ = wxWebView::New(this, wxID_ANY, "about:blank");
    auto* web = static_cast<WebKitWebView*>(view_->GetNativeBackend());
    register_app_scheme(web);
    connect_drag_signals(web);
    view_->EnableContextMenu(false);
    view_->AddScriptMessageHandler("tavik");
    view_->AddUserScript(wxString::FromUTF8(kBridgeScript.data(), kBridgeScript.size()));
    view_->AddUserScript(wxString::FromUTF8(kLinkInterceptionScript.data(), kLinkInterceptionScript.size()));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view_, 1, wxEXPAND);
    SetSizer(sizer);

    view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED,
                [this](wxWebViewEvent& e) { shell_.on_message(to_utf8(e.GetString())); });
    view_->Bind(wxEVT_WEBVIEW_NAVIGATING, [this](wxWebViewEvent& e) { shell_.on_navigating(e); });
    view_->Bind(wxEVT_WEBVIEW_NEWWINDOW, [this](wxWebViewEvent& e) { shell_.on_new_window(e); });
    view_->Bind(wxEVT_WEBVIEW_LOADED, [this](wxWebViewEvent& e) { shell_.on_loaded(e); });
    Bind(wxEVT_MENU, [this](wxCommandEvent& e) { shell_.on_menu(e); });
    // The menu bar's real height is known once it is laid out; every size change measures
    // again.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        e.Skip();
        fit_minimum();
    });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
        shell_.on_main_closed();
        // Closing the main window ends the program, the manual window with it.
        for (auto* w : wxTopLevelWindows) {
            if (w != this) w->Destroy();
        }
        e.Skip();
    });
    if (cfg.center) Centre();
}

void MainFrame::fit_minimum() {
    if (page_min_.x <= 0 || page_min_.y <= 0) return;
    const wxSize around = GetSize() - GetClientSize();
    const wxSize wanted = around + FromDIP(page_min_);
    if (wanted != GetMinSize()) SetMinSize(wanted);
}

// Ctrl+W closes the window that has it. Taken from the window's first look at every event,
// before the toolkit hands the key to the web view, since the manual window has no menu of
// its own to carry it.
gboolean close_on_ctrl_w(GtkWidget*, GdkEvent* event, gpointer data) {
    if (event->type != GDK_KEY_PRESS) return FALSE;
    const GdkEventKey* key = &event->key;
    const bool ctrl = (key->state & gtk_accelerator_get_default_mod_mask()) == GDK_CONTROL_MASK;
    if (!ctrl || (key->keyval != GDK_KEY_w && key->keyval != GDK_KEY_W)) return FALSE;
    // Closed after the toolkit has finished with this key, not in the middle of its dispatch.
    wxWindow* window = static_cast<wxWindow*>(data);
    window->CallAfter([window] { window->Close(); });
    return TRUE;
}

ManualFrame::ManualFrame(const std::string& url, const std::string& init_script)
    : wxFrame(nullptr, wxID_ANY, from_utf8(kManualTitle)) {
    SetName(from_utf8(kManualWindowLabel));
    SetClientSize(FromDIP(wxSize(820, 720)));
    SetMinClientSize(FromDIP(wxSize(480, 400)));
    SetIcon(program_icon());
    g_signal_connect(GetHandle(), "event", G_CALLBACK(close_on_ctrl_w), this);
    auto* view = wxWebView::New(this, wxID_ANY, "about:blank");
    view->AddUserScript(from_utf8(init_script));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(view, 1, wxEXPAND);
    SetSizer(sizer);
    // The manual stays on its page: links to the web open in the system's browser.
    view->Bind(wxEVT_WEBVIEW_NAVIGATING, [url](wxWebViewEvent& e) {
        const std::string target = to_utf8(e.GetURL());
        if (target == url || target == "about:blank" || target.starts_with(url + "#")) return;
        e.Veto();
        if (target.starts_with("http://") || target.starts_with("https://")) (void)open_with_system(target, true);
    });
    view->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& e) {
        const std::string target = to_utf8(e.GetURL());
        if (target.starts_with("http://") || target.starts_with("https://")) (void)open_with_system(target, true);
    });
    view->LoadURL(from_utf8(url));
}

bool Shell::start() {
    CommandContext cctx;
    cctx.state = setup_app();
    cctx.events = [this](std::string_view event, std::string_view payload) {
        emit(std::string(event), std::string(payload));
    };
    cctx.app_identity = app_config::app_identity(ctx_);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(cctx));

    if (ctx_.config.app.windows.empty()) return false;
    trim_ = std::make_unique<wxTimer>();
    trim_->Bind(wxEVT_TIMER, [](wxTimerEvent&) { malloc_trim(0); });
    main_ = new MainFrame(*this, ctx_.config.app.windows.front());
    install_menu(default_menu_labels(), menu_lang_);
    // The page gets the configured size: the menu bar comes on top of it.
    const auto& cfg = ctx_.config.app.windows.front();
    main_->SetClientSize(main_->FromDIP(wxSize(static_cast<int>(cfg.width), static_cast<int>(cfg.height))));
    main_->fit_minimum();
    if (cfg.center) main_->Centre();
    if (const int place = claim_window_place(); place > 0) {
        main_->Move(main_->GetPosition() + main_->FromDIP(wxPoint(32, 32)) * place);
    }
    main_->Show();
    main_->view()->LoadURL(from_utf8(kAppStartUrl));
    return true;
}

void Shell::run_script(const std::string& script) {
    if (main_ == nullptr) return;
    // Asynchronous: the synchronous form would spin a nested event loop. Straight to the
    // engine: the toolkit's own wrapper evaluates through eval(), which the page's
    // Content-Security-Policy rightly refuses.
    auto* web = static_cast<WebKitWebView*>(main_->view()->GetNativeBackend());
    webkit_web_view_evaluate_javascript(web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void Shell::settle(const json& id, bool ok, std::string_view value_json) {
    if (id.is_null()) return;  // a call that expects no answer
    run_script(settle_script(id, ok, value_json));
}

void Shell::answer(const json& id, const CommandAnswer& a, AnswerBody body) {
    if (a && body == AnswerBody::Json) raw_texts_.remember_strings_of(*a);
    if (a) {
        settle(id, true, answer_value_json(*a, body));
    } else {
        settle(id, false, json_text(a.error()));
    }
}

void Shell::emit(std::string event, std::string payload) {
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    auto deliver = [this, alive, event = std::move(event), payload = std::move(payload)] {
        auto a = alive.lock();
        if (!a || !a->load()) return;
        raw_texts_.remember_strings_of(payload);
        run_script(emit_script(event, payload));
    };
    if (wxThread::IsMain()) {
        deliver();
    } else {
        wxTheApp->CallAfter(std::move(deliver));
    }
}

void Shell::drag_entered(std::string_view uri_list) {
    const auto paths = paths_from_uri_list(uri_list);
    for (const auto& p : paths) raw_texts_.remember(p);
    emit("drag-enter", drop_paths_payload(paths));
}
void Shell::drag_moved(double x, double y) { emit("drag-over", drag_position_payload(x, y)); }
void Shell::drag_left() {
    emit("drag-leave", "null");
}
void Shell::dropped(std::string_view uri_list) {
    const auto paths = paths_from_uri_list(uri_list);
    for (const auto& p : paths) raw_texts_.remember(p);
    emit("drag-drop", drop_paths_payload(paths));
}

void Shell::on_navigating(wxWebViewEvent& e) {
    const std::string url = to_utf8(e.GetURL());
    if (is_app_url(url) || url == "about:blank") return;
    e.Veto();
    // A file that reached the view's own drop handling would replace the page: it is
    // taken as the drop it was.
    if (url.starts_with("file://")) dropped(url);
}

void Shell::on_new_window(wxWebViewEvent& e) {
    const std::string url = to_utf8(e.GetURL());
    const app_config::CommandCall call{"plugin:opener|open_url", app_config::kMainWindow, app_config::kMainWindow,
                                       app_config::LocalOrigin{}};
    auto access = app_config::judge_call(ctx_.access.permissions, call);
    if (!access) return;
    const auto scope = app_config::gather_scope(ctx_.access.permissions, *access, "opener");
    if (app_config::check_open_url(scope, url, std::nullopt)) (void)launch(url, true);
}

void Shell::on_loaded(wxWebViewEvent& e) {
#ifdef TAVIK_TEST_HOOKS
    if (!test_started_ && options_.test_script && is_app_url(to_utf8(e.GetURL()))) {
        test_started_ = true;
        std::fprintf(stderr, "test step: script started\n");
        std::fflush(stderr);
        std::ifstream in(*options_.test_script, std::ios::binary);
        std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        run_script(script);
    }
#else
    (void)e;
#endif
}

std::expected<void, std::string> Shell::launch(const std::string& what, bool is_url) {
#ifdef TAVIK_TEST_HOOKS
    // The test build records what it opens; its tests give it a desktop of their own.
    opened_.push_back(json{{"kind", is_url ? "url" : "path"}, {"target", utf8_lossy(what)}});
#endif
    return open_with_system(what, is_url);
}

void Shell::on_message(const std::string& message) {
    // Only the app's own page may talk to the host.
    if (main_ == nullptr || !is_app_url(to_utf8(main_->view()->GetCurrentURL()))) return;
    auto request = parse_request(message, DuplicateArgKeys::last_wins);
    if (!request) {
        // Answered like any failed call, so a message with a readable id never waits forever.
        settle(request.error().id, false, json_text(request.error().text));
        return;
    }
    // A name the page could only see with U+FFFD goes to the commands with its own bytes.
    raw_texts_.restore(request->args);
#ifdef TAVIK_TEST_HOOKS
    if (test_command(*request)) return;
#endif
    const app_config::CommandCall call{request->cmd, app_config::kMainWindow, app_config::kMainWindow,
                                       app_config::LocalOrigin{}};
    auto access = app_config::judge_call(ctx_.access.permissions, call);
    if (!access) {
        settle(request->id, false, json_text(access.error().full()));
        return;
    }
    if (access->route == app_config::CallRoute::builtin_command) {
        builtin(*request);
        return;
    }
    if (request->cmd == "apply_menu") {
        auto r = apply_menu(request->args);
        answer(request->id, r ? CommandAnswer("null") : CommandAnswer(std::unexpected(r.error())));
        return;
    }
    if (request->cmd == "open_manual") {
        answer(request->id, open_manual(request->args));
        return;
    }
    const CommandSpec* spec = find_command(request->cmd);
    const AnswerBody body = spec != nullptr ? spec->body : AnswerBody::Json;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    dispatcher_->invoke(request->cmd, request->args,
                        [this, alive, id = request->id, body](CommandAnswer a) mutable {
                            auto deliver = [this, alive, id = std::move(id), a = std::move(a), body] {
                                auto live = alive.lock();
                                if (!live || !live->load()) return;
                                answer(id, a, body);
                                trim_->StartOnce(1000);
                            };
                            if (wxThread::IsMain()) {
                                deliver();
                            } else {
                                wxTheApp->CallAfter(std::move(deliver));
                            }
                        });
}

void Shell::builtin(const BridgeRequest& r) {
    const std::string& cmd = r.cmd;
    const json& args = r.args;
    if (cmd == "plugin:app|name") return settle(r.id, true, json_text(ctx_.config.product_name.value_or(ctx_.package.name)));
    if (cmd == "plugin:app|version") return settle(r.id, true, json_text(app_config::semver_text(ctx_.package.version)));
    if (cmd == "plugin:event|listen") return settle(r.id, true, std::to_string(next_listener_++));
    if (cmd == "plugin:event|unlisten") return settle(r.id, true, "null");
    if (cmd == "plugin:opener|open_url" || cmd == "plugin:opener|open_path") {
        const bool is_url = cmd == "plugin:opener|open_url";
        const std::string target = str_arg(args, is_url ? "url" : "path");
        const auto with_value = str_arg(args, "with");
        const std::optional<std::string_view> with =
            with_value.empty() ? std::nullopt : std::optional<std::string_view>(with_value);
        const app_config::CommandCall call{cmd, app_config::kMainWindow, app_config::kMainWindow,
                                           app_config::LocalOrigin{}};
        auto access = app_config::judge_call(ctx_.access.permissions, call);
        const auto scope = app_config::gather_scope(ctx_.access.permissions, *access, "opener");
        const auto allowed =
            is_url ? app_config::check_open_url(scope, target, with)
                   : app_config::check_open_path(scope, target, with,
                                                 app_config::ScopeVariables{system_temp_dir().string()});
        if (!allowed) return settle(r.id, false, json_text(allowed.error().full()));
        if (auto opened = launch(target, is_url); !opened) return settle(r.id, false, json_text(opened.error()));
        return settle(r.id, true, "null");
    }
    if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save" || cmd == "plugin:dialog|message") {
        // A modal dialog runs its own event loop: it starts after this message is handled.
        wxTheApp->CallAfter([this, r] {
            if (main_ == nullptr) return;
            const json& o = options_of(r.args);
            const wxString title = from_utf8(str_arg(o, "title"));
            if (r.cmd == "plugin:dialog|message") {
                wxMessageBox(from_utf8(str_arg(r.args, "message")), title, wxOK, main_);
                return settle(r.id, true, "null");
            }
            const std::string default_path = str_arg(o, "defaultPath");
            if (r.cmd == "plugin:dialog|open" && flag_arg(o, "directory")) {
                wxDirDialog dlg(main_, title.empty() ? wxString(wxDirSelectorPromptStr) : title,
                                from_utf8(default_path), wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
                if (dlg.ShowModal() != wxID_OK) return settle(r.id, true, "null");
                return settle(r.id, true, json_text(to_utf8(dlg.GetPath())));
            }
            const bool save = r.cmd == "plugin:dialog|save";
            const bool multiple = !save && flag_arg(o, "multiple");
            long style = save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
            if (multiple) style |= wxFD_MULTIPLE;
            wxString wildcard = wildcard_from_filters(o.contains("filters") ? o["filters"] : json());
            if (wildcard.empty()) wildcard = wxFileSelectorDefaultWildcardStr;
            wxFileDialog dlg(main_, title.empty() ? wxString(wxFileSelectorPromptStr) : title, wxString(),
                             from_utf8(default_path), wildcard, style);
            if (dlg.ShowModal() != wxID_OK) return settle(r.id, true, "null");
            if (multiple) {
                wxArrayString paths;
                dlg.GetPaths(paths);
                json out = json::array();
                for (const auto& p : paths) out.push_back(utf8_lossy(to_utf8(p)));
                return settle(r.id, true, out.dump());
            }
            return settle(r.id, true, json_text(to_utf8(dlg.GetPath())));
        });
        return;
    }
    settle(r.id, false, json_text(command_not_found_text(cmd)));
}

// The toolkit's id of a predefined entry (its action is the shell's, see on_menu) and its
// shortcut.
std::pair<int, std::string_view> stock_item(StockEntry entry) {
    switch (entry) {
        case StockEntry::quit: return {wxID_EXIT, "Ctrl+Q"};
        case StockEntry::undo: return {wxID_UNDO, "Ctrl+Z"};
        case StockEntry::redo: return {wxID_REDO, "Ctrl+Shift+Z"};
        case StockEntry::cut: return {wxID_CUT, "Ctrl+X"};
        case StockEntry::copy: return {wxID_COPY, "Ctrl+C"};
        case StockEntry::paste: return {wxID_PASTE, "Ctrl+V"};
        case StockEntry::select_all: return {wxID_SELECTALL, "Ctrl+A"};
        case StockEntry::minimize: return {wxID_ICONIZE_FRAME, ""};
        case StockEntry::maximize: return {wxID_MAXIMIZE_FRAME, ""};
        case StockEntry::close_window: return {wxID_CLOSE, "Ctrl+W"};
        case StockEntry::about: return {wxID_ABOUT, ""};
    }
    return {wxID_ANY, ""};
}

std::expected<std::string, std::string> Shell::apply_menu(const json& args) {
    const json* labels = args.is_object() && args.contains("labels") ? &args["labels"] : nullptr;
    if (labels == nullptr) {
        return std::unexpected(invalid_args_text("labels", "apply_menu", missing_key_text("apply_menu", "labels")));
    }
    auto read = deserialize_menu_labels(*labels);
    if (!read) return std::unexpected(invalid_args_text("labels", "apply_menu", read.error()));
    // The page's language names the texts of the predefined entries; without it they stay
    // as they were.
    if (auto lang = args.find("lang"); lang != args.end() && lang->is_string()) menu_lang_ = lang->get<std::string>();
    install_menu(*read, menu_lang_);
    return std::string("null");
}

void Shell::install_menu(const MenuLabels& labels, std::string_view lang) {
    if (main_ == nullptr) return;
    const MenuLabels fallback = default_menu_labels();
    const auto model = menu_model(labels);
    const auto fallback_model = menu_model(fallback);
    auto* bar = new wxMenuBar();
    for (std::size_t s = 0; s < model.size(); ++s) {
        auto* menu = new wxMenu();
        for (std::size_t i = 0; i < model[s].entries.size(); ++i) {
            const auto& e = model[s].entries[i];
            switch (e.kind) {
                case EntryKind::separator: menu->AppendSeparator(); break;
                case EntryKind::item: {
                    auto [it, added] = item_ids_.try_emplace(e.id, 0);
                    if (added) {
                        it->second = wxWindow::NewControlId();
                        item_names_[it->second] = e.id;
                    }
                    wxString label = from_utf8(toolkit_label(e.text, fallback_model[s].entries[i].text));
                    if (!e.accelerator.empty()) label += "\t" + from_utf8(toolkit_accelerator(e.accelerator));
                    menu->Append(it->second, label);
                    break;
                }
                case EntryKind::stock: {
                    const auto [id, accelerator] = stock_item(e.stock);
                    wxString label = from_utf8(toolkit_label(predefined_label(e.stock, lang), ""));
                    if (!accelerator.empty()) label += "\t" + from_utf8(accelerator);
                    menu->Append(id, label);
                    break;
                }
            }
        }
        bar->Append(menu, from_utf8(toolkit_label(model[s].title, fallback_model[s].title)));
    }
    wxMenuBar* old = main_->GetMenuBar();
    main_->SetMenuBar(bar);
    delete old;
    main_->fit_minimum();
}

void Shell::on_menu(wxCommandEvent& e) {
    const int id = e.GetId();
    if (auto it = item_names_.find(id); it != item_names_.end()) {
        emit("menu", json_text(it->second));
        return;
    }
    wxWebView* view = main_ != nullptr ? main_->view() : nullptr;
    switch (id) {
        case wxID_EXIT:
            if (main_ != nullptr) main_->Close();
            break;
        case wxID_UNDO: if (view) view->Undo(); break;
        case wxID_REDO: if (view) view->Redo(); break;
        case wxID_CUT: if (view) view->Cut(); break;
        case wxID_COPY: if (view) view->Copy(); break;
        case wxID_PASTE: if (view) view->Paste(); break;
        case wxID_SELECTALL: if (view) view->SelectAll(); break;
        case wxID_ICONIZE_FRAME: if (main_) main_->Iconize(); break;
        case wxID_MAXIMIZE_FRAME: if (main_) main_->Maximize(!main_->IsMaximized()); break;
        case wxID_CLOSE:
            if (auto* active = wxGetActiveWindow(); active != nullptr && wxGetTopLevelParent(active) != nullptr) {
                wxGetTopLevelParent(active)->Close();
            } else if (main_ != nullptr) {
                main_->Close();
            }
            break;
        case wxID_ABOUT: {
            wxAboutDialogInfo info;
            info.SetName(from_utf8(ctx_.config.product_name.value_or(ctx_.package.name)));
            info.SetVersion(from_utf8(app_config::semver_text(ctx_.package.version)));
            info.SetIcon(program_icon());
            wxAboutBox(info, main_);
            break;
        }
        default: e.Skip();
    }
}

std::expected<std::string, std::string> Shell::open_manual(const json& args) {
    auto lang = CommandArgs(args, "open_manual").text("lang");
    if (!lang) return std::unexpected(lang.error());
    const std::string_view code = manual_language(*lang);
    if (manual_ != nullptr) {
        // The open window keeps its page and language.
        if (auto* frame = dynamic_cast<wxTopLevelWindow*>(manual_)) {
            if (frame->IsIconized()) frame->Iconize(false);
            frame->Raise();
        }
        manual_->SetFocus();
        return std::string("null");
    }
    const auto resources = options_.resource_dir ? *options_.resource_dir : default_resource_dir();
    const auto folder = resources / "resources" / "manual";
    auto page = choose_manual_page(folder, code);
    if (!page) return std::unexpected(page.error());
    auto bytes = read_manual_bytes(page->markdown);
    if (!bytes) return std::unexpected(bytes.error());
    auto url = file_url(folder / "viewer.html");
    if (!url) return std::unexpected(url.error());
    auto* frame = new ManualFrame(*url, manual_init_script(*bytes, page->code));
    manual_ = frame;
    frame->Bind(wxEVT_DESTROY, [this, frame](wxWindowDestroyEvent& e) {
        if (e.GetEventObject() == frame) manual_ = nullptr;
        e.Skip();
    });
    frame->Show();
    return std::string("null");
}

#ifdef TAVIK_TEST_HOOKS

json Shell::menu_snapshot() const {
    json out = json::array();
    if (main_ == nullptr || main_->GetMenuBar() == nullptr) return out;
    const wxMenuBar* bar = main_->GetMenuBar();
    for (std::size_t m = 0; m < bar->GetMenuCount(); ++m) {
        json items = json::array();
        for (const wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            if (item->IsSeparator()) {
                items.push_back("---");
                continue;
            }
            std::string id;
            if (auto it = item_names_.find(item->GetId()); it != item_names_.end()) id = it->second;
            const std::string label = to_utf8(item->GetItemLabel());
            const auto tab = label.find('\t');
            items.push_back(json{{"id", id},
                                 {"label", label.substr(0, tab)},
                                 {"accel", tab == std::string::npos ? std::string() : label.substr(tab + 1)}});
        }
        out.push_back(json{{"title", to_utf8(bar->GetMenuLabel(m))}, {"items", items}});
    }
    return out;
}

// The test build's own commands, "__test:…", answered through the same bridge.
bool Shell::test_command(const BridgeRequest& r) {
    if (!r.cmd.starts_with("__test:")) return false;
    const std::string what = r.cmd.substr(7);
    if (what == "window") {
        const wxSize client = main_->ToDIP(main_->GetClientSize());
        const wxPoint at = main_->GetPosition();
        settle(r.id, true,
               json{{"title", to_utf8(main_->GetTitle())},
                    {"width", client.x},
                    {"height", client.y},
                    {"x", at.x},
                    {"y", at.y}}
                   .dump());
    } else if (what == "resize") {
        // The frame, menu bar included, as the user would drag it.
        main_->SetSize(main_->FromDIP(wxSize(r.args.value("width", 100), r.args.value("height", 100))));
        settle(r.id, true, "null");
    } else if (what == "key") {
        // A key press as the display would deliver it to the named window.
        const std::string name = str_arg(r.args, "window");
        wxWindow* target = nullptr;
        for (auto* w : wxTopLevelWindows) {
            if (!w->IsBeingDeleted() && to_utf8(w->GetName()) == name) target = w;
        }
        if (target == nullptr) return settle(r.id, false, json_text("no window " + name)), true;
        GdkWindow* gdk_window = gtk_widget_get_window(target->GetHandle());
        GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
        key->key.window = GDK_WINDOW(g_object_ref(gdk_window));
        key->key.send_event = TRUE;
        key->key.time = GDK_CURRENT_TIME;
        key->key.keyval = gdk_keyval_from_name(str_arg(r.args, "key").c_str());
        key->key.state = flag_arg(r.args, "ctrl") ? GDK_CONTROL_MASK : 0;
        GdkDisplay* display = gdk_window_get_display(gdk_window);
        gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        GdkKeymapKey* keys = nullptr;
        gint n_keys = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), key->key.keyval, &keys, &n_keys) &&
            n_keys > 0) {
            key->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        }
        g_free(keys);
        gtk_main_do_event(key);
        gdk_event_free(key);
        settle(r.id, true, "null");
    } else if (what == "menu") {
        settle(r.id, true, menu_snapshot().dump());
    } else if (what == "click") {
        // Through the frame's own menu handling, as a click would arrive.
        const std::string id = str_arg(r.args, "id");
        auto it = item_ids_.find(id);
        if (it == item_ids_.end()) return settle(r.id, false, json_text("no menu item " + id)), true;
        wxCommandEvent click(wxEVT_MENU, it->second);
        click.SetEventObject(main_);
        main_->GetEventHandler()->ProcessEvent(click);
        settle(r.id, true, "null");
    } else if (what == "drag") {
        // What the native drag signals hand over, from the uri-list on.
        const std::string list = str_arg(r.args, "uris");
        drag_entered(list);
        drag_moved(40, 60);
        drag_left();
        dropped(list);
        settle(r.id, true, "null");
    } else if (what == "opened") {
        settle(r.id, true, json(opened_).dump());
    } else if (what == "windows") {
        json labels = json::array();
        for (auto* w : wxTopLevelWindows) {
            if (!w->IsBeingDeleted()) labels.push_back(to_utf8(w->GetName()));
        }
        settle(r.id, true, labels.dump());
    } else if (what == "step") {
        // The script's progress, on standard error, which the test prints when a window
        // does not finish: it shows the step that never ended.
        std::fprintf(stderr, "test step: %s\n", str_arg(r.args, "name").c_str());
        std::fflush(stderr);
        settle(r.id, true, "null");
    } else if (what == "finish") {
        if (options_.test_report) {
            std::ofstream out(*options_.test_report, std::ios::binary);
            out << (r.args.is_object() && r.args.contains("report") ? r.args["report"].dump(-1, ' ', false, json::error_handler_t::replace)
                                                                         : std::string("null"));
        }
        settle(r.id, true, "null");
        wxTheApp->CallAfter([] {
            for (auto* w : wxTopLevelWindows) w->Close(true);
        });
    } else {
        settle(r.id, false, json_text("unknown test command " + what));
    }
    return true;
}

#endif

class ShellApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int run_shell(int argc, char** argv) {
    ShellOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--resource-dir") options.resource_dir = argv[++i];
#ifdef TAVIK_TEST_HOOKS
        else if (a == "--test-script") options.test_script = argv[++i];
        else if (a == "--test-report") options.test_report = argv[++i];
#endif
    }

    auto assets = embedded_assets();
#ifdef TAVIK_TEST_HOOKS
    if (std::getenv("TAVIK_TEST_FAIL_CONTEXT") != nullptr) {
        app_config::context_build_failed(Error("context build failed on request of the test"));
    }
#endif
    // Built on a thread with an 8 MiB stack; a failure there ends the process with 101.
    app_config::ApplicationContext ctx = app_config::generate_context_on_startup_thread(std::move(assets));

    Shell shell(std::move(ctx), std::move(options));
    g_shell = &shell;
    auto* app = new ShellApp();
    wxApp::SetInstance(app);
    // GTK prints its own complaint when there is no display; ours follows it.
    if (!wxEntryStart(argc, argv)) {
        std::fputs("error while running TAVIK QC: the window system could not be started (is there a display?)\n",
                   stderr);
        return 101;
    }
    int status = 0;
    if (!wxTheApp->CallOnInit() || !shell.start()) {
        std::fputs("Failed to setup app: the main window could not be created\n", stderr);
        status = 1;
    } else {
        status = wxTheApp->OnRun();
    }
    wxTheApp->OnExit();
    g_shell = nullptr;
    wxEntryCleanup();
    // Commands still running belong to a window that is gone: the process ends without
    // waiting for them. Files are written through scratch names and renames, so nothing
    // is left half-written under a real name.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tavik::app
