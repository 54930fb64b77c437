/*
 * Checks how the bytes of a dbmd chunk become a DbmdReport, first from memory and then through WAV
 * files. A chunk is four version bytes, then segments made of an id byte, a two-byte size, the
 * payload and a checksum byte, closed by a zero id. The tests mostly start from the specification
 * given by typical_dbmd, change one detail, turn it into bytes with build_dbmd and compare the
 * parsed fields. Fields are judged separately from the chunk's validity, so a report can be
 * invalid and still carry dialnorm, trims or binaural modes. The file tests add what a reader
 * meets on disk: a missing chunk, a wrong declared size and a cap on the bytes read.
 */
#include "readers/dbmd.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "readers/wav.hpp"
#include "support/chunk_readers.hpp"
#include "support/dbmd_builder.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::build_dbmd;
using test::DbmdChecksum;
using test::DbmdSpec;
using test::Seg10Spec;
using test::Seg7Spec;
using test::Seg9Spec;
using test::typical_dbmd;

// Passes the true length as the declared one, so raw_len equals bytes.size() here. Tests where the
// two differ call parse_dbmd directly or go through a file.
DbmdReport parse(const std::vector<std::uint8_t>& bytes) { return parse_dbmd(bytes, bytes.size()); }

std::string json_of(const DbmdReport& r) { return json::to_json(r, serialize_dbmd_report); }

Seg10Spec seg10_with_elements(std::vector<std::uint8_t> binaural, std::size_t padding = 0) {
    Seg10Spec s;
    s.binaural = std::move(binaural);
    // Each element has one bypass byte and one mode byte, so the two vectors must have the same
    // length. The count comes from s.binaural because the parameter has already been moved from.
    s.trim_bypass.assign(s.binaural.size(), 0);
    s.padding = padding;
    return s;
}

// Validity needs the known version, one segment 9 and one segment 10 with good checksums, enough
// payload, the sync word and the closing zero. Segment 7 has no say in it: the chunk stays valid
// when that segment is missing or its checksum is bad.
TEST(Dbmd, ValidityMatrix) {
    struct Case {
        const char* name;
        DbmdSpec spec;
        bool valid;
    };
    auto with = [](auto edit) {
        // Each case edits a fresh copy. The segments stand in the order 7, 9, 10, so indexes 0, 1
        // and 2 in the edits below mean those ids. Checksums are computed when the chunk is built,
        // which is why a resized payload can still pass its check.
        DbmdSpec s = typical_dbmd({}, {}, seg10_with_elements({0x84, 0x84}));
        edit(s);
        return s;
    };
    // A segment 10 longer than 256 bytes: the checksum forms differ there.
    auto long10 = [](DbmdChecksum form) {
        DbmdSpec s = typical_dbmd({}, {}, seg10_with_elements(std::vector<std::uint8_t>(128, 0x41)));
        // Guards the cases that use this helper. Up to 255 bytes the high size byte is zero, both
        // checksum forms give the same value, and the cases would no longer tell them apart.
        EXPECT_GT(s.segments[2].payload.size(), 256u);
        s.segments[2].checksum = form;
        return s;
    };
    const Case cases[] = {
        {"typical", with([](DbmdSpec&) {}), true},
        {"two segment 10s", with([](DbmdSpec& s) { s.segments.push_back(s.segments[2]); }), false},
        {"two segment 9s", with([](DbmdSpec& s) { s.segments.push_back(s.segments[1]); }), false},
        {"no terminating 0", with([](DbmdSpec& s) { s.terminate = false; }), false},
        {"other version", with([](DbmdSpec& s) { s.version = 0x01000005; }), false},
        {"no segment 9", with([](DbmdSpec& s) { s.segments.erase(s.segments.begin() + 1); }), false},
        {"no segment 10", with([](DbmdSpec& s) { s.segments.pop_back(); }), false},
        {"no segment 7 is still valid", with([](DbmdSpec& s) { s.segments.erase(s.segments.begin()); }), true},
        {"segment 9 of 152 bytes", with([](DbmdSpec& s) { s.segments[1].payload.resize(152); }), false},
        {"segment 9 of 153 bytes", with([](DbmdSpec& s) { s.segments[1].payload.resize(153); }), true},
        {"segment 9 bad checksum", with([](DbmdSpec& s) { s.segments[1].checksum = DbmdChecksum::Bad; }), false},
        {"segment 10 bad checksum", with([](DbmdSpec& s) { s.segments[2].checksum = DbmdChecksum::Bad; }), false},
        {"segment 10 of 141 bytes",
         with([](DbmdSpec& s) { s.segments[2].payload.resize(141); }), false},
        {"segment 10 without sync word",
         with([](DbmdSpec& s) {
             // This replaces the whole payload rather than one byte, and the checksum is still a
             // matching one, so the missing sync word is the reason for the rejection.
             Seg10Spec no_sync;
             no_sync.sync = false;
             s.segments[2].payload = test::dbmd_seg10_payload(no_sync);
         }), false},
        {"segment 7 bad checksum is not examined",
         with([](DbmdSpec& s) { s.segments[0].checksum = DbmdChecksum::Bad; }), true},
        {"unknown segment skipped",
         with([](DbmdSpec& s) { s.segments.insert(s.segments.begin(), {11, std::vector<std::uint8_t>(20, 7)}); }),
         true},
        {"long segment 10, both size bytes summed", long10(DbmdChecksum::Good), true},
        {"long segment 10, low size byte summed", long10(DbmdChecksum::GoodLowByte), true},
        {"long segment 10, bad checksum", long10(DbmdChecksum::Bad), false},
    };
    // The case name is printed on failure, since the line number is the same for the whole table.
    for (const auto& c : cases) EXPECT_EQ(parse(build_dbmd(c.spec)).measurement_metadata_valid, c.valid) << c.name;

    // A header or checksum that runs past the buffer ends the walk unterminated.
    auto bytes = build_dbmd(with([](DbmdSpec&) {}));
    bytes.pop_back();  // the terminator
    bytes.pop_back();  // segment 10's checksum
    EXPECT_FALSE(parse(bytes).measurement_metadata_valid);
    // Leaving out the terminator lets the two bytes added below be read as the start of a further
    // segment: id 10 and then one of its two size bytes.
    auto header_cut = build_dbmd(with([](DbmdSpec& s) { s.terminate = false; }));
    header_cut.push_back(10);
    header_cut.push_back(1);  // half a size field
    EXPECT_FALSE(parse(header_cut).measurement_metadata_valid);
}

