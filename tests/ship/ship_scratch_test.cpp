#include "ship/ship_scratch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "core/io.hpp"
#include "core/sha256.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string digest_of(std::string_view text) {
    return sha256_hex(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

auto never = [](CancelStage, const fs::path&) { return false; };

TEST(ShipScratch, CopiesThroughAVerifiedScratchFile) {
    test::TempDir dir;
    const std::string content(200000, 'x');
    test::write_file(dir / "src.wav", test::bytes_of(content));
    const fs::path dest = dir / "out" / "Root" / "ADMBWF" / "01_X.wav";
    std::vector<CancelStage> stages;
    std::vector<std::string> guarded_while_copying;
    auto record = [&](CancelStage s, const fs::path&) {
        stages.push_back(s);
        if (s == CancelStage::Copying) guarded_while_copying = interrupt_guarded_paths();
        return false;
    };
    const auto digest = copy_file_via_scratch(dir / "src.wav", dest, record);
    // The ".part" was guarded against the ending signals while it was written, and only then.
    ASSERT_EQ(guarded_while_copying.size(), 1u);
    EXPECT_TRUE(guarded_while_copying[0].ends_with(".01_X.wav.part")) << guarded_while_copying[0];
    EXPECT_TRUE(interrupt_guarded_paths().empty());
    ASSERT_TRUE(digest) << fmt_ship_error(digest.error());
    EXPECT_EQ(*digest, digest_of(content));
    EXPECT_EQ(test::read_file_text(dest), content);
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"01_X.wav"});
    // The source is read once, hashed as it is copied (a read of the whole, one finding
    // the end), the copy once more to verify it.
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::Copying), 2);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::HashingSource), 1);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), CancelStage::HashingScratch), 2);
    EXPECT_EQ(stages.front(), CancelStage::BeforeScratch);
    EXPECT_EQ(stages.back(), CancelStage::BeforePromote);
}

// How a master changes under a copy: a render or a sync client cutting it, growing it, or
// rewriting bytes in place and putting the modification time back; or a user renaming it, which
// changes no byte.
enum class Change { Truncate, Append, RewriteKeepingMtime, Rename };

void change_source(const fs::path& p, Change how) {
    if (how == Change::Rename) {
        fs::rename(p, p.parent_path() / "Mix (renamed).wav");
        return;
    }
    struct stat before{};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string other(std::min<std::size_t>(4096, static_cast<std::size_t>(before.st_size) / 2), 'Z');
    const auto n = static_cast<ssize_t>(other.size());
    switch (how) {
        case Change::Truncate: ASSERT_EQ(::ftruncate(fd, before.st_size / 2), 0); break;
        case Change::Append: ASSERT_EQ(::pwrite(fd, other.data(), other.size(), before.st_size), n); break;
        case Change::RewriteKeepingMtime: ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), n); break;
        case Change::Rename: break;  // taken above
    }
    ::close(fd);
    if (how != Change::RewriteKeepingMtime) return;
    // The modification time put back; the change time moves on, once the clock has
    // (a coarse file-system clock may still show the fixture's own write).
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    struct stat after{};
    do {
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A source changed while it is copied (here once the copy has read its first block, from
// the copy loop's own poll) is not delivered, whatever the bytes that were copied: the
// copy is held to the file it began with, or to the master that was checked. One renamed
// meanwhile is gone from where the plan found it, and said so, not called changed.
TEST(ShipScratch, ASourceChangedDuringTheCopyIsNotDelivered) {
    for (const std::size_t size : {std::size_t{300'000}, kShipCopyBytes + 12345}) {
        for (const Change how : {Change::Truncate, Change::Append, Change::RewriteKeepingMtime, Change::Rename}) {
            for (const bool checked : {false, true}) {
                SCOPED_TRACE(fmt::format("{} bytes, change {}, checked stamp {}", size, static_cast<int>(how), checked));
                test::TempDir dir;
                const fs::path src = dir / "Mix.wav";
                test::write_file(src, test::bytes_of(std::string(size, 'm')));
                const auto stamp = file_stamp(src);
                int copying = 0;
                auto hook = [&](CancelStage s, const fs::path&) {
                    if (s == CancelStage::Copying && ++copying == 2) change_source(src, how);
                    return false;
                };
                const auto r = copy_file_via_scratch(src, dir / "out" / "01.wav", hook, false,
                                                     checked ? stamp : std::nullopt);
                ASSERT_GE(copying, 2);
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), how == Change::Rename ? ShipError(ship_error::SourceMissing{src})
                                                           : ShipError(ship_error::ChangedWhileDelivered{src, checked}));
                EXPECT_TRUE(names_in(dir / "out").empty());
            }
        }
    }
    // A master changed after its check and before its copy began is refused before a byte
    // is written; the text says what happened.
    test::TempDir dir;
    test::write_file(dir / "Mix.wav", test::bytes_of(std::string(1000, 'm')));
    const auto checked = file_stamp(dir / "Mix.wav");
    change_source(dir / "Mix.wav", Change::RewriteKeepingMtime);
    const auto r = copy_file_via_scratch(dir / "Mix.wav", dir / "out" / "01.wav", never, false, checked);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()), "the master changed while it was delivered");
    EXPECT_TRUE(names_in(dir / "out").empty());
    EXPECT_EQ(fmt_ship_error(ship_error::ChangedWhileDelivered{"/s/Mix.atmos.audio", false}),
              "/s/Mix.atmos.audio changed while it was delivered");
}

