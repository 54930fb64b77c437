// A master whose sound the meter cannot have measured as a player plays it does not pass:
// samples of a coding the meter cannot decode, a data chunk without a whole frame, a
// programme with nothing above the loudness gate, a fmt or data chunk given twice, a fmt
// that contradicts itself, sound the programme does not play and ADM references that
// contradict one another; and of an ADM of several programmes the first is measured. Each
// table changes one chunk of a small generated master.
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "pipeline/master_chunks.hpp"
#include "qc/check_names.hpp"
#include "support/dbmd_builder.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::Chunks;

const CheckItem* find_row(const SpecReport& report, std::string_view name) {
    for (const auto& i : report.items)
        if (i.name == name) return &i;
    return nullptr;
}

struct Checked {
    FileAnalysis analysis;
    test::Lines warnings;
};

Checked check(const test::TempDir& dir, const Chunks& chunks) {
    const auto path = dir / "Master.wav";
    test::write_file(path, test::riff_of(chunks));
    test::Warnings w;
    auto a = analyze_file(path, nullptr, test::kEverything, AtmosSiblingState::No, w.sink());
    if (!a) throw std::runtime_error(a.error().full());
    return {std::move(*a), w.lines};
}

SpecReport report_for(const DeliverySpec& target, const FileAnalysis& a) {
    return check_spec(target, check_input(a, "Master.wav", AtmosSiblingState::No));
}

// Every target reports the row `name` with this status and actual (and note, when given);
// a Fail row fails the report. Its absence is a failure.
void expect_on_every_target(const FileAnalysis& a, const std::string& name, CheckStatus status,
                            const std::string& actual, const std::optional<std::string>& note = std::nullopt) {
    for (const DeliverySpec& target : delivery_specs()) {
        SCOPED_TRACE(target.id);
        const SpecReport r = report_for(target, a);
        const CheckItem* row = find_row(r, name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->status, status);
        EXPECT_EQ(row->actual, actual);
        if (note) {
            EXPECT_EQ(row->note, *note);
        }
        if (status == CheckStatus::Fail) {
            EXPECT_EQ(spec_report_overall(r), CheckStatus::Fail);
        }
    }
}

// The "ADM metadata" row of every target but the IAMF ones, handed to `judge`; a Fail row
// fails the report.
void for_adm_metadata_rows(const FileAnalysis& a, const std::function<void(const CheckItem&)>& judge) {
    for (const DeliverySpec& target : delivery_specs()) {
        if (target.eclipsa) continue;
        SCOPED_TRACE(target.id);
        const SpecReport r = report_for(target, a);
        const CheckItem* row = find_row(r, rows::kAdmMetadata);
        ASSERT_NE(row, nullptr);
        judge(*row);
        if (row->status == CheckStatus::Fail) {
            EXPECT_EQ(spec_report_overall(r), CheckStatus::Fail);
        }
    }
}

void set_u16(test::Bytes& b, std::size_t at, std::uint16_t v) {
    b.at(at) = std::byte(v & 0xFF);
    b.at(at + 1) = std::byte(v >> 8);
}

using Change = std::function<void(Chunks&)>;

Change fmt_u16(std::size_t at, std::uint16_t v) {
    return [=](Chunks& c) { set_u16(test::chunk_of(c, "fmt ")->payload, at, v); };
}

// The first `from` of the axml replaced by `to`.
Change axml_replaced(std::string from, std::string to) {
    return [=](Chunks& c) {
        auto& p = test::chunk_of(c, "axml")->payload;
        std::string x(reinterpret_cast<const char*>(p.data()), p.size());
        const std::size_t at = x.find(from);
        if (at == std::string::npos) throw std::runtime_error("no " + from + " in the axml");
        p = test::bytes_of(x.replace(at, from.size(), to));
    };
}

Change both(Change a, Change b) {
    return [=](Chunks& c) {
        a(c);
        b(c);
    };
}

Chunks changed(Chunks chunks, const Change& change) {
    change(chunks);
    return chunks;
}

// Track `track` (1-based) of a 24-bit master of `channels` channels set to digital silence.
void silence_track(Chunks& c, std::size_t track, std::size_t channels) {
    auto& d = test::chunk_of(c, "data")->payload;
    for (std::size_t at = (track - 1) * 3; at + 3 <= d.size(); at += channels * 3)
        std::fill_n(d.begin() + static_cast<std::ptrdiff_t>(at), 3, std::byte{0});
}

Change silenced(std::vector<std::size_t> tracks, std::size_t channels) {
    return [=](Chunks& c) {
        for (const std::size_t track : tracks) silence_track(c, track, channels);
    };
}

