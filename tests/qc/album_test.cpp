/*
 * Tests the album check end to end: a folder scan that pairs Atmos masters with stereo files, the
 * loudness measurement of each pair on worker threads, the comparison of the differences, and the
 * JSON written from the result. Data runs in that order, from AlbumScan to AlbumMeasurement to
 * AlbumTable, but many tests build a stage's input by hand to reach cases the stage before would
 * filter out. The scan tests write small WAV files into a temporary folder, while the comparison
 * tests use invented figures and touch no file.
 */
#include "qc/album.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/open_counter.hpp"
#include "support/read_faults.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

// Shared by the fixtures, so frame counts convert to time in one way: the 480 frames that the scan
// tests pass are 10 ms, far too short for a loudness but enough for a file that is only opened and
// paired.
constexpr std::uint32_t kRate = 48000;
// Half a second: just over one 400 ms gating block, enough for an integrated loudness.
constexpr std::size_t kFrames = kRate / 2;

// A 5.1 bed master with a 1 kHz sine at `dbfs` in its left channel only.
void write_master(const fs::path& path, double dbfs, std::size_t frames = kFrames) {
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    const auto tone = test::sine(1000.0, dbfs, kRate, frames);
    test::write_adm_wav(path, spec, test::only_channel(tone, spec.bed.size(), 0));
}

// A 2-channel file with the same sine in its left channel (so its loudness equals that of
// a master with the same level).
void write_stereo(const fs::path& path, double dbfs, std::size_t frames = kFrames) {
    const auto tone = test::sine(1000.0, dbfs, kRate, frames);
    test::write_pcm_wav(path, kRate, 2, test::only_channel(tone, 2, 0));
}

