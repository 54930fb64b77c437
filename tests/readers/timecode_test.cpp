/*
 * Checks how a programme's start time and frame rate are found for an ADM master, from the
 * master's own chunks or from an .atmos text file near it. The first tests hand strings and byte
 * vectors straight to the parsers. The later ones write small WAV and .atmos files into a
 * temporary folder with write_master and write_atmos, then read them back through timecode_of and
 * damf_match, which both go through open_master. Results are compared as whole variant values, so
 * a rate is checked together with its source, and a missing rate together with its reason and the
 * programme start. The .atmos file is found by name, so tests of that search must give both files
 * the same stem. The closing test needs the sample files.
 */
#include "readers/timecode.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "readers/adm_xml.hpp"
#include "readers/master.hpp"
#include "readers/probe.hpp"
#include "support/atmos_master.hpp"
#include "support/dbmd_builder.hpp"
#include "support/process_io.hpp"
#include "support/read_faults.hpp"
#include "support/samples.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::build_dbmd;
using test::typical_dbmd;

// The timecode open_master reads of the master at `path`; NotAdm when it cannot be opened.
ProgrammeTimecode timecode_of(const std::filesystem::path& path) {
    // A master that fails to open gives the same NotAdm as a plain WAV does, so a test that must
    // tell the two apart has to check open_master itself, as AxmlReadAPieceAtATime does.
    const auto master = open_master(path);
    return master ? master->timecode : ProgrammeTimecode{NotAdm{}};
}

// How the .atmos master at `atmos` matches the programme start open_master reads of the
// master at `path` (none when it cannot be opened).
DamfOffsetMatch damf_match(const std::filesystem::path& path, const std::filesystem::path& atmos) {
    // A failed open and a master without a start both arrive here as nullopt, and the
    // AdmStartUnreadable test expects one answer for both.
    const auto master = open_master(path);
    return match_damf_offset_at(master ? master->programme_start : std::nullopt, atmos);
}

TEST(ProgrammeStart, Parses) {
    struct Case {
        const char* axml;
        std::optional<double> want;
    };
    // Three fields separated by colons are weighted 3600, 60 and 1, so 00:01:30.5 gives 60 + 30.5
    // = 90.5. A field is a signed floating-point number of its own, with no range check: +1:-1:1e1
    // gives 3600 - 60 + 10 = 3550. Two fields, four fields, an empty value or a blank before a
    // digit give no start.
    const Case cases[] = {
        {R"(<audioProgramme audioProgrammeID="APR_1001" start="00:00:00.00000" end="00:00:10.00000">)", 0.0},
        {R"(<audioProgramme start="01:00:00.00000">)", 3600.0},
        {R"(<audioProgramme start="10:00:00.00000">)", 36000.0},
        {R"(<audioProgramme start="00:01:30.5">)", 90.5},
        {R"(<audioProgramme start="+1:-1:1e1">)", 3600.0 - 60.0 + 10.0},
        {R"(<audioProgramme start="00:00">)", std::nullopt},
        {R"(<audioProgramme start="00:00:00:00">)", std::nullopt},
        {R"(<audioProgramme start="00:00:xx">)", std::nullopt},
        {R"(<audioProgramme start="00:00: 1">)", std::nullopt},  // no trimming
        {R"(<audioProgramme start="">)", std::nullopt},
        {R"(<audioProgramme end="00:00:10.0">)", std::nullopt},
        // Only the first element counts, and only up to its '>'.
        {R"(<audioProgramme end="1"> <audioProgramme start="00:00:01.0">)", std::nullopt},
        {R"(<audioProgramme a="1"> start="00:00:01.0")", std::nullopt},
        {R"(<AudioProgramme start="00:00:01.0">)", std::nullopt},      // exact case
        {R"(<adm:audioProgramme start="00:00:01.0">)", std::nullopt},  // prefixed
        {R"(<audioProgramme start="00:00:02.0)", 2.0},                 // neither quote nor '>'
        {"no programme here", std::nullopt},
    };
    // Exact equality holds because the expected starts are whole numbers or halves, which a double
    // stores without rounding.
    for (const auto& c : cases) EXPECT_EQ(parse_programme_start(c.axml), c.want) << c.axml;
    // A start whose fields convert to nan is still a start.
    EXPECT_TRUE(std::isnan(*parse_programme_start(R"(<audioProgramme start="0:0:nan">)")));
}

