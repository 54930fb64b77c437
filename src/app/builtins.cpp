/*
 * Answers the page's calls to the shell's own commands by matching the command word and settling
 * the call's id through the host. Name, version and listener calls are answered at once, the
 * opener checks its target against the granted scope before launching it, and dialogs are queued
 * on the event loop and settle when the user is done. A single path picked in a chooser is read
 * from GTK as raw bytes by chosen_bytes, then take_choice reports it to the host and notes its
 * folder, which start_in_folder uses for the next chooser.
 */
#include "app/builtins.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "app/chooser.hpp"
#include "app/desktop.hpp"
#include "commands/dispatch.hpp"
#include "commands/report_file.hpp"
#include "core/text.hpp"

namespace tavik::app {

namespace {

using nlohmann::json;

// Arguments may come nested under "options" or flat: without an object there, the whole of `args`
// serves as the options. The result refers into `args` or to the static empty object, so `args`
// must outlive it.
const json& options_of(const json& args) {
    static const json empty = json::object();
    if (!args.is_object()) return empty;
    auto it = args.find("options");
    if (it != args.end() && it->is_object()) return *it;
    return args;
}

}  // namespace

std::string str_arg(const json& o, const char* key) {
    // For anything but an object this is the value's own end(), so the one test below covers both
    // a wrong container and a missing key before `it` is dereferenced.
    auto it = o.is_object() ? o.find(key) : o.end();
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_arg(const json& o, const char* key) {
    auto it = o.is_object() ? o.find(key) : o.end();
    // Only a real JSON boolean counts: the text "true" or the number 1 gives false.
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Builds "name|patterns" pairs joined by '|'. The name "Audio" with the extensions "wav" and "mp3"
// gives "Audio|*.wav;*.WAV;*.mp3;*.MP3". Malformed entries are skipped one by one, and an empty
// result tells the caller to use the toolkit's default.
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
                // An extension without letters, such as "001", is the same in both cases, and so
                // is "*". A pattern already present stands either before a ';' or at the very end,
                // hence the two tests.
                if (patterns.find(p + ";") != std::string::npos || patterns.ends_with(p)) continue;
                if (!patterns.empty()) patterns += ';';
                patterns += p;
            }
        }
        // A name without patterns would break the pairing that wx expects of a wildcard.
        if (patterns.empty()) continue;
        if (!out.empty()) out += '|';
        out += name + "|" + patterns;
    }
    return from_utf8(out);
}

std::string app_display_name(const app_config::ApplicationContext& ctx) {
    return ctx.config.product_name.value_or(ctx.package.name);
}

void Builtins::run(const Request& r, const app_config::CallAccess& access) {
    const std::string& cmd = r.cmd;
    if (cmd == "plugin:app|name") return host_.settle(r.id, true, json_string(app_display_name(ctx_)));
    if (cmd == "plugin:app|version") {
        return host_.settle(r.id, true, json_string(app_config::semver_text(ctx_.package.version)));
    }
    // Ids count up from 1 and are not handed out twice by this object. The number's text is
    // already valid JSON, so it needs no json_string.
    if (cmd == "plugin:event|listen") return host_.settle(r.id, true, std::to_string(next_listener_++));
    if (cmd == "plugin:event|unlisten") return host_.settle(r.id, true, "null");
    if (cmd == "plugin:opener|open_url" || cmd == "plugin:opener|open_path") return open(r, access);
    if (cmd == "plugin:dialog|open" || cmd == "plugin:dialog|save" || cmd == "plugin:dialog|message") {
        // A modal dialog runs its own event loop: it starts after this message is handled.
        wxTheApp->CallAfter([this, r] { dialog(r); });
        return;
    }
    host_.settle(r.id, false, json_string(command_not_found_text(cmd)));
}

void Builtins::open(const Request& r, const app_config::CallAccess& access) {
    const bool is_url = r.cmd == "plugin:opener|open_url";
    const std::string target = str_arg(r.args, is_url ? "url" : "path");
    const auto with_value = str_arg(r.args, "with");
    // A view into `with_value`, which therefore has to stay alive through the checks below. An
    // absent and an empty "with" both become nullopt.
    const std::optional<std::string_view> with =
        with_value.empty() ? std::nullopt : std::optional<std::string_view>(with_value);
    const auto scope = app_config::gather_scope(ctx_.access.permissions, access, "opener");
    const auto allowed = is_url ? app_config::check_open_url(scope, target, with)
                                : app_config::check_open_path(scope, target, with,
                                                              app_config::ScopeVariables{system_temp_dir().string()});
    // A target outside the scope is refused here with the check's own text, before the host is
    // asked to launch anything.
    if (!allowed) return host_.settle(r.id, false, json_string(allowed.error().full()));
    if (auto opened = host_.launch(target, is_url); !opened) return host_.settle(r.id, false, json_string(opened.error()));
    host_.settle(r.id, true, "null");
}

namespace {

// The chosen path as the file system spells it (the toolkit's text of a name that is not
// valid UTF-8 is empty); empty when there is none.
std::string chosen_bytes(wxDialog& dlg) {
    gchar* raw = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg.GetHandle()));
    // Null means no file name is available. Otherwise the string belongs to the caller, so it is
    // copied and given back with g_free.
    if (raw == nullptr) return {};
    std::string bytes(raw);
    g_free(raw);
    return bytes;
}

// Opens the chooser on a folder rather than on the toolkit's "Recent" list.
void start_in_folder(wxDialog& dlg, const std::string& default_path, const std::string& last_folder) {
    const char* home = g_get_home_dir();
    const std::string folder = chooser_start_folder(default_path, last_folder, home != nullptr ? home : "/");
    // An empty folder means the page's default path already names one, so the chooser's place is
    // left alone.
    if (!folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg.GetHandle()), folder.c_str());
}