TEST(Dbmd, LongSegment10WithReferenceChecksumYieldsItsFields) {
    // With 130 elements the data after the first 142 bytes takes 260 more, well past 256, so the
    // low-byte checksum really differs from the full one. Only element 0 is Far, which shows that
    // the modes are read from their true start.
    std::vector<std::uint8_t> modes(130, 0x81);
    modes[0] = 0x42;
    DbmdSpec spec = typical_dbmd({}, {}, seg10_with_elements(modes));
    // Bypass flags start at payload offset 142, one byte per element, and the mode bytes follow
    // them. Offset 147 is therefore the flag of element 5.
    spec.segments[2].payload[142 + 5] = 1;  // a trim-bypass flag
    spec.segments[2].checksum = DbmdChecksum::GoodLowByte;
    const auto r = parse(build_dbmd(spec));
    EXPECT_TRUE(r.measurement_metadata_valid);
    ASSERT_TRUE(r.trim_bypass);
    EXPECT_EQ(r.trim_bypass->size(), 130u);
    EXPECT_EQ((*r.trim_bypass)[5], 1);
    ASSERT_TRUE(r.atmos_binaural);
    ASSERT_EQ(r.atmos_binaural->elements.size(), 130u);
    EXPECT_EQ(r.atmos_binaural->elements[0].mode, BinauralRenderMode::Far);
    EXPECT_EQ(r.atmos_binaural->elements[129].mode, BinauralRenderMode::Near);
    EXPECT_EQ(r.atmos_binaural->elements[129].index, 129u);
}

