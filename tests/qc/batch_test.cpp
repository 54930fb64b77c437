#include "qc/batch.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/names.hpp"
#include "core/text.hpp"
#include "measure/master_pass.hpp"
#include "readers/probe.hpp"
#include "support/adm_builder.hpp"
#include "support/golden.hpp"
#include "support/master_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(AtmosSiblingState, LooksForAnyAtmosEntryInTheFolder) {
    test::TempDir dir;
    const std::string master = (dir / "Song.wav").string();
    touch(master);
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::No);

    // A dot file named ".atmos" has no extension.
    touch(dir / ".atmos");
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::No);

    // Any stem and any case count, and so does a folder.
    std::filesystem::create_directory(dir / "Other Mix.ATMOS");
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::Yes);
    std::filesystem::remove(dir / "Other Mix.ATMOS");
    touch(dir / "album.atmos");
    EXPECT_EQ(atmos_sibling_state(master), AtmosSiblingState::Yes);
    // The master itself need not exist: only its folder is listed.
    EXPECT_EQ(atmos_sibling_state((dir / "missing.wav").string()), AtmosSiblingState::Yes);
}

TEST(AtmosSiblingState, UnreadableWithoutAListableParent) {
    test::TempDir dir;
    EXPECT_EQ(atmos_sibling_state((dir / "no-such-folder" / "Song.wav").string()), AtmosSiblingState::Unreadable);
    EXPECT_EQ(atmos_sibling_state("Song.wav"), AtmosSiblingState::Unreadable);
    EXPECT_EQ(atmos_sibling_state("/"), AtmosSiblingState::Unreadable);
}

TEST(FolderBatch, AnalysableExtensions) {
    for (const char* yes : {"a.wav", "A.WAV", "x.IAMF", "x.iamf", "a.b.wav", "m.Bwf", "m.w64", "m.mp4", "m.M4A",
                            "/dir.x/a.wav", "dir/..wav"})
        EXPECT_TRUE(is_analyzable_extension(yes)) << yes;
    for (const char* no : {".wav", ".IAMF", "wav", "a.", "a.wa", "a.wavx", "a.wav.txt", "a.atmos", "dir.wav/x",
                           "a.w\xc3\xa1v", ""})
        EXPECT_FALSE(is_analyzable_extension(no)) << no;
}