// A 2-channel file carrying a chna chunk (a master by the scan's rule).
void write_two_channel_master(const fs::path& path) {
    test::AdmSpec spec;
    spec.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    // Cut to two channels, the bed gives a file that its channel count alone would class as
    // stereo; only the ADM chunks tell it apart.
    spec.bed.resize(2);
    test::write_adm_wav(path, spec, std::size_t{480});
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line runs.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// Gives the reader's own error for a file, so the expectations that use it follow its wording. A
// file that opens after all yields "(opened)", which shows up in the failed comparison.
std::string open_error(const fs::path& path) {
    auto info = open_wav(path);
    return info ? std::string("(opened)") : info.error().full();
}

// A flat copy of what a scanned track shows. The defaulted equality lets a whole scan be compared
// in one expectation, and an absent file becomes an empty string.
struct TrackView {
    std::string title;
    std::string reason;
    std::string atmos;   // file name or ""
    std::string stereo;  // file name or ""
    std::optional<std::uint32_t> number;
    bool operator==(const TrackView&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TrackView. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const TrackView& t, std::ostream* os) {
    *os << "{" << t.title << " | " << t.reason << " | " << t.atmos << " | " << t.stereo << " | "
        << (t.number ? std::to_string(*t.number) : "-") << "}";
}

// Keeps the order of the scan, so comparing the result checks the sorting as well as the pairing.
std::vector<TrackView> view(const AlbumScan& scan) {
    std::vector<TrackView> out;
    for (const auto& t : scan.tracks)
        out.push_back({t.title, t.reason, t.atmos ? t.atmos->name : "", t.stereo ? t.stereo->name : "",
                       t.track_number});
    return out;
}

// ---- Scan and pairing --------------------------------------------------------------------

TEST(AlbumScan, FolderTreeScansToTracksAndSkipReasons) {
    // The cases share one folder on purpose: a file that pairs wrongly takes a partner from
    // another case, and the full list compared below shows both.
    test::TempDir dir;
    write_master(dir / "01 Song.wav", -20.0, 480);
    write_stereo(dir / "01 Song (stereo).wav", -20.0, 480);   // paired by number, names differ
    write_master(dir / "02 A.wav", -20.0, 480);
    write_master(dir / "02 B.wav", -20.0, 480);
    write_stereo(dir / "02 A stereo.wav", -20.0, 480);        // three files for track 2
    write_master(dir / "03 Song.wav", -20.0, 480);            // numbered: never paired by name
    write_stereo(dir / "Song.wav", -20.0, 480);
    write_master(dir / "Ballad - Atmos 7.1.4.wav", -20.0, 480);
    write_stereo(dir / "Ballad_Stereo.wav", -20.0, 480);      // paired by name key "ballad"
    write_master(dir / "2024 Remaster.wav", -20.0, 480);      // four digits: no track number
    write_two_channel_master(dir / "10 Duo.wav");
    // Both files for track 10 have two channels. The chna chunk makes the first one the master,
    // and the shared number pairs them although their names differ.
    write_stereo(dir / "10 Duo LR.wav", -20.0, 480);
    write_stereo(dir / ".hidden.wav", -20.0, 480);            // hidden files take part
    // Six channels without ADM chunks are neither a master nor a stereo file, so this one is
    // skipped although it reads well.
    test::write_pcm_wav(dir / "six.wav", kRate, 6, std::vector<float>(6 * 480, 0.0f));
    write_text(dir / "broken.wav", "not a wave file at all");
    // An audio file of another format is reported as skipped, while the text file below leaves no
    // trace in the result.
    write_text(dir / "cover.m4a", "m4a");
    write_text(dir / "notes.txt", "not listed");

    fs::create_directory(dir / "Bonus");
    write_master(dir / "Bonus" / "04 Live.wav", -20.0, 480);
    // The extension is matched whatever its case, and files in a direct subfolder pair just as
    // those in the album folder do.
    write_stereo(dir / "Bonus" / "04 Live stereo.WAV", -20.0, 480);
    fs::create_directory(dir / "Bonus" / "Deeper");             // not visited
    write_master(dir / "Bonus" / "Deeper" / "05 Deep.wav", -20.0, 480);
    fs::create_directory(dir / ".trash");                      // dot folders are ignored
    write_master(dir / ".trash" / "06 Old.wav", -20.0, 480);
    // Named like masters but no files: each is skipped with why, never opened.
    fs::create_directory(dir / "Empty.wav");
    // Creating a link does not check its target, so this leaves a name that is listed by the
    // folder but leads to no file.
    fs::create_symlink("/nonexistent-volume/07 Gone.wav", dir / "07 Gone.wav");
    // Opening a FIFO for reading normally blocks until a writer appears, so a scan that opened it
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir / "Bonus" / "08 Pipe.wav").c_str(), 0600), 0);

    const std::string folder = dir.path().string();
    auto scan = measure_album(folder);
    ASSERT_TRUE(scan) << scan.error().full();
    EXPECT_EQ(scan->folder, folder);

    const std::string none;
    // The reasons are spelled out instead of taken from the constants, so a change to the words
    // shown to the user fails this test.
    const std::string stereo_reason = "no Atmos counterpart found";
    const std::string master_reason = "no stereo counterpart found";
    const std::string ambiguous = "ambiguous: more than one Atmos (or stereo) file for this track";
    // Numbered tracks come first by number, whichever folder they are in: 4 from Bonus stands
    // between 3 and 10. Equal numbers and unnumbered tracks go by the bytes of the title, where
    // "." comes before "2", and "2" before "B". The three files for track 2 become three tracks,
    // each with one file and the same reason, instead of a guessed pair.
    const std::vector<TrackView> expected{
        {"01 Song", "", "01 Song.wav", "01 Song (stereo).wav", 1},
        {"02 A", ambiguous, "02 A.wav", "", 2},
        {"02 A stereo", ambiguous, "", "02 A stereo.wav", 2},
        {"02 B", ambiguous, "02 B.wav", "", 2},
        {"03 Song", master_reason, "03 Song.wav", "", 3},
        {"04 Live", "", "04 Live.wav", "04 Live stereo.WAV", 4},
        {"10 Duo", "", "10 Duo.wav", "10 Duo LR.wav", 10},
        {".hidden", stereo_reason, "", ".hidden.wav", std::nullopt},
        {"2024 Remaster", master_reason, "2024 Remaster.wav", "", std::nullopt},
        {"Ballad - Atmos 7.1.4", "", "Ballad - Atmos 7.1.4.wav", "Ballad_Stereo.wav", std::nullopt},
        {"Song", stereo_reason, "", "Song.wav", std::nullopt},
    };
    EXPECT_EQ(view(*scan), expected);
    // Index 5 is "04 Live", since track 2 takes up three entries. Its path keeps the subfolder,
    // and the stem loses the upper-case extension.
    EXPECT_EQ(scan->tracks[5].atmos->path, dir / "Bonus" / "04 Live.wav");
    EXPECT_EQ(scan->tracks[5].stereo->stem, "04 Live stereo");

    // The skipped files of the album folder come first in byte order, capitals before small
    // letters, and those of the subfolder follow. That is why "08 Pipe.wav" stands last despite
    // its digits.
    const std::vector<SkippedFile> skipped{
        {dir / "07 Gone.wav", "07 Gone.wav", "not checked: a link whose target is missing"},
        {dir / "Empty.wav", "Empty.wav", "not checked: a folder, not a file"},
        {dir / "broken.wav", "broken.wav", open_error(dir / "broken.wav")},
        {dir / "cover.m4a", "cover.m4a", std::string(kNotWavFile)},
        {dir / "six.wav", "six.wav", std::string(kNotMasterOrStereo)},
        {dir / "Bonus" / "08 Pipe.wav", "08 Pipe.wav", "not checked: a FIFO (named pipe), not a file"},
    };
    EXPECT_EQ(scan->skipped, skipped);
    // The expected reason for broken.wav comes from the same reader as the actual one, so two
    // empty strings would match. This makes sure there is a text to show.
    EXPECT_FALSE(skipped[2].reason.empty());

    // The screen's rows name the files relative to the folder.
    const auto rows = album_skipped_rows(scan->skipped, folder);
    ASSERT_EQ(rows.size(), skipped.size());
    EXPECT_EQ(rows[3], (AlbumSkipped{"cover.m4a", std::string(kNotWavFile)}));
}

// Sorted as text, "10 Ten" would come before "2 Two", so this order shows that the numbers are
// compared as numbers. "000" counts as track 0, not as a missing number, and "Banana" precedes
// "apple" because capitals have the lower byte values.
TEST(AlbumScan, OrdersNumberedTracksByNumberThenUnnumberedByTitleBytes) {
    test::TempDir dir;
    write_master(dir / "10 Ten.wav", -20.0, 480);
    write_master(dir / "2 Two.wav", -20.0, 480);
    write_master(dir / "1 One.wav", -20.0, 480);
    write_master(dir / "apple.wav", -20.0, 480);
    write_master(dir / "Banana.wav", -20.0, 480);
    write_master(dir / "000 Zero.wav", -20.0, 480);
    auto scan = measure_album(dir.path().string());
    ASSERT_TRUE(scan);
    std::vector<std::string> titles;
    for (const auto& t : scan->tracks) titles.push_back(t.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"000 Zero", "1 One", "2 Two", "10 Ten", "Banana", "apple"}));
}

