/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, in one shot, piece by piece or over a
 * file. Both file overloads end in hash_rest_of, which feeds a Sha256 object until a read gives
 * zero bytes and returns the digest as hex. A failed open, duplicate, seek or read ends the work
 * with that error, so no digest of part of a file is handed out.
 */
#include "core/sha256.hpp"

#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "core/io.hpp"

namespace tavik {
namespace {

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest d{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // Allocation of a digest context or initialising SHA-256 only fails when the process
    // is out of memory; there is nothing sensible to hand back then.
    if (!ctx_ || EVP_DigestInit_ex(as_ctx(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(as_ctx(ctx_), bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::byte> bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
    Sha256Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(as_ctx(ctx_), d.data(), &len);
    return d;
}

std::string sha256_hex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // The high four bits come first, so 0xA7 becomes "a7".
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
    return out;
}

namespace {

// Hashes from the file's current position, so the caller must have it at the first byte: one
// overload has just opened the file, the other seeks.
Result<std::string> hash_rest_of(ReadFile& file) {
    std::vector<std::byte> buf(kSha256FileChunk);
    Sha256 h;
    for (;;) {
        auto n = file.read_some(buf);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        h.update(std::span<const std::byte>(buf.data(), *n));
    }
    return sha256_hex(h.finish());
}

}  // namespace

Result<std::string> hash_file_sha256(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    return hash_rest_of(*file);
}

Result<std::string> hash_file_sha256(const ReadFile& file) {
    auto second = file.duplicate();
    if (!second) return fail(second.error());
    if (auto at = second->seek(0); !at) return fail(at.error());
    return hash_rest_of(*second);
}

}  // namespace tavik