// What a backup, an indexer or a user does to a master's metadata while it is copied: a
// second name for it (a link-based backup: `cp -al`, `rsync --link-dest`), its mode, an
// extended attribute. The change time moves; no byte does.
enum class Touch { HardLink, Chmod, Xattr };

void touch_metadata(const fs::path& p, Touch how) {
    struct stat before{}, after{};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    // Repeated until the change time shows it (a coarse file-system clock may still show the
    // fixture's own write).
    int i = 0;
    do {
        switch (how) {
            case Touch::HardLink:
                ASSERT_EQ(::link(p.c_str(), fmt::format("{}.snapshot{}", p.string(), i).c_str()), 0);
                break;
            case Touch::Chmod: ASSERT_EQ(::chmod(p.c_str(), i % 2 ? 0644 : 0640), 0); break;
            case Touch::Xattr: {
                const std::string value = std::to_string(i);
                if (::setxattr(p.c_str(), "user.indexed", value.data(), value.size(), 0) != 0) {
                    ASSERT_EQ(::chmod(p.c_str(), i % 2 ? 0644 : 0640), 0);  // a volume without them
                }
                break;
            }
        }
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
        ++i;
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A master whose metadata alone changed while it was copied is delivered: its bytes are read
// again and read as what was copied. A write whose modification time was put back is told
// apart by the same read (the case above); the second read is the only cost.
TEST(ShipScratch, AMetadataChangeDuringTheCopyDoesNotStopIt) {
    for (const std::size_t size : {std::size_t{300'000}, kShipCopyBytes + 12345}) {
        for (const Touch how : {Touch::HardLink, Touch::Chmod, Touch::Xattr}) {
            for (const bool checked : {false, true}) {
                SCOPED_TRACE(fmt::format("{} bytes, touch {}, checked stamp {}", size, static_cast<int>(how), checked));
                test::TempDir dir;
                const fs::path src = dir / "src" / "Mix.wav";
                fs::create_directories(src.parent_path());
                const std::string content(size, 'm');
                test::write_file(src, test::bytes_of(content));
                const auto stamp = file_stamp(src);
                int copying = 0, hashing = 0;
                auto hook = [&](CancelStage s, const fs::path&) {
                    if (s == CancelStage::Copying && ++copying == 2) touch_metadata(src, how);
                    hashing += s == CancelStage::HashingSource;
                    return false;
                };
                const auto r = copy_file_via_scratch(src, dir / "out" / "01.wav", hook, false,
                                                     checked ? stamp : std::nullopt);
                ASSERT_GE(copying, 2);
                ASSERT_TRUE(r) << fmt_ship_error(r.error());
                EXPECT_EQ(*r, digest_of(content));
                EXPECT_EQ(test::read_file_text(dir / "out" / "01.wav"), content);
                EXPECT_GT(hashing, 1);  // read again
            }
        }
    }
}

// A delivery ended by a signal while it copies (a scheduler's alarm, a user signal, a
// kill) leaves no ".part" behind; one that meets a file-size limit fails the write and
// cleans up, the process going on.
TEST(ShipScratch, AnEndingSignalOrAFileSizeLimitLeavesNoPartBehind) {
    const std::vector<int> signals = interrupt_cleanup_signals();
    const auto in_child = [&](const std::function<int()>& body) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (const int s : signals) std::signal(s, SIG_DFL);
            std::signal(SIGXFSZ, SIG_DFL);
            const struct rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    };
    for (const int sig : {SIGTERM, SIGALRM, SIGUSR1}) {
        SCOPED_TRACE(sig);
        test::TempDir dir;
        test::write_file(dir / "src", test::bytes_of(std::string(300'000, 'm')));
        const int status = in_child([&] {
            auto hook = [&](CancelStage s, const fs::path&) {
                if (s == CancelStage::Copying) ::raise(sig);
                return false;
            };
            (void)copy_file_via_scratch(dir / "src", dir / "out" / "01.wav", hook);
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(names_in(dir / "out").empty());
    }
    test::TempDir dir;
    test::write_file(dir / "src", test::bytes_of(std::string(300'000, 'm')));
    const int status = in_child([&] {
        const struct rlimit small{100'000, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &small);
        const auto r = copy_file_via_scratch(dir / "src", dir / "out" / "01.wav", never);
        const auto* e = r ? nullptr : std::get_if<ship_error::Io>(&r.error());
        return e && e->operation == "write" && e->error == io_error(EFBIG).message ? 0 : 1;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(names_in(dir / "out").empty());
}

TEST(ShipScratch, EmptySourcePollsEachPassOnce) {
    test::TempDir dir;
    test::write_file(dir / "empty", {});
    std::vector<CancelStage> stages;
    auto record = [&](CancelStage s, const fs::path&) {
        stages.push_back(s);
        return false;
    };
    const auto digest = copy_file_via_scratch(dir / "empty", dir / "copy", record);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, digest_of(""));
    EXPECT_EQ(stages, (std::vector<CancelStage>{CancelStage::BeforeScratch, CancelStage::Copying,
                                                CancelStage::HashingSource, CancelStage::HashingScratch,
                                                CancelStage::BeforePromote}));
}

TEST(ShipScratch, ReplacesADestinationOnlyWhenAllowed) {
    test::TempDir dir;
    test::write_file(dir / "src", test::bytes_of("new"));
    test::write_file(dir / "dest", test::bytes_of("old"));
    const auto r = copy_file_via_scratch(dir / "src", dir / "dest", never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ShipError(ship_error::NameTaken{dir / "dest"})) << fmt_ship_error(r.error());
    EXPECT_EQ(test::read_file_text(dir / "dest"), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dest", "src"}));

    auto staged = stage_output_file(bytes("manifest"), dir / "dest", never);
    ASSERT_TRUE(staged);
    const fs::path scratch = staged->path();
    EXPECT_FALSE(promote_scratch(std::move(*staged), dir / "dest", false));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(test::read_file_text(dir / "dest"), "old");

    // Allowed, the verified copy takes the destination's place in one rename.
    ASSERT_EQ(copy_file_via_scratch(dir / "src", dir / "dest", never, true), digest_of("new"));
    EXPECT_EQ(test::read_file_text(dir / "dest"), "new");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dest", "src"}));
}

TEST(ShipScratch, CancellationAndFailuresLeaveNoScratchBehind) {
    test::TempDir dir;
    test::write_file(dir / "src", test::bytes_of("data"));
    for (CancelStage stop : {CancelStage::BeforeScratch, CancelStage::Copying, CancelStage::HashingSource,
                             CancelStage::HashingScratch, CancelStage::BeforePromote}) {
        SCOPED_TRACE(cancel_stage_name(stop));
        auto cancel = [&](CancelStage s, const fs::path&) { return s == stop; };
        const auto r = copy_file_via_scratch(dir / "src", dir / "out" / "dest", cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_ship_error(r.error()).substr(0, 29 + cancel_stage_name(stop).size()),
                  fmt::format("cancelled by caller at stage {}", cancel_stage_name(stop)));
        EXPECT_FALSE(fs::exists(dir / "out" / "dest"));
        if (fs::exists(dir / "out")) {
            EXPECT_TRUE(names_in(dir / "out").empty());
        }
    }

    const auto missing = copy_file_via_scratch(dir / "gone", dir / "new" / "dest", never);
    ASSERT_FALSE(missing);
    EXPECT_EQ(fmt_ship_error(missing.error()), "source missing: " + (dir / "gone").string());
    EXPECT_FALSE(fs::exists(dir / "new"));

    const auto mismatch = write_bytes_via_scratch(bytes("text"), digest_of("other"), dir / "S.atmos",
                                                  dir / "out" / "S.atmos", never);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(std::holds_alternative<ship_error::ShaMismatch>(mismatch.error()));
    EXPECT_FALSE(fs::exists(dir / "out" / "S.atmos"));
    EXPECT_TRUE(names_in(dir / "out").empty());

    ASSERT_TRUE(write_bytes_via_scratch(bytes("text"), digest_of("text"), dir / "S.atmos", dir / "out" / "S.atmos",
                                        never));
    EXPECT_EQ(test::read_file_text(dir / "out" / "S.atmos"), "text");
}

TEST(ShipScratch, ScratchNamesAreHiddenCutAndNeverReused) {
    test::TempDir dir;
    // A name of 70 two-byte characters is kept whole; one of 120 is cut, at a character's
    // end, to what the system takes for a name.
    const Machine& here = this_machine();
    const std::string made_by = here.key.empty() ? "" : "-" + here.key + "@" + here.host;
    std::string long_name;
    for (int i = 0; i < 70; ++i) long_name += "\u00e9";
    auto s = stage_output_file(bytes("x"), dir / long_name, never);
    ASSERT_TRUE(s);
    const std::string name = s->path().filename().string();
    const std::string pid = std::to_string(::getpid());
    ASSERT_TRUE(name.starts_with(".tavik-ship." + pid + "."));
    EXPECT_TRUE(name.ends_with(made_by + "." + long_name + ".part")) << name;
    EXPECT_EQ(test::read_file_text(s->path()), "x");
    std::string longer;
    for (int i = 0; i < 120; ++i) longer += "\u00e9";
    const std::string cut = scratch_file_name(4000000, 99, longer, here);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_GE(cut.size(), 254u);
    EXPECT_TRUE(cut.ends_with("\u00e9.part")) << cut;

    // Learn the counter, then occupy the next names: they are skipped.
    const std::string after_pid = name.substr(12 + pid.size() + 1);
    const std::uint64_t counter = std::stoull(after_pid.substr(0, after_pid.find_first_of(".-")));
    const auto pid_number = static_cast<std::uint32_t>(::getpid());
    for (std::uint64_t k = 1; k <= 3; ++k)
        test::write_file(dir / scratch_file_name(pid_number, counter + k, "short", here), {});
    auto next = create_scratch_file(dir / "short");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->path().filename(), scratch_file_name(pid_number, counter + 4, "short", here));

    // 1024 taken names in a row: no scratch file.
    for (std::uint64_t k = 5; k <= 5 + 1024; ++k)
        test::write_file(dir / scratch_file_name(pid_number, counter + k, "short", here), {});
    const auto none = create_scratch_file(dir / "short");
    ASSERT_FALSE(none);
    EXPECT_EQ(fmt_ship_error(none.error()),
              fmt::format("io error on {} (create_new_scratch): no unique scratch name available", dir.path().string()));
}

TEST(ShipScratch, HashExistingDestination) {
    test::TempDir dir;
    EXPECT_EQ(hash_existing_destination(dir / "absent", never).value(), std::nullopt);
    fs::create_directories(dir / "folder");
    EXPECT_EQ(hash_existing_destination(dir / "folder", never).value(), std::nullopt);
    test::write_file(dir / "f", test::bytes_of("abc"));
    EXPECT_EQ(hash_existing_destination(dir / "f", never).value(), digest_of("abc"));
    auto stop = [](CancelStage s, const fs::path&) { return s == CancelStage::HashingExistingDest; };
    const auto r = hash_existing_destination(dir / "f", stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_ship_error(r.error()), "cancelled by caller at stage hashing_existing_dest on " + (dir / "f").string());
}

}  // namespace
}  // namespace tavik::ship
