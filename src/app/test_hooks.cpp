// tavik-qc-test: the window with a look inside for its tests. A script is run in the page
// once it has loaded; it talks to the host through the real bridge, with the commands
// "__test:…" added here: the window's size and place, menu clicks and drops simulated
// through the real handlers, key presses, the open windows, what the opener handed to the
// desktop, and a picture of the page as the view draws it ("__test:snapshot", a PNG file).
// "__test:finish" writes the script's report and closes the program.
//
//   tavik-qc-test [--resource-dir D] --test-script page.js --test-report out.json
//
// TAVIK_TEST_FAIL_CONTEXT set: the application context fails to build, as a broken
// configuration would make it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>
#include <wx/app.h>
#include <wx/menu.h>
#include <wx/statbmp.h>
#include <wx/webview.h>

#include "app/assets.hpp"
#include "app/builtins.hpp"
#include "app/desktop.hpp"
#include "app/drawing.hpp"
#include "app/shell.hpp"
#include "app/shell_window.hpp"
#include "app_config/build_fatal.hpp"
#include "core/text.hpp"

namespace tavik::app {
namespace {

using nlohmann::json;

// Each menu of the bar: {title, items: [{id, label, accel} or "---"]}.
json menu_snapshot(const wxFrame& frame, const MenuBar& menus) {
    json out = json::array();
    const wxMenuBar* bar = frame.GetMenuBar();
    if (bar == nullptr) return out;
    for (std::size_t m = 0; m < bar->GetMenuCount(); ++m) {
        json items = json::array();
        for (const wxMenuItem* item : bar->GetMenu(m)->GetMenuItems()) {
            if (item->IsSeparator()) {
                items.push_back("---");
                continue;
            }
            const std::string* id = menus.item_of(item->GetId());
            const std::string label = to_utf8(item->GetItemLabel());
            const auto tab = label.find('\t');
            items.push_back(json{{"id", id != nullptr ? *id : std::string()},
                                 {"label", label.substr(0, tab)},
                                 {"accel", tab == std::string::npos ? std::string() : label.substr(tab + 1)}});
        }
        out.push_back(json{{"title", to_utf8(bar->GetMenuLabel(m))}, {"items", items}});
    }
    return out;
}

// A key press as the display would deliver it to `target`.
void press_key(wxWindow& target, const std::string& key_name, bool ctrl) {
    GdkWindow* gdk_window = gtk_widget_get_window(target.GetHandle());
    GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
    key->key.window = GDK_WINDOW(g_object_ref(gdk_window));
    key->key.send_event = TRUE;
    key->key.time = GDK_CURRENT_TIME;
    key->key.keyval = gdk_keyval_from_name(key_name.c_str());
    key->key.state = ctrl ? GDK_CONTROL_MASK : 0;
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
}

class TestHooks final : public ShellHooks {
public:
    TestHooks(std::optional<std::filesystem::path> script, std::optional<std::filesystem::path> report)
        : script_(std::move(script)), report_(std::move(report)) {}