// Samples of a coding the meter cannot decode: every target fails them in "Sample format"
// with the decoder's reason, nothing is read, and every measurement says why it is missing.
TEST(MasterStructure, SamplesTheMeterCannotDecodeFailEveryTarget) {
    test::TempDir dir;
    const auto ext = [](Change more) {
        return [more](Chunks& c) {
            c = test::master_chunks({.bits = 24, .extensible = true});
            more(c);
        };
    };
    struct Case {
        const char* name;
        Change change;
        std::string reason;
    };
    const Case cases[] = {
            {"mu-law at 24 bits", fmt_u16(0, 7), "unsupported PCM format tag=0x0007 bits=24 (bps=3)"},
            {"float at 24 bits", fmt_u16(0, 3), "unsupported PCM format tag=0x0003 bits=24 (bps=3)"},
            {"64-bit PCM", fmt_u16(14, 64), "unsupported PCM format tag=0x0001 bits=64 (bps=8)"},
            {"7 bits", fmt_u16(14, 7), "unsupported bits_per_sample = 7"},
            {"extensible of an unknown sub-format",
             ext([](Chunks& c) { set_u16(test::chunk_of(c, "fmt ")->payload, 30, 0x1234); }),
             "unsupported WAVE_FORMAT_EXTENSIBLE sub-format 00000001-0000-1234-8000-00aa00389b71"},
            {"extensible with a 2-byte extension", ext([](Chunks& c) { test::chunk_of(c, "fmt ")->payload.resize(18); }),
             "WAVE_FORMAT_EXTENSIBLE without its sub-format: unsupported PCM format tag=0xfffe bits=24 (bps=3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks chunks = test::master_chunks({.bits = 24});
        c.change(chunks);
        const Checked got = check(dir, chunks);
        EXPECT_EQ(got.warnings, test::Lines{});
        ASSERT_TRUE(got.analysis.loudness);
        EXPECT_EQ(got.analysis.loudness->basis, LoudnessBasis::Unavailable);
        EXPECT_EQ(got.analysis.loudness->basis_error,
                  "loudness measurement failed: the samples cannot be decoded: " + c.reason);
        EXPECT_FALSE(got.analysis.channel_stats);
        expect_on_every_target(got.analysis, std::string(rows::kSampleFormat), CheckStatus::Fail, c.reason);
    }
}

// A fmt that contradicts itself: a block align other than the frame the samples were read
// with fails (a player that frames by it plays another sound); the other fields warn.
TEST(MasterStructure, AFmtThatContradictsItselfIsSaidAndAWrongFrameFails) {
    test::TempDir dir;
    struct Case {
        const char* name;
        bool extensible;
        Change change;
        CheckStatus status;
        std::string actual;
    };
    const auto u32 = [](std::size_t at, std::uint32_t v) {
        return [=](Chunks& c) {
            set_u16(test::chunk_of(c, "fmt ")->payload, at, v & 0xFFFF);
            set_u16(test::chunk_of(c, "fmt ")->payload, at + 2, v >> 16);
        };
    };
    const Case cases[] = {
            {"block align", false, fmt_u16(12, 32), CheckStatus::Fail,
             "block align 32 bytes; 11 channels of 24 bits make frames of 33"},
            {"byte rate", false, u32(8, 1), CheckStatus::Warn, "byte rate 1; 48000 Hz frames of 33 bytes make 1584000"},
            {"valid bits", true, fmt_u16(18, 32), CheckStatus::Warn, "32 valid bits in samples of 24"},
            {"channel mask", true, u32(20, 0xFFF), CheckStatus::Warn,
             "channel mask 0x00000fff names 12 speakers for 11 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks chunks = test::master_chunks({.bits = 24, .extensible = c.extensible});
        const Checked whole = check(dir, chunks);
        c.change(chunks);
        const Checked got = check(dir, chunks);
        // The samples are read as before: only the row tells.
        EXPECT_EQ(json::to_json(*got.analysis.loudness, serialize_loudness_result),
                  json::to_json(*whole.analysis.loudness, serialize_loudness_result));
        expect_on_every_target(got.analysis, std::string(rows::kSampleFormat), c.status, c.actual);
        for (const DeliverySpec& target : delivery_specs())
            EXPECT_EQ(find_row(report_for(target, whole.analysis), rows::kSampleFormat), nullptr) << target.id;
    }
}

// A data chunk without a whole frame, fewer frames than one 400 ms block, or nothing above
// the loudness gate hold no sound and fail every target, advisory limits or not; a part of
// a frame at its end warns. The loudness rows say "silent" (warning where the target's
// limits are advisory), while the true peak of silence, minus infinity, is a measurement.
TEST(MasterStructure, AMasterWithNoSoundDoesNotPass) {
    test::TempDir dir;
    const auto data = [](std::size_t bytes) {
        return [=](Chunks& c) { test::chunk_of(c, "data")->payload.resize(bytes); };
    };
    const auto silence = [](Chunks& c) {
        auto& p = test::chunk_of(c, "data")->payload;
        std::fill(p.begin(), p.end(), std::byte{0});
    };
    // One step of 24 bits above zero on every sample: a peak, and nothing the gate lets by.
    const auto hum = [](Chunks& c) {
        auto& p = test::chunk_of(c, "data")->payload;
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::byte(i % 3 == 0 ? 1 : 0);
    };
    struct Case {
        const char* name;
        Change change;
        std::optional<std::pair<CheckStatus, std::string>> frames;  // the "Data chunk frames" row
        bool silent;  // measured, with nothing above the gate
    };
    const std::size_t frame = 33;
    const Case cases[] = {
            {"no data", data(0), std::pair{CheckStatus::Fail, "the data chunk holds 0 bytes; a frame is 33"}, true},
            {"one byte", data(1), std::pair{CheckStatus::Fail, "the data chunk holds 1 bytes; a frame is 33"}, true},
            {"one frame", data(frame), std::pair{CheckStatus::Fail, "1 frame, shorter than one 400 ms block"}, true},
            {"a frame short of 400 ms", data(frame * 19199),
             std::pair{CheckStatus::Fail, "19199 frames, shorter than one 400 ms block"}, true},
            {"400 ms", data(frame * 19200), std::nullopt, false},
            {"a frame and a part", data(frame * 24000 - 1),
             std::pair{CheckStatus::Warn, "32 bytes after the last whole frame of 33 bytes"}, false},
            {"digital silence", silence, std::pair{CheckStatus::Fail, "digital silence"}, true},
            {"a hum below the gate", hum, std::pair{CheckStatus::Fail, "nothing above the loudness gate"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks chunks = test::master_chunks({.bits = 24});
        c.change(chunks);
        const Checked got = check(dir, chunks);
        ASSERT_TRUE(got.analysis.loudness);
        EXPECT_NE(got.analysis.loudness->basis, LoudnessBasis::Unavailable);
        for (const DeliverySpec& target : delivery_specs()) {
            SCOPED_TRACE(target.id);
            const SpecReport r = report_for(target, got.analysis);
            const CheckItem* frames = find_row(r, rows::kDataChunkFrames);
            ASSERT_EQ(frames != nullptr, c.frames.has_value());
            if (c.frames) {
                EXPECT_EQ(frames->status, c.frames->first);
                EXPECT_EQ(frames->actual, c.frames->second);
            }
            if (c.frames && c.frames->first == CheckStatus::Fail) {
                EXPECT_EQ(spec_report_overall(r), CheckStatus::Fail);
            }
            if (!c.silent) continue;
            for (std::string_view name : {rows::kIntegratedLoudness, rows::kProgrammeLoudness}) {
                if (const CheckItem* loud = find_row(r, name)) {
                    EXPECT_EQ(loud->status, target.true_peak_advisory ? CheckStatus::Warn : CheckStatus::Fail) << name;
                    EXPECT_EQ(loud->actual, "silent");
                }
            }
            if (std::string_view(c.name) == "digital silence" && !target.film && !target.eclipsa) {
                const CheckItem* tp = find_row(r, rows::kTruePeak);
                ASSERT_NE(tp, nullptr);
                EXPECT_EQ(tp->status, CheckStatus::Pass);
                EXPECT_EQ(tp->actual, "-inf dBTP (digital silence)");
            }
        }
        if (c.silent) {
            const SpecReport umg = report_for(test::spec("umg-atmos"), got.analysis);
            EXPECT_EQ(spec_report_overall(umg), CheckStatus::Fail);
        }
    }
}

// A second fmt or data chunk fails (readers disagree on which one to play); a second chna
// or axml warns, naming the one that was read.
TEST(MasterStructure, AChunkGivenTwiceIsSaidAndASoundChunkFails) {
    test::TempDir dir;
    struct Case {
        const char* id;
        CheckStatus status;
        std::string which;
    };
    const Case cases[] = {
            {"fmt ", CheckStatus::Fail, "last"},
            {"data", CheckStatus::Fail, "last"},
            {"chna", CheckStatus::Warn, "first"},
            {"axml", CheckStatus::Warn, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Chunks chunks = test::master_chunks({.bits = 24});
        std::vector<std::uint64_t> at;
        std::uint64_t pos = 12;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (chunks[i].id == c.id) {
                at = {pos, pos + 8 + chunks[i].payload.size() + chunks[i].payload.size() % 2};
                chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(i) + 1, chunks[i]);
                break;
            }
            pos += 8 + chunks[i].payload.size() + chunks[i].payload.size() % 2;
        }
        const Checked got = check(dir, chunks);
        const std::string id = std::string(c.id) == "fmt " ? "fmt" : c.id;
        expect_on_every_target(got.analysis, rows::single_chunk(id), c.status, "given twice",
                               fmt::format("2 {} chunks, at bytes {}, {}; the {} one was read; readers disagree on "
                                           "which one counts",
                                           id, at[0], at[1], c.which));
    }
}

// Bytes behind a chunk that are no plausible chunk id are a walk that lost step, not a
// chunk: whether or not what the walk then reads as headers runs past the end of the file,
// every target fails it once, in a row named by those bytes in hex that says what went
// wrong, and no row is named after bytes read as an id. Bytes behind the RIFF's declared end
// are no chunk of the master: they are told, and warn.
TEST(MasterStructure, NoChunkHeaderWhereOneShouldBeIsNamedInHex) {
    test::TempDir dir;
    const auto path = dir / "Master.wav";
    // `chunks` with an odd-sized LIST behind them and then `after`, written without the
    // LIST's pad byte (its RIFF size says so): the header of `after` is read one byte late.
    const auto without_pad = [](Chunks chunks, test::Chunk after) {
        chunks.push_back(test::Chunk{"LIST", test::bytes_of(std::string_view("INFOISFT\x03\0\0\0abc", 15))});
        chunks.push_back(std::move(after));
        test::Bytes bytes = test::riff_of(chunks);
        std::size_t pad = 12;
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i)
            pad += 8 + chunks[i].payload.size() + chunks[i].payload.size() % 2;
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pad - 1));
        const auto riff_size = static_cast<std::uint32_t>(bytes.size() - 8);
        for (std::size_t i = 0; i < 4; ++i) bytes[4 + i] = std::byte((riff_size >> (8 * i)) & 0xFF);
        return bytes;
    };
    const Chunks master = test::master_chunks({.bits = 24});
    // The axml moved behind the LIST, its size made to end in 0x10: read late, its header
    // is "xml" and that byte, and a size that runs far past the end of the file.
    Chunks without_axml = master;
    test::Chunk axml = *test::chunk_of(without_axml, "axml");
    while (axml.payload.size() % 256 != 0x10) axml.payload.push_back(std::byte{' '});
    std::erase_if(without_axml, [](const test::Chunk& c) { return c.id == "axml"; });
    // A JUNK of 0x110 bytes read late: "UNK" and 0x10, a size of 1, then a PAD chunk its
    // payload holds that ends exactly where the file does.
    test::Bytes ends_at_eof(0x110);
    const std::string_view pad_header("PAD \x05\x01\0\0", 8);  // 261 bytes: to the end of the file
    std::memcpy(ends_at_eof.data() + 3, pad_header.data(), pad_header.size());
    const test::Bytes whole = test::riff_of(master);
    test::Bytes behind_riff = whole;
    behind_riff.resize(whole.size() + 24);  // zeros a tool padded the file with

    struct Case {
        const char* name;
        test::Bytes bytes;
        std::optional<std::string> row;  // none: the master is whole
    };
    const std::vector<Case> cases = {
            {"read late, a size past the end of the file", without_pad(without_axml, axml), "0x786d6c10"},
            {"read late, headers that end where the file does", without_pad(master, {"JUNK", ends_at_eof}),
             "0x554e4b10"},
            // Zero "headers" one after another, and the file's end 5 bytes into the last.
            {"read late, zeros to the end of the file", without_pad(master, {"JUNK", test::Bytes(0x100)}),
             "0x554e4b00"},
            {"bytes behind the RIFF's declared end", behind_riff, std::nullopt},
    };
    test::write_file(path, whole);
    const auto original = analyze_file(path, nullptr, test::kMeasured, AtmosSiblingState::No);
    ASSERT_TRUE(original) << original.error().full();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, c.bytes);
        const auto a = analyze_file(path, nullptr, test::kMeasured, AtmosSiblingState::No);
        ASSERT_TRUE(a) << a.error().full();
        std::vector<std::string> complete_rows;
        for (const CheckItem& i : report_for(test::spec("umg-atmos"), *a).items)
            if (i.name.ends_with(" chunk complete")) complete_rows.push_back(i.name);
        if (!c.row) {
            EXPECT_EQ(complete_rows, std::vector<std::string>{});
            // Told, not failed: the master is whole.
            expect_on_every_target(*a, "RIFF size", CheckStatus::Warn, "24 bytes after the RIFF end");
            EXPECT_EQ(a->loudness, original->loudness);
            continue;
        }
        EXPECT_EQ(complete_rows, std::vector<std::string>{*c.row + " chunk complete"});
        expect_on_every_target(*a, *c.row + " chunk complete", CheckStatus::Fail,
                               "no chunk header after LIST: a missing pad byte?");
    }
}

