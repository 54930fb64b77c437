// The window under a virtual display: the test build of tavik-qc runs a script in its page
// through the real bridge and writes what it saw to a report file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/example_master.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace {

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
Run run_window(const fs::path& home, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
    const fs::path err_file = home / "stderr.txt";
    const fs::path report_file = home / "report.json";
    fs::remove(report_file);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        for (const char* dir : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const fs::path p = home / dir;
            fs::create_directories(p);
            setenv(dir, p.c_str(), 1);
        }
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        for (const auto& [k, v] : env) {
            if (v.empty()) {
                unsetenv(k.c_str());
            } else {
                setenv(k.c_str(), v.c_str(), 1);
            }
        }
        if (!freopen(err_file.c_str(), "w", stderr)) _exit(127);
        std::vector<std::string> all = {TAVIK_QC_TEST_PATH, "--test-report", report_file.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    Run run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.err = read_file(err_file);
            ADD_FAILURE() << "the window did not finish in time; its errors:\n" << run.err;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = read_file(err_file);
    const std::string text = read_file(report_file);
    if (!text.empty()) run.report = json::parse(text, nullptr, false);
    return run;
}

fs::path script_with_master(const fs::path& dir, const fs::path& master) {
    const fs::path script = dir / "main_window.js";
    std::ofstream out(script, std::ios::binary);
    out << "const MASTER = " << json(master.string()).dump() << ";\n";
    if (const char* keep = std::getenv("TAVIK_GUI_KEEP_OPEN_MS")) out << "const KEEP_OPEN_MS = " << std::atoi(keep) << ";\n";
    out << read_file(fs::path(TAVIK_GUI_SCRIPTS) / "main_window.js");
    return script;
}

std::vector<std::string> labels_of(const json& menu_bar) {
    std::vector<std::string> out;
    for (const auto& m : menu_bar) {
        out.push_back(m["title"].get<std::string>());
        for (const auto& item : m["items"]) {
            if (item.is_object() && !item["id"].get<std::string>().empty()) out.push_back(item["label"]);
        }
    }
    return out;
}

TEST(ShellGui, TheWindowCarriesThePageAndItsCommands) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under xvfb-run";
    test::TempDir home;
    const fs::path master = home.path() / "Mix Master.wav";
    test::write_example_master(master, {.seconds = 3.0});
    const auto run = run_window(home.path(), {"--test-script", script_with_master(home.path(), master).string()}, {});
    ASSERT_EQ(run.status, 0) << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.err;
    ASSERT_FALSE(r.contains("error")) << r["error"];

    EXPECT_EQ(r["window"], json::parse(R"({"title":"TAVIK QC","width":880,"height":780,"minWidth":720,"minHeight":560})"));
    EXPECT_EQ(r["origin"], "tavik://app");
    EXPECT_EQ(r["secure"], true);
    EXPECT_GT(r["styleRules"].get<int>(), 0) << "the page's style sheet was dropped";
    ASSERT_EQ(r["specs"]["ok"], true);
    EXPECT_EQ(r["specs"]["value"].size(), 20u);
    EXPECT_EQ(r["appName"]["value"], "TAVIK QC");
    EXPECT_EQ(r["appVersion"]["value"], "1.0.14");
    EXPECT_EQ(r["notGranted"], json::parse(R"({"ok":false,"value":"Command plugin:window|close not allowed by ACL"})"));
    EXPECT_EQ(r["unknown"], json::parse(R"({"ok":false,"value":"Command no_such_command not found"})"));
    EXPECT_EQ(r["openPath"], json::parse(R"({"ok":false,"value":"Not allowed to open path /etc/passwd"})"));
    EXPECT_EQ(r["background"], json::parse(R"({"ok":true,"value":[]})")) << "a byte answer arrives as bytes";
    EXPECT_EQ(r["bugReport"]["value"]["build"], "linux-x64");
    ASSERT_TRUE(r["check"].is_array()) << r["check"];
    EXPECT_NE(std::find(r["check"].begin(), r["check"].end(), "Channel count"), r["check"].end()) << r["check"];

    EXPECT_EQ(labels_of(r["menuBefore"]),
              (std::vector<std::string>{"File", "Open File\u2026", "Open Folder\u2026", "Export Report\u2026",
                                        "Settings\u2026", "Edit", "View", "Go to Start", "Toggle Light / Dark",
                                        "Window", "Help", "TAVIK QC Manual", "Interactive Tutorial",
                                        "Check for Updates\u2026", "Report a Problem\u2026"}));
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
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/blank", "mailto:qc@example.com",
                                                "https://example.com/shift", "tel:+100"}));

    EXPECT_EQ(r["manual1"]["ok"], true) << r["manual1"];
    EXPECT_EQ(r["manual2"]["ok"], true) << r["manual2"];
    EXPECT_EQ(std::count(r["windows"].begin(), r["windows"].end(), "manual"), 1) << r["windows"];

    EXPECT_EQ(r["dragEvents"], json::parse(R"(["drag-enter","drag-over","drag-leave","drag-drop"])"));
    EXPECT_EQ(r["dropped"]["paths"], json::array({master.string()}));
    if (r["qcTab"] == true) {
        EXPECT_EQ(r["card"], true) << "the checked master's result card did not appear";
    } else {
        std::printf("note: the page has no QC tab yet; the result card was not looked for\n");
    }
    EXPECT_TRUE(r["storedBefore"].is_null());

    // Local storage survives a restart.
    const fs::path again = home.path() / "restart.js";
    fs::copy_file(fs::path(TAVIK_GUI_SCRIPTS) / "restart.js", again);
    const auto second = run_window(home.path(), {"--test-script", again.string()}, {});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.report["stored"], "kept") << second.err;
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
