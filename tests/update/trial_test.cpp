// The launcher's judgement of a release on trial, over an install folder laid out by the
// install itself (no network: the package is in hand).
#include "update/trial.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "core/owned_fd.hpp"
#include "encode/child_process.hpp"
#include "update/install_tree.hpp"
#include "update/release_start.hpp"
#include "update_support.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

using test::TarEntry;
using test::TempDir;

// An install folder running 1.0.14, with 1.0.15 installed on trial; its program is `program`.
InstallLayout install_on_trial(const fs::path& prefix, const std::string& program) {
    const auto layout = *locate_install(test::make_install_prefix(prefix));
    auto scratch = InstallScratch::create(layout);
    EXPECT_TRUE(scratch);
    OwnedFd fd(test::open_bytes(scratch->folder(), test::make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, program, 0755}})));
    auto installed = install_release(layout, "1.0.15", *scratch, fd.get());
    EXPECT_TRUE(installed) << installed.error().full();
    return layout;
}

template <typename Pred>
bool soon(Pred pred) {
    for (int i = 0; i < 1000; ++i, ::usleep(10'000))
        if (pred()) return true;
    return false;
}

TEST(Trial, AStartThatHangsPastTheLimitIsGivenUpOnAndOneStillStartingIsLeftAlone) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const auto layout = install_on_trial(
        prefix, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.15'; exit 0; fi\nexec sleep 30\n");
    const std::string launcher = (prefix / "bin/tavik-qc-cli").string();

    // The trial start hangs.
    auto hung = encode::spawn_with_pipes(launcher, {}, encode::ChildInput::None);
    ASSERT_TRUE(hung);
    ASSERT_TRUE(soon([&] { return fs::exists(prefix / "trial-start"); }));
    // Within the limit another start leaves the trial to it.
    const auto meanwhile = test::start_program(launcher, dir.path() / "meanwhile.txt", {"--version"});
    EXPECT_EQ(meanwhile.output, "tavik-qc-cli 1.0.15\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));

    // Past the limit (its start moved back in time) the next start gives up on it.
    std::string claim = test::read_file_text(prefix / "trial-start");
    claim = claim.substr(0, claim.rfind(' ')) + " " + std::to_string(std::time(nullptr) - kTrialLimit.count() - 1) + "\n";
    test::write_bytes(prefix / "trial-start", claim);
    const auto after = test::start_program(launcher, dir.path() / "after.txt");
    encode::kill_and_reap(hung->pid);
    EXPECT_EQ(after.output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_EQ(begin_release_start(layout), "the update to 1.0.15 could not start, so 1.0.14 is current again");
}

TEST(Trial, AStartThatEndsWithoutConfirmingIsJudgedByTheNextOneWhoseeverIdItHad) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    // It exits with 0 but never confirms: a start that did not answer is no proof.
    install_on_trial(prefix, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tavik-qc-cli 1.0.15'; exit 0; fi\necho new\n");
    const fs::path launcher = prefix / "bin/tavik-qc-cli";
    EXPECT_EQ(test::start_program(launcher, dir.path() / "first.txt").output, "new\n");
    // The id of the start is now another live process's (this one): its start time tells.
    std::string claim = test::read_file_text(prefix / "trial-start");
    claim = std::to_string(::getpid()) + claim.substr(claim.find(' '));
    test::write_bytes(prefix / "trial-start", claim);
    EXPECT_EQ(test::start_program(launcher, dir.path() / "second.txt").output, "old\n");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.14"));
    EXPECT_FALSE(fs::exists(prefix / "trial"));
}

TEST(Trial, TheStartOfTheReleaseOnTrialConfirmsItAndOnlyItAndTheOneBeforeAreKept) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    fs::create_directories(prefix / "versions/1.0.13/bin");
    const auto old_layout = install_on_trial(prefix, test::release_program("1.0.15"));
    const auto layout = *locate_install(prefix / "versions/1.0.15/bin/tavik-qc-cli");
    // A start of another release neither claims nor ends the trial.
    EXPECT_EQ(begin_release_start(old_layout), std::nullopt);
    confirm_release_start(old_layout);
    EXPECT_TRUE(fs::exists(prefix / "trial"));
    EXPECT_FALSE(fs::exists(prefix / "trial-start"));
    // Its own start claims it and, once it works, confirms it.
    EXPECT_EQ(begin_release_start(layout), std::nullopt);
    EXPECT_TRUE(fs::exists(prefix / "trial-start"));
    confirm_release_start(layout);
    EXPECT_FALSE(fs::exists(prefix / "trial"));
    EXPECT_FALSE(fs::exists(prefix / "trial-start"));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));
    EXPECT_EQ(test::start_program(prefix / "bin/tavik-qc-cli", dir.path() / "out.txt").output, "new\n");
}

}  // namespace
}  // namespace tavik::update