// Dialnorm code n means -n dB, except that code 0 counts as 31: code 24 gives -24, while codes 0
// and 31 both give -31. Centre codes 0, 1, 2 stand for -3.0, -4.5 and -6.0 dB, surround codes 0,
// 1, 2 for -3.0, -6.0 and 0.0 dB, and code 3 is reported as reserved in both. Six bytes is the
// shortest payload that still yields the fields.
TEST(Dbmd, Segment7Fields) {
    struct Case {
        Seg7Spec s7;
        int dialnorm;
        const char* downmix;
    };
    const Case cases[] = {
        {{.dialnorm_code = 0}, -31, "Center -3.0 dB, Surround -3.0 dB"},
        {{.dialnorm_code = 24}, -24, "Center -3.0 dB, Surround -3.0 dB"},
        {{.dialnorm_code = 1, .centre_code = 2, .surround_code = 1}, -1, "Center -6.0 dB, Surround -6.0 dB"},
        {{.dialnorm_code = 31, .centre_code = 1, .surround_code = 2}, -31, "Center -4.5 dB, Surround 0.0 dB"},
        {{.centre_code = 3, .surround_code = 3}, -24, "Center reserved dB, Surround reserved dB"},
        {{.size = 6}, -24, "Center -3.0 dB, Surround -3.0 dB"},
    };
    for (const auto& c : cases) {
        const auto r = parse(build_dbmd(typical_dbmd(c.s7)));
        EXPECT_TRUE(r.fields_parsed);
        // The field is optional, and an empty optional never equals a plain number, so this also
        // proves that the value is present.
        EXPECT_EQ(r.dialnorm_db, c.dialnorm);
        EXPECT_EQ(r.downmix_mode, c.downmix);
        EXPECT_EQ(r.note, "dialnorm + surround downmix from dbmd segment 7 (EBU Tech 3285 s6)");
    }
    // Payload byte 4 of 0x24 is centre code 2 and surround code 1.
    auto spec = typical_dbmd();
    // 0x24 is 0010 0100 in binary: bits 5-4 hold 10, the centre code, and bits 3-2 hold 01, the
    // surround code. Writing the raw byte pins the bit positions without relying on the builder's
    // own packing.
    spec.segments[0].payload[4] = 0x24;
    EXPECT_EQ(parse(build_dbmd(spec)).downmix_mode, "Center -6.0 dB, Surround -6.0 dB");

    // A later segment 7 replaces an earlier one.
    spec = typical_dbmd({.dialnorm_code = 20});
    // The second segment 7 goes to the end of the list, behind segment 10, so the walk has to go
    // on after it has found the first one.
    spec.segments.push_back({7, test::dbmd_seg7_payload({.dialnorm_code = 18})});
    EXPECT_EQ(parse(build_dbmd(spec)).dialnorm_db, -18);
}

TEST(Dbmd, Segment7MissingOrShort) {
    // Dialnorm sits in payload byte 5, so five bytes are one too few. The note then gives the
    // length found, and both fields stay empty rather than only the one that is cut off.
    auto spec = typical_dbmd({.size = 5});
    auto r = parse(build_dbmd(spec));
    EXPECT_EQ(r.note, "dbmd segment 7 payload too short (5 bytes)");
    EXPECT_FALSE(r.fields_parsed);
    EXPECT_FALSE(r.dialnorm_db);
    EXPECT_FALSE(r.downmix_mode);
    EXPECT_TRUE(r.measurement_metadata_valid);

    spec.segments.erase(spec.segments.begin());
    r = parse(build_dbmd(spec));
    EXPECT_EQ(r.note, "no DD+ segment (id 7) in dbmd");
    EXPECT_FALSE(r.fields_parsed);

    // A segment 7 behind a broken header is never reached.
    spec = typical_dbmd();
    auto bytes = build_dbmd(spec);
    // Offset 4 is the id of the first segment, behind the version bytes, and offsets 5 and 6 are
    // its size. Setting both to 0xFF claims 65535 bytes, so the walk stops there and the note is
    // the same as for a chunk with no segment 7.
    bytes[4 + 1] = 0xFF;  // segment 7 claims more bytes than the chunk has
    bytes[4 + 2] = 0xFF;
    r = parse(bytes);
    EXPECT_EQ(r.note, "no DD+ segment (id 7) in dbmd");
    EXPECT_FALSE(r.measurement_metadata_valid);
}

// Three bytes cannot even hold the four-byte version. The result is still a report, with the
// optional fields empty and raw_len kept, not an error.
TEST(Dbmd, ThreeByteChunk) {
    const std::vector<std::uint8_t> bytes = {0x06, 0x00, 0x00};
    const auto r = parse_dbmd(bytes, 3);
    EXPECT_FALSE(r.atmos_trims);
    EXPECT_FALSE(r.atmos_binaural);
    EXPECT_FALSE(r.atmos_downmix);
    EXPECT_FALSE(r.trim_bypass);
    EXPECT_EQ(r.note, "no DD+ segment (id 7) in dbmd");
    EXPECT_FALSE(r.measurement_metadata_valid);
    EXPECT_EQ(r.raw_len, 3u);
}

