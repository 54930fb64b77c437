/*
 * Strips tracks from small generated masters on disk and checks the result byte by byte, or checks
 * the exact wording of the refusal. The writer tests build a source from a description of its
 * levels and objects, run the whole removal and reopen the output to read its header fields. The
 * tests of verification on its own prepare the inputs of a run once, write the new file from them,
 * then alter either the file or the inputs and verify again. That order matters: the first write
 * must succeed, so that the later failure can only come from the alteration. Each case works in
 * its own temporary folder, which lets a test count what a refused run leaves behind.
 */
#include "strip/writer.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "readers/wav.hpp"
#include "strip/layout.hpp"
#include "strip/run.hpp"
#include "strip/verify.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// Turns a level in dBFS into a linear peak where 1.0 is full scale: -20 gives 0.1 and -100 gives
// 0.00001.
double amplitude(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

// One object per track (object i plays track i + 1); per track a constant level with
// alternating sign, the other tracks a slow sine at -6 dBFS. `objects` edits the objects.
struct Master {
    // 64-bit float keeps very low levels intact. A 16-bit step is about 0.00003, so a track at
    // -100 dBFS (0.00001) would round to zeros there and the limit tests would measure nothing.
    test::WavSpec spec{.channels = 4, .bits = 64, .format_tag = test::kFloat};
    // Keys are track numbers from 1. A track with no entry here gets the sine, so a track meant to
    // be removed has to be listed, with 0.0 for digital silence.
    std::map<std::uint16_t, double> levels;  // track -> amplitude (0: all zeros)
    // Runs after the default objects exist, so an edit can index them: objects[1] is the one that
    // plays track 2.
    std::function<void(test::StripMaster&)> objects = [](test::StripMaster&) {};
    std::size_t frames = 64;
};

fs::path write_master(const test::TempDir& dir, const Master& m, const std::string& name = "m.wav") {
    test::StripMaster adm;
    for (std::uint16_t t = 1; t <= m.spec.channels; ++t) {
        test::StripObject o;
        o.name = fmt::format("Obj{}", t);
        o.tracks = {t};
        adm.objects.push_back(o);
    }
    m.objects(adm);
    const auto data = test::sample_frames(m.spec, m.frames, [&](std::size_t ch, std::size_t f) {
        // Channels count from 0 and tracks from 1, hence the + 1 in the lookup.
        const auto it = m.levels.find(static_cast<std::uint16_t>(ch + 1));
        if (it == m.levels.end()) return 0.5 * std::sin(0.05 * static_cast<double>(f + 7 * ch));
        // Even frames are positive and odd ones negative, so every sample has the same magnitude
        // and the track's peak is exactly the level asked for.
        return f % 2 ? -it->second : it->second;
    });
    const auto path = dir / name;
    test::write_strip_master(path, m.spec, adm, data);
    return path;
}

Result<StripResult> strip(const fs::path& source, const fs::path& out, std::vector<std::uint32_t> tracks) {
    return remove_object_tracks(source, out, tracks, std::nullopt);
}

// Reads the whole file in binary mode; a file that cannot be opened comes back as an empty vector,
// not as an error.
std::vector<std::byte> file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> c{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::byte> out(c.size());
    std::transform(c.begin(), c.end(), out.begin(), [](char x) { return static_cast<std::byte>(x); });
    return out;
}

TEST(StripWriter, EverySupportedFormatIsRepackedAndVerified) {
    const struct {
        test::WavSpec spec;
    } cases[] = {
        {{.channels = 4, .bits = 16}},
        {{.channels = 4, .bits = 24, .extensible = true}},
        {{.channels = 4, .bits = 32}},
        {{.channels = 4, .bits = 32, .format_tag = test::kFloat, .rf64 = true}},
        {{.channels = 4, .bits = 64, .format_tag = test::kFloat}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        Master m;
        m.spec = c.spec;
        // Track 2 is all zeros so that its removal is allowed; four channels become three in every
        // case.
        m.levels = {{2, 0.0}};
        m.frames = 70001;  // two blocks, an odd count
        const auto source = write_master(dir, m);
        const auto r = strip(source, dir / "out.wav", {2});
        const std::string what = fmt::format("{} bits, tag {}, rf64 {}", c.spec.bits, c.spec.format_tag, c.spec.rf64);
        ASSERT_TRUE(r) << what << ": " << r.error().full();
        auto info = open_wav(dir / "out.wav");
        ASSERT_TRUE(info) << what;
        EXPECT_EQ(info->channels, 3) << what;
        EXPECT_EQ(info->is_rf64, c.spec.rf64) << what;
        // With three channels left, the 24-bit case holds 70001 * 9 = 630009 bytes, an odd size,
        // so that case also covers the pad byte RIFF puts after an odd chunk.
        EXPECT_EQ(info->data_size, 70001u * 3 * (c.spec.bits / 8)) << what;
        const auto bytes = file_bytes(dir / "out.wav");
        const WavChunk* fmt = find_chunk(info->chunks, "fmt ", ChunkIdMatch::exact);
        ASSERT_TRUE(fmt);
        const auto f = std::span(bytes).subspan(fmt->offset);
        // Offsets count from the start of the fmt payload: bytes per frame at 12, bytes per second
        // at 8. Both depend on the channel count and must be recomputed; at 24 bits they become 9
        // and 432000.
        EXPECT_EQ(little_endian(f.subspan(12), 2), 3u * (c.spec.bits / 8)) << what;
        EXPECT_EQ(little_endian(f.subspan(8), 4), 48000u * 3 * (c.spec.bits / 8)) << what;
        if (c.spec.rf64) {
            // RF64 fills the 32-bit size field with ones and keeps the real sizes in ds64: the
            // file size less 8 at payload offset 0, the frame count at 16. The frame count does
            // not change when channels are removed.
            EXPECT_EQ(little_endian(std::span(bytes).subspan(4), 4), 0xFFFFFFFFu);
            const WavChunk* ds64 = find_chunk(info->chunks, "ds64", ChunkIdMatch::exact);
            ASSERT_TRUE(ds64);
            const auto d = std::span(bytes).subspan(ds64->offset);
            EXPECT_EQ(little_endian(d, 8), bytes.size() - 8);
            EXPECT_EQ(little_endian(d.subspan(16), 8), 70001u);
        } else {
            // The RIFF size leaves out its own 8-byte header but counts the pad byte, so it is
            // compared with the actual file length.
            EXPECT_EQ(little_endian(std::span(bytes).subspan(4), 4), bytes.size() - 8) << what;
        }
    }
}

// Mask bits go to channels in order, so 0x3F describes the first six of eight. Removing track 7,
// which has no bit, leaves the mask true; removing track 4 would shift the later channels onto the
// wrong speakers, so the mask becomes 0. With 0xFF, track 8 has a bit too, so the mask is cleared
// as well.
TEST(StripWriter, ExtensibleChannelMaskIsKeptOnlyWhenItStillFits) {
    const struct {
        std::uint32_t mask;
        std::uint32_t removed;  // track
        std::uint32_t expected;
    } cases[] = {{0x3F, 7, 0x3F}, {0x3F, 4, 0}, {0xFF, 8, 0}};
    for (const auto& c : cases) {
        test::TempDir dir;
        Master m;
        m.spec = {.channels = 8, .bits = 24, .extensible = true};
        m.levels = {{static_cast<std::uint16_t>(c.removed), 0.0}};
        const auto source = write_master(dir, m);
        {
            // Patches the mask straight into the finished source. The enclosing block closes the
            // stream, which flushes the bytes before the strip opens the file.
            std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(12 + 8 + 20);  // the fmt chunk comes first; its mask at payload offset 20
            // Little-endian, with the upper two bytes fixed at 0, so a case can only use masks up
            // to 0xFFFF.
            const char b[4] = {char(c.mask & 0xFF), char((c.mask >> 8) & 0xFF), 0, 0};
            f.write(b, 4);
        }
        const auto r = strip(source, dir / "out.wav", {c.removed});
        ASSERT_TRUE(r) << r.error().full();
        const auto bytes = file_bytes(dir / "out.wav");
        EXPECT_EQ(little_endian(std::span(bytes).subspan(12 + 8 + 20), 4), c.expected) << c.mask << " " << c.removed;
    }
}

// A peak of -100 dBFS passes and -99.9 is refused. Tracks are also summed as if in phase: two at
// -101 double the amplitude, which adds about 6 dB and gives -95.0. The object gain counts, so -20
// dBFS under a gain of 0 passes. Metadata beyond a plain gain makes the level unprovable, so only
// a track of zeros may go, and even -120 is refused.
TEST(StripWriter, RemovedTracksAreHeldAgainstTheLimitOnceMore) {
    const auto gain_zero = [](test::StripMaster& a) { a.objects[1].block_gain = "0"; };
    const auto complex = [](test::StripMaster& a) { a.objects[1].object_attributes = " interact=\"1\""; };
    const auto none = [](test::StripMaster&) {};
    const struct {
        std::map<std::uint16_t, double> levels;
        std::function<void(test::StripMaster&)> objects;
        std::vector<std::uint32_t> removed;
        std::string message;  // empty: success
    } cases[] = {
        {{{2, amplitude(-100.0)}}, none, {2}, ""},
        {{{2, amplitude(-99.9)}}, none, {2}, "track 2 is not silent: it peaks at -99.9 dBFS (-99.9 dBFS with its ADM gain); refusing to remove it"},
        {{{2, amplitude(-101)}, {3, amplitude(-101)}}, none, {2, 3},
         "the removed tracks together could peak at -95.0 dBFS (in phase, with ADM gain); refusing to remove them"},
        {{{2, amplitude(-20)}}, gain_zero, {2}, ""},
        {{{2, amplitude(-120)}}, complex, {2},
         "track 2 is not all zeros (-120.0 dBFS) and its ADM metadata goes beyond a plain object gain; refusing to remove it"},
        {{{2, 0.0}}, complex, {2}, ""},
        {{{2, 1.0}}, none, {2}, "track 2 is not silent: it peaks at 0.0 dBFS (0.0 dBFS with its ADM gain); refusing to remove it"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        Master m;
        m.levels = c.levels;
        m.objects = c.objects;
        const auto source = write_master(dir, m);
        const auto r = strip(source, dir / "out.wav", c.removed);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_TRUE(fs::exists(dir / "out.wav"));
        } else {
            ASSERT_FALSE(r) << c.message;
            EXPECT_EQ(r.error().full(), c.message);
            // The one entry left is the source itself: a refusal leaves neither an output nor a
            // partial file.
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
        }
    }
}

TEST(StripWriter, RefusesFormatsItCannotRewrite) {
    const struct {
        test::WavSpec spec;
        std::string message;
    } cases[] = {
        {{.channels = 4, .bits = 8}, "unsupported PCM format for object removal (tag 0x0001, 8 bits)"},
        {{.channels = 4, .bits = 20}, "unsupported sample size: 20 bits"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::StripMaster adm;
        for (std::uint16_t t = 1; t <= 4; ++t) {
            test::StripObject o;
            o.name = "O";
            o.tracks = {t};
            adm.objects.push_back(o);
        }
        const auto source = dir / "m.wav";
        // Eight frames of four channels, with the sample size rounded up to whole bytes (20 bits
        // take 3, so 96 bytes). All tracks are zeros, so the refusal can only be about the format,
        // not the level.
        test::write_strip_master(source, c.spec, adm, test::Bytes(8 * 4 * ((c.spec.bits + 7) / 8), std::byte{0}));
        const auto r = strip(source, dir / "out.wav", {2});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().full(), c.message);
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

// The writer and the verification on their own, with the run's own inputs.
struct Prepared {
    // Declared first so that it is destroyed last, after the inputs that refer to files inside it.
    test::TempDir dir;
    fs::path source;
    MasterInputs in;
    explicit Prepared() {
        Master m;
        m.levels = {{2, 0.0}};
        source = write_master(dir, m);
        auto p = prepare_strip(source, dir / "out.wav", std::vector<std::uint32_t>{2});
        EXPECT_TRUE(p) << p.error().full();
        in = p->inputs;
        // Points the inputs at a fixed name in the same folder, so that the tests can find and
        // reopen the file they wrote.
        in.partial = open_name_in_folder(dir / "partial.wav").value();
    }
    Result<MasterOutcome> write() {
        auto partial = in.partial.folder.create(in.partial.name).value();
        auto out = write_and_verify_master(in, partial);
        // Called whether the write succeeded or failed, so the file stays on disk for the test to
        // inspect or damage.
        partial.keep();
        return out;
    }
};

TEST(StripWriter, ASourceChangedWhileItWasReadIsCaught) {
    Prepared p;
    // Only the recorded identity is moved; the file on disk is untouched. The mismatch looks the
    // same to the writer as a source modified after it was prepared.
    p.in.identity.last_write_time += 1;
    const auto r = p.write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "the source master changed while it was being read; no new master was saved");
    EXPECT_TRUE(fs::exists(p.in.partial.shown()));  // left for the run to discard
}

TEST(StripVerify, ATamperedNewMasterFailsItsChecks) {
    Prepared p;
    ASSERT_TRUE(p.write());
    // Passing once on the intact file shows that the failure below comes from the changed byte.
    ASSERT_TRUE(verify_new_master(p.in));
    const auto info = open_wav(p.in.partial.shown()).value();
    {
        // Frame 5, new channel 1 (source track 3), first byte.
        std::fstream f(p.in.partial.shown(), std::ios::in | std::ios::out | std::ios::binary);
        // Frame 5 of three 8-byte channels starts 120 bytes into the data, and new channel 1 is 8
        // further on. The first byte is the lowest of a little-endian double, so the change is far
        // too small to hear and only an exact comparison finds it. The message names source track
        // 3, not the new position.
        f.seekp(static_cast<std::streamoff>(info.data_offset + 5 * 3 * 8 + 8));
        f.put('\x7f');
    }
    auto r = verify_new_master(p.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "verification of the new file failed; no new master was saved: PCM mismatch at frame 5 track 3");
    // A different source identity after the checks is reported alone.
    Prepared q;
    ASSERT_TRUE(q.write());
    q.in.identity.size += 1;
    r = verify_new_master(q.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "the source master changed during verification; no new master was saved");
    // Kept channels that do not match the file fail the channel count.
    Prepared w;
    ASSERT_TRUE(w.write());
    // The file holds three channels, from source tracks 1, 3 and 4; listing two makes the expected
    // count 2.
    w.in.kept_channels = {0, 2};
    r = verify_new_master(w.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "verification of the new file failed; no new master was saved: channel count 3 != 2");
}

// The checks run in a fixed order and the first that fails answers alone: run inputs that
// disagree with the written file each fail the check that reads what they changed, from
// the probes, through the ADM payloads, to the Dolby chunk.
TEST(StripVerify, EachCheckAnswersTheDisagreementItReads) {
    struct Case {
        const char* what;
        std::function<void(MasterInputs&)> change;
        // Matched as the start of the message after the common prefix, so it may stop before
        // details that vary.
        std::string answer;
    };
    // The extra object makes 5 in the source, so 4 should remain after one removal, but the file
    // has 3. The reordered tracks are still three, so the channel count agrees and the check that
    // ties objects to tracks has to answer.
    const Case cases[] = {
            {"a kept object renamed", [](MasterInputs& in) { in.source_probe.objects[0].name = "Other"; },
             "kept object metadata changed"},
            {"one more kept object",
             [](MasterInputs& in) { in.source_probe.objects.push_back(in.source_probe.objects[0]); },
             "object count 3 after removing 1 of 5 (1 audioObject(s))"},
            {"the kept tracks in another order", [](MasterInputs& in) { in.kept_channels = {0, 3, 2}; },
             // Either of the two objects that swapped tracks, whichever the map gives first.
             "audioObject AO_100"},
            {"a Dolby chunk the source lacks", [](MasterInputs& in) { in.new_dbmd = std::vector<std::byte>(8); },
             "no dbmd chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prepared p;
        ASSERT_TRUE(p.write());
        c.change(p.in);
        const auto r = verify_new_master(p.in);
        ASSERT_FALSE(r);
        const std::string head = "verification of the new file failed; no new master was saved: ";
        EXPECT_TRUE(r.error().full().starts_with(head + c.answer)) << r.error().full();
    }
}

// Two loops are built in: objects A and B refer to each other, and contents C and C2 do the same.
// The walk must end, and its result lists only the objects: C2 is left out although an
// audioObjectIDRef leads to it.
TEST(StripVerify, ProgrammeReachSurvivesCycles) {
    std::vector<AxmlElement> el(4);
    el[0] = {"audioProgramme", "P", "", {{"audioContentIDRef", "C", 0, 0}}, 0, 0};
    el[1] = {"audioContent", "C", "", {{"audioObjectIDRef", "A", 0, 0}, {"audioObjectIDRef", "C2", 0, 0}}, 0, 0};
    el[2] = {"audioObject", "A", "", {{"audioObjectIDRef", "B", 0, 0}}, 0, 0};
    el[3] = {"audioObject", "B", "", {{"audioObjectIDRef", "A", 0, 0}}, 0, 0};
    el.push_back({"audioContent", "C2", "", {{"audioObjectIDRef", "C", 0, 0}}, 0, 0});
    const auto reach = programme_reach_map(el);
    ASSERT_EQ(reach.size(), 1u);
    EXPECT_EQ(reach.at("P"), (std::unordered_set<std::string>{"A", "B"}));
}

// A level in dB is minus infinity for an all-zero track, since it is the logarithm of 0, so these
// words can end up in messages.
TEST(StripWriter, OneDecimalPrintsNonFiniteLevelsAsWords) {
    EXPECT_EQ(one_decimal(-95.04), "-95.0");
    EXPECT_EQ(one_decimal(INFINITY), "inf");
    EXPECT_EQ(one_decimal(-INFINITY), "-inf");
    EXPECT_EQ(one_decimal(NAN), "NaN");
}

}  // namespace
}  // namespace tavik::strip
