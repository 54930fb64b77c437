/*
 * Parses minisign public keys and signature files, and checks data against them with OpenSSL. The
 * parsers turn base64 lines into fixed-size records, accepting them by exact length and algorithm
 * mark. The verify functions compare the key id first, then check the signature over the data or
 * its hash, and last the global signature over the trusted comment; the first failure ends the
 * check. Parsing alone proves nothing, so what signed_item or signed_version reads out of a
 * trusted comment counts only once a verify function has accepted that signature. No state is kept
 * between calls.
 */
#include "update/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/lines.hpp"

namespace tavik::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The space at the end belongs to the prefix: parse_minisign_signature cuts off exactly this many
// characters, and what remains must be byte for byte the text the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";
// The two sig_alg values: Ed25519 over the data itself, and over its BLAKE2b-512 hash.
constexpr std::string_view kAlgEd25519 = "Ed";
constexpr std::string_view kAlgPrehashed = "ED";
constexpr std::string_view kLegacyRefused =
    "the update signature uses minisign's legacy form, which signs the whole file at once; sign the release again "
    "without -l";

// Reads two bytes without looking at the length, so callers compare the record's size first. The
// answer points into the record and must not outlive it.
std::string_view sig_alg(std::span<const std::uint8_t> record) {
    return {reinterpret_cast<const char*>(record.data()), kSigAlgBytes};
}

// Fills `out` from the front of `bytes` and answers what follows.
template <std::size_t N>
std::span<const std::uint8_t> take(std::span<const std::uint8_t> bytes, std::array<std::uint8_t, N>& out) {
    // Copies N bytes unchecked; each caller has already held the record against its exact struct
    // size.
    std::copy_n(bytes.begin(), N, out.begin());
    return bytes.subspan(N);
}

// The answer is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Any failure, an OpenSSL setup error included, reads as false, so callers report it as a
// signature that does not match.
bool ed25519_verify(const std::array<std::uint8_t, kPublicKeyBytes>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing inside. OpenSSL offers
    // it only as a one-shot call, which is why the whole message must be in memory.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // A mismatch gives 0 and other errors may give a negative number, so only 1 counts as success.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

using Prehash = std::array<std::uint8_t, kPrehashBytes>;

// BLAKE2b-512 of whatever `feed` hands over, piece by piece.
template <typename Feed>
Result<Prehash> blake2b512(Feed&& feed) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return fail("BLAKE2b-512 is not available");
    // `feed` gets a function to call once per piece, in order. Its own error is passed on
    // unchanged, so a failed read keeps its message.
    if (auto fed = feed([&](std::span<const std::uint8_t> piece) {
            return EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
        });
        !fed)
        return std::unexpected(fed.error());
    Prehash out{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) return fail("BLAKE2b-512 failed");
    return out;
}

// Neither signature covers the key id, so a match here proves nothing by itself. The comparison
// comes first because its message names both keys, where a bare mismatch would not tell the reader
// that the wrong key is configured.
Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& sig) {
    if (sig.key_id != key.key_id)
        return failf("the update was signed with key {}, not with the configured key {}", key_id_text(sig.key_id),
                     key_id_text(key.key_id));
    return {};
}

