#pragma once
// SHA-256 (FIPS 180-4) through OpenSSL's libcrypto: one-shot over bytes, streamed over a
// sequence of pieces, and over a whole file read in 64 KiB pieces (fast on multi-GB
// masters, flat in memory).
//
//   Sha256Digest d = sha256(bytes);
//   Sha256 h; h.update(a); h.update(b); Sha256Digest d = h.finish();
//   Result<std::string> hex = hash_file_sha256(path);   // 64 lower-case hex digits
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "core/io.hpp"

namespace tavik {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Bytes read per piece when hashing a file.
inline constexpr std::size_t kSha256FileChunk = 65536;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// An incremental hash. Feeding it the pieces of a text gives the digest of the whole.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::span<const std::byte> bytes);
    // The digest of everything fed so far; the hash is spent afterwards.
    Sha256Digest finish();

private:
    void* ctx_ = nullptr;  // EVP_MD_CTX
};

// Two lower-case hexadecimal digits per byte, in digest order.
std::string sha256_hex(const Sha256Digest& digest);

// The SHA-256 of a file's whole content as 64 lower-case hexadecimal digits. Errors are
// the file system's, unchanged (open or read).
Result<std::string> hash_file_sha256(const std::filesystem::path& path);
// The same of a file already open, read from its first byte through a second handle on it
// (which moves the position the two share).
Result<std::string> hash_file_sha256(const ReadFile& file);

}  // namespace tavik