// Whether the file name `info` ends in one of the extensions (ASCII letters in any case).
gboolean has_listed_extension(const GtkFileFilterInfo* info, gpointer data) {
    if (info->filename == nullptr) return FALSE;
    const std::string_view name(info->filename);
    for (const std::string& ext : *static_cast<const std::vector<std::string>*>(data)) {
        // The name must be longer than the dot and the extension together, so ".wav" alone does
        // not match "wav". For "take1.WAV", 9 - 3 - 1 = 5 is the dot's index, and the tail is
        // lowered before comparing because the list is already lower case.
        if (name.size() <= ext.size() + 1 || name[name.size() - ext.size() - 1] != '.') continue;
        if (ascii_lower(std::string(name.substr(name.size() - ext.size()))) == ext) return TRUE;
    }
    return FALSE;
}

// The toolkit's filters match the name it shows, and a name that is not valid UTF-8 shows
// as "… (invalid encoding)", which no "*.wav" matches: each filter also takes the file by
// the extension of its name on disk.
void match_file_names_too(wxDialog& dlg, const json& filters) {
    if (!filters.is_array()) return;
    // One toolkit filter per page filter that has an extension, as wildcard_from_filters made them.
    std::vector<std::vector<std::string>> lists;
    for (const auto& f : filters) {
        if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
        std::vector<std::string> exts;
        for (const json& e : f["extensions"])
            if (e.is_string()) exts.push_back(ascii_lower(e.get<std::string>()));
        // Lists and toolkit filters are paired by position below: an entry for a filter that
        // wildcard_from_filters left out would shift the later pairs by one.
        if (!exts.empty()) lists.push_back(std::move(exts));
    }
    GSList* list = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(dlg.GetHandle()));
    std::size_t i = 0;
    // With no usable page filter `lists` is empty, and the toolkit's default filter stays as it
    // is.
    for (GSList* at = list; at != nullptr && i < lists.size(); at = at->next, ++i) {
        if (std::find(lists[i].begin(), lists[i].end(), "*") != lists[i].end()) continue;
        // The rules of one GTK filter are alternatives, so this can only let more files through.
        // The filter owns the heap copy of the list and frees it with the deleter given here.
        gtk_file_filter_add_custom(GTK_FILE_FILTER(at->data), GTK_FILE_FILTER_FILENAME, has_listed_extension,
                                   new std::vector<std::string>(std::move(lists[i])),
                                   [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    }
    // Frees the list's nodes only; the filters still belong to the chooser.
    g_slist_free(list);
}

}  // namespace

void Builtins::dialog(const Request& r) {
    wxWindow* parent = host_.dialog_parent();
    // With no window left to own a dialog, the call ends here without an answer.
    if (parent == nullptr) return;
    const json& o = options_of(r.args);
    const wxString title = from_utf8(str_arg(o, "title"));
    if (r.cmd == "plugin:dialog|message") {
        wxMessageBox(from_utf8(str_arg(r.args, "message")), title, wxOK, parent);
        return host_.settle(r.id, true, "null");
    }
    const std::string default_path = str_arg(o, "defaultPath");
    if (r.cmd == "plugin:dialog|open" && flag_arg(o, "directory")) {
        wxDirDialog dlg(parent, title.empty() ? wxString(wxDirSelectorPromptStr) : title, from_utf8(default_path),
                        wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
        start_in_folder(dlg, default_path, last_folder_);
        // Cancelling is not a failure: the page gets a successful null, and the remembered folder
        // stays as it was.
        if (dlg.ShowModal() != wxID_OK) return host_.settle(r.id, true, "null");
        return host_.settle(r.id, true, json_string(take_choice(chosen_bytes(dlg), true)));
    }
    const bool save = r.cmd == "plugin:dialog|save";
    const bool multiple = !save && flag_arg(o, "multiple");
    long style = save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (multiple) style |= wxFD_MULTIPLE;
    wxString wildcard = wildcard_from_filters(o.contains("filters") ? o["filters"] : json());
    if (wildcard.empty()) wildcard = wxFileSelectorDefaultWildcardStr;
    wxFileDialog dlg(parent, title.empty() ? wxString(wxFileSelectorPromptStr) : title, wxString(),
                     from_utf8(default_path), wildcard, style);
    // The filters exist once the dialog is constructed, and both adjustments must be made before
    // ShowModal.
    if (o.contains("filters")) match_file_names_too(dlg, o["filters"]);
    start_in_folder(dlg, default_path, last_folder_);
    if (dlg.ShowModal() != wxID_OK) return host_.settle(r.id, true, "null");
    if (multiple) {
        wxArrayString paths;
        dlg.GetPaths(paths);
        // A multiple choice is answered with an array even for one file, where the other choosers
        // answer with a single string.
        json out = json::array();
        for (const auto& p : paths) out.push_back(utf8_lossy(to_utf8(p)));
        if (!paths.empty()) last_folder_ = chosen_folder(to_utf8(paths[0]), false);
        return host_.settle(r.id, true, out.dump());
    }
    host_.settle(r.id, true, json_string(take_choice(chosen_bytes(dlg), false)));
}

std::string Builtins::take_choice(const std::string& bytes, bool is_folder) {
    // With no path the page receives an empty text, and neither the host's record nor the last
    // folder is touched.
    if (bytes.empty()) return {};
    // Remembered when it is not valid UTF-8, and as the next chooser's start.
    host_.remember_raw(bytes);
    last_folder_ = chosen_folder(bytes, is_folder);
    return utf8_lossy(bytes);
}

}  // namespace tavik::app
