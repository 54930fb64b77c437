#pragma once
// tavik-qc: the desktop window. A wx frame with a web view that shows the page stored in
// the program, the bridge that carries the page's commands to the same dispatcher the
// command-line front end drives, the native menu, dialogs, drag and drop with real paths,
// and the manual window.
//
// Start-up: the application context is built on a thread of its own with an 8 MiB stack;
// then the toolkit is started (no display: "error while running TAVIK QC: …", status 101);
// then the main window is created, the managed state is set up once, and the page loads.
namespace tavik::app {

class ShellHooks;

// The whole program; the process's exit status. "--version" alone prints the version and
// needs no display: an update starts a new release that way before making it current.
// `hooks`: a test build's look inside the running window (shell_window.hpp); none in the
// program itself.
int run_shell(int argc, char** argv, ShellHooks* hooks = nullptr);

}  // namespace tavik::app
