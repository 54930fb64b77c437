/*
 * Checks the parsing and verifying of minisign keys and signatures, both against the real
 * command-line program and against fixed text. The fixture's tests sign a small file with freshly
 * made keys, parse the key and signature, then verify the payload from memory or through a
 * descriptor. Each of them parses before it verifies, since verification takes the parsed values.
 * The remaining tests need no program: they pin the key id text, the refusals of malformed input
 * with their exact messages, strict base64 and the reading of the version from a trusted comment.
 */
#include "update/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/owned_fd.hpp"

#include "update_support.hpp"

namespace tavik::update {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

using test::MinisignKeys;
using test::TempDir;

// The span borrows the string's bytes, so the string must outlive its use. A temporary works only
// within the same full expression, as in the encode_base64 call among the malformed keys.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Each test gets its own folder holding two key pairs and a file with the payload's bytes, so the
// same data can be verified from memory and from disk. The first pair signs; the second supplies a
// key that did not.
class MinisignCli : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and keeps the test body from running, so no test meets
        // empty keys or a file that was never written.
        if (!test::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
        keys = test::make_minisign_keys(dir.path(), "release");
        other = test::make_minisign_keys(dir.path(), "other");
        file = dir / "package.tar.gz";
        test::write_bytes(file, payload);
    }
    TempDir dir;
    MinisignKeys keys, other;
    fs::path file;
    // The length is given because the literal holds a NUL: 13 bytes before it, the NUL itself and
    // 19 after make 33. Without the length the string would end at 13 bytes, and a verifier that
    // stops at a NUL would go unnoticed.
    std::string payload = std::string("package bytes\0with a NUL and more", 33);
};

TEST_F(MinisignCli, VerifiesWhatTheMinisignProgramSignsInBothForms) {
    auto key = parse_minisign_public_key(keys.settings_text());
    ASSERT_TRUE(key) << key.error().full();
    for (bool legacy : {false, true}) {
        auto sig = parse_minisign_signature(test::minisign_sign(keys, file, "file:package.tar.gz version:1.0.15", legacy));
        ASSERT_TRUE(sig) << sig.error().full();
        EXPECT_EQ(sig->algorithm, legacy ? MinisignAlgorithm::Legacy : MinisignAlgorithm::Prehashed);
        EXPECT_EQ(sig->trusted_comment, "file:package.tar.gz version:1.0.15");
        EXPECT_TRUE(verify_minisign(*key, *sig, bytes_of(payload), LegacyForm::Accepted));
        EXPECT_EQ(signed_version(sig->trusted_comment), "1.0.15");
        EXPECT_EQ(signed_item(sig->trusted_comment, "file"), "package.tar.gz");

        // From a file, hashed as it is read; the legacy form needs the whole file at once,
        // so it is refused there and wherever it is not asked for.
        OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        auto from_file = verify_minisign_file(*key, *sig, fd.get());
        // The same call as above without LegacyForm::Accepted, so a caller has to ask for the
        // legacy form explicitly.
        auto by_default = verify_minisign(*key, *sig, bytes_of(payload));
        if (legacy) {
            const std::string refused =
                "the update signature uses minisign's legacy form, which signs the whole file at once; sign the "
                "release again without -l";
            EXPECT_EQ(from_file.error().full(), refused);
            EXPECT_EQ(by_default.error().full(), refused);
        } else {
            EXPECT_TRUE(from_file) << from_file.error().full();
            EXPECT_TRUE(by_default);
        }
    }
}

TEST_F(MinisignCli, AFileIsHashedFromItsStartWhereverItWasRead) {
    auto key = parse_minisign_public_key(keys.settings_text());
    auto sig = parse_minisign_signature(test::minisign_sign(keys, file, "version:1.0.15"));
    ASSERT_TRUE(key && sig);
    OwnedFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    // Moves the descriptor off the start: hashing from the current position would cover only 26 of
    // the 33 bytes and fail.
    ASSERT_EQ(::lseek(fd.get(), 7, SEEK_SET), 7);
    EXPECT_TRUE(verify_minisign_file(*key, *sig, fd.get()));
    // pwrite changes the byte at offset 20, a space in the payload, and leaves the length and the
    // descriptor's position alone. The refusal that follows can therefore come only from the
    // content.
    ASSERT_EQ(::pwrite(fd.get(), "X", 1, 20), 1);
    EXPECT_EQ(verify_minisign_file(*key, *sig, fd.get()).error().full(), "the update package does not match its signature");
}