    void page_loaded(Shell& shell, std::string_view url) override {
        if (started_ || !script_ || !is_app_url(url)) return;
        started_ = true;
        step("script started");
        std::ifstream in(*script_, std::ios::binary);
        shell.run_script(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }

    void opening(std::string_view target, bool is_url) override {
        opened_.push_back(json{{"kind", is_url ? "url" : "path"}, {"target", utf8_lossy(target)}});
    }

    bool take_message(Shell& shell, const Request& r) override {
        if (!r.cmd.starts_with("__test:")) return false;
        if (r.cmd == "__test:snapshot") {
            snapshot(shell, r);
            return true;
        }
        if (r.cmd == "__test:evaluate") {
            evaluate(shell, r);
            return true;
        }
        const auto answer = run(shell, r.cmd.substr(7), r.args);
        shell.settle(r.id, answer.has_value(), answer ? *answer : json_string(answer.error()));
        return true;
    }

private:
    // The web view of the top-level window named `name` (the manual's, say), or null.
    static wxWebView* view_of(const std::string& name) {
        for (auto* w : wxTopLevelWindows) {
            if (w->IsBeingDeleted() || to_utf8(w->GetName()) != name) continue;
            for (auto* child : w->GetChildren())
                if (auto* view = dynamic_cast<wxWebView*>(child)) return view;
        }
        return nullptr;
    }

    // A script run in the page of another top-level window (args.window, the manual's): its
    // result as text, answered once the page has run it.
    static void evaluate(Shell& shell, const Request& r) {
        wxWebView* view = view_of(str_arg(r.args, "window"));
        if (view == nullptr) {
            shell.settle(r.id, false, json_string("no window " + str_arg(r.args, "window")));
            return;
        }
        struct Pending {
            Shell* shell;
            json id;
        };
        webkit_web_view_evaluate_javascript(
            static_cast<WebKitWebView*>(view->GetNativeBackend()), str_arg(r.args, "script").c_str(), -1, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    const std::string why = error != nullptr ? error->message : "the script failed";
                    if (error != nullptr) g_error_free(error);
                    p->shell->settle(p->id, false, json_string(why));
                    return;
                }
                char* text = jsc_value_to_string(value);
                const std::string out = text != nullptr ? text : "";
                g_free(text);
                g_object_unref(value);
                p->shell->settle(p->id, true, json(out).dump());
            },
            new Pending{&shell, r.id});
    }

    // What the view draws of the page, written as a PNG to args.path; answered once written.
    // With args.window, the view of that top-level window instead of the main one's.
    static void snapshot(Shell& shell, const Request& r) {
        MainFrame* main = shell.main_frame();
        const std::string path = str_arg(r.args, "path");
        const std::string window = r.args.is_object() && r.args.contains("window") ? str_arg(r.args, "window") : "";
        wxWebView* other = window.empty() ? nullptr : view_of(window);
        if (main == nullptr || path.empty() || (!window.empty() && other == nullptr)) {
            shell.settle(r.id, false, json_string("no window or no path"));
            return;
        }
        struct Pending {
            Shell* shell;
            json id;
            std::string path;
        };
        auto* web = static_cast<WebKitWebView*>((other != nullptr ? other : main->view())->GetNativeBackend());
        webkit_web_view_get_snapshot(
            web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (surface == nullptr) {
                    const std::string why = error != nullptr ? error->message : "no picture";
                    if (error != nullptr) g_error_free(error);
                    p->shell->settle(p->id, false, json_string(why));
                    return;
                }
                const cairo_status_t written = cairo_surface_write_to_png(surface, p->path.c_str());
                cairo_surface_destroy(surface);
                p->shell->settle(p->id, written == CAIRO_STATUS_SUCCESS,
                                 written == CAIRO_STATUS_SUCCESS ? "null" : json_string(cairo_status_to_string(written)));
            },
            new Pending{&shell, r.id, path});
    }

    // The script's progress, on standard error, which the test prints when a window does
    // not finish: it shows the step that never ended.
    static void step(std::string_view name) {
        std::fprintf(stderr, "test step: %.*s\n", static_cast<int>(name.size()), name.data());
        std::fflush(stderr);
    }