// What a master carries is what is measured: a track with sound that no chna entry maps,
// or whose entry leads nowhere the programme's render reaches (a track format or pack the
// document lacks, an audioTrackUID no audioObject names), is played by no renderer and fails
// "ADM metadata" naming it on every target, and so does an audioObject with sound outside
// every audioContent or audioProgramme, which the measurement leaves out as a renderer of
// the programme does; one track given two track formats
// warns. Silent tracks and objects are no fault, but references that contradict one another
// about a track are told whatever its sound.
TEST(MasterStructure, SoundTheProgrammeDoesNotPlayFailsAdmMetadata) {
    test::TempDir dir;
    // The 7.1.2 bed and two objects; "entries" keeps the first n chna entries, and the
    // second object's track is set silent when asked.
    test::AdmSpec adm = test::master_adm();
    adm.objects.push_back({"Spare", {test::cartesian_block(0.0, 0.5, {0.5f, 0.5f, 0.0f})}});
    const auto chna_entries = [](Chunks& c, std::size_t keep) {
        auto& p = test::chunk_of(c, "chna")->payload;
        p.resize(4 + 40 * keep);
        set_u16(p, 0, static_cast<std::uint16_t>(keep));
        set_u16(p, 2, static_cast<std::uint16_t>(keep));
    };
    const auto entry_track = [](Chunks& c, std::size_t entry, std::uint16_t track) {
        set_u16(test::chunk_of(c, "chna")->payload, 4 + 40 * entry, track);
    };
    // Text field `field` (the UID at 2, the track format at 14, the pack at 28) of chna entry `entry`.
    const auto entry_text = [](std::size_t entry, std::size_t field, std::string_view text) {
        return [=](Chunks& c) {
            auto& p = test::chunk_of(c, "chna")->payload;
            for (std::size_t i = 0; i < text.size(); ++i) p.at(4 + 40 * entry + field + i) = std::byte(text[i]);
        };
    };
    const Change spare_silent = silenced({12}, 12);
    const Change swapped_uid =
            axml_replaced("<audioTrackUIDRef>ATU_0000000c</audioTrackUIDRef>", "<audioTrackUIDRef>ATU_0000000b</audioTrackUIDRef>");
    const Change no_content = axml_replaced("<audioObjectIDRef>AO_1003</audioObjectIDRef>", "");
    const Change content_outside = both(
            no_content,
            axml_replaced("<audioObject ", R"(<audioContent audioContentID="ACO_1002" audioContentName="Extra">)"
                                           "<audioObjectIDRef>AO_1003</audioObjectIDRef></audioContent><audioObject "));
    const std::string spare_sound = "track 12 carries sound (peak -26.0 dBFS) that the programme does not play: ";
    const std::string spare_outside = "audioObject Spare (AO_1003) carries sound on track 12 (peak -26.0 dBFS), but ";
    const std::string left_out = ": a renderer that plays the programme leaves it out";
    const std::string spare_on_lead =
            "the ADM references contradict one another about track 11: its audioObject Spare (AO_1003) names the pack "
            "AP_00031002, which does not hold the channel AC_00031001 its track format AT_00031001_01 leads to";
    struct Case {
        const char* name;
        Change change;
        CheckStatus status;
        std::optional<std::string> note;  // the row's note, when it names something
    };
    const Case cases[] = {
            {"every track mapped", [](Chunks&) {}, CheckStatus::Pass, std::nullopt},
            {"track 12's entry names a track format the document lacks", entry_text(11, 14, "AT_00031f02_01"),
             CheckStatus::Fail,
             spare_sound + "its chna entry names the track format AT_00031f02_01, which the document lacks; 1 chna "
                           "entries name track formats the document lacks (first AT_00031f02_01 of ATU_0000000c)"},
            {"the same with track 12 silent", both(entry_text(11, 14, "AT_00031f02_01"), spare_silent),
             CheckStatus::Warn, "1 chna entries name track formats the document lacks (first AT_00031f02_01 of ATU_0000000c)"},
            {"track 12's entry names a pack the document lacks", entry_text(11, 28, "AP_00031f02"), CheckStatus::Fail,
             spare_sound + "its chna entry names the pack AP_00031f02, which the document lacks"},
            // Spare's pack does not hold the channel Lead's track leads to: Lead still plays track
            // 11, but the document contradicts itself about it.
            {"Spare's audioTrackUIDRef changed to Lead's UID", swapped_uid, CheckStatus::Fail,
             spare_sound + "no audioObject names its audioTrackUID ATU_0000000c; " + spare_on_lead},
            {"the same with track 12 silent", both(swapped_uid, spare_silent), CheckStatus::Warn, spare_on_lead},
            {"track 12's entry given Lead's UID", entry_text(11, 2, "ATU_0000000b"), CheckStatus::Fail,
             spare_sound + "the document gives its audioTrackUID ATU_0000000b the track format AT_00031001_01, its chna "
                           "entry AT_00031002_01; ATU_0000000b is on tracks 11 and 12"},
            {"Spare named by no audioContent", no_content, CheckStatus::Fail,
             spare_outside + "no audioContent names it" + left_out + ", and so does the measurement"},
            {"the same with track 12 silent", both(no_content, spare_silent), CheckStatus::Pass, std::nullopt},
            {"Spare in an audioContent no audioProgramme names", content_outside, CheckStatus::Fail,
             spare_outside + "its audioContent ACO_1002 is in no audioProgramme" + left_out +
                     ", and so does the measurement"},
            {"track 12 with sound, no entry", [&](Chunks& c) { chna_entries(c, 11); }, CheckStatus::Fail,
             "track 12 carries sound (peak -26.0 dBFS) that no chna entry maps: no renderer plays it"},
            {"track 12 silent, no entry",
             [&](Chunks& c) {
                 chna_entries(c, 11);
                 silence_track(c, 12, 12);
             },
             CheckStatus::Pass, std::nullopt},
            {"the last object on track 1 beside the bed's L, track 12 mapped by nothing",
             [&](Chunks& c) { entry_track(c, 11, 1); }, CheckStatus::Fail,
             "track 12 carries sound (peak -26.0 dBFS) that no chna entry maps: no renderer plays it; track 1 is "
             "given 2 track formats (AT_00011001_01, AT_00031002_01)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunks chunks = test::master_chunks({.bits = 24}, test::kFrames, adm);
        c.change(chunks);
        for_adm_metadata_rows(check(dir, chunks).analysis, [&](const CheckItem& row) {
            EXPECT_EQ(row.status, c.status);
            if (c.note) {
                EXPECT_EQ(row.note, *c.note);
            }
        });
    }
}

// A bed-only document on tracks 1 to 10 (at about -30 dBFS) whose chna maps tracks 11 and
// 12, loud noise on both, to track formats and packs the document lacks: the programme
// plays the bed alone, so every target fails "ADM metadata" naming both tracks, whatever the
// loudness of the bed.
TEST(MasterStructure, LoudTracksWhoseEntriesLeadNowhereFailEveryTarget) {
    test::TempDir dir;
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    const test::WavSpec format{.sample_rate = test::kRate, .channels = 12, .bits = 24};
    std::vector<test::Bytes> entries;
    for (std::uint16_t i = 0; i < 10; ++i)
        entries.push_back(test::chna_entry(i + 1, fmt::format("ATU_{:08x}", i + 1), fmt::format("AT_0001{:04x}_01", 0x1001 + i),
                                           "AP_00011001"));
    entries.push_back(test::chna_entry(11, "ATU_0000000b", "AT_00031001_01", "AP_00031001"));
    entries.push_back(test::chna_entry(12, "ATU_0000000c", "AT_00031002_01", "AP_00031002"));
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < 10; ++c) channels.push_back(test::sine(220.0 + 55.0 * c, -30, test::kRate, test::kFrames));
    for (std::uint64_t seed : {11, 12}) channels.push_back(test::white_noise(test::kFrames, 0.0, seed));
    const Chunks chunks{{"fmt ", test::fmt_payload(format)},
                        {"chna", test::chna_payload(entries)},
                        {"axml", test::bytes_of(test::adm_axml(adm))},
                        {"data", test::encode_samples(format, test::interleave(channels))}};
    for_adm_metadata_rows(check(dir, chunks).analysis, [](const CheckItem& row) {
        EXPECT_EQ(row.status, CheckStatus::Fail);
        EXPECT_EQ(row.actual, "chna=yes axml=yes — sound the programme does not play");
        EXPECT_TRUE(row.note.starts_with("tracks 11, 12 carry sound (loudest peak ")) << row.note;
        EXPECT_NE(row.note.find("that the programme does not play (first, track 11: its chna entry names the track "
                                "format AT_00031001_01, which the document lacks)"),
                  std::string::npos)
                << row.note;
    });
}

