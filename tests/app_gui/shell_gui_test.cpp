// The window under a virtual display: the test build of tavik-qc runs a script in its page
// through the real bridge and writes what it saw to a report file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gpu.hpp"
#include "support/example_master.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run {
    int status = -1;  // exit status, or -1 when killed
    std::string err;
    json report;
};

// One start of the window with a throw-away home; `env` entries with an empty value are
// removed from the environment.
struct Started {
    pid_t pid = -1;
    fs::path err_file, report_file;
};

Started start_window(const fs::path& home, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    Started s{-1, home / "stderr.txt", home / "report.json"};
    fs::remove(s.report_file);
    s.pid = fork();
    if (s.pid == 0) {
        setenv("HOME", home.c_str(), 1);
        for (const char* dir : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const fs::path p = home / dir;
            fs::create_directories(p);
            setenv(dir, p.c_str(), 1);
        }
        // The desktop's programs are the test's own: a system data folder that offers the
        // MIME database and settings schemas but no applications.
        const fs::path sys = home / "system-data";
        fs::create_directories(sys);
        for (const char* keep : {"mime", "glib-2.0", "icons", "themes"}) {
            std::error_code ec;
            fs::create_directory_symlink(fs::path("/usr/share") / keep, sys / keep, ec);
        }
        setenv("XDG_DATA_DIRS", sys.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        for (const auto& [k, v] : env) {
            if (v.empty()) {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        if (!freopen(s.err_file.c_str(), "w", stderr)) _exit(127);
        std::vector<std::string> all = {TAVIK_QC_TEST_PATH, "--test-report", s.report_file.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return s;
}

Run finish_window(const Started& s, std::chrono::seconds limit = std::chrono::seconds(120)) {
    Run run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(s.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(s.pid, SIGKILL);
            waitpid(s.pid, &status, 0);
            run.err = read_file(s.err_file);
            ADD_FAILURE() << "the window did not finish in time; its errors:\n" << run.err;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = read_file(s.err_file);
    if (WIFSIGNALED(status)) run.err += "(ended by signal " + std::to_string(WTERMSIG(status)) + ")\n";
    const std::string text = read_file(s.report_file);
    if (!text.empty()) run.report = json::parse(text, nullptr, false);
    return run;
}

Run run_window(const fs::path& home, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
    return finish_window(start_window(home, args, env), limit);
}

// A program registered for web addresses and HTML files that notes what it was handed;
// nothing is registered for mail.
fs::path install_stand_in_opener(const fs::path& home) {
    const fs::path record = home / "opened-by-desktop.txt";
    const fs::path script = home / "stand-in-opener";
    {
        std::ofstream out(script, std::ios::binary);
        out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << record.string() << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const fs::path apps = home / "XDG_DATA_HOME" / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "tavik-test-web.desktop", std::ios::binary)
        << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(apps / "tavik-test-files.desktop", std::ios::binary)
        << "[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" << script.string()
        << " %f\nMimeType=text/html;\n";
    const fs::path config = home / "XDG_CONFIG_HOME";
    fs::create_directories(config);
    std::ofstream(config / "mimeapps.list", std::ios::binary)
        << "[Default Applications]\ntext/html=tavik-test-files.desktop\n"
           "x-scheme-handler/https=tavik-test-web.desktop\nx-scheme-handler/http=tavik-test-web.desktop\n";
    return record;
}

// "file://" and the path with every byte but the unreserved ones escaped.
std::string file_uri(const fs::path& p) {
    std::string out = "file://";
    for (unsigned char c : p.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

fs::path script_with_master(const fs::path& dir, const fs::path& master,
                            const std::optional<fs::path>& bad_name = std::nullopt) {
    const fs::path script = dir / "main_window.js";
    std::ofstream out(script, std::ios::binary);
    out << "const MASTER = " << json(master.string()).dump() << ";\n";
    if (bad_name) out << "const BAD_URI = " << json(file_uri(*bad_name)).dump() << ";\n";
    if (const char* keep = std::getenv("TAVIK_GUI_KEEP_OPEN_MS")) out << "const KEEP_OPEN_MS = " << std::atoi(keep) << ";\n";
    out << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "main_window.js");
    return script;
}

// A toolkit label without its mnemonic: "&File" → "File", "ファイル(&F)…" → "ファイル…"; a typed
// "&" stays doubled as the toolkit holds it.
std::string without_mnemonic(const std::string& label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label.compare(i, 2, "&&") == 0) {
            out += "&&";
            ++i;
        } else if (label.compare(i, 2, "(&") == 0 && i + 3 < label.size() && label[i + 3] == ')') {
            i += 3;
        } else if (label[i] != '&') {
            out += label[i];
        }
    }
    return out;
}

std::vector<std::string> labels_of(const json& menu_bar, bool mnemonics = false) {
    std::vector<std::string> out;
    const auto shown = [&](const json& label) { return mnemonics ? label.get<std::string>() : without_mnemonic(label); };
    for (const auto& m : menu_bar) {
        out.push_back(shown(m["title"]));
        for (const auto& item : m["items"]) {
            if (item.is_object() && !item["id"].get<std::string>().empty()) out.push_back(shown(item["label"]));
        }
    }
    return out;
}

TEST(ShellGui, TheWindowCarriesThePageAndItsCommands) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    test::TempDir home;
    const fs::path master = home.path() / "Mix Master.wav";
    test::write_example_master(master, {.seconds = 3.0});
    const fs::path opened_record = install_stand_in_opener(home.path());
    const fs::path latin1 = home.path() / "bad-\xff\xfe-\xe9t\xe9.wav";
    fs::copy_file(master, latin1);
    const auto run =
        run_window(home.path(), {"--test-script", script_with_master(home.path(), master, latin1).string()}, {});
    ASSERT_EQ(run.status, 0) << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.err;
    ASSERT_FALSE(r.contains("error")) << r["error"];

    EXPECT_EQ(r["window"]["title"], "TAVIK QC");
    EXPECT_EQ(r["window"]["width"], 880);
    EXPECT_EQ(r["window"]["height"], 780);
    // Without a graphics processor the window draws the page without compositing and with
    // scroll bars that do not fade, as it is started: no variable of the test asks for it.
    if (!app::has_render_node()) {
        EXPECT_EQ(r["window"]["compositing"], false);
        EXPECT_EQ(r["window"]["overlay_scroll_bars"], false);
    }
    // The About box speaks the page's language (French by then), shows the program's picture
    // and is wide enough for its title; Escape closes it.
    EXPECT_EQ(r["about"]["title"], "\u00c0 propos de TAVIK QC") << r["about"];
    EXPECT_EQ(r["about"]["picture"], true);
    EXPECT_GE(r["about"]["width"].get<int>(), 360);
    EXPECT_GE(r["about"]["height"].get<int>(), 160);
    EXPECT_EQ(r["aboutClosed"], true);
    // The page's minimum holds below the menu bar, not for the frame around it.
    EXPECT_EQ(r["smallestPage"], json::parse("[720,560]"));
    EXPECT_EQ(r["origin"], "tavik://app");
    EXPECT_EQ(r["secure"], true);
    EXPECT_GT(r["styleRules"].get<int>(), 0) << "the page's style sheet was dropped";
    ASSERT_EQ(r["specs"]["ok"], true);
    EXPECT_EQ(r["specs"]["value"].size(), 20u);
    EXPECT_EQ(r["appName"]["value"], "TAVIK QC");
    EXPECT_EQ(r["appVersion"]["value"], "1.0.14");
    EXPECT_EQ(r["notGranted"], json::parse(R"({"ok":false,"value":"Command plugin:window|close not allowed by ACL"})"));
    EXPECT_EQ(r["unknown"], json::parse(R"({"ok":false,"value":"Command no_such_command not found"})"));
    EXPECT_EQ(r["cmdNotText"], json::parse(R"({"ok":false,"value":"invalid request: \"cmd\" must be a string"})"));
    EXPECT_EQ(r["twiceInArgs"], json::parse(R"({"ok":true,"value":true})")) << "the last of two keys is kept";
    EXPECT_EQ(r["deep"], json::parse(R"({"ok":false,"value":"invalid request: it nests deeper than 128 levels"})"));
    EXPECT_EQ(r["unknownKey"],
              json::parse(R"({"ok":false,"value":"invalid args `pth` for command `path_is_dir`: unknown field `pth`, expected one of `path`"})"));
    EXPECT_EQ(r["openPath"], json::parse(R"({"ok":false,"value":"Not allowed to open path /etc/passwd"})"));
    EXPECT_EQ(r["background"], json::parse(R"({"ok":true,"value":[]})")) << "a byte answer arrives as bytes";
    EXPECT_EQ(r["bugReport"]["value"]["build"], "linux-x64");
    // Nothing takes mail here: the opener says so, and the page can fall back.
    EXPECT_EQ(r["openMail"]["ok"], false) << r["openMail"];
    EXPECT_NE(r["openMail"]["value"].get<std::string>().find("no program opened mailto:qc@example.com"),
              std::string::npos)
        << r["openMail"];
    EXPECT_EQ(r["openWeb"], json::parse(R"({"ok":true,"value":null})"));
    ASSERT_EQ(r["exported"]["ok"], true) << r["exported"];
    EXPECT_EQ(r["openReport"], json::parse(R"({"ok":true,"value":null})"));
    ASSERT_TRUE(r["check"].is_array()) << r["check"];
    EXPECT_NE(std::find(r["check"].begin(), r["check"].end(), "Channel count"), r["check"].end()) << r["check"];

    EXPECT_EQ(labels_of(r["menuBefore"]),
              (std::vector<std::string>{"File", "Open File\u2026", "Open Folder\u2026", "Export Report\u2026",
                                        "Settings\u2026", "Edit", "View", "Go to Start", "Toggle Light / Dark",
                                        "Window", "Help", "TAVIK QC Manual", "Interactive Tutorial",
                                        "Check for Updates\u2026", "Report a Problem\u2026"}));
    // Every menu and entry has its letter for Alt, one per menu.
    EXPECT_EQ(labels_of(r["menuBefore"], true),
              (std::vector<std::string>{"&File", "&Open File\u2026", "Open &Folder\u2026", "&Export Report\u2026",
                                        "&Settings\u2026", "&Edit", "&View", "&Go to Start", "&Toggle Light / Dark",
                                        "&Window", "&Help", "&TAVIK QC Manual", "&Interactive Tutorial",
                                        "&Check for Updates\u2026", "&Report a Problem\u2026"}));
    EXPECT_EQ(r["applyMenu"], json::parse(R"({"ok":true,"value":null})"));
    EXPECT_EQ(r["applyBad"]["value"],
              "invalid args `labels` for command `apply_menu`: invalid length 1, expected struct MenuLabels with 15 "
              "elements");
    // "&" is shown as typed; an empty title keeps a visible stand-in.
    EXPECT_EQ(labels_of(r["menuAfter"]),
              (std::vector<std::string>{"Fichier", "Ouvrir && vérifier\u2026", "Ouvrir un dossier\u2026",
                                        "Exporter\u2026", "Réglages\u2026", "Edit", "Affichage", "Accueil", "Thème",
                                        "Fenêtre", "Aide", "Manuel", "Tutoriel", "Mises à jour\u2026",
                                        "Signaler\u2026"}));
    // The predefined entries follow the page's language too.
    std::vector<std::string> predefined;
    for (const auto& m : r["menuAfter"]) {
        for (const auto& item : m["items"]) {
            if (item.is_object() && item["id"].get<std::string>().empty()) predefined.push_back(without_mnemonic(item["label"]));
        }
    }
    EXPECT_EQ(predefined, (std::vector<std::string>{"Quitter", "Annuler", "R\u00e9tablir", "Couper", "Copier", "Coller",
                                                    "Tout s\u00e9lectionner", "R\u00e9duire", "Agrandir",
                                                    "Fermer la fen\u00eatre", "\u00c0 propos de TAVIK QC"}));
    // Relabelled items keep their ids and shortcuts.
    std::vector<std::string> accelerators;
    for (const auto& m : r["menuAfter"]) {
        for (const auto& item : m["items"]) {
            if (item.is_object() && !item["id"].get<std::string>().empty() &&
                !item["accel"].get<std::string>().empty()) {
                accelerators.push_back(item["id"].get<std::string>() + "=" + item["accel"].get<std::string>());
            }
        }
    }
    EXPECT_EQ(accelerators, (std::vector<std::string>{"open-file=Ctrl+O", "open-folder=Ctrl+Shift+O",
                                                      "export-report=Ctrl+E", "settings=Ctrl+,",
                                                      "home=Ctrl+Shift+H"}));
    EXPECT_EQ(r["menuEvent"], json::parse(R"(["menu","export-report"])"));

    std::vector<std::string> opened;
    for (const auto& o : r["opened"]) opened.push_back(o["target"]);
    EXPECT_EQ(opened, (std::vector<std::string>{"mailto:qc@example.com?subject=x", "https://example.com/help",
                                                r["exported"]["value"], "https://example.com/blank",
                                                "mailto:qc@example.com", "https://example.com/shift", "tel:+100"}));

    EXPECT_EQ(r["manual1"]["ok"], true) << r["manual1"];
    EXPECT_EQ(r["manual2"]["ok"], true) << r["manual2"];
    EXPECT_EQ(std::count(r["windows"].begin(), r["windows"].end(), "manual"), 1) << r["windows"];
    EXPECT_EQ(std::count(r["windowsAfterCtrlW"].begin(), r["windowsAfterCtrlW"].end(), "manual"), 0)
        << r["windowsAfterCtrlW"];
    EXPECT_EQ(std::count(r["windowsAfterEscape"].begin(), r["windowsAfterEscape"].end(), "manual"), 0)
        << r["windowsAfterEscape"];

    EXPECT_EQ(r["dragEvents"], json::parse(R"(["drag-enter","drag-over","drag-leave","drag-drop"])"));
    EXPECT_EQ(r["dropped"]["paths"], json::array({master.string()}));
    if (r["qcTab"] == true) {
        EXPECT_EQ(r["card"], true) << "the checked master's result card did not appear";
    } else {
        std::printf("note: the page has no QC tab yet; the result card was not looked for\n");
    }
    EXPECT_TRUE(r["storedBefore"].is_null());
    EXPECT_EQ(r["badDropped"], (home.path() / "bad-\ufffd\ufffd-\ufffdt\ufffd.wav").string());
    ASSERT_TRUE(r["badCheck"].is_array()) << r["badCheck"];
    EXPECT_NE(std::find(r["badCheck"].begin(), r["badCheck"].end(), "Channel count"), r["badCheck"].end());

    // The programs the desktop started, as they noted it (they run on their own).
    std::string by_desktop;
    for (int i = 0; i < 100 && std::count(by_desktop.begin(), by_desktop.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        by_desktop = read_file(opened_record);
    }
    EXPECT_NE(by_desktop.find("https://example.com/help\n"), std::string::npos) << by_desktop;
    EXPECT_NE(by_desktop.find(r["exported"]["value"].get<std::string>()), std::string::npos) << by_desktop;

    // Local storage survives a restart.
    const fs::path again = home.path() / "restart.js";
    fs::copy_file(fs::path(TAVIK_GUI_SCRIPTS) / "restart.js", again);
    const auto second = run_window(home.path(), {"--test-script", again.string()}, {});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.report["stored"], "kept") << second.err;
}

TEST(ShellGui, ASecondStartOpensBesideTheFirst) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    test::TempDir first_home, second_home, runtime;
    const auto script = [](const fs::path& dir, int stay_ms) {
        const fs::path p = dir / "second_start.js";
        std::ofstream(p, std::ios::binary) << "const STAY_MS = " << stay_ms << ";\n"
                                           << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "second_start.js");
        return p.string();
    };
    // One user's session: both starts share the runtime folder.
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
    // The first stays open long enough for the second to claim its place at start.
    const auto first = start_window(first_home.path(), {"--test-script", script(first_home.path(), 8000)}, env);
    for (int i = 0; i < 600 && read_file(first.err_file).find("test step: placed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto second = run_window(second_home.path(), {"--test-script", script(second_home.path(), 0)}, env);
    const auto first_run = finish_window(first);
    ASSERT_EQ(first_run.status, 0) << first_run.err;
    ASSERT_EQ(second.status, 0) << second.err;
    const json& a = first_run.report["where"];
    const json& b = second.report["where"];
    ASSERT_TRUE(a.is_object() && b.is_object()) << first_run.err << second.err;
    EXPECT_EQ(b["x"].get<int>() - a["x"].get<int>(), 32) << a << b;
    EXPECT_EQ(b["y"].get<int>() - a["y"].get<int>(), 32) << a << b;
}

TEST(ShellGui, ClosingWhileABatchRunsEndsCleanly) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    test::TempDir home;
    // Short files, so that progress arrives every few milliseconds and the batch is still
    // sending it while the program tears the toolkit down (a worker that posted to it then
    // ended the process by a segmentation fault in most starts); links to one master, so
    // they take no room.
    const fs::path folder = home.path() / "folder";
    fs::create_directories(folder);
    test::write_example_master(folder / "m000.wav", {.seconds = 0.1});
    for (int i = 1; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "m%03d.wav", i);
        fs::create_hard_link(folder / "m000.wav", folder / name);
    }
    const fs::path script = home.path() / "close_while_busy.js";
    std::ofstream(script, std::ios::binary) << "const FOLDER = " << json(folder.string()).dump() << ";\n"
                                            << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "close_while_busy.js");
    const auto run = run_window(home.path(), {"--test-script", script.string()}, {});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.report.is_object()) << run.err;
    EXPECT_GE(run.report.value("progress", 0), 2) << "the batch had not started when the window closed";
}