// The downmix byte is split into bits 7-6 for the bed distribution, bits 5-3 that must be zero,
// and bits 2-0 for the mode. For example 0x42 is 01 000 010: distribution 1, mode 2, ProLogicIIx.
// A byte that yields no downmix does not make the chunk invalid.
TEST(Dbmd, Segment9Downmix) {
    struct Case {
        std::uint8_t byte;
        std::optional<AtmosDownmix> want;
    };
    const Case cases[] = {
        {0x42, AtmosDownmix{DownmixMode::ProLogicIIx, 1}},
        {0x4A, std::nullopt},  // bit 3 set: not taken
        {0x80, AtmosDownmix{DownmixMode::Direct, 2}},
        {0xC1, AtmosDownmix{DownmixMode::DirectRoomBalance, 3}},
        {0x83, AtmosDownmix{DownmixMode::LoRo, 2}},
        {0x84, std::nullopt},  // codes 4 to 7 give no mode
        {0x07, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = parse(build_dbmd(typical_dbmd({}, {.downmix_byte = c.byte})));
        EXPECT_EQ(r.atmos_downmix, c.want) << int(c.byte);
        EXPECT_TRUE(r.measurement_metadata_valid) << int(c.byte);
    }

    // Codes 4 to 7 clear an earlier mode; a byte with bits 5-3 set leaves it; a bad
    // checksum leaves it too.
    auto two = [](std::uint8_t second, DbmdChecksum ck) {
        // The first segment 9 sets ProLogicIIx with distribution 1, so each result below shows
        // whether the second one replaced, cleared or left that value. Two segments 9 make the
        // chunk invalid, but the downmix is reported all the same.
        DbmdSpec s = typical_dbmd({}, {.downmix_byte = 0x42});
        s.segments.push_back({9, test::dbmd_seg9_payload({.downmix_byte = second}), ck});
        return parse(build_dbmd(s)).atmos_downmix;
    };
    EXPECT_EQ(two(0x05, DbmdChecksum::Good), std::nullopt);
    // 0x70 is 01 110 000. Its low bits alone would read as Direct, so the earlier value survives
    // only because bits 5-3 are checked first.
    EXPECT_EQ(two(0x70, DbmdChecksum::Good), (AtmosDownmix{DownmixMode::ProLogicIIx, 1}));
    EXPECT_EQ(two(0x00, DbmdChecksum::Bad), (AtmosDownmix{DownmixMode::ProLogicIIx, 1}));
    EXPECT_EQ(two(0x00, DbmdChecksum::Good), (AtmosDownmix{DownmixMode::Direct, 0}));

    // Segment 9 of 152 bytes or with a bad checksum: no downmix.
    EXPECT_FALSE(parse(build_dbmd(typical_dbmd({}, {.downmix_byte = 0x42, .size = 152}))).atmos_downmix);
    auto bad = typical_dbmd({}, {.downmix_byte = 0x42});
    bad.segments[1].checksum = DbmdChecksum::Bad;
    EXPECT_FALSE(parse(build_dbmd(bad)).atmos_downmix);
}

TEST(Dbmd, Trims) {
    Seg10Spec s10;
    EXPECT_TRUE(parse(build_dbmd(typical_dbmd({}, {}, s10))).atmos_trims->all_automatic);
    const auto all_auto = parse(build_dbmd(typical_dbmd({}, {}, s10))).atmos_trims;
    ASSERT_TRUE(all_auto);
    ASSERT_EQ(all_auto->blocks.size(), 9u);
    // An automatic block reports no gains or balances at all. Empty here means not applicable,
    // which is different from a manual value of zero.
    for (const auto& b : all_auto->blocks) {
        EXPECT_EQ(b.mode, TrimMode::Automatic);
        EXPECT_FALSE(b.center_db || b.surround_db || b.height_db || b.overhead_balance || b.listener_balance);
    }
    // The nine slots are in a fixed order, and a null entry is a slot for which the report gives
    // no layout name.
    const char* names[] = {"2.0 Direct", "5.1 and 2.0 downmix", "7.1", nullptr, "5.1.2",
                           nullptr,      nullptr,               "5.1.4", nullptr};
    for (int i = 0; i < 9; ++i) {
        if (names[i]) EXPECT_EQ(all_auto->blocks[i].layout, names[i]);
        else EXPECT_FALSE(all_auto->blocks[i].layout) << i;
    }

    // Mode 0 is manual and 1 is automatic; 2 is neither, so it becomes Unknown. It carries no
    // values, as with automatic, but it does turn all_automatic off.
    s10.trims[2].mode = 2;
    // Balance bytes are sign and magnitude, not two's complement: bit 7 is the sign and the low
    // seven bits the amount. 0x85 gives -5 and 0x05 gives 5, while 0xFF gives -127 rather than -1.
    s10.trims[4] = {.mode = 0, .centre_db = 3.0f, .surround_db = -1.5f, .height_db = -6.0f,
                    .overhead_balance = 0x85, .listener_balance = 0x05};
    s10.trims[8] = {.mode = 0, .overhead_balance = 0x80, .listener_balance = 0xFF};
    const auto t = parse(build_dbmd(typical_dbmd({}, {}, s10))).atmos_trims;
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->all_automatic);
    EXPECT_EQ(t->blocks[2].mode, TrimMode::Unknown);
    EXPECT_FALSE(t->blocks[2].center_db);
    const TrimBlock want4{"5.1.2", TrimMode::Manual, 3.0f, -1.5f, -6.0f, -5, 5};
    EXPECT_EQ(t->blocks[4], want4);
    EXPECT_EQ(t->blocks[8].overhead_balance, 0);  // minus zero
    EXPECT_EQ(t->blocks[8].listener_balance, -127);
}

