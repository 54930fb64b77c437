/*
 * Builds small WAV masters in temporary folders, runs the strip on them and checks the report, the
 * new file and what was left untouched. Most cases start from a shared fixture whose per-track
 * levels decide which tracks count as silent. A case then either lets the run choose the silent
 * tracks or passes an explicit list, and reads the result back through the WAV reader and the
 * master probe. Snapshots and folder listings taken before a run are compared afterwards, so a
 * changed source or a stray file fails the test. The last cases pin the JSON text and compare a
 * large master byte for byte.
 */
#include "strip/run.hpp"

#include <cmath>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "core/sha256.hpp"
#include "readers/probe.hpp"
#include "readers/wav.hpp"
#include "strip/scratch.hpp"
#include "support/dbmd_builder.hpp"
#include "support/deep_folders.hpp"
#include "support/master_reader.hpp"
#include "support/samples.hpp"
#include "support/strip_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// The state of a file that must not change: content hash, size and modification time.
struct Snapshot {
    std::string hash;
    // Size and time are compared beside the hash because rewriting the same bytes would leave the
    // hash equal but move the modification time.
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const fs::path& p) { return {hash_file_sha256(p).value(), fs::file_size(p), fs::last_write_time(p)}; }

// Six 24-bit tracks: objects A (1), B (2, all zeros), C (3, 4: a tone), D (5, all zeros),
// E (6, a tone); bext before the data, JUNK, "MD5 " and iXML after it, a dbmd with a
// segment 10 for six elements, and 12 bytes after the RIFF end.
struct Fixture {
    // Must stay the first member: the initializers of `source` and `registry` below read it, and
    // members are initialized in the order they are declared.
    test::TempDir dir;
    fs::path source = dir / "master.wav";
    fs::path registry = dir / "registry";
    // Six different values, so a rewrite that dropped the wrong elements would leave a visibly
    // different list.
    std::vector<std::uint8_t> binaural{1, 2, 3, 4, 5, 6};

    // Maps a track number, counted from 1, to its peak amplitude, where 1.0 is full scale. A track
    // not listed gets exact zeros, so the default leaves tracks 2 and 5 silent.
    explicit Fixture(std::map<std::uint16_t, double> levels = {{1, 0.5}, {3, 0.25}, {4, 0.25}, {6, 0.125}}) {
        test::StripMaster adm;
        adm.objects = {test::strip_object("A", {1}), test::strip_object("B", {2}), test::strip_object("C", {3, 4}),
                       test::strip_object("D", {5}), test::strip_object("E", {6})};
        test::WavSpec spec;
        spec.channels = 6;
        spec.bits = 24;
        spec.before_data.push_back({"bext", test::Bytes(602, std::byte{0x11})});
        test::Seg10Spec s10;
        s10.binaural = binaural;
        const auto dbmd = test::build_dbmd(test::typical_dbmd({}, {}, s10));
        // The three bytes of JUNK are an odd length, for which RIFF calls for a pad byte before
        // the next chunk.
        spec.after_data = {{"JUNK", test::Bytes(3, std::byte{0x22})},
                           {"dbmd", test::as_chunk_bytes(dbmd)},
                           {"MD5 ", test::Bytes(16, std::byte{0x33})},
                           {"iXML", test::bytes_of("<BWFXML/>")}};
        const auto data = test::sample_frames(spec, 100, [&](std::size_t ch, std::size_t f) {
            // The callback counts channels from 0 while the map counts tracks from 1: channel 2
            // looks up key 3 and finds 0.25, channel 4 looks up key 5 and finds nothing.
            const auto it = levels.find(static_cast<std::uint16_t>(ch + 1));
            if (it == levels.end()) return 0.0;
            // The phase moves by one radian per channel, so tracks 3 and 4 hold different samples
            // although their level is the same.
            return std::sin(0.1 * static_cast<double>(f) + static_cast<double>(ch)) * it->second;
        });
        test::write_strip_master(source, spec, adm, data);
        // Appended only after the master is complete, so these bytes lie beyond the size its RIFF
        // header states. The stream is a temporary and closes at the end of the statement, before
        // a test takes a snapshot.
        std::ofstream(source, std::ios::binary | std::ios::app) << std::string(12, 'x');
    }
};