// The standings of a folder's rows and the focus after a drop, as the window's own engine
// lays them out (a browser of another engine showed neither fault). With TAVIK_GUI_SHOTS
// naming a folder, the run also leaves there pictures of the folder's table and of a
// checked master's result, in English, German, Japanese and Korean, in both themes.
TEST(ShellGui, FolderStandingsAndFocusAsTheWindowDrawsThem) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    test::TempDir home;
    // A short master, a file that is no WAV, an empty one and a FIFO named as a master.
    const fs::path folder = home.path() / "Night Drive";
    fs::create_directories(folder);
    test::write_example_master(folder / "01 Intro.wav", {.seconds = 0.5});
    std::ofstream(folder / "02 Drive.wav", std::ios::binary) << "RF65 this is no RIFF file";
    std::ofstream(folder / "03 Empty.wav", std::ios::binary);
    ASSERT_EQ(mkfifo((folder / "04 Live feed.wav").c_str(), 0600), 0);
    const char* shots = std::getenv("TAVIK_GUI_SHOTS");
    const fs::path master = home.path() / "Example Master.wav";
    if (shots != nullptr) {
        test::write_example_master(master);
        fs::create_directories(shots);
    }
    const std::vector<std::string> langs = {"en", "zh", "cn", "ja", "ko", "de", "fr", "es"};
    const fs::path script = home.path() / "screens.js";
    std::ofstream(script, std::ios::binary)
        << "const FOLDER = " << json(folder.string()).dump() << ";\nconst FOLDER_ROWS = 4;\n"
        << "const MASTER = " << json(master.string()).dump() << ";\n"
        << "const SHOTS = " << (shots != nullptr ? json(shots).dump() : "null") << ";\n"
        << "const LANGS = " << json(langs).dump() << ";\nconst SHOT_LANGS = [\"en\", \"de\", \"ja\", \"ko\"];\n"
        << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "page_bridge.js") << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "screens.js");
    const auto run = run_window(home.path(), {"--test-script", script.string()}, {}, std::chrono::seconds(shots ? 600 : 120));
    ASSERT_EQ(run.status, 0) << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object() && !r.contains("error")) << r.dump(2) << run.err;
    ASSERT_TRUE(r.value("folderShown", false)) << run.err;

    // Dropped with the mouse, the folder's heading takes the focus without a ring; the
    // keyboard's next stop shows one, and so does the heading once the keyboard is in use.
    const json& dropped = r["focusAfterDrop"];
    ASSERT_TRUE(dropped.is_object()) << r.dump(2);
    EXPECT_EQ(dropped["tag"], "h2") << dropped;
    EXPECT_EQ(dropped["outline"], "none") << "a ring after a mouse drop: " << dropped;
    const json& tabbed = r["focusAfterTab"];
    ASSERT_TRUE(tabbed.is_object()) << r.dump(2);
    EXPECT_NE(tabbed["outline"], "none") << tabbed;
    const json& keyboard = r["headingByKeyboard"];
    ASSERT_TRUE(keyboard.is_object()) << r.dump(2);
    EXPECT_EQ(keyboard["tag"], "h2") << keyboard;
    EXPECT_NE(keyboard["outline"], "none") << "no ring for a keyboard user: " << keyboard;

    // Every row keeps the one height the table's windowing counts with, a standing in
    // Chinese, Japanese or Korean stands on one line, in every language at both sizes.
    const std::set<std::string> one_line = {"zh", "cn", "ja", "ko"};
    ASSERT_EQ(r["sizes"].size(), 2u) << r.dump(2);
    for (const json& size : r["sizes"]) {
        for (const auto& lang : langs) {
            const json& seen = size["langs"][lang];
            ASSERT_TRUE(seen.is_object()) << lang << " " << size["size"];
            EXPECT_EQ(seen["rows"].size(), 4u) << lang << " " << size["size"];
            for (const json& h : seen["rows"]) EXPECT_EQ(h.get<int>(), 40) << lang << " " << size["size"] << " " << seen;
            EXPECT_EQ(seen["pills"].size(), 3u) << lang << " " << seen;
            for (const json& pill : seen["pills"]) {
                EXPECT_LE(pill[1].get<int>(), one_line.contains(lang) ? 1 : 2) << lang << " " << size["size"] << " " << pill;
            }
            // A wrapped count line starts each line with a count, never with the mark between two.
            EXPECT_EQ(seen["countLine"].get<std::string>().find("·"), std::string::npos)
                << lang << " " << size["size"] << " " << seen["countLine"];
        }
    }
    if (shots != nullptr) {
        EXPECT_TRUE(r.value("resultShown", false)) << run.err;
        EXPECT_EQ(r["shotFailures"], json::array());
        for (const json& shot : r["shots"]) std::printf("picture: %s\n", shot.get<std::string>().c_str());
    }
}

