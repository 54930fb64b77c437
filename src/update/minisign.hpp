#pragma once
// Minisign signatures: the public-key file, the signature file, and the check of a file
// against both. Ed25519 and BLAKE2b-512 come from OpenSSL.
//
//   auto key = parse_minisign_public_key(settings.pubkey);     // base64 of the key file
//   auto sig = parse_minisign_signature(minisig_text);
//   if (auto ok = verify_minisign(*key, *sig, package_bytes); !ok) ...
//   auto version = signed_version(sig->trusted_comment);       // "version:1.0.15"
//
// A signature file holds an untrusted comment, the signature line (algorithm, key id,
// Ed25519 signature), the trusted comment and the global signature over the signature
// and the trusted comment together. "ED" signs the BLAKE2b-512 hash of the file (what
// minisign writes by default), "Ed" the file itself (its legacy form).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class MinisignAlgorithm : std::uint8_t { Prehashed, Legacy };

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict base64 (standard alphabet, padded): none for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The key as the settings hold it (the base64 text of the whole public-key file), or the
// key file's text itself, or its key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id, the signature over the file and the global signature over signature and
// trusted comment. Nothing else is read: what the trusted comment says is the caller's.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data);

// The version a trusted comment states, as its whitespace-separated item "version:X".
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Key ids are shown as minisign shows them: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

}  // namespace tavik::update
