#pragma once
// What the command tests share: reading back a written report.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavik::test {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tavik::test