// An ADM whose objects (the bed and the lead) refer back to themselves, and one that names a track from 100,000
// audioObjects: the render plays the chna's tracks once each whatever the references, so
// the loudness is the original's and "ADM metadata" warns naming the IDs or the track (and
// the first of the copies, which no audioContent names), on every target.
TEST(MasterStructure, ReferenceLoopsAndCrowdedTracksWarnAdmMetadata) {
    test::TempDir dir;
    const Chunks master = test::master_chunks({.bits = 24});
    const auto with_axml = [&](const std::function<void(std::string&)>& edit) {
        Chunks c = master;
        auto& payload = test::chunk_of(c, "axml")->payload;
        std::string axml(reinterpret_cast<const char*>(payload.data()), payload.size());
        edit(axml);
        payload = test::bytes_of(axml);
        return c;
    };
    const auto object_start = [](const std::string& axml, std::string_view id) {
        return axml.find('>', axml.find(fmt::format(R"(<audioObject audioObjectID="{}")", id))) + 1;
    };
    struct Case {
        const char* name;
        Chunks chunks;
        std::string note;
    };
    const Case cases[] = {
            {"objects that hold one another",
             with_axml([&](std::string& x) {
                 x.insert(object_start(x, "AO_1001"), "<audioObjectIDRef>AO_1002</audioObjectIDRef>");
                 x.insert(object_start(x, "AO_1002"), "<audioObjectIDRef>AO_1001</audioObjectIDRef>");
             }),
             "audioObjects AO_1001, AO_1002 refer to one another in a loop"},
            {"100,000 more audioObjects on the first object's track", with_axml([&](std::string& x) {
                 const std::size_t at = x.find(R"(<audioObject audioObjectID="AO_1002")");
                 const std::size_t uid = x.find("<audioTrackUIDRef>", at);
                 const std::string ref = x.substr(uid, x.find("</audioTrackUIDRef>", uid) + 19 - uid);
                 std::string copies;
                 for (int i = 0; i < 100'000; ++i)
                     copies += fmt::format(R"(<audioObject audioObjectID="AO_X{}" audioObjectName="Copy">{}</audioObject>)", i, ref);
                 x.insert(at, copies);
             }),
             // The copies sit in no audioContent: the programme leaves them out.
             "track 11 is named by 100001 audioObjects; audioObject Copy (AO_X0) carries sound on track 11 (peak -26.0 "
             "dBFS), but no audioContent names it: a renderer that plays the programme leaves it out; audioObject "
             "Copy (AO_X1)"},
    };
    const Checked original = check(dir, master);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Checked got = check(dir, c.chunks);
        EXPECT_EQ(got.analysis.loudness, original.analysis.loudness);
        EXPECT_EQ(got.analysis.probe.objects, original.analysis.probe.objects);
        for (const DeliverySpec& target : delivery_specs()) {
            if (target.eclipsa) continue;
            SCOPED_TRACE(target.id);
            const SpecReport r = report_for(target, got.analysis);
            const CheckItem* row = find_row(r, rows::kAdmMetadata);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->status, CheckStatus::Warn);
            EXPECT_EQ(row->note.substr(0, c.note.size()), c.note);
        }
    }
}

