/*
 * Pins the text helpers by tables of input and expected result: UTF-8 decoding with replacement,
 * number parsing, rounding and saturating conversion, trimming of Unicode white space, quoting,
 * and path texts. Most of the cases sit on an edge, such as a sequence cut short, a half, or the
 * last value that fits. The path test alone touches the disk, because turning a listed text back
 * into a path depends on which files exist. There, the replacement character and the name digest
 * together form the expected text.
 */
#include "core/names.hpp"
#include "core/text.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// Expected values are built from a count, so a table row shows how many replacements the decoder
// must write.
std::string rep(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R;
    return s;
}

// The number of replacements follows from which bytes could still begin a valid sequence. E2 82 is
// a good start cut short, so it gives one. In E0 80 80 the second byte may not follow E0, so E0 is
// replaced alone and each 80 after it is a stray of its own, three in all. A decoder that
// swallowed the byte after a broken start would lose the A in the row E2 82 A.
TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"fmt ", "fmt "},
        {"", ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},  // 2, 3, 4 bytes
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                         // U+FFFD itself is valid
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                 // U+10FFFF
        {"a\x80" "b", "a" + rep(1) + "b"},                        // lone continuation byte
        {"\x80\x80\x80", rep(3)},                                 // each one separately
        {"\xC0\xAF", rep(2)},                                     // C0 never starts a sequence
        {"\xC1\xBF", rep(2)},
        {"\xF5\x80\x80\x80", rep(4)},                             // F5 and above never start one
        {"\xFF", rep(1)},
        {"\xE2\x82", rep(1)},                                     // truncated 3-byte: one
        {"\xE2\x82" "A", rep(1) + "A"},
        {"\xF0\x9F\x8E", rep(1)},                                 // truncated 4-byte: one
        {"\xF0\x9F\x8E" "\xC3\xA9", rep(1) + "\xC3\xA9"},
        {"\xE0\x80\x80", rep(3)},                                 // overlong: E0 needs A0..BF next
        {"\xE0\xA0", rep(1)},
        {"\xED\xA0\x80", rep(3)},                                 // surrogate D800
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                         // U+D7FF is fine
        {"\xF0\x80\x80\x80", rep(4)},                             // overlong 4-byte
        {"\xF4\x90\x80\x80", rep(4)},                             // above U+10FFFF
        {"\xC3", rep(1)},
        {"\xC3\xC3\xA9", rep(1) + "\xC3\xA9"},
        // The example of the Unicode standard's table on maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + rep(1) + rep(1) + rep(1) + "b" + rep(1) + "c" + rep(2) + "d"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // The input is printed in escaped form on failure, since its raw bytes may not be valid text.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << testing::PrintToString(c.in);
}

// The byte overloads must agree with the string one: E2 82 before t is a single cut-off sequence,
// so one replacement stands for two bytes.
TEST(Utf8Lossy, ByteSpansDecodeTheSame) {
    const std::vector<std::uint8_t> bytes{'d', 0xE2, 0x82, 't', 'a'};
    EXPECT_EQ(utf8_lossy(bytes), "d" + rep(1) + "ta");
    const std::byte raw[] = {std::byte{'a'}, std::byte{0xFF}};
    EXPECT_EQ(utf8_lossy(std::span<const std::byte>(raw)), "a" + rep(1));
}

TEST(ParseF64, AcceptedForms) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values out of range are results here, not errors: 1e400 becomes infinity and 1e-400 becomes
    // zero, while 4e-320 is still held as a subnormal. The last exponent does not fit in 64 bits
    // and must still give infinity rather than wrap or be refused.
    const std::pair<const char*, double> cases[] = {
        {"0", 0.0},         {"3", 3.0},          {"+3", 3.0},           {"-3", -3.0},
        {"3.", 3.0},        {".5", 0.5},         {"-.5", -0.5},         {"+.5", 0.5},
        {"-3.", -3.0},      {"1.5e3", 1500.0},   {"1.5E-3", 0.0015},    {"2e+2", 200.0},
        {"0.1", 0.1},       {"007", 7.0},        {"1e400", inf},        {"-1e400", -inf},
        {"1e-400", 0.0},    {"inf", inf},        {"-inf", -inf},        {"+INF", inf},
        {"Infinity", inf},  {"-iNfInItY", -inf}, {"4e-320", 4e-320},    {"-23.5", -23.5},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"0.000000000000000000000000000000000001e36", 1.0},
        {"1e99999999999999999999", inf},
    };
    for (auto [text, want] : cases) {
        auto v = parse_f64(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(*v, want) << text;
    }
    // Negative zero compares equal to zero, so the sign bit is the only way to see that the minus
    // was kept, also when the value underflows.
    EXPECT_TRUE(std::signbit(*parse_f64("-0")));
    EXPECT_TRUE(std::signbit(*parse_f64("-1e-400")));
    // NaN is unequal to itself, so these forms cannot go in the table above, which compares with
    // equality.
    for (const char* t : {"nan", "NaN", "-nan", "+NAN"}) {
        auto v = parse_f64(t);
        ASSERT_TRUE(v) << t;
        EXPECT_TRUE(std::isnan(*v)) << t;
    }
}

