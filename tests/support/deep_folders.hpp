#pragma once
// A chain of folders whose full name is longer than the system's path limit, made and
// removed from the working folder a step at a time, since no call takes its full name.
#include <cstddef>
#include <filesystem>

namespace tavik::test {

class DeepFolders {
public:
    // The chain under `top`, longer than the path limit by at least `over` bytes.
    DeepFolders(const std::filesystem::path& top, std::size_t over);
    // Removes the chain and everything in it.
    ~DeepFolders();
    DeepFolders(const DeepFolders&) = delete;
    DeepFolders& operator=(const DeepFolders&) = delete;

    const std::filesystem::path& full() const { return full_; }
    // Works in the deepest folder until leave().
    void enter() const;
    void leave() const;

private:
    std::filesystem::path top_;
    std::filesystem::path was_;
    std::filesystem::path full_;
    int depth_ = 0;
};

}  // namespace tavik::test