// The master's chunks as an RF64 (or BW64) file: a ds64 first with the RIFF size, the data
// size, the sample count and the table entries, the data chunk's size left to it.
struct Ds64Fields {
    std::optional<std::uint64_t> riff_size = std::nullopt;     // default the file's size less 8
    std::optional<std::uint64_t> sample_count = std::nullopt;  // default the data's frames
    std::vector<std::pair<std::string, std::uint64_t>> table = {};
};
test::Bytes rf64_of(const Chunks& chunks, const Ds64Fields& f, bool with_ds64 = true, const char* magic = "RF64") {
    test::ByteBuilder body;
    body.raw("WAVE");
    const std::size_t ds64_at = body.size();
    const test::Chunk* data = test::chunk_of(chunks, "data");
    const std::uint64_t frames = data->payload.size() / 33;
    if (with_ds64) {
        test::ByteBuilder ds64;
        ds64.u64(0).u64(data->payload.size()).u64(f.sample_count.value_or(frames)).u32(
                static_cast<std::uint32_t>(f.table.size()));
        for (const auto& [id, size] : f.table) ds64.raw(id).u64(size);
        body.chunk("ds64", ds64.bytes);
    }
    for (const test::Chunk& c : chunks) body.chunk(c.id, c.payload, c.id == "data" ? std::optional(0xFFFFFFFFu) : std::nullopt);
    test::ByteBuilder file;
    file.raw(magic).u32(0xFFFFFFFF).raw(body.bytes);
    if (with_ds64) {
        const std::uint64_t riff = f.riff_size.value_or(file.size() - 8);
        for (std::size_t i = 0; i < 8; ++i) file.bytes[12 + ds64_at - 4 + 8 + i] = std::byte((riff >> (8 * i)) & 0xFF);
    }
    return std::move(file.bytes);
}