// The two numbers are independent: a line that is absent or does not convert leaves its own field
// empty and does not touch the other.
TEST(AtmosMasterText, OffsetAndFpsLines) {
    struct Case {
        const char* text;
        AtmosMasterText want;
    };
    // A line whose value does not convert is passed over and the search goes on: in the fourth row
    // "offset:" and "offset: abc" are skipped, 2 is taken and 3 comes too late. White space around
    // a line includes U+00A0 and U+3000, while offsets: and fps_x: are other keys and a decimal
    // comma does not convert.
    const Case cases[] = {
        {"version: 0.5.1\npresentations:\n  - type: home\n    offset: 3600.0\n    fps: 23.976\n", {3600.0, 23.976}},
        {"offset: 1.5\r\nfps: 25\r\n", {1.5, 25.0}},
        {"Offset: 1.5\nfps: 25", {std::nullopt, 25.0}},                  // capital O: no offset line
        {"offset:\noffset: abc\noffset: 2\noffset: 3\n", {2.0, std::nullopt}},  // first that converts
        {"fps: 24 fps\nfps:24\n", {std::nullopt, 24.0}},
        {"\xC2\xA0offset:\t7\xE3\x80\x80\nfps:", {7.0, std::nullopt}},
        {"offsets: 1\nfps_x: 2\n", {std::nullopt, std::nullopt}},
        {"offset: 1,5\n", {std::nullopt, std::nullopt}},
        {"", {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_atmos_master_text(c.text), c.want) << c.text;
}

TEST(DbmdFrameRate, Codes) {
    const std::pair<std::uint8_t, std::optional<double>> cases[] = {
        {0, std::nullopt}, {1, 24.0 / 1.001}, {2, 24.0}, {3, 25.0}, {4, 30.0 / 1.001},
        {5, 30.0 / 1.001}, {6, 30.0},         {7, std::nullopt}, {15, std::nullopt},
    };
    for (auto [code, want] : cases) {
        const auto bytes = build_dbmd(typical_dbmd({}, {.frame_rate_code = code}));
        // The cast prints the code as a number; a std::uint8_t would be streamed as a character.
        EXPECT_EQ(dbmd_frame_rate(bytes), want) << int(code);
    }
    EXPECT_EQ(24.0 / 1.001, 23.976023976023978);
    EXPECT_EQ(30.0 / 1.001, 29.970029970029973);
    // The quotient's form is part of the contract. 30 / 1.001 and 30000 / 1001 round to different
    // doubles, and the rates are compared exactly, so rewriting one as the other would fail the
    // table above.
    EXPECT_NE(30.0 / 1.001, 30000.0 / 1001.0);
}

TEST(DbmdFrameRate, Walk) {
    // Segment 9 of 111 bytes holds no code; of 112 it does; checksums are not examined.
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(typical_dbmd({}, {.frame_rate_code = 3, .size = 111}))), std::nullopt);
    // The code sits in byte 111 counted from 0, so 112 is the smallest size that contains it.
    auto spec = typical_dbmd({}, {.frame_rate_code = 3, .size = 112});
    spec.segments[1].checksum = test::DbmdChecksum::Bad;
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(spec)), 25.0);

    // Only the first segment 9 counts.
    spec = typical_dbmd({}, {.frame_rate_code = 0});
    // If the walk went on to this second segment it would answer 25, so the nullopt shows that a
    // first segment 9 with code 0 ends the search.
    spec.segments.push_back({9, test::dbmd_seg9_payload({.frame_rate_code = 3})});
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(spec)), std::nullopt);

    // The walk ends at a 0 id, and at a segment that runs past the chunk (a segment whose
    // checksum byte alone is missing is still read).
    spec = typical_dbmd({}, {.frame_rate_code = 3});
    // The 0 id goes in front of the other segments, so the valid code 3 behind it is never
    // reached.
    spec.segments.insert(spec.segments.begin(), {0, {}});
    EXPECT_EQ(dbmd_frame_rate(build_dbmd(spec)), std::nullopt);
    // Without a terminator the chunk's last byte is the segment's checksum. The first pop_back
    // removes that byte and the rate is still read; the second cuts into the payload, the declared
    // size then runs past the chunk, and no rate comes back.
    spec = test::DbmdSpec{.segments = {{9, test::dbmd_seg9_payload({.frame_rate_code = 6})}}, .terminate = false};
    auto bytes = build_dbmd(spec);
    bytes.pop_back();
    EXPECT_EQ(dbmd_frame_rate(bytes), 30.0);
    bytes.pop_back();
    EXPECT_EQ(dbmd_frame_rate(bytes), std::nullopt);
    // Three bytes cannot hold a segment long enough for the code, and the answer is an empty
    // optional, not an error.
    EXPECT_EQ(dbmd_frame_rate(std::vector<std::uint8_t>{6, 0, 0}), std::nullopt);
}