TEST(FolderBatch, ListsRegularAnalysableFilesInPathOrder) {
    test::TempDir dir;
    for (const char* name : {"b.wav", "B.wav", "a.WAV", "10.wav", "9.wav", ".wav", "notes.txt", "x.iamf", "y.mp4"})
        touch(dir / name);
    std::filesystem::create_directory(dir / "sub.wav");  // a folder is not a file
    std::filesystem::create_directory(dir / "sub");
    touch(dir / "sub" / "inner.wav");                     // nor entered
    std::filesystem::create_symlink(dir / "a.WAV", dir / "link.wav");
    std::filesystem::create_symlink(dir / "gone.wav", dir / "dead.wav");  // a link to nothing is no file

    auto listed = list_analyzable_files(dir.path());
    ASSERT_TRUE(listed) << listed.error().full();
    std::vector<std::string> names;
    for (const auto& p : *listed) {
        EXPECT_EQ(p.parent_path(), dir.path());
        names.push_back(p.filename().string());
    }
    // Bytewise: digits before capitals before small letters, no numeric ordering.
    EXPECT_EQ(names, (std::vector<std::string>{"10.wav", "9.wav", "B.wav", "a.WAV", "b.wav", "link.wav", "x.iamf",
                                               "y.mp4"}));

    test::TempDir empty;
    touch(empty / "readme.txt");
    auto none = list_analyzable_files(empty.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(FolderBatch, UnlistableFolderFailsWithTheSystemText) {
    test::TempDir dir;
    auto missing = analyze_folder(dir / "absent", nullptr, {.measure = true},
                                  [](const std::filesystem::path&, const DeliverySpec*, AnalysisRequest, AtmosSiblingState)
                                      -> Result<FileAnalysis> { return FileAnalysis{}; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");
    touch(dir / "file.wav");
    auto not_a_folder = list_analyzable_files(dir / "file.wav");
    ASSERT_FALSE(not_a_folder);
    EXPECT_EQ(not_a_folder.error().full(), "Not a directory (os error 20)");
}

// Stands in for the per-file analysis: the probe alone, and a record of every call.
struct ProbeOnlyAnalyzer {
    struct Call {
        std::filesystem::path path;
        const DeliverySpec* spec;
        bool measure;
        bool authenticity;
        AtmosSiblingState sibling;
    };
    std::vector<Call> calls;

    FileAnalyzer fn() {
        return [this](const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                      AtmosSiblingState sibling) -> Result<FileAnalysis> {
            calls.push_back({path, spec, request.measure, request.authenticity, sibling});
            auto probe = test::probe_master(path);
            if (!probe) return fail(probe.error());
            FileAnalysis a;
            a.probe = std::move(*probe);
            return a;
        };
    }
};

std::string batch_json(std::vector<BatchFileResult> results) {
    std::vector<BatchEntry> entries;
    for (auto& r : results) entries.push_back(make_batch_entry(std::move(r)));
    json::Writer w;
    {
        auto a = w.array();
        for (const auto& e : entries) serialize_batch_entry(a.next(), e);
    }
    return w.take();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A master that cannot be checked is never left out of a batch without a word: a link to
// a drive that is not mounted, a FIFO, a folder named like a master each have their row,
// with why, and none is opened (a FIFO would hold the batch). Links to files are checked.
TEST(FolderBatch, EntriesThatCannotBeCheckedAreListedWithTheirReason) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    test::write_pcm_wav(dir / "a.wav", 48000, 2, std::vector<float>(96, 0.25f));
    fs::create_symlink(dir / "a.wav", dir / "b link.wav");
    fs::create_symlink("/nonexistent-volume/Song.wav", dir / "c dangling.wav");
    ASSERT_EQ(::mkfifo((dir / "d pipe.wav").c_str(), 0600), 0);
    fs::create_directory(dir / "e folder.wav");
    fs::create_symlink(dir / "f loop.wav", dir / "f loop.wav");
    fs::create_symlink(dir / "e folder.wav", dir / "g link to folder.BWF");
    std::ofstream(dir / "h broken.wav") << "RIFF but not really";
    ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);  // not a master's name: not listed
    const struct {
        const char* name;
        std::optional<std::string> not_checked;
    } expected[] = {
        {"a.wav", std::nullopt},
        {"b link.wav", std::nullopt},
        {"c dangling.wav", "not checked: a link whose target is missing"},
        {"d pipe.wav", "not checked: a FIFO (named pipe), not a file"},
        {"e folder.wav", "not checked: a folder, not a file"},
        {"f loop.wav", "not checked: Too many levels of symbolic links (os error 40)"},
        {"g link to folder.BWF", "not checked: a folder, not a file"},
        {"h broken.wav", std::nullopt},
    };
    auto listed = list_batch_files(dir.path());
    ASSERT_TRUE(listed) << listed.error().full();
    ASSERT_EQ(listed->size(), std::size(expected));
    for (std::size_t i = 0; i < listed->size(); ++i) {
        EXPECT_EQ((*listed)[i].path, dir / expected[i].name);
        EXPECT_EQ((*listed)[i].not_checked_text(), expected[i].not_checked) << expected[i].name;
    }
    // The batch answers every one of them, in its place; only files are analysed.
    ProbeOnlyAnalyzer analyzer;
    auto results = analyze_folder(dir.path(), nullptr, {.measure = true}, analyzer.fn());
    ASSERT_TRUE(results) << results.error().full();
    ASSERT_EQ(results->size(), std::size(expected));
    ASSERT_EQ(analyzer.calls.size(), 3u);
    EXPECT_EQ(analyzer.calls[2].path, dir / "h broken.wav");
    for (std::size_t i = 0; i < results->size(); ++i) {
        const BatchEntry e = make_batch_entry(std::move((*results)[i]));
        EXPECT_EQ(e.name, expected[i].name);
        if (expected[i].not_checked) {
            EXPECT_EQ(e.error, expected[i].not_checked);
            EXPECT_EQ(e.standing, BatchStanding::NotAFile) << e.name;
        } else {
            EXPECT_EQ(e.analysis.has_value(), i < 2) << e.name;
            EXPECT_EQ(e.standing, i < 2 ? BatchStanding::NoTarget : BatchStanding::Unreadable) << e.name;
        }
    }
    // The album scan still takes files only.
    auto files = list_analyzable_files(dir.path());
    ASSERT_TRUE(files);
    EXPECT_EQ(*files, (std::vector<fs::path>{dir / "a.wav", dir / "b link.wav", dir / "h broken.wav"}));
}

// Why an entry was not checked, as the report and the command line's table say it: once, in
// the page's English words, without the listing's "not checked: " or an error number.
TEST(FolderBatch, ReasonTextSaysWhyOnce) {
    const std::pair<std::string_view, std::string_view> cases[] = {
            {"not checked: a FIFO (named pipe), not a file", "A FIFO (named pipe), not a file"},
            {"not checked: Too many levels of symbolic links (os error 40)", "Too many levels of symbolic links"},
            {"parse WAV container: not a RIFF/RF64 file (magic = [82, 70, 54, 53])", "Not a WAV or RF64 file"},
            {"parse WAV container: not a WAVE file", "Not a WAV or RF64 file"},
            {"parse WAV container", "Not a WAV or RF64 file"},
            {"parse WAV container: open /m/a: b.wav: Permission denied (os error 13)", "Permission denied"},
            {"parse WAV container: read data: Permission denied (os error 13)", "Permission denied"},
            {"parse WAV container: read RIFF header: Input/output error (os error 5)", "read RIFF header: Input/output error"},
            {"the file is empty (0 bytes)", "The file is empty (0 bytes)"},
            {"read_wav: the file is empty (0 bytes)", "The file is empty (0 bytes)"},
            {"MP4 / M4A coded Atmos analysis is currently available on macOS only (Windows support is pending). ADM WAV "
             "/ BWF and IAMF files are fully supported on Windows.",
             "This build checks an MP4 or M4A file only when it holds an IAMF stream. This one holds none (coded Atmos, "
             "say), which this build does not analyse: check its ADM BWF master instead."},
            {"decode IAMF: unexpected OBU (os error", "decode IAMF: unexpected OBU (os error"},
    };
    for (const auto& [error, said] : cases) EXPECT_EQ(batch_reason_text(error, BatchStanding::Unreadable), said) << error;
    // A file the stop left is told by its standing, whatever its error says; a text that reads
    // like a stop is no stop.
    EXPECT_EQ(batch_reason_text("check cancelled", BatchStanding::Stopped), "The batch was stopped before this file");
    EXPECT_EQ(batch_reason_text("", BatchStanding::Stopped), "The batch was stopped before this file");
    EXPECT_EQ(batch_reason_text("check cancelled", BatchStanding::Unreadable), "check cancelled");
}

TEST(FolderBatch, AnalysesEveryListedFileInOrderAndRecordsFailures) {
    test::TempDir dir;
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::five_one, test::LabelFamily::itu);
    adm.objects.push_back({"Vox", {test::cartesian_block(0.0, 0.1, {0.0f, 1.0f, 0.0f})}});
    test::write_adm_wav(dir / "Song 2.wav", adm, 4800);
    test::write_pcm_wav(dir / "Song 10.wav", 48000, 2, std::vector<float>(960, 0.25f));
    std::ofstream(dir / "broken.WAV") << "RIFF but not really";
    touch(dir / "cover.jpg");
    const DeliverySpec* spec = find_spec("umg-atmos");
    ASSERT_NE(spec, nullptr);

    ProbeOnlyAnalyzer analyzer;
    auto results = analyze_folder(dir.path(), spec, {.measure = true}, analyzer.fn());
    ASSERT_TRUE(results) << results.error().full();
    ASSERT_EQ(results->size(), 3u);
    ASSERT_EQ(analyzer.calls.size(), 3u);
    for (const auto& c : analyzer.calls) {
        EXPECT_EQ(c.spec, spec);
        EXPECT_TRUE(c.measure);
        EXPECT_FALSE(c.authenticity);
        EXPECT_EQ(c.sibling, AtmosSiblingState::No);
    }
    EXPECT_EQ(analyzer.calls[0].path, dir / "Song 10.wav");
    EXPECT_EQ((*results)[1].path, dir / "Song 2.wav");
    EXPECT_FALSE((*results)[2].outcome);

    // The failing row holds the error with its causes.
    const std::string text = replace_all(batch_json(std::move(*results)), dir.path().string(), "{dir}");
    test::expect_golden(test::golden_path(__FILE__, "batch_entries.json"), text);
    EXPECT_NE(text.find("{\"name\":\"broken.WAV\",\"path\":\"{dir}/broken.WAV\",\"analysis\":null,\"error\":\"parse WAV "
                        "container: not a WAVE file\",\"standing\":\"unreadable\"}]"),
              std::string::npos);

    // A `.atmos` entry anywhere in the folder, whatever its stem, counts for every master;
    // a folder without one analyses with no target at all.
    touch(dir / "Other.ATMOS");
    analyzer.calls.clear();
    results = analyze_folder(dir.path(), nullptr, {.measure = true}, analyzer.fn());
    ASSERT_TRUE(results);
    ASSERT_EQ(analyzer.calls.size(), 3u);
    for (const auto& c : analyzer.calls) {
        EXPECT_EQ(c.sibling, AtmosSiblingState::Yes);
        EXPECT_EQ(c.spec, nullptr);
    }
}

TEST(FolderBatch, NameThatIsNotUtf8StillOpensAndReadsWithReplacement) {
    test::TempDir dir;
    const std::filesystem::path odd = dir / "mix\xff.wav";
    test::write_pcm_wav(odd, 48000, 2, std::vector<float>(96, 0.0f));
    ProbeOnlyAnalyzer analyzer;
    auto results = analyze_folder(dir.path(), nullptr, {.measure = true}, analyzer.fn());
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    ASSERT_TRUE((*results)[0].outcome) << (*results)[0].outcome.error().full();
    EXPECT_EQ(analyzer.calls.at(0).path, odd);
    const BatchEntry e = make_batch_entry(std::move((*results)[0]));
    // Named with U+FFFD and the digest of its bytes, by a path that opens it again.
    EXPECT_EQ(e.name, "mix\xEF\xBF\xBD.wav" + name_digest("mix\xff.wav"));
    EXPECT_EQ(e.path, (dir / e.name).string());
    EXPECT_EQ(path_of_listed_text(e.path), odd);
}

TEST(FolderBatch, EntriesFromResults) {
    const std::string invalid = std::string("/m/bad\xff") + "name.wav";
    FileAnalysis a;
    a.probe.path = "p";
    BatchEntry ok = make_batch_entry({invalid, a});
    EXPECT_EQ(ok.name, "bad\xEF\xBF\xBDname.wav" + name_digest("bad\xffname.wav"));
    EXPECT_EQ(ok.path, "/m/" + ok.name);
    ASSERT_TRUE(ok.analysis);
    EXPECT_FALSE(ok.error);

    BatchEntry bad = make_batch_entry({"/m/x.wav", fail("outer step", Error("inner cause"))});
    EXPECT_FALSE(bad.analysis);
    // With its causes: a step alone does not say what went wrong ("Permission denied").
    EXPECT_EQ(bad.error, "outer step: inner cause");
    json::Writer w;
    serialize_batch_entry(w, bad);
    EXPECT_EQ(w.take(), "{\"name\":\"x.wav\",\"path\":\"/m/x.wav\",\"analysis\":null,\"error\":\"outer step: inner "
                        "cause\",\"standing\":\"unreadable\"}");
    EXPECT_EQ(make_batch_entry({"/", fail("e")}).name, "");
    // An error with a kind carries its word beside it: a file a stop left, one the system
    // refused to read.
    const struct {
        Error error;
        std::string_view json;
    } kinded[] = {
        {check_cancelled(), R"("error":"check cancelled","kind":"cancelled","standing":"stopped"})"},
        {Error("parse WAV container", Error("open /m/x.wav: Permission denied (os error 13)", ErrorCode::Os, EACCES)),
         R"j("error":"parse WAV container: open /m/x.wav: Permission denied (os error 13)","kind":"permission",)j"
         R"("standing":"unreadable"})"},
    };
    for (const auto& c : kinded) {
        json::Writer k;
        serialize_batch_entry(k, make_batch_entry({"/m/x.wav", fail(c.error)}));
        EXPECT_EQ(k.take(), R"({"name":"x.wav","path":"/m/x.wav","analysis":null,)" + std::string(c.json));
    }
}

// Where an entry stands, in one vocabulary: a checked file by its overall verdict, the
// others by why they were not checked; the count line names every standing some entry holds.
TEST(FolderBatch, EveryEntryStandsWhereItsOutcomeSays) {
    const auto analysed = [](std::optional<CheckStatus> row) {
        FileAnalysis a;
        if (row) a.report = SpecReport{"umg-atmos", "UMG", {{"True peak", *row, "", "", ""}}};
        return a;
    };
    const struct {
        BatchFileResult result;
        BatchStanding standing;
        std::string_view key;
    } cases[] = {
        {{"/m/a.wav", analysed(CheckStatus::Pass)}, BatchStanding::Pass, "pass"},
        {{"/m/b.wav", analysed(CheckStatus::Warn)}, BatchStanding::Warn, "warn"},
        {{"/m/c.wav", analysed(CheckStatus::Fail)}, BatchStanding::Fail, "fail"},
        {{"/m/d.wav", analysed(CheckStatus::Skip)}, BatchStanding::Incomplete, "incomplete"},
        {{"/m/e.wav", analysed(std::nullopt)}, BatchStanding::NoTarget, "no_target"},
        {{"/m/f.wav", fail("parse WAV container")}, BatchStanding::Unreadable, "unreadable"},
        // Read, and of a kind this build does not analyse: no file it could not read.
        {{"/m/f.mp4", fail(std::string(kMp4NotAnalysed))}, BatchStanding::NotAnalysed, "not_analysed"},
        {{"/m/g.wav", fail("not checked: a FIFO (named pipe), not a file"), SkippedEntry::Fifo},
         BatchStanding::NotAFile,
         "not_a_file"},
        {{"/m/h.wav", fail(check_cancelled())}, BatchStanding::Stopped, "stopped"},
        // A stop is its code: a file whose error only reads like one could not be read.
        {{"/m/check cancelled", fail(std::string(kCheckCancelled))}, BatchStanding::Unreadable, "unreadable"},
    };
    BatchCounts counts{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(batch_standing(c.result), c.standing);
        EXPECT_EQ(batch_standing_key(c.standing), c.key);
        EXPECT_EQ(batch_standing_of_key(c.key), c.standing);
        ++counts[static_cast<std::size_t>(c.standing)];
    }
    EXPECT_FALSE(batch_standing_of_key("not checked"));
    EXPECT_EQ(batch_count_text(counts),
              "10 files: 1 pass · 1 warn · 1 fail · 1 incomplete · 1 without a target · 2 could not be read · 1 not "
              "analysed · 1 not a file · 1 left by a stop");
    EXPECT_EQ(batch_count_text({1, 0, 0, 0, 0, 0, 0, 0, 0}), "1 file: 1 pass · 0 warn · 0 fail");
}

}  // namespace
}  // namespace tavik
