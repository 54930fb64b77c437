#pragma once
// A fresh temporary folder per test, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <vector>

namespace tavik::test {

// The whole content of a file as bytes in a string; empty when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

// The names of a folder's entries, sorted.
std::vector<std::string> folder_names(const std::filesystem::path& dir);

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
