#include "app/shell.hpp"


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>
#include <wx/app.h>
#include <wx/sizer.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include "app/assets.hpp"
#include "app/desktop.hpp"
#include "app/drawing.hpp"
#include "app/drop.hpp"
#include "app/shell_window.hpp"
#include "app/web_scheme.hpp"
#include "app/window_place.hpp"
#include "app_config/command_permissions.hpp"
#include "commands/report_file.hpp"
#include "core/heap.hpp"
#include "update/release_start.hpp"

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

// The place of this start among the user's running windows: 0 for the first, 1 for a
// second started beside it, and so on. Each place is held by a lock file for as long as the
// process runs; a later start takes the first free one and opens offset by it, so that a
// second window never lies exactly on top of the first. The locks lie in a folder only the
// user may write into; a lock file there that is not the user's counts as a place taken
// (the toolkit would stop on it with a message box).
int claim_window_place() {
    static std::vector<std::unique_ptr<wxSingleInstanceChecker>> held;
    const auto folder = window_place_folder();
    if (!folder) return 0;
    const wxString dir = wxString::FromUTF8(folder->string());
    constexpr int kPlaces = 8;
    for (int place = 0; place < kPlaces; ++place) {
        auto checker = std::make_unique<wxSingleInstanceChecker>();
        const wxString name = wxString::Format("tavik-qc-%s-window-%d", wxGetUserId(), place);
        if (window_place_foreign(*folder / std::string(name.utf8_str()))) continue;
        if (!checker->Create(name, dir) || checker->IsAnotherRunning()) continue;
        held.push_back(std::move(checker));
        return place;
    }
    return kPlaces;
}

class ShellApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

// ---- the main window ----------------------------------------------------------------------

MainFrame::MainFrame(Shell& shell, const app_config::WindowConfig& cfg)
    : wxFrame(nullptr, wxID_ANY, from_utf8(cfg.title)), shell_(shell) {
    if (cfg.min_width && cfg.min_height) {
        page_min_ = wxSize(static_cast<int>(*cfg.min_width), static_cast<int>(*cfg.min_height));
    }
    SetIcon(program_icon());

    view_ = wxWebView::New(this, wxID_ANY, "about:blank");
    auto* web = static_cast<WebKitWebView*>(view_->GetNativeBackend());
    register_app_scheme(web, shell_.assets());
    shell_.native_drag().attach(web);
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
}

void MainFrame::fit_minimum() {
    if (page_min_.x <= 0 || page_min_.y <= 0) return;
    const wxSize around = GetSize() - GetClientSize();
    const wxSize wanted = around + FromDIP(page_min_);
    if (wanted != GetMinSize()) SetMinSize(wanted);
}

// ---- Shell -----------------------------------------------------------------------------------

Shell::Shell(app_config::ApplicationContext ctx, ShellOptions options, ShellHooks* hooks)
    : ctx_(std::move(ctx)), hooks_(hooks), manual_(std::move(options.resource_dir)) {}

bool Shell::start() {
    CommandContext cctx;
    cctx.state = setup_app();
    // What became of an update that could not start, for the page's update strip.
    if (auto notice = update::begin_running_release_start()) {
        const std::lock_guard lock(cctx.state->update->mutex);
        cctx.state->update->start_notice = std::move(notice);
    }
    // The window starts: a release on trial is tried by this start until its page loads.
    update::claim_running_release_start();
    cctx.events = [this](std::string_view event, std::string_view payload) {
        emit(std::string(event), std::string(payload));
    };
    cctx.app_identity = app_config::app_identity(ctx_);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(cctx));

    if (ctx_.config.app.windows.empty()) return false;
    trim_ = std::make_unique<wxTimer>();
    trim_->Bind(wxEVT_TIMER, [](wxTimerEvent&) { release_freed_memory(); });
    const auto& cfg = ctx_.config.app.windows.front();
    main_ = new MainFrame(*this, cfg);
    install_menu(default_menu_labels());
    // The page gets the configured size: the menu bar comes on top of it.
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

template <typename F>
void Shell::on_gui_thread(F&& f) {
    if (wxThread::IsMain()) {
        f();
        return;
    }
    const std::lock_guard lock(delivery_);
    if (delivering_) wxTheApp->CallAfter(std::forward<F>(f));
}

void Shell::stop_deliveries() {
    {
        const std::lock_guard lock(delivery_);
        delivering_ = false;
    }
    if (confirming_.joinable()) confirming_.join();
}

void Shell::on_main_closed() {
    main_ = nullptr;
    alive_->store(false);
    // Closed before its page loaded: no verdict on a release on trial.
    if (!confirming_.joinable()) update::leave_running_trial_open();
}

void Shell::run_script(const std::string& script) {
    if (main_ != nullptr) run_in_view(*main_->view(), script);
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
        settle(id, false, rejection_json(a.error().text, a.error().kind, a.error().path, a.error().running));
    }
}

void Shell::emit(std::string event, std::string payload) {
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    on_gui_thread([this, alive, event = std::move(event), payload = std::move(payload)] {
        auto a = alive.lock();
        if (!a || !a->load()) return;
        raw_texts_.remember_strings_of(payload);
        run_script(emit_script(event, payload));
    });
}

void Shell::drag_entered(std::string_view uri_list) {
    const auto paths = paths_from_uri_list(uri_list);
    for (const auto& p : paths) raw_texts_.remember(p);
    emit("drag-enter", drop_paths_payload(paths));
}
void Shell::drag_moved(double x, double y) { emit("drag-over", drag_position_payload(x, y)); }
void Shell::drag_left() { emit("drag-leave", "null"); }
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
    // A page that asks for a new window gets the system's handler instead, under the same
    // rules as the page's own call of the opener; nothing waits for an answer.
    route(Request{json(), "plugin:opener|open_url", json{{"url", to_utf8(e.GetURL())}}});
}

