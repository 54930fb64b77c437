#include <string_view>
#include <vector>

#include <unistd.h>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tavik::cli::run(words, stdin, stdout, stderr, ::isatty(STDERR_FILENO) == 1,
                          ::isatty(STDOUT_FILENO) == 1);
}