TEST(FrameRateWords, AsTheCheckRowsShowThem) {
    EXPECT_EQ(frame_rate_source_name(FrameRateSource::Dbmd), "dbmd");
    EXPECT_EQ(frame_rate_source_name(FrameRateSource::AtmosMaster), ".atmos master");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::NoAtmosMaster), "no .atmos master alongside");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::OffsetMismatch), ".atmos master offset does not match this ADM");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::NoFpsLine), ".atmos master has no fps line");
    EXPECT_EQ(frame_rate_gap_text(FrameRateGap::DbmdUnspecified), "dbmd frame rate is unspecified");
}

// ---- On disk ----

using test::AtmosMasterSpec;

// Passing nullopt leaves the attribute out altogether, while an empty string would write start="".
// The value is inserted without escaping, so it must not contain a quote or markup.
std::string axml_with_start(std::optional<std::string> start) {
    std::string attr = start ? " start=\"" + *start + "\"" : "";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ebuCoreMain><coreMetadata><format><audioFormatExtended>"
           "<audioProgramme audioProgrammeID=\"APR_1001\" audioProgrammeName=\"Atmos_Master\"" +
           attr + " end=\"00:00:05.00000\"></audioProgramme></audioFormatExtended></format></coreMetadata></ebuCoreMain>";
}

// Says which chunks write_master puts behind the samples. The default has a start of 0 and no
// dbmd, so its rate can come only from an .atmos file. Setting axml to nullopt drops the chunk and
// makes a plain WAV.
struct MasterSpec {
    std::optional<std::string> axml = axml_with_start("00:00:00.00000");
    std::optional<std::vector<std::uint8_t>> dbmd = std::nullopt;
};

// Returns the path so that a call can be nested inside timecode_of or damf_match. Tests also call
// it again on the same path to change the chunks while the .atmos file beside it stays.
std::filesystem::path write_master(const std::filesystem::path& path, const MasterSpec& m) {
    test::WavSpec spec;
    if (m.axml) spec.after_data.push_back({"axml", test::bytes_of(*m.axml)});
    if (m.dbmd) spec.after_data.push_back({"dbmd", test::as_chunk_bytes(*m.dbmd)});
    std::filesystem::create_directories(path.parent_path());
    // Four silent samples are enough, since what these tests look at comes from the chunks and not
    // from the audio.
    test::write_wav(path, spec, std::vector<float>(4, 0.0f));
    return path;
}

// Creates the parent folder first, because one of the searched places is a folder named like the
// master, which does not exist until a test puts a file there.
void write_atmos(const std::filesystem::path& path, const AtmosMasterSpec& spec) {
    std::filesystem::create_directories(path.parent_path());
    test::write_file(path, test::bytes_of(test::atmos_master_text(spec)));
}