// `message` is the file's bytes for the legacy form and the 64 hash bytes for the prehashed one.
Status check_signature(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> message) {
    if (!ed25519_verify(key.key, sig.signature, message)) return fail("the update package does not match its signature");
    return {};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    const auto valid = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    std::size_t pad = 0;
    // The length is a multiple of four and not zero here, so the second character from the end
    // exists.
    if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    // EVP_DecodeBlock itself tolerates surrounding whitespace and reads '=' as zero bits, so
    // strictness has to come from this loop. In "A===" the pad is 2, and the '=' at index 1 is
    // refused.
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        if (!valid(text[i])) return std::nullopt;
    // EVP_DecodeBlock writes three bytes for every four characters, padding included, and the
    // surplus zeros are cut off below. "TQ==" fills 3 bytes, has a pad of 2 and ends as 1 byte.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // The extra byte is for the terminating NUL that EVP_EncodeBlock writes; the resize drops it.
    // 42 bytes need 56 characters, so 57 are reserved.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The id as minisign itself prints it: the little-endian number in upper-case hex without
// leading zeros, so that the text in our refusal can be found in the key file's comment.
std::string key_id_text(const KeyId& id) {
    std::string out;
    // Walks from the last byte because the id is little-endian: 34 12 followed by six zero bytes
    // becomes "0000000000001234" and is shown as "1234". An id of zeros only is shown as "0".
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    text = trim(text);
    std::string file_text;
    // A single line without the comment prefix may be a bare key line or a whole key file in
    // base64, and the length decides. A key line is 42 bytes, so 56 characters; a file that
    // contains such a line encodes to more.
    if (!text.starts_with(kUntrusted) && text.find('\n') == std::string_view::npos && text.size() != kPubkeyLineChars) {
        // The settings hold the whole key file in base64.
        auto decoded = decode_base64(text);
        if (!decoded) return fail("the update public key is not valid base64");
        file_text.assign(decoded->begin(), decoded->end());
        // `text` now points into `file_text`, which is therefore declared outside this block.
        text = trim(file_text);
    }
    std::string_view key_line;
    for (auto line : split_lines(text)) {
        line = trim(line);
        if (line.empty() || line.starts_with(kUntrusted)) continue;
        // The first line that is neither blank nor a comment is the key, and later lines are
        // ignored. If there is none, `key_line` stays empty and decode_base64 refuses it.
        key_line = line;
        break;
    }
    auto raw = decode_base64(key_line);
    if (!raw || raw->size() != kPubkeyStructBytes) return fail("the update public key is not a minisign public key");
    // A key record carries "Ed" whichever form its signatures use; "ED" is accepted only in
    // signatures.
    if (sig_alg(*raw) != kAlgEd25519) return fail("the update public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    auto rest = std::span<const std::uint8_t>(*raw).subspan(kSigAlgBytes);
    rest = take(rest, key.key_id);
    take(rest, key.key);
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto lines = split_lines(text);
    // Blank lines at the end are harmless; anything else out of place is not.
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.size() != 4) return fail("the update signature is not a minisign signature file");
    // Only the prefix is checked. The text after it is dropped, as no signature covers it.
    if (!lines[0].starts_with(kUntrusted)) return fail("the update signature has no untrusted comment line");
    auto raw = decode_base64(trim(lines[1]));
    if (!raw || raw->size() != kSigStructBytes) return fail("the update signature line is not a minisign signature");
    MinisignSignature sig;
    const auto alg = sig_alg(*raw);
    if (alg == kAlgPrehashed) sig.algorithm = MinisignAlgorithm::Prehashed;
    else if (alg == kAlgEd25519) sig.algorithm = MinisignAlgorithm::Legacy;
    else return fail("the update signature uses an unknown algorithm");
    auto rest = std::span<const std::uint8_t>(*raw).subspan(kSigAlgBytes);
    rest = take(rest, sig.key_id);
    take(rest, sig.signature);
    if (!lines[2].starts_with(kTrusted)) return fail("the update signature has no trusted comment");
    // Not trimmed, unlike the base64 lines: a changed space would break the global signature.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(trim(lines[3]));
    if (!global || global->size() != kSignatureBytes) return fail("the update signature's global signature is malformed");
    take(*global, sig.global_signature);
    return sig;
}

Status verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& sig) {
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    // The signed message is the 64 signature bytes followed directly by the comment; with
    // "version:1.0.15" that makes 78 bytes. This ties the comment to that one signature, but
    // whether the signature fits a file is not tested here.
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key.key, sig.global_signature, global_message))
        return fail("the update signature's trusted comment does not match its global signature");
    return {};
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data,
                       LegacyForm legacy) {
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    if (sig.algorithm == MinisignAlgorithm::Legacy) {
        if (legacy == LegacyForm::Refused) return fail(std::string(kLegacyRefused));
        if (auto ok = check_signature(key, sig, data); !ok) return ok;
    } else {
        auto hash = blake2b512([&](auto update) -> Status {
            if (!update(data)) return fail("BLAKE2b-512 failed");
            return {};
        });
        if (!hash) return std::unexpected(hash.error());
        if (auto ok = check_signature(key, sig, *hash); !ok) return ok;
    }
    return verify_minisign_comment(key, sig);
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig, int fd) {
    if (auto ok = check_key_id(key, sig); !ok) return ok;
    if (sig.algorithm == MinisignAlgorithm::Legacy) return fail(std::string(kLegacyRefused));
    // The hash must cover the file from byte 0, wherever earlier use left the offset, so the
    // descriptor has to be seekable. After a full read the offset stays at the end.
    if (::lseek(fd, 0, SEEK_SET) != 0) return failf("cannot read the update package: {}", std::strerror(errno));
    auto hash = blake2b512([&](auto update) -> Status {
        std::array<std::uint8_t, 64 * 1024> buffer;
        while (true) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n == 0) return {};
            if (n < 0) {
                // A signal that interrupts the read before any data arrives is no error; the same
                // read is tried again.
                if (errno == EINTR) continue;
                return failf("cannot read the update package: {}", std::strerror(errno));
            }
            if (!update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n))))
                return fail("BLAKE2b-512 failed");
        }
    });
    if (!hash) return std::unexpected(hash.error());
    if (auto ok = check_signature(key, sig, *hash); !ok) return ok;
    return verify_minisign_comment(key, sig);
}

std::optional<std::string> signed_item(std::string_view trusted_comment, std::string_view name) {
    std::size_t i = 0;
    while (i < trusted_comment.size()) {
        while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < trusted_comment.size() && trusted_comment[end] != ' ' && trusted_comment[end] != '\t') ++end;
        auto item = trusted_comment.substr(i, end - i);
        // The size test demands a value of at least one character and keeps the index in range.
        // For "version", "version:1.0.15" gives "1.0.15", while "version:" and "versions:2" are
        // passed over. The first item that fits wins.
        if (item.size() > name.size() + 1 && item.starts_with(name) && item[name.size()] == ':')
            return std::string(item.substr(name.size() + 1));
        i = end;
    }
    return std::nullopt;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    return signed_item(trusted_comment, "version");
}

}  // namespace tavik::update