TEST(Dbmd, Segment10WithoutElements) {
    Seg10Spec s10;
    // One manual slot shows that the trims were really read from this payload even though it has
    // no element data. With no elements the two element fields are absent, not present with empty
    // lists.
    s10.trims[0].mode = 0;
    const auto r = parse(build_dbmd(typical_dbmd({}, {}, s10)));
    EXPECT_FALSE(r.atmos_binaural);
    EXPECT_FALSE(r.trim_bypass);
    ASSERT_TRUE(r.atmos_trims);
    EXPECT_EQ(r.atmos_trims->blocks[0].mode, TrimMode::Manual);
    EXPECT_TRUE(r.measurement_metadata_valid);

    // An element count that the payload cannot hold gives no elements either.
    Seg10Spec big = seg10_with_elements({0x41, 0x41});
    // Three elements need 3 flags and 3 modes, six bytes after offset 142, but the payload is cut
    // to leave four. The parser gives up both lists instead of returning the elements that would
    // fit.
    big.element_count = 3;
    big.truncate_to = 142 + 4;
    const auto r2 = parse(build_dbmd(typical_dbmd({}, {}, big)));
    EXPECT_FALSE(r2.atmos_binaural);
    EXPECT_FALSE(r2.trim_bypass);
    EXPECT_TRUE(r2.atmos_trims);
}

TEST(Dbmd, BadSegment10StillGivesFirstPassValues) {
    auto spec = typical_dbmd({}, {}, seg10_with_elements({0x41, 0x80, 0x00}));
    // Sets the bypass flag of element 0. Modes and trims are still reported from a segment whose
    // checksum fails, but the bypass list is not, so this flag must not show up in the report.
    spec.segments[2].payload[142] = 1;
    spec.segments[2].checksum = DbmdChecksum::Bad;
    const auto r = parse(build_dbmd(spec));
    EXPECT_FALSE(r.measurement_metadata_valid);
    EXPECT_FALSE(r.trim_bypass);
    ASSERT_TRUE(r.atmos_trims);
    EXPECT_TRUE(r.atmos_trims->all_automatic);
    ASSERT_TRUE(r.atmos_binaural);
    const std::vector<BinauralElement> want = {
        {0, 0x41, BinauralRenderMode::Near}, {1, 0x80, BinauralRenderMode::Off}, {2, 0x00, BinauralRenderMode::Unset}};
    EXPECT_EQ(r.atmos_binaural->elements, want);
}

TEST(Dbmd, IntactSegment10TakesPrecedenceOverFirstSyncWord) {
    // An unknown segment ahead of segment 10 holds a sync word with other trims and modes.
    Seg10Spec decoy = seg10_with_elements({0x42});
    // The decoy differs from the real segment in three ways, a manual slot 0, one element instead
    // of two, and Far instead of Mid, so the source of each value can be told.
    decoy.trims[0].mode = 0;
    auto spec = typical_dbmd({}, {}, seg10_with_elements({0x44, 0x44}));
    spec.segments.insert(spec.segments.begin(), {12, test::dbmd_seg10_payload(decoy)});
    auto r = parse(build_dbmd(spec));
    ASSERT_TRUE(r.atmos_trims && r.atmos_binaural);
    EXPECT_TRUE(r.atmos_trims->all_automatic);
    ASSERT_EQ(r.atmos_binaural->elements.size(), 2u);
    EXPECT_EQ(r.atmos_binaural->elements[0].mode, BinauralRenderMode::Mid);

    // With segment 10 broken the decoy is what the first pass finds.
    spec.segments.back().checksum = DbmdChecksum::Bad;
    r = parse(build_dbmd(spec));
    ASSERT_TRUE(r.atmos_trims && r.atmos_binaural);
    EXPECT_FALSE(r.atmos_trims->all_automatic);
    ASSERT_EQ(r.atmos_binaural->elements.size(), 1u);
    EXPECT_EQ(r.atmos_binaural->elements[0].mode, BinauralRenderMode::Far);
}

