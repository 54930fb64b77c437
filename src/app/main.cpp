#include <cstdio>
#include <cstring>

#include "app/shell.hpp"
#include "app_config/context.hpp"

int main(int argc, char** argv) {
    // The check mode an update starts a new release in before making it current: it must
    // answer without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        const auto version = tavik::app_config::semver_text(tavik::app_config::builtin_app_identity().version);
        std::printf("tavik-qc %s\n", version.c_str());
        return 0;
    }
    return tavik::app::run_shell(argc, argv);
}
