#pragma once
// Minisign signatures: the public-key file, the signature file, and the check of a file
// against both. Ed25519 and BLAKE2b-512 come from OpenSSL.
//
//   auto key = parse_minisign_public_key(settings.pubkey);     // base64 of the key file
//   auto sig = parse_minisign_signature(minisig_text);
//   if (auto ok = verify_minisign_comment(*key, *sig); !ok) ...  // before fetching the file
//   auto version = signed_item(sig->trusted_comment, "version"); // "version:1.0.15"
//   if (auto ok = verify_minisign_file(*key, *sig, fd); !ok) ... // hashed as it is read
//
// A signature file holds an untrusted comment, the signature line (algorithm, key id,
// Ed25519 signature), the trusted comment and the global signature over the signature
// and the trusted comment together. "ED" signs the BLAKE2b-512 hash of the file (what
// minisign writes by default), "Ed" the file itself (its legacy form, which needs the
// whole file in memory and is accepted only when the caller asks for it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavik::update {

// The layout of minisign's binary records, by the names minisign gives their parts.
inline constexpr std::size_t kSigAlgBytes = 2;         // "Ed" or "ED"
inline constexpr std::size_t kKeyNumBytes = 8;         // the key id
inline constexpr std::size_t kPublicKeyBytes = 32;     // an Ed25519 public key
inline constexpr std::size_t kSignatureBytes = 64;     // an Ed25519 signature
inline constexpr std::size_t kPrehashBytes = 64;       // BLAKE2b-512
// PubkeyStruct: sig_alg, keynum, public key.
inline constexpr std::size_t kPubkeyStructBytes = kSigAlgBytes + kKeyNumBytes + kPublicKeyBytes;
// SigStruct: sig_alg, keynum, signature.
inline constexpr std::size_t kSigStructBytes = kSigAlgBytes + kKeyNumBytes + kSignatureBytes;
// The base64 text of a PubkeyStruct: a key line on its own.
inline constexpr std::size_t kPubkeyLineChars = (kPubkeyStructBytes + 2) / 3 * 4;

using KeyId = std::array<std::uint8_t, kKeyNumBytes>;

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, kPublicKeyBytes> key{};
};

enum class MinisignAlgorithm : std::uint8_t { Prehashed, Legacy };

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    KeyId key_id{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// Strict base64 (standard alphabet, padded): none for anything else.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The key as the settings hold it (the base64 text of the whole public-key file), or the
// key file's text itself, or its key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

enum class LegacyForm : std::uint8_t { Refused, Accepted };

// The key id, the signature over the data and the global signature over signature and
// trusted comment. Nothing else is read: what the trusted comment says is the caller's.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data,
                       LegacyForm legacy = LegacyForm::Refused);

// The key id and the global signature alone: whether the trusted comment is the signer's.
// Needs nothing of the signed file, so what the comment states can be judged first.
Status verify_minisign_comment(const MinisignPublicKey& key, const MinisignSignature& sig);

// verify_minisign over the file open at `fd`, read from its start to its end and hashed
// as it is read (a few kilobytes of memory, whatever its size). Only the prehashed form.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig, int fd);

// The value of a trusted comment's whitespace-separated item "name:value"; none when the
// comment has no such item or its value is empty.
std::optional<std::string> signed_item(std::string_view trusted_comment, std::string_view name);
// signed_item(trusted_comment, "version").
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Key ids are shown as minisign shows them: the little-endian number in upper-case hex,
// without leading zeros.
std::string key_id_text(const KeyId& id);

}  // namespace tavik::update
