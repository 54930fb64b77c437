#include "app/window_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik::app {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// A uid no account of the test machine has; only root may give a file to it.
constexpr uid_t kOtherAccount = 4242;

// An environment variable set (or unset) for one scope.
class EnvFor {
public:
    EnvFor(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* was = std::getenv(name)) was_ = was;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvFor() {
        if (was_) ::setenv(name_, was_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> was_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Without a runtime folder of the user's own (none set, or another account's kept by su),
// the locks go to a folder of the user's cache that only the user may write into; one there
// that is another account's is not used at all.
TEST(WindowPlace, TheLocksLieInAFolderOnlyTheUserMayWriteInto) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path()), home = base / "home", runtime = base / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const EnvFor no_cache("XDG_CACHE_HOME", std::nullopt);
    const EnvFor at_home("HOME", home.string());
    {
        const EnvFor own("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(window_place_folder(), runtime);
    }
    {
        const EnvFor none("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(window_place_folder(), home / ".cache/tavik-qc");
        EXPECT_EQ(mode_of(home / ".cache"), 0700u);
        EXPECT_EQ(mode_of(home / ".cache/tavik-qc"), 0700u);
    }
    {
        // A shared folder others may write into is no runtime folder of the user's.
        ::chmod(runtime.c_str(), 01777);
        const EnvFor shared("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(window_place_folder(), home / ".cache/tavik-qc");
    }
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another account";
    ::chmod(runtime.c_str(), 0700);
    ASSERT_EQ(::chown(runtime.c_str(), kOtherAccount, kOtherAccount), 0);
    const EnvFor theirs("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(window_place_folder(), home / ".cache/tavik-qc");
    ASSERT_EQ(::chown((home / ".cache/tavik-qc").c_str(), kOtherAccount, kOtherAccount), 0);
    EXPECT_EQ(window_place_folder(), std::nullopt);
}

// A lock file the toolkit would stop on with a message box counts as a place taken.
TEST(WindowPlace, ALockFileThatIsNotTheUsersOwnIsAPlaceTaken) {
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const auto file = [&](const char* name, mode_t mode) {
        const fs::path p = base / name;
        FILE* f = std::fopen(p.c_str(), "w");
        if (f) std::fclose(f);
        ::chmod(p.c_str(), mode);
        return p;
    };
    EXPECT_FALSE(window_place_foreign(base / "missing"));
    EXPECT_FALSE(window_place_foreign(file("own", 0600)));
    EXPECT_TRUE(window_place_foreign(file("open", 0644)));
    fs::create_symlink(base / "own", base / "link");
    EXPECT_TRUE(window_place_foreign(base / "link"));
    fs::create_directory(base / "folder");
    EXPECT_TRUE(window_place_foreign(base / "folder"));
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
    const fs::path theirs = file("theirs", 0600);
    ASSERT_EQ(::chown(theirs.c_str(), kOtherAccount, kOtherAccount), 0);
    EXPECT_TRUE(window_place_foreign(theirs));
}

}  // namespace TAVIK_UNITY_ID
}  // namespace tavik::app
