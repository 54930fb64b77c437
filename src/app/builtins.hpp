#pragma once
// The shell's own commands, which the page calls as "plugin:…|…": the app's name and
// version, event listener ids, the opener and the file, folder and message dialogs. Each
// arrives already judged against the window's permissions; the opener's scope is taken
// from that same judgement.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <wx/string.h>
#include <wx/window.h>

#include "app/bridge_text.hpp"
#include "app_config/command_permissions.hpp"
#include "app_config/context.hpp"
#include "commands/request.hpp"

namespace tavik::app {

class Builtins {
public:
    // What the commands need of the window around them.
    class Host {
    public:
        // The one answer to a call; a null id expects none.
        virtual void settle(const nlohmann::json& id, bool ok, std::string_view value_json) = 0;
        // Hands an address or a file to the desktop. Error: why nothing took it.
        virtual std::expected<void, std::string> launch(const std::string& target, bool is_url) = 0;
        // The window the dialogs belong to; none once it has closed.
        virtual wxWindow* dialog_parent() = 0;
        // A path a dialog gave, as the file system spells it: one that is not valid UTF-8
        // reaches the page with U+FFFD in it, and the commands get these bytes back.
        virtual void remember_raw(std::string_view raw) = 0;

    protected:
        ~Host() = default;
    };

    Builtins(Host& host, const app_config::ApplicationContext& ctx) : host_(host), ctx_(ctx) {}

    // Runs `r`, which judge_call granted with `access`, and answers it: now, or for a
    // dialog once the user has chosen. Names of no built-in: "Command {} not found".
    void run(const Request& r, const app_config::CallAccess& access);

private:
    void open(const Request& r, const app_config::CallAccess& access);
    void dialog(const Request& r);
    // A chooser's path as the page receives it; its folder opens the next chooser.
    std::string take_choice(const std::string& bytes, bool is_folder);

    Host& host_;
    const app_config::ApplicationContext& ctx_;
    std::uint64_t next_listener_ = 1;
    // As the file system spells it; empty until a chooser gave a path.
    std::string last_folder_;
};

// The text under `key` of an object; empty when absent or of another type.
std::string str_arg(const nlohmann::json& o, const char* key);
// The flag under `key` of an object; false when absent or of another type.
bool flag_arg(const nlohmann::json& o, const char* key);

// The dialog filters of the page, [{name, extensions}], as a wx wildcard. GTK compares
// patterns case-sensitively, so each extension is offered in both cases.
wxString wildcard_from_filters(const nlohmann::json& filters);

// The program's name as its windows show it.
std::string app_display_name(const app_config::ApplicationContext& ctx);

}  // namespace tavik::app