TEST(StripRun, WritesAVerifiedMasterWithoutTheSilentTracksAndNeverTouchesTheSource) {
    Fixture fx;
    const auto before = snapshot(fx.source);
    const fs::path out = fx.dir / "out" / "new.wav";
    // The folder has to exist first: a run into a missing folder is refused, not helped by
    // creating it.
    fs::create_directory(fx.dir / "out");
    const auto r = run_strip_with_registry(fx.source, out, fx.registry);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(snapshot(fx.source), before);
    // The exact listing also proves that no partial or probe file stayed beside the new master.
    EXPECT_EQ(test::folder_names(fx.dir / "out"), (std::vector<std::string>{"new.wav"}));
    EXPECT_TRUE(test::folder_names(fx.registry).empty());

    EXPECT_EQ(r->input, fx.source.string());
    EXPECT_EQ(r->output, out.string());
    // Track numbers refer to the old master and count from 1.
    EXPECT_EQ(r->removed_tracks, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(r->removed_objects, (std::vector<std::string>{"B", "D"}));
    EXPECT_EQ(r->channels_before, 6);
    EXPECT_EQ(r->channels_after, 4);
    EXPECT_EQ(r->objects_before, 6u);
    EXPECT_EQ(r->objects_after, 4u);
    EXPECT_EQ(r->bytes_before, fs::file_size(fx.source));
    EXPECT_EQ(r->bytes_after, fs::file_size(out));
    EXPECT_TRUE(r->uids_renumbered);
    EXPECT_TRUE(r->dbmd_rewritten);
    // The dbmd chunk is in neither this list nor the dropped one, because it is rewritten and
    // reported by its own flag.
    EXPECT_EQ(r->copied_chunks, (std::vector<std::string>{"bext", "JUNK"}));
    EXPECT_EQ(r->dropped_chunks, (std::vector<std::string>{"MD5 ", "iXML", "12 bytes after the RIFF end"}));
    // A track of exact zeros has no finite level in decibels, so its peak is minus infinity.
    // Comparing with `==` works, since infinities of the same sign are equal.
    EXPECT_EQ(r->removed_peaks_dbfs, (std::vector<double>{-INFINITY, -INFINITY}));
    EXPECT_TRUE(r->kept.empty());
    EXPECT_TRUE(r->verified_render_plan);
    EXPECT_TRUE(r->verified_binaural);

    // The new master, read back by the system's own readers.
    auto info = open_wav(out);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->channels, 4);
    // 100 frames of 4 channels at 3 bytes a sample: 1200 bytes, down from 1800 in the source.
    EXPECT_EQ(info->data_size, 100u * 4 * 3);
    auto probe = test::probe_master(out);
    ASSERT_TRUE(probe) << probe.error().full();
    ASSERT_EQ(probe->objects.size(), 4u);
    EXPECT_EQ(probe->objects[0].name, "A");
    EXPECT_EQ(probe->objects[1].name, "C");
    // Tracks close up after the removal: C moves from 3 and 4 to start at 2, and E moves from 6 to
    // 4, since two tracks before it are gone.
    EXPECT_EQ(probe->objects[1].track_index, 2u);
    EXPECT_EQ(probe->objects[3].name, "E");
    EXPECT_EQ(probe->objects[3].track_index, 4u);

    const std::string text = json::to_json(*r, serialize_strip_result);
    // JSON has no infinity, so both peaks appear as null. The closing brace in the expected text
    // also pins `verified_binaural` as the last key.
    EXPECT_TRUE(text.find(R"("removed_peaks_dbfs":[null,null],"kept_quiet_tracks":[],"kept":[],"verified_render_plan":true,"verified_binaural":true})") != std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(R"({"input":")")) << text;
}

TEST(StripRun, APreExistingOutputStaysIntactAndNothingIsWritten) {
    Fixture fx;
    const auto before = snapshot(fx.source);
    const fs::path out = fx.dir / "taken.wav";
    std::ofstream(out) << "the user's file";
    const auto taken = snapshot(out);
    // The registry folder does not exist yet, so the equal listing at the end also requires that a
    // refused run does not create it.
    const auto names = test::folder_names(fx.dir.path());
    auto r = run_strip_with_registry(fx.source, out, fx.registry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("output already exists: {} (refusing to overwrite)", out.string()));
    // A dangling link is taken too; and the source itself is refused.
    fs::create_symlink(fx.dir / "nowhere", fx.dir / "dangling.wav");
    // A check that follows links would see nothing at this name, since the link's target does not
    // exist.
    r = run_strip_with_registry(fx.source, fx.dir / "dangling.wav", fx.registry);
    ASSERT_FALSE(r);
    EXPECT_EQ(snapshot(out), taken);
    EXPECT_EQ(snapshot(fx.source), before);
    auto after = test::folder_names(fx.dir.path());
    // The test made this link itself after the first listing, so it must not count as a leftover.
    std::erase(after, "dangling.wav");
    EXPECT_EQ(after, names);
}

// An output folder whose full name is longer than the system's path limit takes the new
// master through its descriptor: made, read back and verified there, published, its scratch
// files and its registry entry gone; a text about it names it by its full name, as given.
TEST(StripRun, AFolderDeeperThanThePathLimitTakesTheNewMaster) {
    Fixture fx;
    const auto before = snapshot(fx.source);
    const test::DeepFolders deep(fx.dir.path(), 0);
    const fs::path out = deep.full() / "new.wav";
    const auto r = run_strip_with_registry(fx.source, out, fx.registry);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->output, out.string());
    EXPECT_EQ(r->removed_tracks, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_TRUE(r->verified_render_plan);
    EXPECT_TRUE(r->verified_binaural);
    EXPECT_EQ(snapshot(fx.source), before);
    EXPECT_TRUE(test::folder_names(fx.registry).empty());
    // Goes in through the task that takes plain strings, and at a name too long to look up
    // directly the existing file must still be found.
    const auto again = strip_silent_objects_task(fx.source.string(), out.string(), fx.registry);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), fmt::format("output already exists: {} (refusing to overwrite)", out.string()));
    EXPECT_EQ(again.error().code, ErrorCode::OutputExists);

    // The full name is too long for ordinary file calls, so the new master is read by its short
    // name from within the folder. Everything is gathered before `leave` and checked after it: a
    // failing ASSERT returns from the test at once and would skip `leave`.
    deep.enter();
    const auto names = test::folder_names(".");
    const auto info = open_wav("new.wav");
    const auto probe = test::probe_master("new.wav");
    const auto size = fs::file_size("new.wav");
    deep.leave();
    EXPECT_EQ(names, std::vector<std::string>{"new.wav"});
    EXPECT_EQ(r->bytes_after, size);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->channels, 4);
    ASSERT_TRUE(probe) << probe.error().full();
    ASSERT_EQ(probe->objects.size(), 4u);
    EXPECT_EQ(probe->objects[3].name, "E");
}