std::vector<std::uint8_t> dbmd_with_rate(std::uint8_t code) {
    return build_dbmd(typical_dbmd({}, {.frame_rate_code = code}));
}

TEST(ProgrammeStartTimecode, NotAdm) {
    test::TempDir dir;
    EXPECT_EQ(timecode_of(write_master(dir / "plain.wav", {.axml = std::nullopt})), ProgrammeTimecode{NotAdm{}});
    EXPECT_EQ(timecode_of(dir / "missing.wav"), ProgrammeTimecode{NotAdm{}});
    test::write_file(dir / "text.wav", test::bytes_of("just some text, not a RIFF file"));
    EXPECT_EQ(timecode_of(dir / "text.wav"), ProgrammeTimecode{NotAdm{}});
}

TEST(ProgrammeStartTimecode, FromDbmdBeforeAnyAtmosMaster) {
    test::TempDir dir;
    const auto master = write_master(dir / "mix.wav", {.dbmd = dbmd_with_rate(3)});
    // The two sources disagree on purpose, 25 in the dbmd and 30 here, so the result shows which
    // one was used.
    write_atmos(dir / "mix.atmos", {.fps = "30"});
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateKnown{25.0, FrameRateSource::Dbmd}));

    // Code 0 falls through to the .atmos master.
    write_master(master, {.dbmd = dbmd_with_rate(0)});
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateKnown{30.0, FrameRateSource::AtmosMaster}));
    std::filesystem::remove(dir / "mix.atmos");
    // The gap names the dbmd and not the absent .atmos file: a dbmd that is there but gives no
    // rate takes precedence over NoAtmosMaster.
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateUnknown{0.0, FrameRateGap::DbmdUnspecified}));

    // A dbmd chunk without segment 9 is a dbmd chunk all the same.
    write_master(master, {.dbmd = std::vector<std::uint8_t>{6, 0, 0, 1, 0}});
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateUnknown{0.0, FrameRateGap::DbmdUnspecified}));
}

TEST(ProgrammeStartTimecode, AtmosMasterOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> start;
        std::optional<AtmosMasterSpec> atmos;
        // In FrameRateUnknown the first value is the programme start. 0.0 is a known start at
        // zero, while nullopt means that no start could be read.
        ProgrammeTimecode want;
    };
    // The offset may differ from the start by about one sample: at 48 kHz that is 1 / 48000 =
    // 0.0000208 s, so 0.00002 passes and 0.00003 does not. The offset is judged before the fps
    // line, which is why a text without an offset gives OffsetMismatch even when it has a rate. A
    // missing start cannot match any offset.
    const Case cases[] = {
        {"no .atmos master", "01:00:00.00000", std::nullopt, FrameRateUnknown{3600.0, FrameRateGap::NoAtmosMaster}},
        {"no programme start", std::nullopt, std::nullopt, FrameRateUnknown{std::nullopt, FrameRateGap::NoAtmosMaster}},
        {"offset within a sample", "00:00:00.00000", AtmosMasterSpec{.offset = "0.00002", .fps = "25"},
         FrameRateKnown{25.0, FrameRateSource::AtmosMaster}},
        {"offset beyond a sample", "00:00:00.00000", AtmosMasterSpec{.offset = "0.00003", .fps = "25"},
         FrameRateUnknown{0.0, FrameRateGap::OffsetMismatch}},
        {"one hour", "01:00:00.00000", AtmosMasterSpec{.offset = "3600.0", .fps = "23.976"},
         FrameRateKnown{23.976, FrameRateSource::AtmosMaster}},
        {"no fps line", "00:00:00.00000", AtmosMasterSpec{.fps = std::nullopt},
         FrameRateUnknown{0.0, FrameRateGap::NoFpsLine}},
        {"fps line that does not convert", "00:00:00.00000", AtmosMasterSpec{.fps = "24fps"},
         FrameRateUnknown{0.0, FrameRateGap::NoFpsLine}},
        {"no offset line", "00:00:00.00000", AtmosMasterSpec{.offset = std::nullopt},
         FrameRateUnknown{0.0, FrameRateGap::OffsetMismatch}},
        {"capital Offset is no offset line", "00:00:00.00000", AtmosMasterSpec{.offset_key = "Offset"},
         FrameRateUnknown{0.0, FrameRateGap::OffsetMismatch}},
        {"offset but no programme start", std::nullopt, AtmosMasterSpec{},
         FrameRateUnknown{std::nullopt, FrameRateGap::OffsetMismatch}},
        {"Windows line ends", "00:00:10.00000", AtmosMasterSpec{.offset = "10", .fps = "29.97", .crlf = true},
         FrameRateKnown{29.97, FrameRateSource::AtmosMaster}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse the same file names, so each gets a fresh folder; otherwise a row that
        // writes no .atmos file would find the one left by an earlier row.
        test::TempDir dir;
        const auto master = write_master(dir / "song.wav", {.axml = axml_with_start(c.start)});
        if (c.atmos) write_atmos(dir / "song.atmos", *c.atmos);
        EXPECT_EQ(timecode_of(master), c.want);
    }
}