// What the container says of its own length, and a Dolby chunk that does not read: bytes
// behind the RIFF's end are told (Warn) and never taken for a cut; an RF64 whose ds64
// disagrees with the file fails where other readers would play another length and warns
// otherwise; an RF64 without a ds64 says so; a dbmd that does not parse warns, and the rows
// that read it say why.
TEST(MasterStructure, ContainerSizesAndDolbyMetadataThatDoNotRead) {
    test::TempDir dir;
    const Chunks master = test::master_chunks({.bits = 24});
    // The ADM behind the audio, as many writers place it.
    Chunks adm_after = master;
    std::rotate(adm_after.begin() + 1, adm_after.begin() + 3, adm_after.end());  // fmt, data, chna, axml
    const test::Bytes whole = test::riff_of(adm_after);
    const std::size_t axml_at = whole.size() - 8 - test::chunk_of(adm_after, "axml")->payload.size() -
                                test::chunk_of(adm_after, "axml")->payload.size() % 2;
    const auto with_tail = [&](test::Bytes tail) {
        test::Bytes b = whole;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    test::Bytes tag = test::bytes_of("TAGTitle of the song");
    tag.resize(128, std::byte{' '});
    test::Bytes noise(16);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::byte((i * 73 + 11) & 0xFF);
    // A RIFF size that ends where the axml begins.
    test::Bytes riff_short = whole;
    set_u16(riff_short, 4, static_cast<std::uint16_t>((axml_at - 8) & 0xFFFF));
    set_u16(riff_short, 6, static_cast<std::uint16_t>((axml_at - 8) >> 16));
    const auto with_dbmd = [&](test::Bytes payload) {
        Chunks c = adm_after;
        c.push_back({"dbmd", std::move(payload)});
        return test::riff_of(c);
    };
    const test::Bytes good_dbmd = test::as_chunk_bytes(
            test::build_dbmd({.segments = {{7, test::dbmd_seg7_payload()}}}));
    test::Bytes random_dbmd(64);
    for (std::size_t i = 0; i < random_dbmd.size(); ++i) random_dbmd[i] = std::byte((i * 151 + 7) & 0xFF);

    struct Row {
        std::string name;
        CheckStatus status;
        std::string actual;
    };
    struct Case {
        const char* name;
        test::Bytes file;
        std::vector<Row> rows;  // each on every target; none of them: no such row
    };
    const std::string riff_size = "RIFF size", rf64_size = "RF64 size";
    const std::uint64_t frames = test::kFrames;
    const Case cases[] = {
            {"whole", whole, {}},
            {"an ID3v1 tag behind the RIFF", with_tail(tag),
             {{riff_size, CheckStatus::Warn, "128 bytes after the RIFF end"}}},
            {"16 bytes of noise behind the RIFF", with_tail(noise),
             {{riff_size, CheckStatus::Warn, "16 bytes after the RIFF end"}}},
            {"a RIFF size short of the axml", riff_short,
             {{riff_size, CheckStatus::Warn,
               fmt::format("readers disagree on the RIFF size: the RIFF header declares {} bytes, the chunks run to {}",
                           axml_at, whole.size())}}},
            {"RF64", rf64_of(adm_after, {}), {}},
            {"BW64", rf64_of(adm_after, {}, true, "BW64"), {}},
            {"a ds64 sample count of 1", rf64_of(adm_after, {.sample_count = 1}),
             {{rf64_size, CheckStatus::Fail,
               fmt::format("readers disagree on the sample count: the ds64 gives 1, the data chunk holds {} frames",
                           frames)}}},
            {"a ds64 sample count of half the frames", rf64_of(adm_after, {.sample_count = frames / 2}),
             {{rf64_size, CheckStatus::Fail,
               fmt::format("readers disagree on the sample count: the ds64 gives {}, the data chunk holds {} frames",
                           frames / 2, frames)}}},
            {"a ds64 RIFF size below every chunk", rf64_of(adm_after, {.riff_size = 100}),
             {{rf64_size, CheckStatus::Fail,
               fmt::format("readers disagree on the RIFF size: the ds64 declares 108 bytes, the chunks run to {}",
                           rf64_of(adm_after, {}).size())}}},
            {"a ds64 table entry of 2^36 for the axml",
             rf64_of(adm_after, {.table = {{"axml", std::uint64_t{1} << 36}}}),
             {{rf64_size, CheckStatus::Warn,
               fmt::format("readers disagree on the axml size: the ds64 table gives 68719476736 bytes, its header {}",
                           test::chunk_of(adm_after, "axml")->payload.size())}}},
            {"an RF64 without a ds64", rf64_of(adm_after, {}, false),
             {{rf64_size, CheckStatus::Fail, "no ds64 chunk"}}},
            {"a dbmd that reads", with_dbmd(good_dbmd), {{std::string(rows::kDialnorm), CheckStatus::Pass, "-24 dB"}}},
            {"a dbmd of random bytes", with_dbmd(random_dbmd),
             {{std::string(rows::kDialnorm), CheckStatus::Warn,
               "dbmd unreadable: segment 99 at byte 4 declares 37370 bytes, past the chunk's end at 64"}}},
            {"a dbmd cut to 10 bytes", with_dbmd(test::Bytes(good_dbmd.begin(), good_dbmd.begin() + 10)),
             {{std::string(rows::kDialnorm), CheckStatus::Warn,
               "dbmd unreadable: segment 7 at byte 4 declares 96 bytes, past the chunk's end at 10"}}},
            {"an empty dbmd", with_dbmd({}),
             {{std::string(rows::kDialnorm), CheckStatus::Warn, "dbmd unreadable: the chunk is empty"}}},
    };
    const auto path = dir / "Master.wav";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, c.file);
        test::Warnings w;
        const auto a = analyze_file(path, nullptr, test::kEverything, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        for (const DeliverySpec& target : delivery_specs()) {
            if (target.eclipsa) continue;
            SCOPED_TRACE(target.id);
            const SpecReport r = report_for(target, *a);
            for (const CheckItem& i : r.items) EXPECT_FALSE(i.name.ends_with(" chunk complete")) << i.name;
            for (const std::string& none : {riff_size, rf64_size}) {
                if (std::none_of(c.rows.begin(), c.rows.end(), [&](const Row& row) { return row.name == none; })) {
                    EXPECT_EQ(find_row(r, none), nullptr) << none;
                }
            }
            for (const Row& want : c.rows) {
                const CheckItem* row = find_row(r, want.name);
                ASSERT_NE(row, nullptr) << want.name;
                EXPECT_EQ(row->status, want.status) << want.name;
                EXPECT_EQ(row->actual, want.actual) << want.name;
            }
        }
    }
}

// An axml that declares another encoding than UTF-8 and is not UTF-8 is refused saying so.
TEST(MasterStructure, AnAxmlInAnotherEncodingIsRefusedSayingSo) {
    test::TempDir dir;
    Chunks chunks = test::master_chunks({.bits = 24});
    test::Bytes& axml = test::chunk_of(chunks, "axml")->payload;
    std::string text(reinterpret_cast<const char*>(axml.data()), axml.size());
    const std::size_t decl = text.find("?>");
    ASSERT_EQ(text.rfind("<?xml", 0), 0u);
    text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"" + text.substr(decl);
    text.insert(text.find("Lead"), "Caf\xE9 ");
    axml = test::bytes_of(text);
    const Checked got = check(dir, chunks);
    const CheckItem* row = find_row(report_for(test::spec("umg-atmos"), got.analysis), rows::kAdmMetadata);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, CheckStatus::Fail);
    EXPECT_NE(row->actual.find("ADM axml is not UTF-8: "), std::string::npos) << row->actual;
    EXPECT_NE(row->actual.find("; it declares the encoding ISO-8859-1, which is not supported (only UTF-8 is read)"),
              std::string::npos)
            << row->actual;
}