TEST(StripRun, RefusesBadRequestsBeforeWritingAnything) {
    Fixture fx;
    const auto before = snapshot(fx.source);
    const auto names = test::folder_names(fx.dir.path());
    const fs::path out = fx.dir / "new.wav";
    // The requests fail on their shape, not on their sound: tracks 1, 3, 4 and 6 carry tones, yet
    // the messages speak of removing every channel or of splitting an object. Track 3 alone is
    // refused because object C also owns track 4. The last case asks for a valid track, so only
    // its missing folder can stop it.
    const struct {
        std::vector<std::uint32_t> tracks;
        fs::path output;
        std::string message;
    } cases[] = {
        {{}, out, "no tracks to remove"},
        {{9, 2}, out, "track 9 is not an object track; only objects are removed (bed channels stay)"},
        {{1, 2, 3, 4, 5, 6}, out, "refusing to remove every channel"},
        {{3}, out, "audioObject AO_1003 spans removed and kept tracks; refusing a partial removal"},
        {{2}, fx.dir / "missing" / "new.wav", fmt::format("cannot create a file in {}", (fx.dir / "missing").string())},
    };
    for (const auto& c : cases) {
        const auto r = remove_object_tracks(fx.source, c.output, c.tracks, fx.registry);
        ASSERT_FALSE(r) << c.message;
        // Only the start is compared, because the message for the missing folder goes on with the
        // system's own error text.
        EXPECT_TRUE(r.error().full().starts_with(c.message)) << r.error().full();
    }
    auto r = remove_object_tracks(fx.dir / "absent.wav", out, std::vector<std::uint32_t>{2}, fx.registry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with(fmt::format("stat {}: ", (fx.dir / "absent.wav").string()))) << r.error().full();
    EXPECT_EQ(snapshot(fx.source), before);
    // Covers all the refusals above at once: none left an output, a scratch file or a registry
    // folder.
    EXPECT_EQ(test::folder_names(fx.dir.path()), names);
}

