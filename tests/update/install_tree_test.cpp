#include "update/install_tree.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "update_support.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

using test::TarEntry;
using test::TempDir;

TEST(UnpackRelease, KeepsFoldersFilesInnerLinksAndExecuteBits) {
    TempDir dir;
    const fs::path dest = fs::canonical(dir.path()) / "out";
    auto pkg = test::make_tar_gz({{"./", TarEntry::Dir, "", 0755},
                                  {"bin/", TarEntry::Dir, "", 0755},
                                  {"bin/tavik-qc-cli", TarEntry::File, "program", 04777},
                                  {"lib/libx.so.1", TarEntry::File, "lib", 0644},
                                  {"lib/libx.so", TarEntry::Symlink, "libx.so.1"},
                                  {"share/bin-link", TarEntry::Symlink, "sub/./deeper"}});
    ASSERT_TRUE(unpack_release(pkg, dest));
    EXPECT_EQ(test::read_file_text(dest / "bin/tavik-qc-cli"), "program");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "bin/tavik-qc-cli").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit, nobody else may write
    EXPECT_EQ(fs::read_symlink(dest / "lib/libx.so"), "libx.so.1");
    EXPECT_EQ(test::read_file_text(dest / "lib/libx.so"), "lib");
}

TEST(UnpackRelease, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
    const std::pair<std::vector<TarEntry>, std::string> cases[] = {
        {{{"/etc/evil", TarEntry::File, "x"}}, "unpack: the update package names a path outside its folder: /etc/evil"},
        {{{"../evil", TarEntry::File, "x"}}, "unpack: the update package names a path outside its folder: ../evil"},
        {{{"bin/../../evil", TarEntry::File, "x"}},
         "unpack: the update package names a path outside its folder: bin/../../evil"},
        {{{"out", TarEntry::Symlink, "/etc"}}, "unpack: the update package holds a link that leaves its folder: out -> /etc"},
        {{{"out", TarEntry::Symlink, "../x"}}, "unpack: the update package holds a link that leaves its folder: out -> ../x"},
        {{{"a/b", TarEntry::Symlink, "c/../../.."}},
         "unpack: the update package holds a link that leaves its folder: a/b -> c/../../.."},
        {{{"f", TarEntry::File, "x"}, {"g", TarEntry::Hardlink, "f"}}, "unpack: the update package holds a hard link: g"},
        {{{"p", TarEntry::Fifo}},
         "unpack: the update package holds an entry that is neither a file, a folder nor a link: p"},
    };
    for (const auto& [entries, error] : cases) {
        TempDir dir;
        const fs::path dest = fs::canonical(dir.path()) / "out";
        auto r = unpack_release(test::make_tar_gz(entries), dest);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().full(), error);
    }
    TempDir dir;
    const std::uint8_t junk[] = {0x1f, 0x8b, 0x08, 0x00, 0xde, 0xad};
    auto r = unpack_release(junk, fs::canonical(dir.path()) / "out");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("unpack: the update package")) << r.error().full();
}

TEST(LocateInstall, OnlyAReleaseFolderWithACurrentLinkCanUpdateItself) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path running = test::make_install_prefix(root / "prefix");
    auto layout = locate_install(running);
    ASSERT_TRUE(layout) << layout.error().full();
    EXPECT_EQ(layout->prefix, root / "prefix");
    EXPECT_EQ(layout->program, fs::path("bin/tavik-qc-cli"));
    // Through the `current` link it is the same copy.
    EXPECT_EQ(locate_install(root / "prefix/current/bin/tavik-qc-cli")->prefix, root / "prefix");

    fs::create_directories(root / "build/src/cli");
    fs::create_directories(root / "noncurrent/versions/1.0.14/bin");
    for (const fs::path& p : {root / "build/src/cli/tavik-qc-cli", fs::path("/usr/bin/tavik-qc-cli"),
                              root / "noncurrent/versions/1.0.14/bin/tavik-qc-cli"}) {
        auto r = locate_install(p);
        ASSERT_FALSE(r) << p;
        EXPECT_TRUE(r.error().message.starts_with("this copy of TAVIK QC cannot update itself (read-only file system)"))
            << r.error().message;
    }
}

TEST(InstallRelease, MakesTheNewReleaseCurrentAndLeavesNothingWhenItFails) {
    TempDir dir;
    const fs::path prefix = fs::canonical(dir.path()) / "prefix";
    const fs::path running = test::make_install_prefix(prefix);
    const auto layout = *locate_install(running);
    const auto before = test::tree_listing(prefix);

    const std::pair<std::vector<std::uint8_t>, std::string> failures[] = {
        {test::make_tar_gz({{"share/x", TarEntry::File, "x"}}), "install: the update package holds no program bin/tavik-qc-cli"},
        {test::make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, "x", 0644}}),
         "install: the update package holds no program bin/tavik-qc-cli"},
        {test::make_tar_gz({{"bin/tavik-qc-cli", TarEntry::File, "x", 0755}, {"../x", TarEntry::File, "x"}}),
         "install: unpack: the update package names a path outside its folder: ../x"},
    };
    for (const auto& [pkg, error] : failures) {
        auto r = install_release(layout, "1.0.15", pkg);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error().full(), error);
        EXPECT_EQ(test::tree_listing(prefix), before);
    }
    EXPECT_EQ(install_release(layout, "1.0.14", test::release_package()).error().full(),
              "install: version 1.0.14 is already the current release");
    EXPECT_EQ(install_release(layout, "../x", test::release_package()).error().full(),
              "install: `../x` cannot name a release folder");
    EXPECT_EQ(test::tree_listing(prefix), before);

    // What an interrupted install left is replaced.
    fs::create_directories(prefix / "versions/1.0.15/stale");
    auto program = install_release(layout, "1.0.15", test::release_package());
    ASSERT_TRUE(program) << program.error().full();
    EXPECT_EQ(*program, prefix / "current/bin/tavik-qc-cli");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/1.0.15"));
    EXPECT_FALSE(fs::exists(prefix / "versions/1.0.15/stale"));
    EXPECT_EQ(test::read_file_text(running), "#!/bin/sh\necho old\n");  // the running release stays
    EXPECT_EQ(test::folder_names(prefix), (std::vector<std::string>{"current", "versions"}));
    EXPECT_EQ(test::folder_names(prefix / "versions"), (std::vector<std::string>{"1.0.14", "1.0.15"}));
}

}  // namespace
}  // namespace tavik::update
