/*
 * Opens files of several kinds through ReadFile and compares the exact error text each one gives,
 * then checks how nested errors render. Inputs are made in a temporary directory or are fixed
 * system paths.
 */
#include "core/io.hpp"

#include <chrono>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

TEST(ReadFile, ShortReadIsEndOfFileError) {
    test::TempDir dir;
    { std::ofstream(dir / "a.bin", std::ios::binary) << "abc"; }
    // Three bytes on disk against a four-byte buffer: the read ends one byte short, and the size
    // must still be 3 afterwards.
    auto f = ReadFile::open(dir / "a.bin");
    ASSERT_TRUE(f);
    std::byte buf[4];
    auto s = f->read_exact(buf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().full(), "failed to fill whole buffer");
    EXPECT_EQ(*f->size(), 3u);
}

TEST(ReadFile, MissingFileGivesSystemText) {
    auto f = ReadFile::open("/nonexistent/tavik/x.wav");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().full(), "No such file or directory (os error 2)");
}

// A FIFO under a file's name would block open() until a writer came; the reader must
// turn it away at once. Should the open hang, a writer releases it so the test fails
// instead of hanging.
TEST(ReadFile, SpecialFilesAreRefusedWithoutBlocking) {
    test::TempDir dir;
    const auto fifo = dir / "master.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] { return ReadFile::open(fifo); });
    if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Without O_NONBLOCK this open could itself hang if no reader were waiting; with it the
        // call fails at once, hence the check on w before closing.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        opened.wait();
        if (w >= 0) ::close(w);
        FAIL() << "opening a FIFO blocked";
    }
    const auto f = opened.get();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().full(), "not a regular file");

    // A device is turned away for its type, since opening it would not block; a folder gets the
    // system's own text instead.
    const auto dev = ReadFile::open("/dev/zero");
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().full(), "not a regular file");
    const auto folder = ReadFile::open(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");
}

TEST(Error, ChainRendersWithColons) {
    Error inner("failed to fill whole buffer");
    Error outer("read RIFF header", inner);
    EXPECT_EQ(outer.full(), "read RIFF header: failed to fill whole buffer");
    EXPECT_EQ(outer.context("probe").full(), "probe: read RIFF header: failed to fill whole buffer");
}

}  // namespace
}  // namespace tavik