TEST(StripRun, RefusesSourcesItCannotRebuild) {
    // Writes a master of two one-track objects with the given chunks after the data. Without
    // `axml` it adds the chna chunk by hand, which leaves a file that has only one of the two
    // required chunks.
    const auto master = [](const fs::path& path, std::vector<test::ExtraChunk> extra, bool axml = true) {
        test::StripMaster adm;
        adm.objects = {test::strip_object("A", {1}), test::strip_object("B", {2})};
        test::WavSpec spec;
        spec.after_data = std::move(extra);
        if (axml) {
            // 8 × 2 × 3 = 48 zero bytes: both tracks are silent, so a refusal can only come from
            // the chunks.
            test::write_strip_master(path, spec, adm, test::Bytes(8 * 2 * 3, std::byte{0}));
        } else {
            spec.after_data.push_back({"chna", test::strip_chna(adm)});
            test::write_wav_bytes(path, spec, test::Bytes(8 * 2 * 3, std::byte{0}));
        }
    };
    test::TempDir dir;
    const struct {
        // In the third case the two bytes that are not ASCII each show up in the message as one
        // replacement character. The id is written as two string literals because a hex escape
        // would otherwise swallow the letters `ab` as further digits.
        std::vector<test::ExtraChunk> extra;
        bool axml;
        // Empty means that the run must succeed: a repeated LIST chunk is accepted, while a
        // repeated dbmd is refused.
        std::string message;
    } cases[] = {
        {{{"LIST", test::Bytes(4)}, {"LIST", test::Bytes(4)}}, true, ""},
        {{{"dbmd", test::Bytes(5)}, {"dbmd", test::Bytes(5)}}, true, "more than one dbmd chunk; refusing to rewrite"},
        {{{"\xff\xfe" "ab", test::Bytes(4)}}, true, "chunk id \xef\xbf\xbd\xef\xbf\xbd" "ab is not plain ASCII; refusing to rewrite"},
        {{}, false, "not an ADM BWF (chna + axml required)"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Each case has its own source and output names, so the new master of the first case
        // cannot make a later one fail as already existing.
        const auto source = dir / fmt::format("m{}.wav", i);
        master(source, c.extra, c.axml);
        const auto r = remove_object_tracks(source, dir / fmt::format("out{}.wav", i), std::vector<std::uint32_t>{2}, std::nullopt);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << r.error().full();
        } else {
            ASSERT_FALSE(r) << c.message;
            EXPECT_EQ(r.error().full(), c.message);
        }
    }
}

TEST(StripRun, AListedTrackThatIsNotSilentIsRefusedAndNoNewMasterIsSaved) {
    Fixture fx({{1, 0.5}, {3, 0.25}, {4, 0.25}, {5, 1e-6}, {6, 0.125}});
    const auto before = snapshot(fx.source);
    const fs::path out = fx.dir / "new.wav";
    // Track 6 plays a tone at about -18 dBFS; track 5 peaks near -120 dBFS and passes.
    auto r = remove_object_tracks(fx.source, out, std::vector<std::uint32_t>{5, 6}, fx.registry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with("track 6 is not silent: it peaks at -18.")) << r.error().full();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(snapshot(fx.source), before);
    for (const auto& name : test::folder_names(fx.dir.path())) EXPECT_FALSE(name.starts_with(".tavik-strip-")) << name;
    EXPECT_TRUE(test::folder_names(fx.registry).empty());
    // Alone, track 5 goes, and its measured level is reported.
    auto ok = remove_object_tracks(fx.source, out, std::vector<std::uint32_t>{5}, fx.registry);
    ASSERT_TRUE(ok) << ok.error().full();
    ASSERT_EQ(ok->removed_peaks_dbfs.size(), 1u);
    // The amplitude 1e-6 is only about 8 steps of a 24-bit sample, so rounding shifts the measured
    // peak; the bound leaves 10 dB for that.
    EXPECT_LT(ok->removed_peaks_dbfs[0], -110.0);
    EXPECT_TRUE(ok->kept.empty());
}