// Titles of masters named on an old Latin-1 share: readable as far as they go, and never
// one title for two tracks.
TEST(AlbumScan, TitlesThatAreNotUtf8StayApart) {
    test::TempDir dir;
    // The bytes FF and FD occur in no valid UTF-8 text. Replacing each with U+FFFD alone would
    // give both masters the same title. The test needs a filesystem that stores such names as they
    // are.
    write_master(dir / "Song\xff.wav", -20.0, 480);
    write_master(dir / "Song\xfd.wav", -20.0, 480);
    auto scan = measure_album(dir.path().string());
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->tracks.size(), 2u);
    for (const auto& t : scan->tracks) {
        // EF BF BD is U+FFFD in UTF-8. The "~" after it starts the part that keeps the two titles
        // apart, whose exact text is left open here.
        EXPECT_TRUE(t.title.starts_with("Song\xEF\xBF\xBD~")) << t.title;
        EXPECT_FALSE(utf8_first_fault(t.title)) << t.title;
    }
    EXPECT_NE(scan->tracks[0].title, scan->tracks[1].title);
}

// Names that are not UTF-8 pair by their bytes: the master "Song\xff" finds its stereo
// file, "Song\xfd" stays a track of its own, and each file is named as it is shown.
TEST(AlbumScan, NamesThatAreNotUtf8PairByTheirBytes) {
    test::TempDir dir;
    write_master(dir / "Song\xff.wav", -20.0, 480);
    // A hex escape takes in every hex digit that follows it, so the character after \xff has to be
    // something else, as "_" and "." are. A letter from a to f there would change the name.
    write_stereo(dir / "Song\xff_stereo.wav", -20.0, 480);
    write_master(dir / "Song\xfd.wav", -20.0, 480);
    auto scan = measure_album(dir.path().string());
    ASSERT_TRUE(scan);
    // In the byte order of their titles.
    const std::vector<TrackView> expected{
            {distinct_name_text("Song\xff"), "", distinct_name_text("Song\xff.wav"),
             distinct_name_text("Song\xff_stereo.wav"), std::nullopt},
            {distinct_name_text("Song\xfd"), std::string(kNoStereoCounterpart), distinct_name_text("Song\xfd.wav"), "",
             std::nullopt},
    };
    // The order follows the shown titles and not the file names: by raw bytes the FD name would
    // come before the FF name, yet it is expected second.
    EXPECT_EQ(view(*scan), expected);
}

// A file whose chunk headers cannot all be read may hide its ADM chunks behind the fault:
// it is skipped with the read's error, never taken for a stereo file.
TEST(AlbumScan, AFileWhoseTailCannotBeReadIsSkippedWithTheError) {
    test::TempDir dir;
    const auto path = dir / "01 Song.wav";
    write_stereo(path, -20.0, 480);
    // An axml chunk behind the audio, where many writers put it.
    {
        // Opening for both reading and writing keeps the existing audio; an output stream opened
        // with its default mode would empty the file.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0, std::ios::end);
        // A chunk is a four-byte ID, a little-endian size and the payload: "axml", 4 and "<a/>"
        // make 12 bytes. The length is passed because the zero bytes in the size would end a plain
        // C string early.
        f.write("axml\x04\x00\x00\x00<a/>", 12);
        const auto riff = static_cast<std::uint32_t>(fs::file_size(path) - 8);
        f.seekp(4);
        for (int i = 0; i < 4; ++i) f.put(static_cast<char>((riff >> (8 * i)) & 0xFF));
    }
    write_stereo(dir / "01 Song stereo.wav", -20.0, 480);
    // The stream was closed with the block above, so the size now includes the added chunk. Going
    // back 12 bytes from the end gives the offset of its header, which is where the read has to
    // fail and what the reason must name.
    const std::uint64_t tail = fs::file_size(path) - 12;
    // The fault has to be in place for the whole scan, so this object must not go out of scope
    // before measure_album returns.
    InjectedReadFault fault(path, tail, EIO);
    auto scan = measure_album(dir.path().string());
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->skipped.size(), 1u);
    EXPECT_EQ(scan->skipped[0].name, "01 Song.wav");
    EXPECT_EQ(scan->skipped[0].reason, fmt::format("read chunk header at byte {}: {}", tail, io_error(EIO).full()));
    // The second file shares the track number but finds no partner, because a skipped file takes
    // no part in the pairing.
    const std::vector<TrackView> expected{
            {"01 Song stereo", std::string(kNoAtmosCounterpart), "", "01 Song stereo.wav", 1}};
    EXPECT_EQ(view(*scan), expected);
}

TEST(AlbumScan, EmptyFolderHasNoTracksAndAMissingFolderFailsWithTheSystemError) {
    test::TempDir dir;
    auto empty = measure_album(dir.path().string());
    ASSERT_TRUE(empty);
    // A folder without files is a valid, empty album and not an error.
    EXPECT_TRUE(empty->tracks.empty());
    EXPECT_TRUE(empty->skipped.empty());

    auto missing = measure_album((dir / "nope").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");

    // A path that exists but is no folder must be told apart from a missing one, so the system's
    // own error text and number are expected in both cases.
    write_text(dir / "file", "x");
    auto not_folder = measure_album((dir / "file").string());
    ASSERT_FALSE(not_folder);
    EXPECT_EQ(not_folder.error().full(), "Not a directory (os error 20)");
}

TEST(AlbumScan, TrackNameKeys) {
    // Names are lower-cased, split into words, stripped of format words such as "atmos", "lr" or
    // "714", and joined with single spaces. "01 - My Song_Atmos 7.1.4" loses the dash, the
    // underscore and the last two words and leaves "01 my song"; the track number stays in the
    // key. A dot separates words in "Song.ADM.BWF", yet "7.1.4" goes as one word.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"01 - My Song_Atmos 7.1.4", "01 my song"},
        {"My Song (Stereo)", "my song (stereo)"},  // brackets do not separate
        {"Song - Atmos 7.1.4", "song"},
        {"Song_Stereo", "song"},
        {"Song 2.0 LR", "song"},
        {"Song.ADM.BWF 714", "song"},
        {"Song 7.1.2 712 2ch st", "song"},
        {"SONGS stereophonic", "songs stereophonic"},  // whole words only
        {"ÉCOLE\u00A0Ärger\u3000ΣΑΣ", "école ärger σας"},  // full lower-casing, final sigma, Unicode spaces
        {"İstanbul", "i\u0307stanbul"},  // one upper-case letter becomes two code points
        {"   ", ""},
        {"", ""},
    };
    for (const auto& [stem, key] : cases) EXPECT_EQ(normalise_track_name(stem), key) << stem;
}