// The page's words as the window's own engine sets them (Chromium showed none of these
// faults): a batch row's reason cut by the page with "…" at 720 px, the Ship tab's names typed
// in Japanese explained beside their fields and in the Blocked card by the fields' labels,
// the tutorial replayed from the Ship tab showing its card on the QC tab, and the Stereo
// tab's platform table and the manual window in Japanese with no katakana word broken across
// lines, at its own width and at 880 px. With TAVIK_GUI_SHOTS naming a folder, pictures of
// each in English, German, Japanese and Korean at both sizes and in both themes are left
// there, and of the manual in Japanese and German at both widths. The manual opened while the
// main window is dark is dark, its text at 4.5:1 or more, and follows the main window's theme.
TEST(ShellGui, WordsReasonsAndTheTutorialAsTheWindowDrawsThem) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    test::TempDir home;
    const fs::path folder = home.path() / "Night Drive";
    fs::create_directories(folder);
    test::write_example_master(folder / "01 Intro.wav", {.seconds = 0.5});
    {
        // A master cut short: its data chunk ends before the header says.
        std::ifstream whole(folder / "01 Intro.wav", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
        std::ofstream(folder / "02 Cut master.wav", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    const fs::path master = home.path() / "Example Master.wav";
    test::write_example_master(master, {.seconds = 1.0});
    const fs::path stereo = home.path() / "Mix.final.wav";
    std::vector<float> pcm(48000 * 8 * 2);
    // Quiet enough that the platforms turn it up and their limiters come into the table.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.03f * std::sin(2 * 3.14159265 * 997.0 * static_cast<double>(i / 2) / 48000.0);
    test::write_pcm_wav(stereo, 48000, 2, pcm);
    const char* shots = std::getenv("TAVIK_GUI_SHOTS");
    if (shots != nullptr) fs::create_directories(shots);
    const fs::path script = home.path() / "words.js";
    std::ofstream(script, std::ios::binary)
        << "const FOLDER = " << json(folder.string()).dump() << ";\nconst FOLDER_ROWS = 2;\n"
        << "const MASTER = " << json(master.string()).dump() << ";\n"
        << "const STEREO = " << json(stereo.string()).dump() << ";\n"
        << "const SHOTS = " << (shots != nullptr ? json(shots).dump() : "null") << ";\n"
        << "const LANGS = [\"en\", \"de\", \"ja\", \"ko\"];\n"
        << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "page_bridge.js") << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "words.js");
    const auto run = run_window(home.path(), {"--test-script", script.string()}, {}, std::chrono::seconds(shots ? 900 : 240));
    ASSERT_EQ(run.status, 0) << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object() && !r.contains("error")) << r.dump(2) << run.err;
    ASSERT_TRUE(r.value("folderShown", false)) << run.err;

    // Every reason stays inside its two lines; one the page cut ends in its own "…", and the
    // whole of it is under the pointer. The cut master says what failed.
    for (const auto& [lang, rows] : r["rows"].items()) {
        ASSERT_EQ(rows.size(), 2u) << lang;
        for (const json& row : rows) {
            std::string text = row["text"];
            const std::string tip = row["tip"];
            EXPECT_FALSE(row["overflows"].get<bool>()) << lang << " " << row;
            EXPECT_EQ(row["numbersCut"], json::array()) << lang << " " << row;
            EXPECT_LE(row["lines"].get<int>(), 2) << lang << " " << row;
            if (text.ends_with("\u2026")) text.resize(text.size() - std::string("\u2026").size());
            EXPECT_TRUE(tip.starts_with(text)) << lang << " " << row;
        }
    }
    const auto shown = [&](const char* lang) {
        std::vector<std::string> out;
        for (const json& row : r["rows"][lang]) out.push_back(row["text"]);
        return out;
    };
    // The column heads whole too, and the cut master's reason whole in every language: the
    // name column gives it the room for a typical reason on its two lines.
    for (const auto& [lang, cut] : r["headsCut"].items()) EXPECT_EQ(cut, json::array()) << lang;
    for (const auto& [lang, reason] : std::map<std::string, std::string>{{"en", "Data chunk: incomplete"},
                                                                         {"de", "Data chunk: unvollst\u00e4ndig"},
                                                                         {"ja", "Data chunk\uff1a\u4e0d\u5b8c\u5168"},
                                                                         {"ko", "Data chunk: \ubd88\uc644\uc804"}}) {
        const auto seen = shown(lang.c_str());
        EXPECT_NE(std::ranges::find(seen, reason), seen.end()) << lang << " " << r["rows"][lang];
    }
    const auto en = shown("en");
    EXPECT_TRUE(std::ranges::any_of(r["rows"]["ja"], [](const json& row) {
        return row["tip"].get<std::string>().starts_with("Data chunk\uff1a\u4e0d\u5b8c\u5168");
    })) << r["rows"];
    EXPECT_TRUE(std::ranges::any_of(en, [](const std::string& t) { return t.ends_with("\u2026"); }))
        << "no reason long enough to be cut at 720 px: " << r["rows"];

    // The names: why beside each field, by its label; no field id in any sentence.
    ASSERT_TRUE(r.value("resultShown", false)) << run.err;
    EXPECT_TRUE(r.value("namesLost", false)) << r.dump(2);
    EXPECT_TRUE(r.value("blocked", false)) << r.dump(2);
    const std::regex field_id(R"(\b(artist|product-title|track-title|mixer-initials|studio-location|delivery-date)\b)");
    for (const auto& [lang, seen] : r["ship"].items()) {
        EXPECT_EQ(seen["lost"].size(), 3u) << lang << " " << seen;
        for (const json& pair : seen["lost"]) {
            const std::string label = pair[0], text = pair[1];
            EXPECT_NE(text.find(label), std::string::npos) << lang << ": " << text;
            EXPECT_FALSE(std::regex_search(text, field_id)) << lang << ": " << text;
        }
        EXPECT_GE(seen["blocked"].size(), 2u) << lang;
        for (const json& line : seen["blocked"]) EXPECT_FALSE(std::regex_search(line.get<std::string>(), field_id)) << lang << ": " << line;
    }

    // A name typed and emptied by the rule: the Blocked card says so, never that it is required.
    const json& en_blocked = r["ship"]["en"]["blocked"];
    EXPECT_NE(std::ranges::find(en_blocked, json("\u201cArtist\u201d comes out empty in the platform's file names, and this profile requires it.")),
              en_blocked.end()) << en_blocked;
    for (const json& line : en_blocked) EXPECT_EQ(line.get<std::string>().find("is required"), std::string::npos) << line;
    // The line under a field starts where its field starts, in Japanese as in English and German.
    ASSERT_TRUE(r["hints"].contains("ja-720")) << r["hints"];
    EXPECT_FALSE(r["hints"]["ja-720"].empty());
    for (const auto& [at, offsets] : r["hints"].items())
        for (const json& o : offsets) EXPECT_LE(std::abs(o[1].get<int>()), 1) << at << " " << o;

    // The Ship tab's cards: each the answer of the last action, the file a refusal is about named
    // on it, the moved folder's card true to what moved with it, a stop told with what it left.
    const json& cards = r["cards"];
    ASSERT_TRUE(cards.is_object()) << r.dump(2);
    EXPECT_EQ(cards["afterRefusal"]["errors"], 0) << cards;
    EXPECT_EQ(cards["afterRefusal"]["pass"], "Verified: the file matches the manifest.") << cards;
    // Where a copied delivery was written is told in the page's language, with the back end's
    // line as its tooltip; the file recorded outside is a row of the list, not a line in English.
    const json& moved = cards["verifyMoved"];
    for (const char* lang : {"en", "de"}) {
        const std::string note = moved[lang]["note"];
        EXPECT_NE(note.find("/Volumes/RAID/Deliveries/TheBand_NightDrive"), std::string::npos) << moved;
        EXPECT_EQ(note.find("recorded outside"), std::string::npos) << moved;
        EXPECT_EQ(moved[lang]["lang"], lang) << moved;
        EXPECT_TRUE(moved[lang]["title"].get<std::string>().starts_with("this delivery was moved or copied from ")) << moved;
        EXPECT_EQ(moved[lang]["rows"].size(), 1u) << moved;
    }
    EXPECT_NE(moved["en"]["note"], moved["de"]["note"]) << moved;
    EXPECT_EQ(cards["notOurs"], "\u201c01_Intro_ADMBWF.wav\u201d in /tmp/Deliveries/TheBand_NightDrive/ADMBWF");
    EXPECT_EQ(cards["leftClaim"], "\u201cmanifest.json\u201d in /tmp/Deliveries/TheBand_NightDrive__ship");
    EXPECT_EQ(cards["sourceGone"], "\u201cExample Master.wav\u201d in " + home.path().string());
    EXPECT_NE(cards["moved"].get<std::string>().find("moved with it"), std::string::npos) << cards["moved"];
    EXPECT_TRUE(cards["stopped"].get<std::string>().starts_with("The delivery was stopped")) << cards["stopped"];
    EXPECT_NE(cards["namesAfterSwitch"].get<std::string>().find("BjrklfusBand"), std::string::npos) << cards;
    EXPECT_EQ(cards["namesAfterSwitch"].get<std::string>().find("Bjrklfusband"), std::string::npos) << cards;

    // Replayed from the Ship tab, the tutorial shows its card on the QC tab it points at.
    EXPECT_EQ(r["tour"]["tab"], "tab-qc") << r["tour"];
    EXPECT_EQ(r["tour"]["card"], "Pick the target spec") << r["tour"];

    // The Stereo tab in Japanese: labels in Japanese, the table's katakana words whole.
    ASSERT_TRUE(r.value("stereoShown", false)) << run.err;
    for (const auto& [width, seen] : r["stereo"].items()) {
        EXPECT_EQ(seen["broken"], json::array()) << width;
        // No Latin word of the table parted inside ("Adjustmen / t") in the languages written with them.
        for (const auto& [lang, broken] : seen["latin"].items()) EXPECT_EQ(broken, json::array()) << width << " " << lang;
        EXPECT_EQ(seen["latin"].size(), 4u) << width;
        // The table fits its card, the Reference column is as wide as its numbers need and no
        // wider, and at the narrowest window a platform's name reads in two lines at most
        // ("Spotify (Normal, / default)") while a note beside it gets more than a word a line.
        ASSERT_EQ(seen["columns"].size(), 5u) << width;
        for (const auto& [lang, columns] : seen["columns"].items()) {
            EXPECT_EQ(columns["past"], 0) << width << " " << lang;
            EXPECT_LE(columns["referenceSpare"].get<int>(), 12) << width << " " << lang << " " << columns;
            EXPECT_LE(columns["nameLines"].get<int>(), 2) << width << " " << lang << " " << columns;
            if (lang != "ja") {
                EXPECT_LE(columns["noteLines"].get<int>(), 5) << width << " " << lang << " " << columns;
            }
        }
        EXPECT_EQ(seen["sideways"], 0) << width;
        for (const json& label : seen["tiles"])
            EXPECT_FALSE(std::regex_search(label.get<std::string>(), std::regex("^[A-Za-z ]+$"))) << width << " " << label;
        EXPECT_FALSE(seen["basis"].get<std::string>().starts_with("Measured")) << seen["basis"];
    }

    // The manual window in Japanese keeps its katakana words whole as well, at its own width
    // and wider; in Japanese and German no command set as code is parted at a hyphen and
    // nothing reaches past its page.
    for (const char* lang : {"ja", "de"}) {
        for (const char* width : {"820", "880"}) {
            const json& manual = r["manual"][lang][width];
            ASSERT_TRUE(manual.is_object()) << lang << " " << width << " " << r["manual"];
            EXPECT_EQ(manual["lang"], lang);
            EXPECT_EQ(manual["width"].dump(), width) << manual;
            if (std::string_view(lang) == "ja") {
                EXPECT_GT(manual["words"].get<int>(), 50);
            }
            EXPECT_EQ(manual["broken"], json::array()) << lang << " " << width;
            EXPECT_EQ(manual["past"], json::array()) << lang << " " << width;
            EXPECT_EQ(manual["sideways"], 0) << lang << " " << width;
        }
    }

    // The manual opened from the Help menu while the main window is dark is dark too, and
    // every kind of its text reads at 4.5:1 or more against what is drawn beneath it; turned
    // light in the main window, the open manual follows.
    for (const char* lang : {"en", "de", "ja"}) {
        for (const char* width : {"720", "880"}) {
            const json& seen = r["manualDark"][lang][width];
            ASSERT_TRUE(seen.is_object()) << lang << " " << width << " " << r["manualDark"];
            EXPECT_EQ(seen["theme"], "dark") << lang << " " << width;
            EXPECT_EQ(seen["lang"], lang);
            EXPECT_EQ(seen["width"].dump(), width);
            EXPECT_LT(seen["page"].get<double>(), 0.05) << lang << " " << width << " " << seen;
            // Links and quotes too where a page has them.
            for (const char* kind : {"prose", "headings", "cells", "code"})
                EXPECT_TRUE(seen["worst"].contains(kind)) << lang << " " << width << " " << kind << " " << seen;
            for (const auto& [kind, worst] : seen["worst"].items())
                EXPECT_GE(worst["ratio"].get<double>(), 4.5) << lang << " " << width << " " << kind << " " << seen;
        }
    }
    EXPECT_EQ(r["badTheme"],
              json::parse(R"({"ok":false,"value":"invalid args `theme` for command `manual_theme`: expected \"light\" or \"dark\""})"));
    const json& followed = r["manualFollowed"];
    ASSERT_TRUE(followed.is_object()) << r.dump(2);
    EXPECT_EQ(followed["theme"], "light");
    // And into German with the main window, while it stays open.
    EXPECT_TRUE(r.value("manualLanguage", std::string()).starts_with("de|")) << r["manualLanguage"];
    EXPECT_GT(followed["page"].get<double>(), 0.8) << followed;

    if (shots != nullptr) {
        EXPECT_EQ(r["shotFailures"], json::array());
        for (const json& shot : r["shots"]) std::printf("picture: %s\n", shot.get<std::string>().c_str());
        // The contrasts measured beside the pictures, for whoever looks at them.
        std::printf("manual in the dark: %s\nmanual turned light: %s\n", r["manualDark"].dump().c_str(),
                    followed.dump().c_str());
    }
}

TEST(ShellGui, StartUpFailuresEndWithStatus101) {
    test::TempDir home;
    const auto context = run_window(home.path(), {}, {{"TAVIK_TEST_FAIL_CONTEXT", "1"}});
    EXPECT_EQ(context.status, 101);
    EXPECT_NE(context.err.find("generated context panicked during creation"), std::string::npos) << context.err;

    const auto no_display = run_window(home.path(), {}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(no_display.status, 101);
    EXPECT_NE(no_display.err.find("error while running TAVIK QC: "), std::string::npos) << no_display.err;
}

}  // namespace
}  // namespace tavik