TEST(StripRun, NothingToRemoveIsItsOwnKind) {
    // Every track has a level here, so no object qualifies for removal.
    Fixture fx({{1, 0.5}, {2, 0.5}, {3, 0.25}, {4, 0.25}, {5, 0.5}, {6, 0.125}});
    const auto r = run_strip_with_registry(fx.source, fx.dir / "new.wav", fx.registry);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_nothing_to_remove());
    EXPECT_EQ(r.error().full(), "no silent objects to remove");
    EXPECT_FALSE(fs::exists(fx.dir / "new.wav"));
    // Planning the same source is not an error: it succeeds with empty lists, where the run itself
    // fails.
    const auto plan = strip_plan_task(fx.source.string());
    ASSERT_TRUE(plan);
    EXPECT_EQ(json::to_json(*plan, serialize_strip_plan), R"({"removable":[],"kept":[]})");
}

TEST(StripRun, RealProToolsMasterGivesAVerifiedNewMaster) {
    // Both recordings used below come from this sample folder; without it the test is skipped.
    SKIP_WITHOUT_SAMPLES("adm-bwf");
    const auto source = test::samples_dir() / "adm-bwf" / "wavinfo_Test_ADM_ProTools.wav";
    const auto before = snapshot(source);
    test::TempDir dir;
    const auto out = dir / "stripped.wav";
    const auto r = run_strip_with_registry(source, out, dir / "registry");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->removed_tracks, (std::vector<std::uint32_t>{11, 12, 13, 14}));
    // Each of the four removed objects holds one track, so four channels go.
    EXPECT_EQ(r->channels_after, r->channels_before - 4);
    EXPECT_EQ(snapshot(source), before);
    auto info = open_wav(out);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->channels, r->channels_after);
    auto probe = test::probe_master(out);
    ASSERT_TRUE(probe) << probe.error().full();
    EXPECT_EQ(probe->objects.size(), r->objects_after);
    EXPECT_EQ(fs::file_size(out), r->bytes_after);
    EXPECT_LT(r->bytes_after, r->bytes_before);
    EXPECT_EQ(r->removed_objects, (std::vector<std::string>{"Atmos_Obj_1", "Atmos_Obj_2", "Atmos_Obj_3", "Atmos_Obj_4"}));
    EXPECT_TRUE(r->dbmd_rewritten);
    EXPECT_TRUE(r->verified_render_plan);
    EXPECT_TRUE(r->verified_binaural);
    const auto dolby = test::samples_dir() / "adm-bwf" / "fq_dolby_metadata.wav";
    const auto d = run_strip_with_registry(dolby, dir / "dolby.wav", dir / "registry");
    ASSERT_TRUE(d) << d.error().full();
    EXPECT_EQ(d->removed_tracks, (std::vector<std::uint32_t>{3}));
    EXPECT_TRUE(d->verified_binaural);
    // Track 3 held the last object. Removing it is allowed as long as other channels remain, and
    // the result can still be probed.
    EXPECT_EQ(test::probe_master(dir / "dolby.wav").value().objects.size(), 0u);
}

}  // namespace
}  // namespace tavik::strip

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

TEST(StripResultJson, WritesAllNineteenKeysInOrder) {
    StripResult r;
    // One backslash in the string, which the JSON text must show as two.
    r.input = "C:\\in.wav";
    r.output = "out.wav";
    r.removed_tracks = {3, 5};
    r.removed_objects = {"B"};
    r.channels_before = 6;
    r.channels_after = 4;
    r.objects_before = 5;
    r.objects_after = 3;
    r.bytes_before = 100;
    r.bytes_after = 80;
    // `dbmd_rewritten` and the two `verified_` flags are left unset, so the expected text also
    // pins their default of false.
    r.uids_renumbered = true;
    r.copied_chunks = {"bext"};
    r.dropped_chunks = {"MD5 ", "12 bytes after the RIFF end"};
    // Minus infinity becomes null, while the whole number keeps its decimal part as `-100.0`.
    r.removed_peaks_dbfs = {-INFINITY, -100.0};
    r.kept_quiet_tracks = {7};
    // Absent levels are written as null, so the keys `peak_dbfs` and `worst_dbfs` are there even
    // without a value.
    r.kept = {{7, KeptKind::linked, "x", std::nullopt, std::nullopt}};
    EXPECT_EQ(json::to_json(r, serialize_strip_result),
              R"({"input":"C:\\in.wav","output":"out.wav","removed_tracks":[3,5],"removed_objects":["B"],"channels_before":6,)"
              R"("channels_after":4,"objects_before":5,"objects_after":3,"bytes_before":100,"bytes_after":80,)"
              R"("uids_renumbered":true,"dbmd_rewritten":false,"copied_chunks":["bext"],)"
              R"("dropped_chunks":["MD5 ","12 bytes after the RIFF end"],"removed_peaks_dbfs":[null,-100.0],)"
              R"("kept_quiet_tracks":[7],"kept":[{"track":7,"kind":"linked","reason":"x","peak_dbfs":null,"worst_dbfs":null}],)"
              R"("verified_render_plan":false,"verified_binaural":false})");
    EXPECT_EQ(strip_result_json(r), json::to_json(r, serialize_strip_result));
}

}  // namespace
}  // namespace tavik::strip