TEST(AlbumScan, LeadingTrackNumbers) {
    // A number is one to three ASCII digits at the very start of the name, and no space has to
    // follow it. A fourth digit rules it out altogether: "2024 Remaster" gives no number, not 202.
    EXPECT_EQ(leading_track_number("01 Song"), 1u);
    EXPECT_EQ(leading_track_number("7"), 7u);
    EXPECT_EQ(leading_track_number("000"), 0u);
    EXPECT_EQ(leading_track_number("999-x"), 999u);
    EXPECT_EQ(leading_track_number("2024 Remaster"), std::nullopt);
    EXPECT_EQ(leading_track_number("Song 01"), std::nullopt);
    EXPECT_EQ(leading_track_number(" 1"), std::nullopt);
    EXPECT_EQ(leading_track_number("\xD9\xA1 Arabic-Indic one"), std::nullopt);  // ASCII digits only
    EXPECT_EQ(leading_track_number(""), std::nullopt);
}

TEST(AlbumScan, ReasonsRelativeToTheAlbumFolder) {
    // A path below the folder loses the folder and the separator, while the folder itself shrinks
    // to its last part. The match must end where the name ends: "Album2", "Album-live", "Album_b"
    // and "Albumé" are other folders and stay whole, but a space or a colon ends the name.
    // Trailing separators on the folder do not matter, and a folder that is empty or only slashes
    // changes nothing.
    const struct {
        std::string_view reason;
        std::string_view folder;
        std::string_view expected;
    } cases[] = {
        {"open D:/Music/Album/Sub/x.wav failed", "D:/Music/Album/", "open Sub/x.wav failed"},
        {"open D:\\Music\\Album\\Sub\\x.wav failed", "D:\\Music\\Album\\", "open Sub\\x.wav failed"},
        {"cannot read D:/Music/Album", "D:/Music/Album", "cannot read Album"},
        {"D:/Music/Album: denied", "D:/Music/Album//", "Album: denied"},
        {"see D:/Music/Album2/y.wav", "D:/Music/Album", "see D:/Music/Album2/y.wav"},
        {"D:/Music/Album-live and D:/Music/Album_b", "D:/Music/Album", "D:/Music/Album-live and D:/Music/Album_b"},
        {"D:/Music/Albumé", "D:/Music/Album", "D:/Music/Albumé"},  // a Unicode letter continues the name
        {"in /music/Album (copy)", "/music/Album", "in Album (copy)"},
        {"anything /x", "", "anything /x"},
        {"anything /x", "///", "anything /x"},
        {"Album here", "Album", "Album here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relative_to_album_folder(c.reason, c.folder), c.expected) << c.reason << " | " << c.folder;
}

TEST(AlbumScan, FolderNames) {
    EXPECT_EQ(album_folder_name("/music/Album"), "Album");
    EXPECT_EQ(album_folder_name("/music/Album/"), "Album");
    // Both kinds of separator count on every platform. std::filesystem on a POSIX system would
    // take this whole string as one file name.
    EXPECT_EQ(album_folder_name("D:\\Music\\Album\\"), "Album");
    EXPECT_EQ(album_folder_name("Album"), "Album");
    // A root, "..", and an empty path have no name worth showing, so the caller gets nothing
    // instead of a misleading text.
    EXPECT_EQ(album_folder_name("/"), std::nullopt);
    EXPECT_EQ(album_folder_name("/music/.."), std::nullopt);
    EXPECT_EQ(album_folder_name(""), std::nullopt);
}

// ---- Track measurement -------------------------------------------------------------------

AlbumFile album_file(const fs::path& path) {
    // Fills in the names directly from the path, without the replacement that the scan applies to
    // names that are not UTF-8, so use it for plain names.
    return AlbumFile{path, path.filename().string(), path.stem().string()};
}

// Records every progress event and the threads that sent them.
struct ProgressLog {
    // The workers call the log at the same time, so events and threads are changed under this
    // lock. The mutex also makes the log impossible to copy, so the calls must land in the object
    // the test reads afterwards.
    std::mutex lock;
    std::vector<AlbumProgress> events;
    std::set<std::thread::id> threads;

    void operator()(const AlbumProgress& p) {
        const std::lock_guard guard(lock);
        events.push_back(p);
        threads.insert(std::this_thread::get_id());
    }
};

// An unknown parallelism and a parallelism of 0 both give one worker, because with none the tracks
// would never be measured.
TEST(AlbumMeasure, WorkerCountIsTheParallelismCappedAtFour) {
    EXPECT_EQ(album_worker_count(2), 2u);
    EXPECT_EQ(album_worker_count(4), 4u);
    EXPECT_EQ(album_worker_count(16), 4u);
    EXPECT_EQ(album_worker_count(std::nullopt), 1u);
    EXPECT_EQ(album_worker_count(0), 1u);
}

TEST(AlbumMeasure, FivePairsOnAtMostFourWorkers) {
    test::TempDir dir;
    // Atmos-minus-stereo differences +1, +1.5, +2, +3, +6 dB: median 2, the last track 4 off.
    const double master_db[] = {-19.0, -18.5, -18.0, -17.0, -14.0};
    for (int i = 0; i < 5; ++i) {
        const std::string n = "0" + std::to_string(i + 1);
        // These files keep the default half second, since a shorter one would give no loudness to
        // compare.
        write_master(dir / (n + " Track.wav"), master_db[i]);
        write_stereo(dir / (n + " Track stereo.wav"), -20.0);
    }
    auto scan = measure_album(dir.path().string());
    ASSERT_TRUE(scan) << scan.error().full();
    ASSERT_EQ(scan->tracks.size(), 5u);

    ProgressLog log;
    // The budget of 16 is well above the cap, so the limit of four threads checked below is put to
    // the test.
    auto m = measure_album_tracks(*scan, log, WorkBudget{16});
    ASSERT_TRUE(m) << m.error().full();

    ASSERT_EQ(log.events.size(), 5u);
    // Workers may deliver their events in any order, so the counts are sorted and the titles
    // collected in a set before they are compared.
    std::vector<std::uint64_t> done;
    std::set<std::string> current;
    for (const auto& e : log.events) {
        done.push_back(e.done);
        EXPECT_EQ(e.total, 5u);
        current.insert(e.current);
    }
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(current, (std::set<std::string>{"01 Track", "02 Track", "03 Track", "04 Track", "05 Track"}));
    // No more than one thread can be expected for certain: a quick worker may take every track
    // before the others start.
    EXPECT_GE(log.threads.size(), 1u);
    EXPECT_LE(log.threads.size(), 4u);
    EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);  // the caller only waits

    EXPECT_EQ(m->folder, scan->folder);
    ASSERT_EQ(m->tracks.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const auto& t = m->tracks[i];
        // Results stand in the order of the scan, whichever worker finished first, and the index
        // ties each one to its track.
        EXPECT_EQ(t.index, i);
        EXPECT_EQ(t.title, scan->tracks[i].title);
        EXPECT_EQ(t.track_number, i + 1);
        EXPECT_EQ(t.note, "");
        EXPECT_EQ(t.stereo_basis, "stereo-direct");
        EXPECT_EQ(t.atmos_basis, LoudnessBasis::Render714) << t.atmos_basis_error.value_or("");
        ASSERT_TRUE(t.stereo_lufs && t.atmos_lufs);
        // The stereo file is at -20 dBFS, so the difference is the master's level plus 20: -19
        // gives +1 and -14 gives +6.
        EXPECT_NEAR(*t.atmos_lufs - *t.stereo_lufs, master_db[i] + 20.0, 0.01) << i;
    }

    auto table = compare_album(*m, AlbumMedian{}, kAlbumToleranceLu);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->reference_delta_db);
    EXPECT_NEAR(*table->reference_delta_db, 2.0, 0.01);
    std::vector<AlbumStatus> statuses;
    for (const auto& r : table->rows) statuses.push_back(r.status);
    // Around the median of 2 the deviations are -1, -0.5, 0, 1 and 4. These statuses hold as long
    // as kAlbumToleranceLu lies clearly between 1 and 4.
    EXPECT_EQ(statuses, (std::vector<AlbumStatus>{AlbumStatus::Pass, AlbumStatus::Pass, AlbumStatus::Pass,
                                                  AlbumStatus::Pass, AlbumStatus::Warn}));
    EXPECT_EQ(table->worst, AlbumStatus::Warn);
    EXPECT_EQ(table->note, "");  // one basis throughout

    // One master measured on another basis: the table says so.
    m->tracks[1].atmos_basis = LoudnessBasis::Render51Bed;
    auto mixed = compare_album(*m, AlbumMedian{}, kAlbumToleranceLu);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->note,
              "Atmos loudness was measured on different bases across tracks (render-5.1-bed, render-7.1.4); part of "
              "a difference can come from the measurement basis rather than the mix.");

    // The same tracks on one worker give the same figures.
    ProgressLog single;
    // A default budget runs a single worker, so its events arrive in counting order and need no
    // sorting.
    auto again = measure_album_tracks(*scan, single, WorkBudget{});
    ASSERT_TRUE(again);
    EXPECT_EQ(single.threads.size(), 1u);
    std::vector<std::uint64_t> in_order;
    for (const auto& e : single.events) in_order.push_back(e.done);
    EXPECT_EQ(in_order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Takes back the basis changed above, since the comparison that follows covers every field. It
    // is an exact one: the loudness figures may not depend on how many workers ran.
    m->tracks[1].atmos_basis = LoudnessBasis::Render714;
    EXPECT_EQ(*again, *m);
}