// The 7.1.2 bed, Lead (track 11) and Loud (track 12, noise far above the rest).
Chunks with_loud_object() {
    test::AdmSpec adm = test::master_adm();
    adm.objects.push_back({"Loud", {test::cartesian_block(0.0, 0.5, {0.5f, 0.5f, 0.0f})}});
    Chunks chunks = test::master_chunks({.bits = 24}, test::kFrames, adm);
    const test::WavSpec format{.sample_rate = test::kRate, .channels = 12, .bits = 24};
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < 11; ++c) channels.push_back(test::sine(220.0 + 55.0 * c, -26, test::kRate, test::kFrames));
    channels.push_back(test::white_noise(test::kFrames, -3.0, 12));
    test::chunk_of(chunks, "data")->payload = test::encode_samples(format, test::interleave(channels));
    return chunks;
}

// A second audioProgramme, "Alternative", whose content names `objects`, written after the
// first, or before it.
Change second_programme(const std::string& objects, bool first = false) {
    const std::string programme = R"(<audioProgramme audioProgrammeID="APR_1002" audioProgrammeName="Alternative">)"
                                  "<audioContentIDRef>ACO_1002</audioContentIDRef></audioProgramme>\n"
                                  R"(<audioContent audioContentID="ACO_1002" audioContentName="Alternative">)" +
                                  objects + "</audioContent>\n";
    if (first) return axml_replaced("<audioProgramme ", programme + "<audioProgramme ");
    return axml_replaced("<audioObject ", programme + "<audioObject ");
}

const std::string kLoudRef = "<audioObjectIDRef>AO_1003</audioObjectIDRef>";