TEST(ProgrammeStartTimecode, CandidateOrder) {
    test::TempDir dir;
    // Only the last extension is dropped to form the name searched for: "track 1.final.wav" looks
    // for "track 1.final", and the dot inside the stem stays.
    const auto master = write_master(dir / "album" / "track 1.final.wav", {});
    const auto inside = dir / "album" / "track 1.final" / "track 1.final.atmos";
    const auto beside = dir / "album" / "track 1.final.atmos";

    // The master inside a folder named like the file wins, even without an fps line.
    write_atmos(inside, {.fps = std::nullopt});
    // This file has a usable rate, so the NoFpsLine result proves that the search stopped at the
    // first text it could read.
    write_atmos(beside, {.fps = "25"});
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateUnknown{0.0, FrameRateGap::NoFpsLine}));

    // Candidates that do not read as UTF-8 text are passed over.
    test::write_file(inside, test::bytes_of("offset: 0\nfps: 30\n\xFF"));
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateKnown{25.0, FrameRateSource::AtmosMaster}));
    // The text file has to go first, because a directory cannot be created where a file of that
    // name stands.
    std::filesystem::remove(inside);
    std::filesystem::create_directory(inside);  // not a file
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateKnown{25.0, FrameRateSource::AtmosMaster}));

    // Neither reads: no .atmos master.
    std::filesystem::remove(beside);
    // The directory still stands at the inside path, so something that is not a file counts as
    // absent, unlike the failing reads in the next test.
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateUnknown{0.0, FrameRateGap::NoAtmosMaster}));
}

// A .atmos master that is there and whose reads fail (a failing disk or share) is named as
// unreadable with its error, never taken for an absent one; the one inside the folder
// named like the master decides so too, before the one beside it is looked at.
TEST(ProgrammeStartTimecode, AnAtmosMasterWhoseReadsFailIsUnreadableNotAbsent) {
    test::TempDir dir;
    const auto master = write_master(dir / "mix.wav", {});
    const auto beside = dir / "mix.atmos", inside = dir / "mix" / "mix.atmos";
    write_atmos(beside, {.fps = "25"});
    // Shows that the file is found and read without a fault, so that the results below can be put
    // down to the injected faults.
    ASSERT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateKnown{25.0, FrameRateSource::AtmosMaster}));
    // The expected text begins with the path, so it also tells which of the two candidates failed.
    const auto unreadable = [](const std::filesystem::path& atmos, const std::string& error) {
        return ProgrammeTimecode(
                FrameRateUnknown{0.0, FrameRateGap::AtmosMasterUnreadable, fmt::format("{}: {}", atmos.string(), error)});
    };
    {
        // The fault lasts as long as this object, and the braces end it before the next step reads
        // the file again.
        InjectedReadFault fault(beside, 0, EIO);
        EXPECT_EQ(timecode_of(master), unreadable(beside, "Input/output error (os error 5)"));
    }
    {
        // Cut while it is read: the text that was read is not the file's.
        const auto cut = InjectedReadFault::short_read(beside, 0);
        EXPECT_EQ(timecode_of(master), unreadable(beside, kEofText));
    }
    write_atmos(inside, {.fps = "30"});
    {
        // The file beside the master can still be read and would give 25. An error that names the
        // inside file therefore proves that a read failure ends the search, where bad UTF-8 would
        // let it go on.
        InjectedReadFault fault(inside, 0, EIO);
        EXPECT_EQ(timecode_of(master), unreadable(inside, "Input/output error (os error 5)"));
    }
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateKnown{30.0, FrameRateSource::AtmosMaster}));
    // Packaging, given the file by the user, finds it unusable.
    InjectedReadFault fault(inside, 0, EIO);
    EXPECT_EQ(damf_match(master, inside), DamfOffsetMatch(damf::DamfUnusable{false}));
}

