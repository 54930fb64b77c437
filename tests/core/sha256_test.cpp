/*
 * Checks the SHA-256 code in its three uses: one call over a whole buffer, a running hash fed in
 * pieces, and a file read from disk. Fixed digests pin the one-call form, which then serves as the
 * reference for the other two. File errors are compared by their full text, so the wording of the
 * system's message is part of what is held.
 */
#include "core/sha256.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/renderer_report.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// The span points into the caller's characters, so it holds only while they live.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(sha256(bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(sha256(bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes plus the marker byte and the 8-byte length come to 65, so padding spills into
    // a second 64-byte block.
    EXPECT_EQ(sha256_hex(sha256(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PiecesHashLikeTheWhole) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
    Sha256 h;
    h.update(bytes(std::string_view(text).substr(0, 1)));
    // 1 + 63 bytes complete the first 64-byte block exactly; the empty piece that follows must
    // change nothing.
    h.update(bytes(std::string_view(text).substr(1, 63)));
    h.update(bytes(std::string_view(text).substr(64, 0)));
    h.update(bytes(std::string_view(text).substr(64)));
    EXPECT_EQ(h.finish(), sha256(bytes(text)));
}

TEST(Sha256, FilesAcrossReadPieces) {
    test::TempDir dir;
    // Empty, exactly one piece, and several pieces with a partial last one.
    for (const std::size_t size : {std::size_t{0}, kSha256FileChunk, 3 * kSha256FileChunk + 17}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        const auto path = dir / ("f" + std::to_string(size));
        { std::ofstream(path, std::ios::binary) << content; }
        const auto hex = hash_file_sha256(path);
        ASSERT_TRUE(hex) << hex.error().full();
        EXPECT_EQ(*hex, sha256_hex(sha256(bytes(content))));
        // Compares with a second digest only where the helper gives one.
        if (const auto tool = test::sha256sum_of(path)) {
            EXPECT_EQ(*hex, *tool);
        }
    }
}

TEST(Sha256, FileErrorsAreTheFileSystems) {
    test::TempDir dir;
    auto missing = hash_file_sha256(dir / "missing.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
    auto folder = hash_file_sha256(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().full(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace tavik