// A zero byte is Unset. Otherwise exactly one of bits 7 and 6 must be set, and the other six bits
// pick the mode: 0 Off, 1 Near, 2 Far, 4 Mid. So 0x84 is Mid, while 0x04 has neither high bit,
// 0xC1 has both, and 0xA0 has a stray bit 5; these are Unknown.
TEST(Dbmd, BinauralModeBytes) {
    const std::pair<std::uint8_t, BinauralRenderMode> cases[] = {
        {0x00, BinauralRenderMode::Unset},   {0x40, BinauralRenderMode::Off},     {0x80, BinauralRenderMode::Off},
        {0x41, BinauralRenderMode::Near},    {0x81, BinauralRenderMode::Near},    {0x42, BinauralRenderMode::Far},
        {0x82, BinauralRenderMode::Far},     {0x44, BinauralRenderMode::Mid},     {0x84, BinauralRenderMode::Mid},
        {0x43, BinauralRenderMode::Unknown}, {0x47, BinauralRenderMode::Unknown}, {0x48, BinauralRenderMode::Unknown},
        {0xA0, BinauralRenderMode::Unknown}, {0x01, BinauralRenderMode::Unknown}, {0xC1, BinauralRenderMode::Unknown},
        {0x04, BinauralRenderMode::Unknown},
    };
    for (auto [b, want] : cases) EXPECT_EQ(binaural_render_mode_from_byte(b), want) << int(b);
}

TEST(Dbmd, ChecksumForms) {
    // Below 256 bytes the two forms agree; above, they differ by the high size byte.
    std::vector<std::uint8_t> small(100, 3), big(300, 3);
    EXPECT_EQ(dbmd_checksum_byte(small, DbmdChecksumForm::BothSizeBytes),
              dbmd_checksum_byte(small, DbmdChecksumForm::LowSizeByte));
    // 300 is 0x012C, so the full form adds a high byte of 1 to the sum. The checksum is the
    // negated sum, hence one less and not one more; the cast keeps the result within a byte if it
    // wraps below zero.
    EXPECT_EQ(dbmd_checksum_byte(big, DbmdChecksumForm::BothSizeBytes),
              static_cast<std::uint8_t>(dbmd_checksum_byte(big, DbmdChecksumForm::LowSizeByte) - 1));
    // Ties the parser's checksum to the one the test builder writes, on which the long segment 10
    // cases depend.
    EXPECT_EQ(dbmd_checksum_byte(big, DbmdChecksumForm::LowSizeByte), test::dbmd_test_checksum(big, DbmdChecksum::GoodLowByte));
}

TEST(Dbmd, Json) {
    Seg10Spec s10 = seg10_with_elements({0x84, 0x00});
    // Slot 1 covers the number formats: 0.1f must print as 0.1 and not with the extra digits of
    // its double value, and NaN must become null because JSON has no such number. The listener
    // balance is left at its default and prints as 0, since the slot is manual.
    s10.trims[1] = {.mode = 0, .centre_db = 3.0f, .surround_db = 0.1f, .height_db = std::nanf(""), .overhead_balance = 0x85};
    // The declared length is passed separately from the bytes, so 70000 must come out as raw_len
    // although the chunk is far smaller.
    const auto r = parse_dbmd(build_dbmd(typical_dbmd({}, {.downmix_byte = 0x42}, s10)), 70000);
    const std::string auto_block = R"({"layout":"2.0 Direct","mode":"automatic","center_db":null,"surround_db":null,)"
                                   R"("height_db":null,"overhead_balance":null,"listener_balance":null})";
    // The comparison is on the exact text, so key order counts. The note line uses the x delimiter
    // because its text contains a closing parenthesis followed by a quote, which would end a plain
    // raw string.
    std::string want = R"({"raw_len":70000,"dialnorm_db":-24,"downmix_mode":"Center -3.0 dB, Surround -3.0 dB",)"
                       R"x("fields_parsed":true,"note":"dialnorm + surround downmix from dbmd segment 7 (EBU Tech 3285 s6)",)x"
                       R"("atmos_trims":{"blocks":[)" +
                       auto_block +
                       R"(,{"layout":"5.1 and 2.0 downmix","mode":"manual","center_db":3.0,"surround_db":0.1,)"
                       R"("height_db":null,"overhead_balance":-5,"listener_balance":0})";
    // Adds slots 2 to 8, all automatic. Slots 0 and 1 are already in the string, which makes nine
    // blocks.
    for (const char* layout : {"\"7.1\"", "null", "\"5.1.2\"", "null", "null", "\"5.1.4\"", "null"})
        want += R"(,{"layout":)" + std::string(layout) +
                R"(,"mode":"automatic","center_db":null,"surround_db":null,"height_db":null,"overhead_balance":null,"listener_balance":null})";
    want += R"(],"all_automatic":false},"atmos_binaural":{"elements":[{"index":0,"raw":132,"mode":"mid"},)"
            R"({"index":1,"raw":0,"mode":"unset"}]},"atmos_downmix":{"mode":"pro-logic-i-ix","bed_distribution":1},)"
            R"("measurement_metadata_valid":true,"trim_bypass":[0,0]})";
    EXPECT_EQ(json_of(r), want);

    // Too short to parse, so it shows that empty fields are written as null and their keys are not
    // dropped.
    const std::vector<std::uint8_t> tiny = {1, 2, 3};
    EXPECT_EQ(json_of(parse_dbmd(tiny, 3)),
              R"({"raw_len":3,"dialnorm_db":null,"downmix_mode":null,"fields_parsed":false,)"
              R"("note":"no DD+ segment (id 7) in dbmd","atmos_trims":null,"atmos_binaural":null,)"
              R"("atmos_downmix":null,"measurement_metadata_valid":false,"trim_bypass":null})");
}