TEST(ProgrammeStartTimecode, RelativePathLooksInTheWorkingFolder) {
    test::TempDir dir;
    write_master(dir / "mix.wav", {});
    write_atmos(dir / "mix.atmos", {.fps = "24"});
    // The working folder belongs to the whole process, so it is saved here and put back before the
    // result is checked, and later tests start from where they expect.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // A bare file name has an empty parent path, which the search has to take as the working
    // folder.
    const auto got = timecode_of("mix.wav");
    std::filesystem::current_path(cwd);
    EXPECT_EQ(got, ProgrammeTimecode(FrameRateKnown{24.0, FrameRateSource::AtmosMaster}));
}

TEST(ProgrammeStartTimecode, AxmlThatIsNotUtf8) {
    test::TempDir dir;
    // The byte 0xC0 cannot occur in UTF-8. It stands behind a well-formed document, so a start
    // that was already there to read is dropped as well.
    const auto master = write_master(dir / "m.wav", {.axml = axml_with_start("00:00:00.0") + "\xC0", .dbmd = dbmd_with_rate(3)});
    // Code 3 would give 25 from the dbmd, but an axml that does not decode takes away the rate
    // along with the start.
    EXPECT_EQ(timecode_of(master), ProgrammeTimecode(FrameRateUnknown{std::nullopt, FrameRateGap::NoFpsLine}));
    // No m.atmos was written, and the answer is still AdmStartUnreadable: the ADM's start is
    // judged before the .atmos file.
    EXPECT_EQ(damf_match(master, dir / "m.atmos"), DamfOffsetMatch{damf::AdmStartUnreadable{}});
}