TEST_F(MinisignCli, RefusesChangedDataOtherKeysAndAChangedTrustedComment) {
    auto key = parse_minisign_public_key(keys.settings_text());
    ASSERT_TRUE(key);
    const std::string sig_text = test::minisign_sign(keys, file, "version:1.0.15");
    auto sig = parse_minisign_signature(sig_text);
    ASSERT_TRUE(sig);

    std::string tampered = payload;
    // Turns the 'g' of "package" into 'f': one flipped bit with the length unchanged.
    tampered[5] ^= 0x01;
    EXPECT_EQ(verify_minisign(*key, *sig, bytes_of(tampered)).error().full(),
              "the update package does not match its signature");

    auto other_key = parse_minisign_public_key(test::read_file_text(other.pub));  // the key file's text serves too
    ASSERT_TRUE(other_key);
    auto refused = verify_minisign(*other_key, *sig, bytes_of(payload));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "the update was signed with key " + key_id_text(key->key_id) +
                                          ", not with the configured key " + key_id_text(other_key->key_id));

    // A key with the same id but other key bytes: the signature itself fails.
    auto forged = *other_key;
    // With the ids equal, the mismatch reported above no longer applies, so the refusal has to
    // come from the key bytes.
    forged.key_id = key->key_id;
    EXPECT_FALSE(verify_minisign(forged, *sig, bytes_of(payload)));

    // The version is in the trusted comment, which the global signature covers.
    auto edited = *sig;
    // The payload and its signature still match here, so the error must name the trusted comment
    // rather than the package.
    edited.trusted_comment = "version:9.9.9";
    EXPECT_EQ(verify_minisign(*key, edited, bytes_of(payload)).error().full(),
              "the update signature's trusted comment does not match its global signature");
}

TEST_F(MinisignCli, KeyIdReadsAsTheProgramPrintsIt) {
    auto key = parse_minisign_public_key(keys.settings_text());
    ASSERT_TRUE(key);
    const auto pub_text = test::read_file_text(keys.pub);
    EXPECT_NE(pub_text.find("minisign public key " + key_id_text(key->key_id)), std::string::npos) << pub_text;
}