// A small 2-channel master whose dbmd chunk holds `payload` (with a lying size when asked).
std::filesystem::path write_master(const test::TempDir& dir, const std::vector<std::uint8_t>& payload,
                                   std::optional<std::uint32_t> declared = std::nullopt) {
    const auto path = dir / "master.wav";
    test::WavSpec spec;
    // The chunk goes behind the audio data, so it is found only if the reader goes on past the
    // samples. A declared size changes what the chunk claims, not the bytes written.
    spec.after_data.push_back({"dbmd", test::as_chunk_bytes(payload), declared});
    const std::vector<float> samples(8, 0.25f);
    test::write_wav(path, spec, samples);
    return path;
}

// Opens the WAV first, because the dbmd reader takes the parsed header as well as the path. A
// failure to open is passed on as it is, so callers see one kind of result for both steps.
Result<DbmdReport> read_file(const std::filesystem::path& path) {
    auto info = open_wav(path);
    if (!info) return fail(info.error());
    return test::read_dbmd_dd_plus(path, *info);
}

TEST(ReadDbmd, FromFile) {
    test::TempDir dir;
    const auto bytes = build_dbmd(typical_dbmd({.dialnorm_code = 23}, {.downmix_byte = 0x42}));
    const auto r = read_file(write_master(dir, bytes));
    ASSERT_TRUE(r) << r.error().full();
    // Compares the whole report, so reading through a file must give the same as parsing the bytes
    // in memory, raw_len included.
    EXPECT_EQ(*r, parse(bytes));
    EXPECT_EQ(r->dialnorm_db, -23);
    EXPECT_TRUE(r->measurement_metadata_valid);

    // Without the chunk.
    const auto plain = dir / "plain.wav";
    test::write_pcm_wav(plain, 48000, 1, std::vector<float>(4, 0.0f));
    const auto none = read_file(plain);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(), "no dbmd chunk");

    // A file that has gone since its header was read gives the I/O error.
    auto info = open_wav(plain);
    ASSERT_TRUE(info);
    // The plain file has no dbmd chunk, so without this made-up entry the read would end with the
    // missing-chunk error before touching the file. The header must also be read before the file
    // is removed.
    info->chunks.push_back({"dbmd", 1000, 10});
    std::filesystem::remove(plain);
    const auto gone = test::read_dbmd_dd_plus(plain, *info);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().full(), "No such file or directory (os error 2)");
}

TEST(ReadDbmd, ShortFileAndLongChunk) {
    test::TempDir dir;
    // The chunk claims more than the file holds: the bytes there are parsed, raw_len is
    // the declared size.
    const auto bytes = build_dbmd(typical_dbmd());
    // The chunk claims 100000 bytes. Its segment list is whole and ends with the terminator, so
    // the report is valid despite the wrong size.
    auto r = read_file(write_master(dir, bytes, 100000));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->raw_len, 100000u);
    EXPECT_TRUE(r->measurement_metadata_valid);
    EXPECT_EQ(r->dialnorm_db, -24);

    // Only the first 64 KiB are read: a segment list that ends beyond them is unterminated.
    auto spec = typical_dbmd();
    // Version, padding segment and its four bytes of framing take 4 + 65004 = 65008 bytes, which
    // leaves 528 below the 65536 limit for segments 7, 9 and 10. The last segment adds 1004 more
    // and crosses the limit, so its end and the terminator are not read. Dialnorm and trims come
    // from before the cut and are still reported.
    spec.segments.insert(spec.segments.begin(), {11, std::vector<std::uint8_t>(65000, 1)});
    spec.segments.push_back({11, std::vector<std::uint8_t>(1000, 1)});
    const auto long_bytes = build_dbmd(spec);
    ASSERT_GT(long_bytes.size(), 65536u);
    r = read_file(write_master(dir, long_bytes));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->raw_len, long_bytes.size());
    EXPECT_FALSE(r->measurement_metadata_valid);
    EXPECT_EQ(r->dialnorm_db, -24);
    EXPECT_TRUE(r->atmos_trims);
}