void Shell::on_loaded(wxWebViewEvent& e) {
    const std::string url = to_utf8(e.GetURL());
    // The page has loaded: this start of the release works.
    if (!confirming_.joinable() && is_app_url(url)) confirming_ = std::jthread(update::confirm_running_release_start);
    if (hooks_ != nullptr) hooks_->page_loaded(*this, url);
}

std::expected<void, std::string> Shell::launch(const std::string& target, bool is_url) {
    if (hooks_ != nullptr) hooks_->opening(target, is_url);
    return open_with_system(target, is_url);
}

void Shell::on_message(const std::string& message) {
    // Only the app's own page may talk to the host.
    if (main_ == nullptr || !is_app_url(to_utf8(main_->view()->GetCurrentURL()))) return;
    auto request = parse_request(message, DuplicateArgKeys::last_wins);
    if (!request) {
        // Answered like any failed call, so a message with a readable id never waits forever.
        settle(request.error().id, false, json_string(request.error().text));
        return;
    }
    // A name the page could only see with U+FFFD goes to the commands with its own bytes.
    raw_texts_.restore(request->args);
    if (hooks_ != nullptr && hooks_->take_message(*this, *request)) return;
    route(*request);
}

void Shell::route(const Request& r) {
    const app_config::CommandCall call{r.cmd, app_config::kMainWindow, app_config::kMainWindow,
                                       app_config::LocalOrigin{}};
    const auto access = app_config::judge_call(ctx_.access.permissions, call);
    if (!access) return settle(r.id, false, json_string(access.error().full()));
    if (access->route == app_config::CallRoute::builtin_command) return builtins_.run(r, *access);
    if (r.cmd == "apply_menu") {
        if (main_ == nullptr) return;
        const auto applied = menu_bar_.apply(*main_, r.args);
        if (applied) main_->fit_minimum();
        return answer(r.id, applied ? CommandAnswer("null") : CommandAnswer(std::unexpected(applied.error())));
    }
    if (r.cmd == "open_manual") {
        const auto opened = manual_.open(r.args, main_);
        return answer(r.id, opened ? CommandAnswer("null") : CommandAnswer(std::unexpected(opened.error())));
    }
    if (r.cmd == "manual_language") {
        const auto followed = manual_.follow_language(r.args);
        return answer(r.id, followed ? CommandAnswer("null") : CommandAnswer(std::unexpected(followed.error())));
    }
    if (r.cmd == "manual_theme") {
        const auto followed = manual_.follow_theme(r.args);
        return answer(r.id, followed ? CommandAnswer("null") : CommandAnswer(std::unexpected(followed.error())));
    }
    const CommandSpec* spec = find_command(r.cmd);
    const AnswerBody body = spec != nullptr ? spec->body : AnswerBody::Json;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    dispatcher_->invoke(r.cmd, r.args, [this, alive, id = r.id, body](CommandAnswer a) mutable {
        on_gui_thread([this, alive, id = std::move(id), a = std::move(a), body] {
            auto live = alive.lock();
            if (!live || !live->load()) return;
            answer(id, a, body);
            trim_->StartOnce(1000);
        });
    });
}

void Shell::install_menu(const MenuLabels& labels) {
    if (main_ == nullptr) return;
    menu_bar_.install(*main_, labels);
    main_->fit_minimum();
}

void Shell::on_menu(wxCommandEvent& e) {
    if (const std::string* item = menu_bar_.item_of(e.GetId())) {
        emit("menu", json_string(*item));
        return;
    }
    if (main_ == nullptr ||
        !run_predefined_entry(e.GetId(), *main_, *main_->view(), app_display_name(ctx_),
                              app_config::semver_text(ctx_.package.version), menu_bar_.lang())) {
        e.Skip();
    }
}

int run_shell(int argc, char** argv, ShellHooks* hooks) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const auto version = app_config::semver_text(app_config::builtin_app_identity().version);
        std::printf("tavik-qc %s\n", version.c_str());
        update::leave_running_trial_open();  // asked for its version only: no start of the release
        return 0;
    }
    // Before any thread starts, since it sets the process's environment.
    choose_drawing_policy();
    ShellOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--resource-dir") options.resource_dir = argv[++i];
    }

    // Built on a thread with an 8 MiB stack; a failure there ends the process with 101.
    app_config::ApplicationContext ctx = app_config::generate_context_on_startup_thread(embedded_assets());

    Shell shell(std::move(ctx), std::move(options), hooks);
    auto* app = new ShellApp();
    wxApp::SetInstance(app);
    // GTK prints its own complaint when there is no display; ours follows it.
    if (!wxEntryStart(argc, argv)) {
        std::fputs("error while running TAVIK QC: the window system could not be started (is there a display?)\n",
                   stderr);
        update::leave_running_trial_open();  // no display is no fault of a release on trial
        return 101;
    }
    int status = 0;
    if (!wxTheApp->CallOnInit() || !shell.start()) {
        std::fputs("Failed to setup app: the main window could not be created\n", stderr);
        status = 1;
    } else {
        status = wxTheApp->OnRun();
    }
    shell.stop_deliveries();
    wxTheApp->OnExit();
    wxEntryCleanup();
    // Commands still running belong to a window that is gone: the process ends without
    // waiting for them. Files are written through scratch names and renames, so nothing
    // is left half-written under a real name.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tavik::app