TEST(MinisignKeyId, PrintsLikeTheProgramWithoutLeadingZeros) {
    // minisign prints the little-endian id as a plain hex number, so high zero bytes vanish.
    EXPECT_EQ(key_id_text(KeyId{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "123456789ABCDEF");
    EXPECT_EQ(key_id_text(KeyId{0x0A, 0, 0, 0, 0, 0, 0, 0}), "A");
    EXPECT_EQ(key_id_text(KeyId{}), "0");
    // Only leading zeros go. The last byte, 0xF8, is the highest, so all sixteen digits appear and
    // inner bytes such as 07 keep their zero.
    EXPECT_EQ(key_id_text(KeyId{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8}), "F807060504030201");
}

TEST(MinisignParse, RefusesMalformedKeysAndSignatures) {
    // Four lines: untrusted comment, signature, trusted comment, global signature. Parsing takes
    // no key, so this text is tested for its form alone. The cases below cut it at "tVim", where
    // the last line begins.
    const std::string good_sig =
        "untrusted comment: x\n"
        "RUTTrf+v+g4e8ziryUvl6B7y4pMQ4ar4WY/egdf7PdPAtORwaLXZU22lSr3hoI/uaTD3CXYlLvvhiipub/LD/YDHYCq5yQmYzw4=\n"
        "trusted comment: file:f version:1.0.15\n"
        "tVimSf2szWlPUhdkJ+yPTqbmUzlOp2g0bNcBgPiomYaFXCg2XO50GLUaC5qBpikLXC7wrhmJ8+um3lrouzV1DA==\n";
    ASSERT_TRUE(parse_minisign_signature(good_sig));
    ASSERT_TRUE(parse_minisign_signature(good_sig + "\n\n"));

    struct Case {
        std::string text;
        std::string error;
    };
    // Several cases carry more than one defect, so the expected messages also fix the order of the
    // checks: signature line, algorithm, trusted comment, global signature. The short "AAAA"
    // ending, three bytes once decoded, is reported only when everything before it is sound.
    const Case sigs[] = {
        {"", "the update signature is not a minisign signature file"},
        {good_sig.substr(0, good_sig.rfind("tVim")), "the update signature is not a minisign signature file"},
        {"comment: x\n" + good_sig.substr(good_sig.find('\n') + 1), "the update signature has no untrusted comment line"},
        {"untrusted comment: x\nRUTTrf+v\ntrusted comment: a\nAAAA\n",
         "the update signature line is not a minisign signature"},
        {"untrusted comment: x\n"
         "RXTTrf+v+g4e8ziryUvl6B7y4pMQ4ar4WY/egdf7PdPAtORwaLXZU22lSr3hoI/uaTD3CXYlLvvhiipub/LD/YDHYCq5yQmYzw4=\n"
         "trusted comment: a\nAAAA\n",
         "the update signature uses an unknown algorithm"},
        {"untrusted comment: x\n"
         "RUTTrf+v+g4e8ziryUvl6B7y4pMQ4ar4WY/egdf7PdPAtORwaLXZU22lSr3hoI/uaTD3CXYlLvvhiipub/LD/YDHYCq5yQmYzw4=\n"
         "comment: a\nAAAA\n",
         "the update signature has no trusted comment"},
        {"untrusted comment: x\n"
         "RUTTrf+v+g4e8ziryUvl6B7y4pMQ4ar4WY/egdf7PdPAtORwaLXZU22lSr3hoI/uaTD3CXYlLvvhiipub/LD/YDHYCq5yQmYzw4=\n"
         "trusted comment: a\nAAAA\n",
         "the update signature's global signature is malformed"},
    };
    for (const auto& c : sigs) {
        auto r = parse_minisign_signature(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().full(), c.error) << c.text;
    }

    // The second case is valid base64 on the outside, but the key line inside the encoded text
    // decodes to just three bytes. It thus gets past the base64 error and fails as a key.
    const Case keys[] = {
        {"not base64!", "the update public key is not valid base64"},
        {encode_base64(bytes_of(std::string("untrusted comment: k\nAAAA\n"))),
         "the update public key is not a minisign public key"},
        // 42 bytes, but not an Ed25519 key.
        {"WFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhY",
         "the update public key is not an Ed25519 minisign key"},
    };
    for (const auto& c : keys) {
        auto r = parse_minisign_public_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().full(), c.error) << c.text;
    }
}

TEST(MinisignParse, Base64IsStrict) {
    EXPECT_EQ(decode_base64("aGVsbG8="), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(decode_base64("aGk="), (std::vector<std::uint8_t>{'h', 'i'}));
    // In order after the empty text: padding left off, a space inside, padding before the end, a
    // single digit whose 6 bits cannot fill a byte, and '-' from the URL-safe alphabet.
    for (const char* bad : {"", "aGVsbG8", "aGV sbG8=", "aGVs=G8=", "a===", "aGVsbG8-"})
        EXPECT_FALSE(decode_base64(bad)) << bad;
    // Ten bytes, counted explicitly because the first is a NUL. Ten is not a multiple of three, so
    // the round trip also covers padding.
    const std::string all("\x00\x01\xfe\xff tavik", 10);
    EXPECT_EQ(decode_base64(encode_base64(bytes_of(all))), std::vector<std::uint8_t>(all.begin(), all.end()));
}

TEST(MinisignParse, SignedVersionIsTheVersionItem) {
    // Items may be parted by tabs or spaces and stand in any order. The name must match whole: a
    // plain search for "version:" would find 1.0.15 inside "myversion:1.0.15".
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"timestamp:1700000000\tfile:tavik.tar.gz\tversion:1.0.15", "1.0.15"},
        {"version:2.0.0-beta.1 file:x", "2.0.0-beta.1"},
        {"file:x hashed", std::nullopt},
        {"version: 1.0.15", std::nullopt},  // an empty item names nothing
        {"myversion:1.0.15", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [comment, want] : cases) EXPECT_EQ(signed_version(comment), want) << comment;
}

}  // namespace
}  // namespace tavik::update