TEST(AlbumMeasure, TrackProblemsGoIntoItsNote) {
    test::TempDir dir;
    // A sine at -200 dBFS lies far below the absolute gate of -70 LUFS, and the 10 ms file below
    // does not fill one gating block. Both leave the loudness without a value, for different
    // reasons.
    write_stereo(dir / "silent.wav", -200.0);
    write_stereo(dir / "short.wav", -20.0, 480);
    write_stereo(dir / "good.wav", -20.0);
    write_text(dir / "bad master.wav", "garbage");

    // The scan is put together by hand because measure_album would skip the garbage master. A file
    // can still go bad or vanish between the scan and the measurement, and that is what these
    // tracks stand for.
    AlbumScan scan;
    scan.folder = dir.path().string();
    AlbumTrack silent{"silent", std::string(kNoAtmosCounterpart), std::nullopt, album_file(dir / "silent.wav"),
                      std::nullopt};
    AlbumTrack pair{"bad master", "", album_file(dir / "bad master.wav"), album_file(dir / "good.wav"), 7};
    AlbumTrack missing{"gone", std::string(kNoStereoCounterpart), album_file(dir / "gone.wav"), std::nullopt,
                       std::nullopt};
    AlbumTrack too_short{"short", std::string(kNoAtmosCounterpart), std::nullopt, album_file(dir / "short.wav"),
                         std::nullopt};
    scan.tracks = {silent, pair, missing, too_short};
    scan.skipped = {SkippedFile{dir / "x.m4a", "x.m4a", std::string(kNotWavFile)}};

    ProgressLog log;
    auto m = measure_album_tracks(scan, log, WorkBudget{2});
    ASSERT_TRUE(m);
    // The skipped files pass through the measurement unchanged, so the later table can still
    // report them.
    EXPECT_EQ(m->skipped, scan.skipped);
    ASSERT_EQ(m->tracks.size(), 4u);

    EXPECT_EQ(m->tracks[0].stereo_lufs, std::nullopt);
    // The reason from the scan comes first and the measurement's problem is added after "; ".
    EXPECT_EQ(m->tracks[0].note,
              "no Atmos counterpart found; stereo loudness could not be measured (silence or too short)");
    EXPECT_EQ(m->tracks[0].stereo_file, "silent.wav");
    EXPECT_EQ(m->tracks[0].atmos_file, std::nullopt);

    // A complete pair has no reason from the scan, so the note starts with the failure. The failed
    // master does not cost the track its stereo loudness, and its Atmos basis and loudness stay
    // unset.
    EXPECT_EQ(m->tracks[1].note, "Atmos measurement failed: " + open_error(dir / "bad master.wav"));
    EXPECT_TRUE(m->tracks[1].stereo_lufs);
    EXPECT_EQ(m->tracks[1].atmos_basis, std::nullopt);
    EXPECT_EQ(m->tracks[1].atmos_lufs, std::nullopt);
    EXPECT_EQ(m->tracks[1].track_number, 7u);
    EXPECT_EQ(m->tracks[1].atmos_file, "bad master.wav");

    EXPECT_EQ(m->tracks[2].note, "no stereo counterpart found; Atmos measurement failed: " +
                                     open_error(dir / "gone.wav"));
    EXPECT_EQ(m->tracks[3].note,
              "no Atmos counterpart found; stereo loudness could not be measured (silence or too short)");
}

