#include "commands/report_file.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/command_fixtures.hpp"

#include "support/temp_dir.hpp"
#include "support/write_faults.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;

using test::read_text;

TEST(ReportNames, StemsAndFolderNamesWithTheirFallbacks) {
    struct Case {
        const char* path;
        const char* file_report;
        const char* batch_report;
    };
    const Case cases[] = {
        {"/masters/Song.final.wav", "tavik-qc-Song.final.html", "tavik-qc-batch-Song.final.wav.html"},
        {"/masters/.wav", "tavik-qc-.wav.html", "tavik-qc-batch-.wav.html"},
        {"Mix", "tavik-qc-Mix.html", "tavik-qc-batch-Mix.html"},
        {"/d/Album.Deluxe/", "tavik-qc-Album.html", "tavik-qc-batch-Album.Deluxe.html"},
        {"/d/Night Drive//", "tavik-qc-Night Drive.html", "tavik-qc-batch-Night Drive.html"},
        {"/d/Album/.", "tavik-qc-Album.html", "tavik-qc-batch-Album.html"},
        {"/", "tavik-qc-report.html", "tavik-qc-batch-batch.html"},
        {"/d/..", "tavik-qc-report.html", "tavik-qc-batch-batch.html"},
        {".", "tavik-qc-report.html", "tavik-qc-batch-batch.html"},
        {"", "tavik-qc-report.html", "tavik-qc-batch-batch.html"},
        // A name from an old Latin-1 share: its text as best it reads, and a digest of its
        // bytes, so that no other master's report takes its place.
        {"/d/bad\xff.wav", "tavik-qc-bad\xEF\xBF\xBD~d03391af8b5644eb.html",
         "tavik-qc-batch-bad\xEF\xBF\xBD.wav~102d8fdfdcf4c377.html"},
        {"/d/Ünïcode mix.wav", "tavik-qc-Ünïcode mix.html", "tavik-qc-batch-Ünïcode mix.wav.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(report_file_name_for_file("tavik-qc-", c.path, "report"), c.file_report) << c.path;
        EXPECT_EQ(report_file_name_for_folder("tavik-qc-batch-", c.path, "batch"), c.batch_report) << c.path;
    }    // Two names that differ only in their broken bytes name two reports of every kind.
    for (const char* prefix : {"tavik-qc-", "tavik-qc-stereo-"})
        EXPECT_NE(report_file_name_for_file(prefix, "/d/Song\xff.wav", "report"),
                  report_file_name_for_file(prefix, "/d/Song\xfd.wav", "report"));
    for (const char* prefix : {"tavik-qc-batch-", "tavik-qc-album-"})
        EXPECT_NE(report_file_name_for_folder(prefix, "/d/dir\xff", "batch"),
                  report_file_name_for_folder(prefix, "/d/dir\xfc", "batch"));
}

TEST(ReportFolder, MadePrivateAndReportsReplaced) {
    test::TempDir tmp;
    auto first = write_report(tmp.path(), "tavik-qc-a.html", "first, longer document");
    ASSERT_TRUE(first) << first.error().full();
    const fs::path folder = tmp / fmt::format("tavik-qc-{}", ::geteuid());
    EXPECT_EQ(*first, folder / "tavik-qc-a.html");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A re-export is a new file renamed over the old one: whoever holds the old one open
    // keeps reading the first document, and the name reads the second.
    std::ifstream held(*first);
    auto second = write_report(tmp.path(), "tavik-qc-a.html", "second");
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(read_text(*second), "second");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "first, longer document");
    ASSERT_EQ(::lstat(second->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder of ours that was opened up is closed again.
    ::chmod(folder.c_str(), 0777);
    ASSERT_TRUE(write_report(tmp.path(), "b.html", "x"));
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ReportFolder, HonoursTmpdir) {
    test::TempDir tmp;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    EXPECT_EQ(system_temp_dir(), tmp.path());
    auto written = write_report(std::nullopt, "t.html", "x");
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(system_temp_dir(), fs::path("/tmp"));
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(written->parent_path().parent_path(), tmp.path());
}

TEST(ReportFolder, PlantedLinksAndForeignFoldersAreRefused) {
    test::TempDir tmp;
    test::TempDir elsewhere;
    const fs::path folder = tmp / fmt::format("tavik-qc-{}", ::geteuid());

    // A link where the folder should be.
    fs::create_directory_symlink(elsewhere.path(), folder);
    auto linked = write_report(tmp.path(), "r.html", "x");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().full().starts_with("write report: ")) << linked.error().full();
    EXPECT_FALSE(fs::exists(elsewhere / "r.html"));
    fs::remove(folder);

    // A link planted under the report's name inside our own folder, symbolic or hard
    // (a second name of a file elsewhere): nothing is written through it.
    ASSERT_TRUE(write_report(tmp.path(), "first.html", "x"));
    {
        std::ofstream(elsewhere / "target") << "the victim's own text";
    }
    const auto plant_symlink = [&] { fs::create_symlink(elsewhere / "victim", folder / "r.html"); };
    const auto plant_hard_link = [&] { fs::create_hard_link(elsewhere / "target", folder / "r.html"); };
    for (const auto& plant : {std::function<void()>(plant_symlink), std::function<void()>(plant_hard_link)}) {
        plant();
        auto planted = write_report(tmp.path(), "r.html", "x");
        ASSERT_FALSE(planted);
        EXPECT_EQ(planted.error().full(), fmt::format("write report: a link is in the way at {}", (folder / "r.html").string()));
        EXPECT_FALSE(fs::exists(elsewhere / "victim"));
        EXPECT_EQ(read_text(elsewhere / "target"), "the victim's own text");
        fs::remove(folder / "r.html");
    }
    // No half-written file is left behind.
    for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().extension() == ".part") << e.path();

    // A FIFO under the report's name does not hang the export.
    ASSERT_EQ(::mkfifo((folder / "fifo.html").c_str(), 0600), 0);
    auto fifo = write_report(tmp.path(), "fifo.html", "x");
    ASSERT_FALSE(fifo);
    EXPECT_TRUE(fifo.error().full().starts_with("write report: ")) << fifo.error().full();

    // A folder of another user (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
        auto foreign = write_report(tmp.path(), "r.html", "x");
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().full(), fmt::format("write report: {} belongs to another user", folder.string()));
    }

    // A temporary directory that does not exist.
    auto missing = write_report(tmp / "missing", "r.html", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(),
              fmt::format("write report: make the folder {}: No such file or directory (os error 2)",
                          report_folder_path(tmp / "missing").string()));
}