// What the programme does not play is not part of the measured sound, however it sits
// outside: Loud named only by a second audioProgramme, in an audioContent no programme
// names, or in no audioContent at all. The loudness is that of the master with Loud's track
// silent, "Object count" counts the first programme's objects, and "ADM metadata" names
// what was left out: a warning of what another programme plays (naming the one measured
// and the others), a failure of sound no programme plays, as of any track it does not.
// A second programme of the same objects warns too, the loudness untouched; the programme
// written first in the document is the one measured; a document of one programme or none
// answers as before, and one whose programme names nothing is measured whole and says so
// once.
TEST(MasterStructure, WhatTheProgrammeDoesNotPlayIsLeftOutOfTheMeasurement) {
    test::TempDir dir;
    const Chunks original = with_loud_object();
    const FileAnalysis whole = check(dir, original).analysis;
    const FileAnalysis without_loud = check(dir, changed(original, silenced({12}, 12))).analysis;
    const FileAnalysis only_loud =
            check(dir, changed(original, silenced({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12))).analysis;
    ASSERT_TRUE(whole.loudness && without_loud.loudness && only_loud.loudness);
    ASSERT_NE(whole.loudness->integrated_lufs, without_loud.loudness->integrated_lufs);

    const std::string measured = "the first audioProgramme, APR_1001 (Programme), is the one measured; ";
    const std::string loud_outside = "audioObject Loud (AO_1003) carries sound on track 12 (peak -3.0 dBFS), but ";
    const std::string left_out = ": a renderer that plays the programme leaves it out, and so does the measurement";
    const Change content_outside =
            both(axml_replaced(kLoudRef, ""),
                 axml_replaced("<audioObject ", R"(<audioContent audioContentID="ACO_1002" audioContentName="Extra">)" +
                                                        kLoudRef + "</audioContent><audioObject "));
    struct Case {
        const char* name;
        Change change;
        const FileAnalysis* measures_as;
        std::size_t objects;
        CheckStatus status;
        std::string note;
    };
    const Case cases[] = {
            {"one programme", [](Chunks&) {}, &whole, 2, CheckStatus::Pass, ""},
            {"no programme", axml_replaced(R"(<audioProgramme audioProgrammeID="APR_1001" audioProgrammeName="Programme" )"
                                            R"(start="00:00:00.00000"><audioContentIDRef>ACO_1001</audioContentIDRef>)"
                                            "</audioProgramme>",
                                            ""),
             &whole, 2,
             CheckStatus::Pass, ""},
            {"Loud only in a second programme",
             both(axml_replaced(kLoudRef, ""), second_programme(kLoudRef)), &without_loud, 1, CheckStatus::Warn,
             measured + "the document holds 1 other (APR_1002 (Alternative)), and the audioObjects only it names are "
                        "not part of the measured sound: Loud (AO_1003) on track 12"},
            {"Loud in an audioContent no programme names", content_outside, &without_loud, 1, CheckStatus::Fail,
             loud_outside + "its audioContent ACO_1002 is in no audioProgramme" + left_out},
            {"Loud in no audioContent", axml_replaced(kLoudRef, ""), &without_loud, 1, CheckStatus::Fail,
             loud_outside + "no audioContent names it" + left_out},
            {"Loud in an audioContent of no programme, beside a second programme",
             both(both(axml_replaced(kLoudRef, ""),
                       axml_replaced("<audioObject ",
                                     R"(<audioContent audioContentID="ACO_1003" audioContentName="Extra">)" + kLoudRef +
                                             "</audioContent><audioObject ")),
                  second_programme("")),
             &without_loud, 1, CheckStatus::Fail,
             loud_outside + "its audioContent ACO_1003 is in no audioProgramme" + left_out + "; " + measured +
                     "the document holds 1 other (APR_1002 (Alternative)), whose audioObjects the first holds as well"},
            {"a programme that names nothing",
             axml_replaced("<audioContentIDRef>ACO_1001</audioContentIDRef></audioProgramme>", "</audioProgramme>"),
             &whole, 2, CheckStatus::Warn,
             "the audioProgramme APR_1001 (Programme) names no audioObject, so nothing says what a renderer plays: "
             "every track is measured as the chna maps it"},
            {"a second programme of the same objects", second_programme(kLoudRef), &whole, 2, CheckStatus::Warn,
             measured + "the document holds 1 other (APR_1002 (Alternative)), whose audioObjects the first holds as "
                        "well"},
            {"Loud only in a programme written before the first",
             both(axml_replaced(kLoudRef, ""), second_programme(kLoudRef, true)), &only_loud, 1, CheckStatus::Warn,
             "the first audioProgramme, APR_1002 (Alternative), is the one measured; the document holds 1 other "
             "(APR_1001 (Programme)), and the audioObjects only it names are not part of the measured sound: Bed "
             "(AO_1001) on tracks 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, Lead (AO_1002) on track 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileAnalysis a = check(dir, changed(original, c.change)).analysis;
        // (The sample peak and the per-track peaks are the source's: every track of the file.)
        ASSERT_TRUE(a.loudness);
        EXPECT_EQ(a.loudness->integrated_lufs, c.measures_as->loudness->integrated_lufs);
        EXPECT_EQ(a.loudness->loudness_range_lu, c.measures_as->loudness->loudness_range_lu);
        EXPECT_EQ(a.loudness->true_peak_dbtp, c.measures_as->loudness->true_peak_dbtp);
        EXPECT_EQ(a.loudness->rendered_true_peak_per_channel_dbtp,
                  c.measures_as->loudness->rendered_true_peak_per_channel_dbtp);
        EXPECT_EQ(a.probe.objects.size(), c.objects);
        for_adm_metadata_rows(a, [&](const CheckItem& row) {
            EXPECT_EQ(row.status, c.status);
            EXPECT_EQ(row.note, c.note);
        });
    }
}

// An empty audioProgramme written first, before the one that names everything: the
// programme a renderer plays holds nothing, so nothing is rendered and "ADM metadata" fails
// saying why; "Object count" and "Object positions" counted nothing and pass nothing.
TEST(MasterStructure, AnEmptyFirstProgrammeFailsAndCountsNoObjects) {
    test::TempDir dir;
    const Change empty_first = axml_replaced(
            "<audioProgramme ", R"(<audioProgramme audioProgrammeID="APR_1000" audioProgrammeName="Empty"></audioProgramme>)"
                                "\n<audioProgramme ");
    const FileAnalysis a = check(dir, changed(with_loud_object(), empty_first)).analysis;
    EXPECT_TRUE(a.probe.objects.empty());
    for_adm_metadata_rows(a, [](const CheckItem& row) {
        EXPECT_EQ(row.status, CheckStatus::Fail);
        EXPECT_NE(row.actual.find("no renderable content: 12 chna entries belong only to audioProgrammes after the "
                                  "first, which is the one rendered"),
                  std::string::npos)
                << row.actual;
    });
    for (const DeliverySpec& target : delivery_specs()) {
        if (target.eclipsa) continue;
        SCOPED_TRACE(target.id);
        const SpecReport r = report_for(target, a);
        for (const std::string_view name : {rows::kObjectCount, rows::kObjectPositions}) {
            const CheckItem* row = find_row(r, name);
            ASSERT_NE(row, nullptr) << name;
            EXPECT_EQ(row->status, CheckStatus::Skip) << name;
            EXPECT_EQ(row->actual, "not analyzed") << name;
            EXPECT_EQ(row->note, "the ADM metadata cannot be rendered, so its objects were not read") << name;
        }
    }
}

// Each reference a renderer follows between a track and its channel, set to another of its
// kind so that it contradicts the rest: the track whose references disagree is named with
// the contradiction, failing "ADM metadata" when it carries sound (as a reference that leads
// nowhere does), warning when it is silent.
TEST(MasterStructure, ReferencesThatContradictOneAnotherAreTold) {
    test::TempDir dir;
    const Chunks original = test::master_chunks({.bits = 24});
    struct Case {
        const char* name;
        Change change;
        std::vector<std::size_t> tracks;  // whose references contradict
        std::string why;
    };
    const Case cases[] = {
            {"a track format naming another stream",
             axml_replaced("<audioStreamFormatIDRef>AS_00031001<", "<audioStreamFormatIDRef>AS_0001100a<"),
             {11},
             "its track format AT_00031001_01 names the stream AS_0001100a, which names the track format "
             "AT_0001100a_01"},
            {"a stream naming another track format",
             axml_replaced("<audioTrackFormatIDRef>AT_00031001_01</audioTrackFormatIDRef></audioStreamFormat>",
                           "<audioTrackFormatIDRef>AT_0001100a_01</audioTrackFormatIDRef></audioStreamFormat>"),
             {11},
             "its track format AT_00031001_01 names the stream AS_00031001, which names the track format "
             "AT_0001100a_01"},
            {"a bed stream naming another channel of the bed",
             axml_replaced(R"(formatDefinition="PCM"><audioChannelFormatIDRef>AC_00011001<)",
                           R"(formatDefinition="PCM"><audioChannelFormatIDRef>AC_00011002<)"),
             {1, 2},
             "it and track 2 of its audioObject Bed (AO_1001) both lead to the channel AC_00011002"},
            {"an object's stream naming a channel of the bed",
             axml_replaced(R"(formatDefinition="PCM"><audioChannelFormatIDRef>AC_00031001<)",
                           R"(formatDefinition="PCM"><audioChannelFormatIDRef>AC_0001100a<)"),
             {11},
             "its track format AT_00031001_01 leads to the channel AC_0001100a, which its pack AP_00031001 does not "
             "hold"},
            {"a pack missing the channel its track reaches",
             axml_replaced("<audioChannelFormatIDRef>AC_00031001</audioChannelFormatIDRef></audioPackFormat>",
                           "<audioChannelFormatIDRef>AC_0001100a</audioChannelFormatIDRef></audioPackFormat>"),
             {11},
             "its track format AT_00031001_01 leads to the channel AC_00031001, which its pack AP_00031001 does not "
             "hold"},
            {"a pack emptied of its one channel",
             axml_replaced("<audioChannelFormatIDRef>AC_00031001</audioChannelFormatIDRef></audioPackFormat>",
                           "</audioPackFormat>"),
             {11},
             "its pack AP_00031001 names no audioChannelFormat, itself or through its sub-packs, so a renderer has "
             "nowhere to play it"},
            {"an object naming another object's pack",
             axml_replaced("<audioPackFormatIDRef>AP_00031001</audioPackFormatIDRef><audioTrackUIDRef>",
                           "<audioPackFormatIDRef>AP_00011001</audioPackFormatIDRef><audioTrackUIDRef>"),
             {11},
             "its audioObject Lead (AO_1002) names the pack AP_00011001, which does not hold the channel AC_00031001 "
             "its track format AT_00031001_01 leads to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = fmt::format("track {}: {}", c.tracks.front(), c.why);
        for_adm_metadata_rows(check(dir, changed(original, c.change)).analysis, [&](const CheckItem& row) {
            EXPECT_EQ(row.status, CheckStatus::Fail);
            EXPECT_EQ(row.actual, "chna=yes axml=yes — sound the programme does not play");
            EXPECT_NE(row.note.find(first), std::string::npos) << row.note;
        });
        const Chunks silent = changed(changed(original, c.change), silenced(c.tracks, 11));
        for_adm_metadata_rows(check(dir, silent).analysis, [&](const CheckItem& row) {
            EXPECT_EQ(row.status, CheckStatus::Warn);
            EXPECT_EQ(row.note, c.tracks.size() == 1
                                        ? "the ADM references contradict one another about " + first
                                        : fmt::format("the ADM references contradict one another about {} tracks "
                                                      "(first, {})",
                                                      c.tracks.size(), first));
        });
    }
}

}  // namespace
}  // namespace tavik