// The axml is read a piece at a time and never held whole: a programme tag or a
// character cut by a piece's end reads as in one piece, and a byte that is not UTF-8 ends
// the reading there.
TEST(ProgrammeStartTimecode, AxmlReadAPieceAtATime) {
    test::TempDir dir;
    const std::string tag = "<audioProgramme audioProgrammeID=\"APR_1001\" start=\"00:00:02.50000\">";
    // Pads a comment so that exactly `before` bytes of the first piece are left when the padding
    // ends. The comment's close takes 3 of them: with 20, the tag's first 17 bytes lie in the
    // first piece and the rest in the second. The subtraction is unsigned, so `first` has to be
    // short enough to leave room.
    auto beginning_before_piece_end = [&](std::size_t before, const std::string& first) {
        std::string axml = "<a><!--" + first;
        axml += std::string(kAdmXmlPiece - before - axml.size(), 'x') + "-->" + tag + "</audioProgramme></a>";
        return axml;
    };
    const FrameRateUnknown found{2.5, FrameRateGap::NoAtmosMaster};
    // A master that did not open would still yield a value, NotAdm, so the open is checked
    // separately to make the cause of a failure plain.
    const auto timecode = [](const std::filesystem::path& path) {
        EXPECT_TRUE(open_master(path));
        return timecode_of(path);
    };
    // With 3 the tag begins exactly at the second piece, with 3 + tag.size() it ends exactly at
    // the first piece's end, and with one less only its '>' is left for the second. The values
    // between cut the tag inside its name and its attributes.
    for (const std::size_t before : {std::size_t{3}, std::size_t{4}, std::size_t{10}, std::size_t{20},
                                     std::size_t{3} + tag.size() - 1, std::size_t{3} + tag.size()}) {
        SCOPED_TRACE(before);
        const auto master = write_master(dir / "m.wav", {.axml = beginning_before_piece_end(before, "")});
        EXPECT_EQ(timecode(master), ProgrammeTimecode(found));
    }
    // A euro sign across the first piece's end, and a second programme tag that does not count.
    std::string cut_char = "<a><!--" + std::string(kAdmXmlPiece - 8, 'x') + "\xE2\x82\xAC-->" + tag;
    // The text so far has 7 + kAdmXmlPiece - 8 = kAdmXmlPiece - 1 bytes before the euro sign, so
    // the first of its three bytes ends the first piece and the other two begin the second.
    cut_char += "<audioProgramme start=\"00:00:09.00000\"></audioProgramme></audioProgramme></a>";
    EXPECT_EQ(timecode(write_master(dir / "c.wav", {.axml = cut_char})), ProgrammeTimecode(found));
    // A whole piece of blanks puts the bad byte more than two pieces in, long after the start tag
    // was met. The start is given up all the same.
    const std::string bad = beginning_before_piece_end(20, "") + std::string(kAdmXmlPiece, ' ') + "\xFF";
    EXPECT_EQ(timecode(write_master(dir / "b.wav", {.axml = bad})),
              ProgrammeTimecode(FrameRateUnknown{std::nullopt, FrameRateGap::NoFpsLine}));

    // A bad byte at the start of a 256 MB axml: the timecode gives up on the first piece, and
    // the master reader reads no more of it than the probe's scan of its first bytes takes.
    test::WavSpec spec;
    constexpr std::uint32_t kDeclared = 256u << 20;
    const std::string head = "<a>\xFF" + tag;
    spec.after_data = {{"axml", test::bytes_of(head), kDeclared}};
    const auto big = dir / "big.wav";
    test::write_wav(big, spec, std::vector<float>(4, 0.0f));
    // Grows the file until the chunk really holds the size its header declares, so the low read
    // count is not due to the file ending early. The added part reads as zeros.
    std::filesystem::resize_file(big, std::filesystem::file_size(big) + (kDeclared - head.size()));
    // The counter covers the whole process, so it is taken directly before the one call being
    // measured.
    const std::uint64_t before = test::bytes_read_by_process();
    EXPECT_EQ(timecode_of(big), ProgrammeTimecode(FrameRateUnknown{std::nullopt, FrameRateGap::NoFpsLine}));
    EXPECT_LE(test::bytes_read_by_process() - before, kAxmlReadLimit + 2 * kAdmXmlPiece);
}