// The Atmos master's plan, Dolby metadata and samples come from one open of it: its
// measurement reads the file as the check does.
TEST(AlbumMeasure, TheAtmosMasterIsOpenedOnce) {
    test::TempDir dir;
    const fs::path master = dir / "01 Song.wav";
    write_master(master, -20.0);
    // Set up after the master is written, so the open made by the writer is not counted.
    test::OpenCounter counter(master);
    // If the watch could not be set up, the count below would say nothing about the measurement,
    // so the test stops here.
    ASSERT_TRUE(counter.watching());
    const AlbumTrack track{"Song", "", AlbumFile{master, "01 Song.wav", "Song"}, std::nullopt, 1};
    const AlbumTrackMeasurement m = measure_album_track(track, 0);
    EXPECT_EQ(m.note, "");
    EXPECT_TRUE(m.atmos_lufs);
    EXPECT_EQ(counter.opens(), 1);
}

TEST(AlbumMeasure, EmptyAndSingleTrackAlbums) {
    ProgressLog none;
    // Without tracks there is nothing to report, so no event is sent and the result is a valid
    // empty measurement.
    auto empty = measure_album_tracks(AlbumScan{"/x", {}, {}}, none, WorkBudget{4});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->tracks.empty());
    EXPECT_TRUE(none.events.empty());

    AlbumScan one{"/x", {AlbumTrack{"Solo", "no stereo counterpart found", AlbumFile{"/no/such/Solo.wav", "Solo.wav", "Solo"},
                                    std::nullopt, std::nullopt}},
                  {}};
    ProgressLog log;
    auto single = measure_album_tracks(one, log, WorkBudget{4});
    ASSERT_TRUE(single);
    ASSERT_EQ(log.events.size(), 1u);
    // The file does not exist, yet the track is counted as done: progress follows the tracks
    // handled, not those that succeeded.
    EXPECT_EQ(log.events[0], (AlbumProgress{1, 1, "Solo"}));
}

TEST(AlbumMeasure, AnExceptionInAWorkerFailsTheMeasurementAfterTheOthersFinish) {
    AlbumScan scan{"/x", {}, {}};
    for (int i = 0; i < 6; ++i)
        scan.tracks.push_back(AlbumTrack{"T" + std::to_string(i), "no Atmos counterpart found", std::nullopt,
                                         AlbumFile{"/no/such/file.wav", "file.wav", "file"}, std::nullopt});
    // Several workers call the sink at the same time, so the counter has to be atomic.
    std::atomic<int> calls{0};
    auto throwing = [&](const AlbumProgress& p) {
        ++calls;
        // Each count is reported once, so exactly one call throws and one of the three workers is
        // lost.
        if (p.done == 2) throw std::runtime_error("sink broke");
    };
    auto m = measure_album_tracks(scan, throwing, WorkBudget{3});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().full(), "an album worker ended abnormally: sink broke");
    // The surviving workers measured every remaining track.
    EXPECT_EQ(calls.load(), 6);
}

// ---- Comparison --------------------------------------------------------------------------

// A measured track with both sides present (difference atmos - stereo).
AlbumTrackMeasurement paired(std::size_t index, double stereo, double atmos,
                             LoudnessBasis basis = LoudnessBasis::Render714) {
    // The note, track number and stereo basis keep their defaults. The JSON test relies on them
    // coming out as an empty text, null and "stereo-direct".
    AlbumTrackMeasurement t;
    t.index = index;
    t.title = "Track " + std::to_string(index + 1);
    t.atmos_file = t.title + ".wav";
    t.stereo_file = t.title + " stereo.wav";
    t.stereo_lufs = stereo;
    t.atmos_lufs = atmos;
    t.atmos_basis = basis;
    return t;
}

// Has a stereo loudness but no Atmos side, so no difference can be formed and the row must be
// skipped, not counted as 0.
AlbumTrackMeasurement one_sided(std::size_t index) {
    AlbumTrackMeasurement t;
    t.index = index;
    t.title = "Lone";
    t.stereo_file = "Lone.wav";
    t.stereo_lufs = -14.0;
    t.note = std::string(kNoAtmosCounterpart);
    return t;
}

