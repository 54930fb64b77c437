/*
 * Builds, visits and deletes a very deep folder chain by moving the process's working folder one
 * short relative name at a time. That folder is shared by the whole process, so enter() must be
 * paired with leave().
 */
#include "support/deep_folders.hpp"

#include <climits>

namespace tavik::test {
namespace {

constexpr const char* kDeepStep =
    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
    "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd";

}  // namespace

DeepFolders::DeepFolders(const std::filesystem::path& top, std::size_t over)
    : top_(top), was_(std::filesystem::current_path()), full_(top) {
    std::filesystem::current_path(top_);
    while (full_.native().size() < PATH_MAX + over) {
        std::filesystem::create_directory(kDeepStep);
        std::filesystem::current_path(kDeepStep);
        full_ /= kDeepStep;
        ++depth_;
    }
    std::filesystem::current_path(was_);
}

DeepFolders::~DeepFolders() {
    enter();
    for (int i = 0; i < depth_; ++i) {
        // Stepping out first leaves the child removable by its short name, and its own subfolder
        // is already gone by then.
        std::filesystem::current_path("..");
        std::filesystem::remove_all(kDeepStep);
    }
    std::filesystem::current_path(was_);
}

void DeepFolders::enter() const {
    std::filesystem::current_path(top_);
    for (int i = 0; i < depth_; ++i) std::filesystem::current_path(kDeepStep);
}

void DeepFolders::leave() const { std::filesystem::current_path(was_); }

}  // namespace tavik::test