TEST(ParseF64, RejectedForms) {
    // The whole text must be a number, with nothing before or after it. Several of these forms,
    // such as the leading space, 0x10 and nan(1), are ones that strtod would take, so passing the
    // text straight to it would break this test.
    for (const char* t : {"", "+", "-", ".", "+.", "e5", ".e5", "1e", "1e+", "1.5e-", " 1", "1 ", "1x", "--1",
                          "+-1", "0x10", "1,5", "in", "infinit", "infinityy", "nan(1)", "nana", "1..2", "1.2.3",
                          "1e5.0", "\t2", "１"}) {
        EXPECT_FALSE(parse_f64(t)) << testing::PrintToString(std::string(t));
    }
}

TEST(Rounding, HalvesGoAwayFromZero) {
    // The negative halves and 2.5 tell this rule from its neighbours: floor(v + 0.5) would turn
    // -0.5 into 0, and rounding halves to even would turn 2.5 into 2.
    const std::pair<double, double> cases[] = {{0.5, 1.0},   {1.5, 2.0},   {2.5, 3.0},  {-0.5, -1.0},
                                               {-2.5, -3.0}, {2.4999, 2.0}, {-2.4999, -2.0}, {3763.2, 3763.0}};
    for (auto [v, want] : cases) EXPECT_EQ(round_half_away(v), want) << v;
    EXPECT_EQ(round_half_away(2.5f), 3.0f);
    EXPECT_EQ(round_half_away(-0.5f), -1.0f);
}

TEST(Saturating, NegativeAndNanGiveZeroLargeGivesMax) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    const std::uint32_t u32max = std::numeric_limits<std::uint32_t>::max();
    // Each row gives the input, then the 64-bit and the 32-bit result. A plain cast of a value
    // that does not fit is undefined in C++, so the limits must be tested before converting.
    // 4294967296 is 2^32: it fits in 64 bits as it is, but the 32-bit result stops at 4294967295.
    const std::tuple<double, std::uint64_t, std::uint32_t> cases[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {-1.0, 0, 0},
        {-inf, 0, 0},
        {std::nan(""), 0, 0},
        {0.9, 0, 0},
        {68.26666, 68, 68},
        {4294967295.0, 4294967295u, u32max},
        {4294967296.0, 4294967296u, u32max},
        {1e19, 10000000000000000000u, u32max},
        {18446744073709549568.0, 18446744073709549568u, u32max},  // largest double below 2^64
        {18446744073709551616.0, u64max, u32max},
        {inf, u64max, u32max},
    };
    for (auto [v, w64, w32] : cases) {
        EXPECT_EQ(saturating_u64(v), w64) << v;
        EXPECT_EQ(saturating_u32(v), w32) << v;
    }
}

