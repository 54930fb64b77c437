#pragma once
// The shell's inside: the main frame that shows the page, and the Shell that routes each
// message of the page, judged once against the window's permissions, to the built-in
// commands, the menu bar, the manual window or the command layer, and carries answers and
// events back. The rooms it uses each hold one job: web_scheme (the page's files),
// native_drag (files dragged in), builtins (opener and dialogs), menu_bar, manual_window.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <wx/event.h>
#include <wx/frame.h>
#include <wx/timer.h>
#include <wx/webview.h>

#include "app/bridge_text.hpp"
#include "app/builtins.hpp"
#include "app/manual_window.hpp"
#include "app/menu_bar.hpp"
#include "app/native_drag.hpp"
#include "app/raw_texts.hpp"
#include "app_config/context.hpp"
#include "commands/dispatch.hpp"
#include "commands/request.hpp"

namespace tavik::app {

class Shell;

// A test build's look inside the running window; the program itself runs without.
class ShellHooks {
public:
    virtual ~ShellHooks() = default;
    // Every page the main view has finished loading.
    virtual void page_loaded(Shell& shell, std::string_view url) = 0;
    // Each message of the page before it is judged; true when it was the hooks' own and
    // has been answered.
    virtual bool take_message(Shell& shell, const Request& r) = 0;
    // An address or file about to be handed to the desktop.
    virtual void opening(std::string_view target, bool is_url) = 0;
};

struct ShellOptions {
    // The folder that holds "resources/manual"; none: beside the program (installed or in
    // the build tree).
    std::optional<std::filesystem::path> resource_dir;
};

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

class Shell final : public NativeDrag::Listener, Builtins::Host {
public:
    Shell(app_config::ApplicationContext ctx, ShellOptions options, ShellHooks* hooks);

    bool start();
    // The event loop has ended: from now on nothing reaches the GUI thread. The toolkit's
    // application object goes away next, and a command still finishing on a worker must
    // not post to it.
    void stop_deliveries();

    // From the main view: one message of the page.
    void on_message(const std::string& message);
    // Navigation: only the app's own pages load in the main window.
    void on_navigating(wxWebViewEvent& e);
    void on_new_window(wxWebViewEvent& e);
    void on_loaded(wxWebViewEvent& e);
    void on_menu(wxCommandEvent& e);
    void on_main_closed();

    // Any thread: an event for the page, delivered on the GUI thread.
    void emit(std::string event, std::string payload);
    // GUI thread: one answer; a null id expects none.
    void settle(const nlohmann::json& id, bool ok, std::string_view value_json) override;
    // GUI thread: a script run in the main page, not waited for.
    void run_script(const std::string& script);

    // Drag and drop as the native view reports it.
    void drag_entered(std::string_view uri_list) override;
    void drag_moved(double x, double y) override;
    void drag_left() override;
    void dropped(std::string_view uri_list) override;

    MainFrame* main_frame() const { return main_; }
    const MenuBar& menu_bar() const { return menu_bar_; }
    const app_config::AssetTable& assets() const { return ctx_.assets; }
    NativeDrag& native_drag() { return drag_; }

private:
    // A request of the page or of the shell itself, judged once and sent where it goes.
    void route(const Request& r);
    void answer(const nlohmann::json& id, const CommandAnswer& a, AnswerBody body = AnswerBody::Json);
    std::expected<void, std::string> launch(const std::string& target, bool is_url) override;
    void remember_raw(std::string_view raw) override { raw_texts_.remember(raw); }
    wxWindow* dialog_parent() override { return main_; }
    void install_menu(const MenuLabels& labels);
    // Runs `f` on the GUI thread: now when called there, else once the event loop gets to
    // it (never, once deliveries have stopped).
    template <typename F>
    void on_gui_thread(F&& f);

    app_config::ApplicationContext ctx_;
    ShellHooks* hooks_;
    std::unique_ptr<Dispatcher> dispatcher_;
    MainFrame* main_ = nullptr;
    NativeDrag drag_{*this};
    Builtins builtins_{*this, ctx_};
    MenuBar menu_bar_;
    ManualWindow manual_;
    RawTexts raw_texts_;  // GUI thread only
    // A check or batch frees its analyses in the worker threads' heaps, which keep the
    // pages for the next allocation; a quiet second after the last answer they are handed
    // back, so the window's memory follows what its screens show, not the busiest moment.
    std::unique_ptr<wxTimer> trim_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
    // Confirms this start of the release once the page has loaded (update/trial.hpp), off
    // the GUI thread: it may remove old releases. Joined when deliveries stop.
    std::jthread confirming_;  // GUI thread only
    std::mutex delivery_;  // held while a worker posts, and while deliveries stop
    bool delivering_ = true;
};

}  // namespace tavik::app
