#pragma once
// A fresh temporary folder per test, removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace tavik::test {

// The whole content of a file as bytes in a string; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace tavik::test