AlbumMeasurement album_of(std::vector<AlbumTrackMeasurement> tracks) { return {"/music/Album", std::move(tracks), {}}; }

std::vector<AlbumStatus> statuses_of(const AlbumTable& t) {
    std::vector<AlbumStatus> out;
    for (const auto& r : t.rows) out.push_back(r.status);
    return out;
}

TEST(AlbumCompare, MedianReferenceAndTolerance) {
    using S = AlbumStatus;
    auto three = compare_album(album_of({paired(0, -15, -14), paired(1, -15, -13), paired(2, -15, -9)}), AlbumMedian{},
                               2.0);
    ASSERT_TRUE(three);
    // The differences are 1, 2 and 6, so the median is 2 and the deviations are -1, 0 and 4; only
    // 4 exceeds the tolerance of 2. Whole and half numbers like these are exact in binary, which
    // is why plain equality works here.
    EXPECT_EQ(three->reference_delta_db, 2.0);
    EXPECT_EQ(three->rows[0].deviation_db, -1.0);
    EXPECT_EQ(three->rows[1].deviation_db, 0.0);
    EXPECT_EQ(three->rows[2].deviation_db, 4.0);
    EXPECT_EQ(three->rows[2].delta_db, 6.0);
    EXPECT_EQ(statuses_of(*three), (std::vector<S>{S::Pass, S::Pass, S::Warn}));
    EXPECT_EQ(three->worst, S::Warn);
    EXPECT_EQ(three->tolerance_lu, 2.0);
    EXPECT_TRUE(three->tolerance_provisional);
    EXPECT_EQ(three->note, "");

    // Even count: the mean of the middle two (given out of order).
    auto two = compare_album(album_of({paired(0, -10, -6), paired(1, -10, -9)}), AlbumMedian{}, 2.0);
    ASSERT_TRUE(two);
    // The differences are 4 and 1, so the reference is (4 + 1) / 2 = 2.5 and the tracks lie 1.5
    // above and below it.
    EXPECT_EQ(two->reference_delta_db, 2.5);
    EXPECT_EQ(two->rows[0].deviation_db, 1.5);
    EXPECT_EQ(two->rows[1].deviation_db, -1.5);
    EXPECT_EQ(statuses_of(*two), (std::vector<S>{S::Pass, S::Pass}));
    EXPECT_EQ(two->worst, S::Pass);

    // A deviation exactly at the tolerance passes; a one-sided track is skipped.
    auto edge = compare_album(album_of({paired(0, -10, -10), paired(1, -10, -6), one_sided(2)}),
                              AlbumTrackReference{0}, 2.0);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->reference_delta_db, 0.0);
    EXPECT_EQ(edge->rows[0].deviation_db, 0.0);
    EXPECT_EQ(statuses_of(*edge), (std::vector<S>{S::Pass, S::Warn, S::Skip}));
    // With track 0 as the reference at 0, a difference of 2 is just as large as the tolerance and
    // still passes, while the 4 in the table above warns.
    auto at_tolerance = compare_album(album_of({paired(0, -10, -10), paired(1, -10, -8)}), AlbumTrackReference{0}, 2.0);
    EXPECT_EQ(statuses_of(*at_tolerance), (std::vector<S>{S::Pass, S::Pass}));
    EXPECT_EQ(edge->rows[2].delta_db, std::nullopt);
    EXPECT_EQ(edge->rows[2].deviation_db, std::nullopt);
    EXPECT_EQ(edge->rows[2].note, "no Atmos counterpart found");
}

TEST(AlbumCompare, TooFewPairs) {
    // One pair would be its own median and always deviate by 0, a pass that says nothing. So both
    // rows are skipped, and even the complete pair gets no difference.
    auto one = compare_album(album_of({paired(0, -10, -9), one_sided(1)}), AlbumMedian{}, 2.0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->note, "need at least two paired tracks to compare");
    EXPECT_EQ(one->reference_delta_db, std::nullopt);
    EXPECT_EQ(one->rows[0].delta_db, std::nullopt);
    EXPECT_EQ(statuses_of(*one), (std::vector<AlbumStatus>{AlbumStatus::Skip, AlbumStatus::Skip}));
    EXPECT_EQ(one->worst, AlbumStatus::Skip);

    auto empty = compare_album(album_of({}), AlbumMedian{}, 2.0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
    // Without rows there is no worst status at all, which differs from the Skip given when rows
    // exist but cannot be compared.
    EXPECT_EQ(empty->worst, std::nullopt);
    EXPECT_EQ(empty->note, "need at least two paired tracks to compare");
}

TEST(AlbumCompare, ReferenceErrors) {
    auto unavailable = paired(2, -10, -9, LoudnessBasis::Unavailable);
    unavailable.atmos_basis_error = "parse_render_plan: bad axml";
    const auto m = album_of({paired(0, -10, -9), one_sided(1), unavailable});
    auto out_of_range = compare_album(m, AlbumTrackReference{5}, 2.0);
    ASSERT_FALSE(out_of_range);
    // References count from 0 but messages count from 1, so index 5 is reported as track 6.
    EXPECT_EQ(out_of_range.error().full(), "reference track 6 is out of range (the album has 3 tracks)");
    // The largest index must not wrap round to track 0 when it is counted from one.
    auto largest = compare_album(m, AlbumTrackReference{std::numeric_limits<std::uint64_t>::max()}, 2.0);
    ASSERT_FALSE(largest);
    // The index is 2^64 - 1, and counted from one it is 2^64, which no longer fits in 64 bits. The
    // text must still show the full number.
    EXPECT_EQ(largest.error().full(), "reference track 18446744073709551616 is out of range (the album has 3 tracks)");
    // Track 1 has no Atmos side. Track 2 has both figures but no usable basis, and that rules it
    // out as a reference just the same.
    for (std::uint64_t i : {1u, 2u}) {
        auto r = compare_album(m, AlbumTrackReference{i}, 2.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "reference track has no measured Atmos/stereo pair");
    }
}

TEST(AlbumCompare, UnavailableBasisAndMixedBases) {
    auto unavailable = paired(2, -10, -9, LoudnessBasis::Unavailable);
    unavailable.atmos_basis_error = "parse_render_plan: bad axml";
    unavailable.note = "first";
    auto table = compare_album(album_of({paired(0, -10, -9, LoudnessBasis::Render714),
                                         paired(1, -10, -8, LoudnessBasis::Render51Bed), unavailable,
                                         paired(3, -10, -9, LoudnessBasis::Render714)}),
                               AlbumMedian{}, 2.0);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->rows[2].status, AlbumStatus::Skip);
    EXPECT_EQ(table->rows[2].delta_db, std::nullopt);
    // The measured figure is still shown in the skipped row; only the difference is withheld,
    // because the basis behind it is unknown.
    EXPECT_EQ(table->rows[2].atmos_lufs, -9.0);
    // The track's own note is kept and the basis error is added after it.
    EXPECT_EQ(table->rows[2].note, "first; Atmos measurement basis unavailable: parse_render_plan: bad axml");
    // Each basis is named once, although two tracks use render-7.1.4, and the unavailable one is
    // left out.
    EXPECT_EQ(table->note,
              "Atmos loudness was measured on different bases across tracks (render-5.1-bed, render-7.1.4); part of "
              "a difference can come from the measurement basis rather than the mix.");

    // The unavailable basis of a skipped row does not count as a basis in use.
    auto single_basis = compare_album(album_of({paired(0, -10, -9), paired(1, -10, -9), unavailable}), AlbumMedian{}, 2.0);
    EXPECT_EQ(single_basis->note, "");

    // Mixed bases with too few pairs: the mixed note is never reached (no row has a delta).
    AlbumTrackMeasurement no_error = paired(0, -10, -9, LoudnessBasis::Unavailable);
    // No error text was set for this track, so the note ends after the colon.
    EXPECT_EQ(album_row_note(no_error), "Atmos measurement basis unavailable: ");
}