TEST(MatchDamfOffset, Outcomes) {
    test::TempDir dir;
    // Code 2 stands for 24, yet the first row expects 25: the rate in a match is that of the
    // .atmos text, and the dbmd plays no part.
    const auto master = write_master(dir / "m.wav", {.axml = axml_with_start("00:00:01.00000"), .dbmd = dbmd_with_rate(2)});
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        DamfOffsetMatch want;
    };
    // The start in a match is the ADM's own 1.0, not the offset 1.00002 that was accepted for it.
    // Mismatch holds the ADM start first and the offset second. DamfUnusable is true when the text
    // could be read but has no offset, and false when there was no readable text.
    const Case cases[] = {
        {"match with fps", test::atmos_master_text({.offset = "1.00002", .fps = "25"}), damf::Matched{25.0, 1.0}},
        {"match without fps", test::atmos_master_text({.offset = "0.99998", .fps = std::nullopt}),
         damf::Matched{std::nullopt, 1.0}},
        {"mismatch", test::atmos_master_text({.offset = "2.5"}), damf::Mismatch{1.0, 2.5}},
        {"no offset line", test::atmos_master_text({.offset = std::nullopt}), damf::DamfUnusable{true}},
        {"not UTF-8", std::string("offset: 1\n\xFE"), damf::DamfUnusable{false}},
        {"missing", std::nullopt, damf::DamfUnusable{false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto atmos = dir / "other.atmos";
        // The rows share one path, so the file of the row before is removed; otherwise the
        // "missing" row would find it. Removing a path that is not there is no error.
        std::filesystem::remove(atmos);
        if (c.text) test::write_file(atmos, test::bytes_of(*c.text));
        EXPECT_EQ(damf_match(master, atmos), c.want);
    }

    // An offset of nan never matches.
    test::write_file(dir / "nan.atmos", test::bytes_of("offset: nan\n"));
    // A nan is unequal to itself, so comparing whole values could not succeed. The alternative is
    // asserted first because std::get throws on the wrong one.
    const auto nan = damf_match(master, dir / "nan.atmos");
    ASSERT_TRUE(std::holds_alternative<damf::Mismatch>(nan));
    EXPECT_TRUE(std::isnan(std::get<damf::Mismatch>(nan).damf_offset_secs));
}

TEST(MatchDamfOffset, AdmStartUnreadable) {
    test::TempDir dir;
    // The default text matches a start of 0, as the last check of this test shows, so the four
    // failures before it come from the ADM side.
    write_atmos(dir / "a.atmos", {});
    const auto unreadable = DamfOffsetMatch{damf::AdmStartUnreadable{}};
    EXPECT_EQ(damf_match(write_master(dir / "plain.wav", {.axml = std::nullopt}), dir / "a.atmos"), unreadable);
    EXPECT_EQ(damf_match(write_master(dir / "nostart.wav", {.axml = axml_with_start(std::nullopt)}), dir / "a.atmos"),
              unreadable);
    EXPECT_EQ(damf_match(write_master(dir / "twofields.wav", {.axml = axml_with_start("00:00")}), dir / "a.atmos"),
              unreadable);
    EXPECT_EQ(damf_match(dir / "missing.wav", dir / "a.atmos"), unreadable);
    EXPECT_EQ(damf_match(write_master(dir / "ok.wav", {}), dir / "a.atmos"), DamfOffsetMatch(damf::Matched{24.0, 0.0}));
}

// The real masters: frame-rate codes in the low four bits of segment 9 byte 111 (0x12 and
// 0x22 give 24, 0x21 gives 24/1.001); the EBU renderer file has no dbmd and no start.
TEST(ProgrammeStartTimecode, RealMasters) {
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    const auto dir = test::samples_dir() / "adm-bwf";
    const std::pair<const char*, ProgrammeTimecode> cases[] = {
        {"dolby_sample_adm_file_0.wav", FrameRateKnown{24.0, FrameRateSource::Dbmd}},
        {"dolby_sample_adm_file_1.wav", FrameRateKnown{24.0, FrameRateSource::Dbmd}},
        {"fq_dolby_metadata.wav", FrameRateKnown{24.0, FrameRateSource::Dbmd}},
        {"wavinfo_Test_ADM_ProTools.wav", FrameRateKnown{24.0 / 1.001, FrameRateSource::Dbmd}},
        {"ear_test_bwf.wav", FrameRateUnknown{std::nullopt, FrameRateGap::NoAtmosMaster}},
    };
    for (const auto& [file, want] : cases) EXPECT_EQ(timecode_of(dir / file), want) << file;

    test::TempDir tmp;
    write_atmos(tmp / "m.atmos", {.offset = "0.0", .fps = "24"});
    // This master's dbmd gives 24 / 1.001, while the match reports the 24 written in the .atmos
    // text.
    EXPECT_EQ(damf_match(dir / "wavinfo_Test_ADM_ProTools.wav", tmp / "m.atmos"),
              DamfOffsetMatch(damf::Matched{24.0, 0.0}));
    EXPECT_EQ(damf_match(dir / "ear_test_bwf.wav", tmp / "m.atmos"), DamfOffsetMatch(damf::AdmStartUnreadable{}));
}

}  // namespace
}  // namespace tavik
