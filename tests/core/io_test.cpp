#include "core/io.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace {

TEST(ReadFile, ShortReadIsEndOfFileError) {
    test::TempDir dir;
    { std::ofstream(dir / "a.bin", std::ios::binary) << "abc"; }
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

TEST(Error, ChainRendersWithColons) {
    Error inner("failed to fill whole buffer");
    Error outer("read RIFF header", inner);
    EXPECT_EQ(outer.full(), "read RIFF header: failed to fill whole buffer");
    EXPECT_EQ(outer.context("probe").full(), "probe: read RIFF header: failed to fill whole buffer");
}

}  // namespace
}  // namespace tavik