namespace tavik::strip {
namespace TAVIK_UNITY_ID {

// A master of several blocks for every pass (9.6 MB of data: the plan, the copy and the
// verification each read and work on it in parts side by side): the new master holds the
// kept channels frame for frame, and a quiet sample near the end of one removed track
// still reaches the reported peaks.
TEST(StripRun, AMasterOfManyBlocksComesOutFrameForFrame) {
    test::TempDir dir;
    constexpr std::uint16_t kChannels = 32;
    constexpr std::size_t kFrames = 100000;
    test::StripMaster adm;
    for (std::uint16_t t = 1; t <= kChannels; ++t) adm.objects.push_back(test::strip_object("O" + std::to_string(t), {t}));
    test::WavSpec spec;
    spec.channels = kChannels;
    spec.bits = 24;
    const auto data = test::sample_frames(spec, kFrames, [&](std::size_t ch, std::size_t f) {
        // Has to come before the test for odd channels, which would also match channel 1 and
        // silence it. The sample sits in frame 99997 of 100000, so a scan that skips or loses its
        // last part would report minus infinity. The amplitude is between 3 and 4 steps of a
        // 24-bit sample, enough not to round to zero.
        if (ch == 1) return f == kFrames - 3 ? 4e-7 : 0.0;  // track 2: one sample of about -128 dBFS
        if (ch % 2 == 1) return 0.0;                          // the other even tracks: all zeros
        return 0.5 * std::sin(0.01 * static_cast<double>(f) + static_cast<double>(ch));
    });
    const fs::path source = dir / "master.wav", out = dir / "new.wav";
    test::write_strip_master(source, spec, adm, data);

    const auto r = run_strip_with_registry(source, out, dir / "registry");
    ASSERT_TRUE(r) << r.error().full();
    std::vector<std::uint32_t> even;
    for (std::uint32_t t = 2; t <= kChannels; t += 2) even.push_back(t);
    // Track 2 is in the list although it is not all zeros: a peak this low still counts as silent.
    EXPECT_EQ(r->removed_tracks, even);
    ASSERT_EQ(r->removed_peaks_dbfs.size(), even.size());
    // One step of a 24-bit sample is about -138.5 dBFS, so the range from -140 to -120 accepts the
    // rounded sample but not a lost one.
    EXPECT_GT(r->removed_peaks_dbfs[0], -140.0);
    EXPECT_LT(r->removed_peaks_dbfs[0], -120.0);
    for (std::size_t i = 1; i < even.size(); ++i) EXPECT_EQ(r->removed_peaks_dbfs[i], -INFINITY) << i;

    const auto info = open_wav(out).value();
    ASSERT_EQ(info.channels, kChannels / 2);
    std::vector<std::byte> written(info.data_size);
    {
        std::ifstream in(out, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(info.data_offset));
        in.read(reinterpret_cast<char*>(written.data()), static_cast<std::streamsize>(written.size()));
        // A read that ends early sets the stream's fail state, so a file shorter than its header
        // states stops the test here.
        ASSERT_TRUE(in);
    }
    // Rebuilt from the source bytes, not from the sine, so rounding plays no part. Channels 0, 2,
    // 4 and so on are the odd tracks, which are kept. For frame 1 and channel 2 the first byte is
    // at (1 × 32 + 2) × 3 = 102.
    std::vector<std::byte> expected;
    expected.reserve(written.size());
    for (std::size_t f = 0; f < kFrames; ++f)
        for (std::size_t ch = 0; ch < kChannels; ch += 2)
            for (std::size_t b = 0; b < 3; ++b) expected.push_back(data[(f * kChannels + ch) * 3 + b]);
    // Compares length as well as content, so a missing or extra frame fails too.
    EXPECT_TRUE(written == expected);
}

}  // namespace
}  // namespace tavik::strip
