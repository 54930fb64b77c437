#include "update/minisign.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tavik::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a small text file, without their line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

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

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> out{};
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != out.size())
        return fail("BLAKE2b-512 is not available");
    return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    const auto valid = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    std::size_t pad = 0;
    if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    for (std::size_t i = 0; i < text.size() - pad; ++i)
        if (!valid(text[i])) return std::nullopt;
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The id as minisign itself prints it: the little-endian number in upper-case hex without
// leading zeros, so that the text in our refusal can be found in the key file's comment.
std::string key_id_text(const KeyId& id) {
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    const auto first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    text = trim(text);
    std::string file_text;
    if (!text.starts_with(kUntrusted) && text.find('\n') == std::string_view::npos && text.size() != 56) {
        // The settings hold the whole key file in base64.
        auto decoded = decode_base64(text);
        if (!decoded) return fail("the update public key is not valid base64");
        file_text.assign(decoded->begin(), decoded->end());
        text = trim(file_text);
    }
    std::string_view key_line;
    for (auto line : lines_of(text)) {
        line = trim(line);
        if (line.empty() || line.starts_with(kUntrusted)) continue;
        key_line = line;
        break;
    }
    auto raw = decode_base64(key_line);
    if (!raw || raw->size() != 42) return fail("the update public key is not a minisign public key");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the update public key is not an Ed25519 minisign key");
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto lines = lines_of(text);
    // Blank lines at the end are harmless; anything else out of place is not.
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.size() != 4) return fail("the update signature is not a minisign signature file");
    if (!lines[0].starts_with(kUntrusted)) return fail("the update signature has no untrusted comment line");
    auto raw = decode_base64(trim(lines[1]));
    if (!raw || raw->size() != 74) return fail("the update signature line is not a minisign signature");
    MinisignSignature sig;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'D') sig.algorithm = MinisignAlgorithm::Prehashed;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') sig.algorithm = MinisignAlgorithm::Legacy;
    else return fail("the update signature uses an unknown algorithm");
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    if (!lines[2].starts_with(kTrusted)) return fail("the update signature has no trusted comment");
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(trim(lines[3]));
    if (!global || global->size() != 64) return fail("the update signature's global signature is malformed");
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data) {
    if (sig.key_id != key.key_id)
        return failf("the update was signed with key {}, not with the configured key {}", key_id_text(sig.key_id),
                     key_id_text(key.key_id));
    bool ok = false;
    if (sig.algorithm == MinisignAlgorithm::Prehashed) {
        auto hash = blake2b512(data);
        if (!hash) return std::unexpected(hash.error());
        ok = ed25519_verify(key.key, sig.signature, *hash);
    } else {
        ok = ed25519_verify(key.key, sig.signature, data);
    }
    if (!ok) return fail("the update package does not match its signature");
    std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (!ed25519_verify(key.key, sig.global_signature, global_message))
        return fail("the update signature's trusted comment does not match its global signature");
    return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kItem = "version:";
    std::size_t i = 0;
    while (i < trusted_comment.size()) {
        while (i < trusted_comment.size() && (trusted_comment[i] == ' ' || trusted_comment[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < trusted_comment.size() && trusted_comment[end] != ' ' && trusted_comment[end] != '\t') ++end;
        auto item = trusted_comment.substr(i, end - i);
        if (item.starts_with(kItem) && item.size() > kItem.size()) return std::string(item.substr(kItem.size()));
        i = end;
    }
    return std::nullopt;
}

}  // namespace tavik::update
