#pragma once
// tavik-qc: the desktop window. A wx frame with a web view that shows the page stored in
// the program, the bridge that carries the page's commands to the same dispatcher the
// command-line front end drives, the native menu, dialogs, drag and drop with real paths,
// and the manual window.
//
// Start-up: the application context is built on a thread of its own with an 8 MiB stack;
// then the toolkit is started (no display: "error while running TAVIK QC: …", status 101);
// then the main window is created, the managed state is set up once, and the page loads.
#include <filesystem>
#include <optional>
#include <string>

namespace tavik::app {

struct ShellOptions {
    // The folder that holds "resources/manual"; none: beside the program (installed or in
    // the build tree).
    std::optional<std::filesystem::path> resource_dir;
    // Only in the test build: a script run in the page once it has loaded, and the file
    // its report is written to.
    std::optional<std::filesystem::path> test_script;
    std::optional<std::filesystem::path> test_report;
};

// The whole program; the process's exit status.
int run_shell(int argc, char** argv);

}  // namespace tavik::app