// ---- JSON --------------------------------------------------------------------------------

TEST(AlbumJson, RowsTableAndEvents) {
    auto lone = one_sided(1);
    // The quotation marks in the title must come out escaped, or the row would not be valid JSON.
    lone.title = "Lone \"quoted\"";
    // The first difference is -12.25 + 14.5 = 2.25, and as the reference track it deviates by 0.
    // The levels are exact in binary, so the expected text has no rounding digits.
    auto table = compare_album(album_of({paired(0, -14.5, -12.25), lone, paired(2, -14.5, -13.0)}), AlbumTrackReference{0}, 2.0);
    ASSERT_TRUE(table);
    EXPECT_EQ(json::to_json(table->rows[0], serialize_album_row),
              R"({"index":0,"title":"Track 1","track_number":null,"atmos_file":"Track 1.wav",)"
              R"("stereo_file":"Track 1 stereo.wav","stereo_lufs":-14.5,"atmos_lufs":-12.25,)"
              R"("stereo_basis":"stereo-direct","atmos_basis":"render-7.1.4","delta_db":2.25,"deviation_db":0.0,)"
              R"("status":"pass","note":""})");
    EXPECT_EQ(json::to_json(table->rows[1], serialize_album_row),
              R"({"index":1,"title":"Lone \"quoted\"","track_number":null,"atmos_file":null,"stereo_file":"Lone.wav",)"
              R"("stereo_lufs":-14.0,"atmos_lufs":null,"stereo_basis":"stereo-direct","atmos_basis":null,)"
              R"("delta_db":null,"deviation_db":null,"status":"skip","note":"no Atmos counterpart found"})");

    // Shortening the rows does not work out the table again. The "worst" expected below still
    // comes from all three rows, where the skipped one did not outrank the two that passed.
    table->rows.resize(1);
    table->rows[0].track_number = 3;
    // A reference track is written as an object with its index counted from 0, while the median
    // below is a plain string, so a reader of this JSON has to accept both forms.
    EXPECT_EQ(json::to_json(*table, serialize_album_table),
              R"({"rows":[{"index":0,"title":"Track 1","track_number":3,"atmos_file":"Track 1.wav",)"
              R"("stereo_file":"Track 1 stereo.wav","stereo_lufs":-14.5,"atmos_lufs":-12.25,)"
              R"("stereo_basis":"stereo-direct","atmos_basis":"render-7.1.4","delta_db":2.25,"deviation_db":0.0,)"
              R"("status":"pass","note":""}],"reference":{"track":0},"reference_delta_db":2.25,"tolerance_lu":2.0,)"
              R"("tolerance_provisional":true,"worst":"pass","note":""})");

    auto empty = compare_album(album_of({}), AlbumMedian{}, 2.0);
    // The skipped files stand beside the table in the response, so they are reported even for an
    // album without tracks.
    const AlbumMeasureResponse response{*empty, {AlbumSkipped{"a.m4a", "not a WAV, BWF or W64 file"}}};
    EXPECT_EQ(json::to_json(response, serialize_album_measure_response),
              R"({"table":{"rows":[],"reference":"median","reference_delta_db":null,"tolerance_lu":2.0,)"
              R"("tolerance_provisional":true,"worst":null,"note":"need at least two paired tracks to compare"},)"
              R"("skipped":[{"name":"a.m4a","reason":"not a WAV, BWF or W64 file"}]})");

    EXPECT_EQ(json::to_json(AlbumProgress{2, 5, "02 Track"}, serialize_album_progress),
              R"({"done":2,"total":5,"current":"02 Track"})");
}

}  // namespace
}  // namespace tavik