// The real masters: what their bytes give under the rules above, worked out by hand from
// hex dumps of their dbmd chunks.
TEST(ReadDbmd, RealMasters) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    const auto dir = test::samples_dir() / "adm-bwf";
    // Expected list of n elements with indexes from 0 and raw byte 0x84, which decodes to Mid.
    auto mid = [](std::size_t n) {
        std::vector<BinauralElement> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back({i, 0x84, BinauralRenderMode::Mid});
        return v;
    };
    struct Case {
        const char* file;
        std::uint64_t raw_len;
        std::optional<AtmosDownmix> downmix;
        std::vector<BinauralElement> binaural;
        bool all_automatic;
    };
    auto protools = mid(14);
    protools[3] = {3, 0x80, BinauralRenderMode::Off};
    const Case cases[] = {
        // Segment 9 byte 152 is 0x84: code 4 gives no downmix mode.
        {"dolby_sample_adm_file_0.wav", 508, std::nullopt, mid(2), true},
        {"dolby_sample_adm_file_1.wav", 508, AtmosDownmix{DownmixMode::Direct, 2}, mid(2), false},
        {"fq_dolby_metadata.wav", 510, AtmosDownmix{DownmixMode::LoRo, 2}, mid(3), true},
        {"wavinfo_Test_ADM_ProTools.wav", 532, AtmosDownmix{DownmixMode::LoRo, 2}, protools, true},
    };
    for (const auto& c : cases) {
        // Adds the file name to a failure inside the loop, including those from the fatal checks.
        SCOPED_TRACE(c.file);
        const auto r = read_file(dir / c.file);
        ASSERT_TRUE(r) << r.error().full();
        // The lengths fit two bytes per element: 2 elements give 508, 3 give 510, and 14 give 508
        // + 2 * 12 = 532.
        EXPECT_EQ(r->raw_len, c.raw_len);
        // Segment 7 byte 5 is 0x60: dialnorm code 0, which counts as 31.
        EXPECT_EQ(r->dialnorm_db, -31);
        EXPECT_EQ(r->downmix_mode, "Center -3.0 dB, Surround -3.0 dB");
        EXPECT_TRUE(r->fields_parsed);
        EXPECT_EQ(r->atmos_downmix, c.downmix);
        ASSERT_TRUE(r->atmos_binaural);
        EXPECT_EQ(r->atmos_binaural->elements, c.binaural);
        // The list is present with one zero per element. An absent list would fail here, since it
        // is not the same as no bypass.
        EXPECT_EQ(r->trim_bypass, std::vector<std::uint8_t>(c.binaural.size(), 0));
        ASSERT_TRUE(r->atmos_trims);
        EXPECT_EQ(r->atmos_trims->all_automatic, c.all_automatic);
        EXPECT_TRUE(r->measurement_metadata_valid);
    }

    // Slots 1 and 4 of the second Dolby sample are manual, with +3 dB centre on slot 4;
    // their balance bytes 0x80 are minus zero.
    const auto r = read_file(dir / "dolby_sample_adm_file_1.wav");
    ASSERT_TRUE(r && r->atmos_trims);
    const auto& blocks = r->atmos_trims->blocks;
    for (std::size_t slot = 0; slot < 9; ++slot) {
        const bool manual = slot == 1 || slot == 4;
        EXPECT_EQ(blocks[slot].mode, manual ? TrimMode::Manual : TrimMode::Automatic) << slot;
    }
    // The zeros are real values read from a manual block. An automatic block would leave these
    // fields empty and would not compare equal.
    EXPECT_EQ(blocks[1], (TrimBlock{"5.1 and 2.0 downmix", TrimMode::Manual, 0.0f, 0.0f, 0.0f, 0, 0}));
    EXPECT_EQ(blocks[4], (TrimBlock{"5.1.2", TrimMode::Manual, 3.0f, 0.0f, 0.0f, 0, 0}));

    // A WAV without the chunk is an error with its own message, not a report with empty fields.
    const auto ear = read_file(dir / "ear_test_bwf.wav");
    ASSERT_FALSE(ear);
    EXPECT_EQ(ear.error().full(), "no dbmd chunk");
}

}  // namespace
}  // namespace tavik