// Every write-side call of a report save onto a disk that fails it, in turn: the save
// answers the failure, and the report saved before under that name is still there whole,
// with nothing beside it.
TEST(ReportWriteFaults, EveryFailedWriteKeepsTheEarlierReport) {
    test::TempDir tmp;
    const fs::path folder = report_folder_path(tmp.path());
    ASSERT_TRUE(write_report(tmp.path(), "r.html", "<p>earlier</p>"));
    std::vector<WriteCall> kinds;
    {
        const auto counting = InjectedWriteFault::counting(folder);
        ASSERT_TRUE(write_report(tmp.path(), "r.html", "<p>later</p>"));
        kinds = counting->kinds();
    }
    EXPECT_EQ(kinds, (std::vector<WriteCall>{WriteCall::Mkdir, WriteCall::Open, WriteCall::Write, WriteCall::Fsync,
                                             WriteCall::Close, WriteCall::Rename}));
    ASSERT_TRUE(write_report(tmp.path(), "r.html", "<p>earlier</p>"));
    for (const auto& c : write_fault_cases(kinds)) {
        SCOPED_TRACE(c.name());
        const auto fault = c.inject(folder);
        const auto r = write_report(tmp.path(), "r.html", "<p>later</p>");
        EXPECT_TRUE(fault->fired());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().full().starts_with("write report: ")) << r.error().full();
        EXPECT_EQ(test::folder_names(folder), std::vector<std::string>{"r.html"});
        EXPECT_EQ(test::read_file_text(folder / "r.html"), "<p>earlier</p>");
    }
}

}  // namespace
}  // namespace tavik