TEST(ParseF32, RoundsOnceFromTheText) {
    // 1.00000005960464477539062500000001 lies just above the midpoint between 1 and the
    // next float; through a double it would first round to the midpoint and then to 1.
    EXPECT_EQ(parse_f32("1.00000005960464477539062500000001"), std::nextafter(1.0f, 2.0f));
    EXPECT_EQ(parse_f32("-0.5"), -0.5f);
    EXPECT_EQ(parse_f32("+2e3"), 2000.0f);
    EXPECT_EQ(parse_f32("1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(parse_f32("INF"), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(*parse_f32("nan")));
    EXPECT_EQ(parse_f32(" 1"), std::nullopt);
    EXPECT_EQ(parse_f32("abc"), std::nullopt);
}

TEST(Utf8Fault, FindsTheFirstInvalidSequence) {
    EXPECT_FALSE(utf8_first_fault("plain \xE2\x82\xAC text"));
    // Each row is the text, the offset of the fault and its length. Length 0 means that the text
    // ended inside a sequence that was good so far, so more bytes could complete it: ab E2 82
    // gives offset 2 and length 0. With an x after the same two bytes the fault is certain and its
    // length is 2.
    const std::tuple<std::string, std::size_t, std::size_t> cases[] = {
        {"ab\xFF" "cd", 2, 1},
        {"a\xE2\x82x", 1, 2},
        {"ab\xE2\x82", 2, 0},
        {"\xED\xA0\x80", 0, 1},  // a surrogate
        {"\xC0\xAF", 0, 1},       // overlong
    };
    for (const auto& [text, off, len] : cases) {
        auto f = utf8_first_fault(text);
        ASSERT_TRUE(f) << text;
        EXPECT_EQ(f->offset, off) << text;
        EXPECT_EQ(f->length, len) << text;
    }
}

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacter) {
    EXPECT_EQ(trim_unicode_space(" \t\n\r\v\f x y \n"), "x y");
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xC2\x85\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\xAF\xE3\x80\x80\xE2\x80\xA8"), "x");
    // U+FEFF (byte-order mark) and U+00A9 are not white space.
    EXPECT_EQ(trim_unicode_space("\xEF\xBB\xBFx\xC2\xA9"), "\xEF\xBB\xBFx\xC2\xA9");
    EXPECT_EQ(trim_unicode_space("   "), "");
    EXPECT_TRUE(is_unicode_space(0x205F));
    // The zero-width space has no width but is not white space by its Unicode property, so
    // trimming must leave it.
    EXPECT_FALSE(is_unicode_space(0x200B));
}

TEST(TrimUnicodeSpace, EndOnlyKeepsLeadingSpace) {
    EXPECT_EQ(trim_unicode_space_end(" fmt \xC2\xA0\xE3\x80\x80"), " fmt");
    // The last character ends in bytes above 7F; trimming has to judge whole characters, not
    // single bytes.
    EXPECT_EQ(trim_unicode_space_end("a\xEF\xBF\xBD"), "a\xEF\xBF\xBD");
    EXPECT_EQ(trim_unicode_space_end(""), "");
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace TAVIK_UNITY_ID {

// The four characters take 1, 2, 3 and 4 bytes. D800 is a surrogate and 110000 is one past the
// last code point; neither can be encoded, so each becomes U+FFFD.
TEST(AppendCodePoint, EncodesEveryLengthAndReplacesNonScalars) {
    std::string out;
    for (char32_t c : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_code_point(out, c);
    EXPECT_EQ(out, "A\u00e9\u20ac\U0001F600");
    // The function adds to what the string already holds, so the first result has to go before the
    // next check.
    out.clear();
    append_code_point(out, 0xD800);
    append_code_point(out, 0x110000);
    EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(QuotedText, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted_text("LIST"), "\"LIST\"");
    EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The length is given because the text ends in a NUL, at which a plain literal would be cut.
    EXPECT_EQ(quoted_text(std::string("\t\n\r\0", 4)), "\"\\t\\n\\r\\0\"");
    EXPECT_EQ(quoted_text("\x1b\x7f\xc2\x85\xc3\xa9"), "\"\\u{1b}\\u{7f}\\u{85}\xc3\xa9\"");
}

// Two names from a Latin-1 share that differ only in a byte that is not UTF-8 keep two
// texts, each of which opens its own file again; a text that names a file as it stands, or
// that has no such name in it, is the path unchanged.
TEST(DistinctPathText, TellsNamesApartAndOpensThemAgain) {
    test::TempDir dir;
    // FF and FE both decode to the replacement character, so without a digest the two files would
    // share one text. The folder's own name is not UTF-8 either, so more than one part of the path
    // needs marking.
    const std::filesystem::path folder = dir / "Album\xE9", a = folder / "A\xFF.wav", b = folder / "A\xFE.wav";
    std::filesystem::create_directory(folder);
    // The files must exist before their texts are turned back into paths; the name made up further
    // down has none and comes back as written.
    for (const auto& p : {a, b}) std::ofstream(p) << p.filename().string();
    const std::string ta = distinct_path_text(a), tb = distinct_path_text(b);
    EXPECT_NE(ta, tb);
    // Each marked part carries the digest of its own original bytes, placed after the extension;
    // the temporary folder's part stays as it is.
    EXPECT_EQ(ta, dir.path().string() + "/Album" + R + name_digest("Album\xE9") + "/A" + R + ".wav" +
                          name_digest("A\xFF.wav"));
    EXPECT_EQ(path_of_listed_text(ta), a);
    EXPECT_EQ(path_of_listed_text(tb), b);
    const std::filesystem::path plain = dir / "B.wav";
    EXPECT_EQ(distinct_path_text(plain), plain.string());
    EXPECT_EQ(path_of_listed_text(plain.string()), plain);
    // A name that only looks like one (nothing listed under it) stays as it was written.
    const std::string ghost = (folder / (std::string("C") + R + ".wav" + name_digest("C\xFF.wav"))).string();
    EXPECT_EQ(path_of_listed_text(ghost), std::filesystem::path(ghost));
    EXPECT_EQ(path_of_listed_text("relative~0123456789abcdef"), std::filesystem::path("relative~0123456789abcdef"));
}

}  // namespace
}  // namespace tavik