    // The value of the answer as JSON, or why there is none.
    std::expected<std::string, std::string> run(Shell& shell, std::string_view what, const json& args) {
        MainFrame* main = shell.main_frame();
        if (main == nullptr) return std::unexpected("the main window is closed");
        if (what == "window" && args.is_object() && args.contains("window")) {
            // Another top-level window by its name: its title, size and whether it shows a picture.
            const std::string name = str_arg(args, "window");
            for (auto* w : wxTopLevelWindows) {
                if (w->IsBeingDeleted() || to_utf8(w->GetName()) != name) continue;
                const wxSize client = w->ToDIP(w->GetClientSize());
                bool picture = false;
                for (auto* child : w->GetChildren()) picture = picture || dynamic_cast<wxStaticBitmap*>(child) != nullptr;
                return json{{"title", to_utf8(w->GetLabel())}, {"width", client.x}, {"height", client.y}, {"picture", picture}}
                        .dump();
            }
            return std::unexpected("no window " + name);
        }
        if (what == "window") {
            const wxSize client = main->ToDIP(main->GetClientSize());
            const wxPoint at = main->GetPosition();
            // How the page is drawn, as the window chose it at its start.
            const DrawingPolicy drawing = drawing_policy();
            return json{{"title", to_utf8(main->GetTitle())},
                        {"width", client.x},
                        {"height", client.y},
                        {"x", at.x},
                        {"y", at.y},
                        {"compositing", drawing.compositing},
                        {"overlay_scroll_bars", drawing.overlay_scroll_bars}}
                .dump();
        }
        if (what == "resize" && args.is_object() && args.contains("window")) {
            // Another top-level window by its name (the manual's, which has no menu bar): its page at this size.
            const std::string name = str_arg(args, "window");
            for (auto* w : wxTopLevelWindows) {
                if (w->IsBeingDeleted() || to_utf8(w->GetName()) != name) continue;
                w->SetClientSize(w->FromDIP(wxSize(args.value("width", 100), args.value("height", 100))));
                return "null";
            }
            return std::unexpected("no window " + name);
        }
        if (what == "resize") {
            // The frame, menu bar included, as the user would drag it.
            main->SetSize(main->FromDIP(wxSize(args.value("width", 100), args.value("height", 100))));
            return "null";
        }
        if (what == "key") {
            const std::string name = str_arg(args, "window");
            wxWindow* target = nullptr;
            for (auto* w : wxTopLevelWindows) {
                if (!w->IsBeingDeleted() && to_utf8(w->GetName()) == name) target = w;
            }
            if (target == nullptr) return std::unexpected("no window " + name);
            press_key(*target, str_arg(args, "key"), flag_arg(args, "ctrl"));
            return "null";
        }
        if (what == "menu") return menu_snapshot(*main, shell.menu_bar()).dump();
        if (what == "click") {
            // Through the frame's own menu handling, as a click would arrive.
            const std::string id = str_arg(args, "id");
            if (id == "about") {
                // The About box is modal: it opens after this answer, as after a click.
                wxTheApp->CallAfter([main] {
                    wxCommandEvent click(wxEVT_MENU, wxID_ABOUT);
                    click.SetEventObject(main);
                    main->GetEventHandler()->ProcessEvent(click);
                });
                return "null";
            }
            const auto toolkit_id = shell.menu_bar().toolkit_id_of(id);
            if (!toolkit_id) return std::unexpected("no menu item " + id);
            wxCommandEvent click(wxEVT_MENU, *toolkit_id);
            click.SetEventObject(main);
            main->GetEventHandler()->ProcessEvent(click);
            return "null";
        }
        if (what == "drag") {
            // What the native drag signals hand over, from the uri-list on.
            const std::string list = str_arg(args, "uris");
            shell.drag_entered(list);
            shell.drag_moved(40, 60);
            shell.drag_left();
            shell.dropped(list);
            return "null";
        }
        if (what == "opened") return json(opened_).dump();
        if (what == "windows") {
            json labels = json::array();
            for (auto* w : wxTopLevelWindows) {
                if (!w->IsBeingDeleted()) labels.push_back(to_utf8(w->GetName()));
            }
            return labels.dump();
        }
        if (what == "step") {
            step(str_arg(args, "name"));
            return "null";
        }
        if (what == "finish") {
            if (report_) {
                std::ofstream out(*report_, std::ios::binary);
                out << (args.is_object() && args.contains("report")
                            ? args["report"].dump(-1, ' ', false, json::error_handler_t::replace)
                            : std::string("null"));
            }
            wxTheApp->CallAfter([] {
                for (auto* w : wxTopLevelWindows) w->Close(true);
            });
            return "null";
        }
        return std::unexpected("unknown test command " + std::string(what));
    }

    std::optional<std::filesystem::path> script_, report_;
    bool started_ = false;
    std::vector<json> opened_;
};

}  // namespace
}  // namespace tavik::app

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> script, report;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--test-script") script = argv[++i];
        else if (a == "--test-report") report = argv[++i];
    }
    if (std::getenv("TAVIK_TEST_FAIL_CONTEXT") != nullptr) {
        tavik::app_config::context_build_failed(tavik::Error("context build failed on request of the test"));
    }
    tavik::app::TestHooks hooks(std::move(script), std::move(report));
    return tavik::app::run_shell(argc, argv, &hooks);
}
