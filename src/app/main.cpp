#include "app/shell.hpp"

int main(int argc, char** argv) { return tavik::app::run_shell(argc, argv); }
