#include "ship/ship_verify.hpp"

#include <gtest/gtest.h>

#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/write_file.hpp"
#include "ship/delivery_fixture.hpp"
#include "ship/ship_answers.hpp"
#include "ship/ship_atmos.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_executor.hpp"
#include "ship/ship_manifest.hpp"
#include "ship/ship_outputs.hpp"
#include "support/read_faults.hpp"

namespace tavik::ship {
namespace TAVIK_UNITY_ID {

namespace fs = std::filesystem;
using namespace tavik::ship::fixture;

auto never = [](CancelStage, const fs::path&) { return false; };

// A delivered fixture; `sidecar` holds its manifest.
struct Delivered : Fixture {
    fs::path sidecar = out / "Root__ship";
    fs::path root = out / "Root";
    Delivered() {
        const auto r = execute_delivery(plan, out, kWrite, never);
        EXPECT_TRUE(r) << fmt_ship_error(r.error());
    }
    // A delivered file replaced by a link to a source file.
    void link_to_source(const fs::path& delivered, const fs::path& source) {
        fs::remove(root / delivered);
        fs::create_symlink(src / source, root / delivered);
    }
    void set_status(ShipStatus s) {
        auto m = parse_manifest_json(test::read_file_text(sidecar / "manifest.json"));
        m->status = s;
        fs::remove(sidecar / "manifest.json");
        put(sidecar / "manifest.json", *serialize_manifest(*m));
    }
};

TEST(ShipVerify, AnUntouchedDeliveryVerifies) {
    Delivered d;
    const auto o = verify_delivery(d.sidecar, never);
    ASSERT_TRUE(o) << fmt_verify_error(o.error());
    EXPECT_EQ(o->matched, 4u);
    EXPECT_TRUE(o->ok);
    EXPECT_EQ(verify_summary_line(*o), "added=0 missing=0 changed=0 matched=4 ok=true");
    EXPECT_EQ(o->moved_from, std::nullopt);
    EXPECT_EQ(ship_verify_report(*o).note, std::nullopt);
}

// A delivery's root and sidecar folder copied into `to`, as `cp -a` copies them.
void copy_delivery(const fs::path& out, const fs::path& root, const fs::path& to) {
    const fs::path top = *root.begin();
    fs::create_directories(to);
    fs::copy(out / top, to / top, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(out / "Root__ship", to / "Root__ship", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void flip_first_byte(const fs::path& file) {
    std::string bytes = test::read_file_text(file);
    bytes[0] ^= 0x01;
    fs::remove(file);
    put(file, bytes);
}

// A delivery that travelled (copied to the drive that goes to the label, moved) is verified
// where it lies now: its files are the ones beside its sidecar folder, as SHA256SUMS names
// them, and the answer says where it was written. A damaged copy names its damaged file and
// nothing else; the delivery it came from plays no part.
TEST(ShipVerify, ATravelledDeliveryIsVerifiedWhereItLiesNow) {
    struct Case {
        const char* name;
        fs::path root;
        // Carries the delivery away from <tmp>/out; returns the output folder it lies in now.
        std::function<fs::path(Fixture&)> travel;
        std::string summary;
        fs::path changed;  // one byte changed there, below the output folder it lies in now
    };
    const auto to_drive = [](const fs::path& root) {
        return [root](Fixture& f) {
            copy_delivery(f.out, root, f.dir / "drive");
            return f.dir / "drive";
        };
    };
    const Case cases[] = {
        {"an intact copy", "Root", to_drive("Root"), "added=0 missing=0 changed=0 matched=4 ok=true", {}},
        {"a copy with one byte of its master changed", "Root", to_drive("Root"),
         "added=0 missing=0 changed=1 matched=3 ok=false", "Root/ADMBWF/01_T.wav"},
        {"an intact copy of a delivery damaged since", "Root",
         [&](Fixture& f) {
             const fs::path now = to_drive("Root")(f);
             flip_first_byte(f.out / "Root/ADMBWF/01_T.wav");
             fs::remove(f.out / "Root/DAMF/01_T/01_T.atmos.audio");
             return now;
         },
         "added=0 missing=0 changed=0 matched=4 ok=true", {}},
        {"a move", "Root",
         [](Fixture& f) {
             fs::rename(f.out, f.dir / "moved");
             return f.dir / "moved";
         },
         "added=0 missing=0 changed=0 matched=4 ok=true", {}},
        {"a stray file in the copy", "Root",
         [&](Fixture& f) {
             put(f.out / "Root/stray.txt", "x");
             return to_drive("Root")(f);
         },
         "added=1 missing=0 changed=0 matched=4 ok=false", {}},
        // The delivery it came from lies below the copy's output folder too.
        {"a copy into the folder above, one byte changed", "Root",
         [](Fixture& f) {
             copy_delivery(f.out, "Root", f.dir.path());
             return f.dir.path();
         },
         "added=0 missing=0 changed=1 matched=3 ok=false", "Root/ADMBWF/01_T.wav"},
        {"a move into the folder above", "Root",
         [](Fixture& f) {
             fs::rename(f.out / "Root", f.dir / "Root");
             fs::rename(f.out / "Root__ship", f.dir / "Root__ship");
             return f.dir.path();
         },
         "added=0 missing=0 changed=0 matched=4 ok=true", {}},
        {"a root with a level of its own, copied, one byte changed", "DolbyAtmos/Root", to_drive("DolbyAtmos/Root"),
         "added=0 missing=0 changed=1 matched=3 ok=false", "DolbyAtmos/Root/DAMF/01_T/01_T.atmos.audio"},
        // Without its root the copy holds none of the delivered files.
        {"the sidecar folder copied alone", "Root",
         [](Fixture& f) {
             fs::create_directories(f.dir / "drive");
             fs::copy(f.out / "Root__ship", f.dir / "drive/Root__ship", fs::copy_options::recursive);
             return f.dir / "drive";
         },
         "added=0 missing=4 changed=0 matched=0 ok=false", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.plan.root = c.root;
        if (c.root.has_parent_path()) f.plan.profile = ProfileId::DolbyGeneric;
        for (auto& e : f.plan.entries) e.dest = c.root.parent_path() / e.dest;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        const fs::path written_root = f.out / c.root;
        const fs::path now = c.travel(f);
        if (!c.changed.empty()) flip_first_byte(now / c.changed);
        const auto o = verify_delivery(now / "Root__ship", never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), c.summary);
        EXPECT_EQ(o->moved_from, written_root);
        EXPECT_EQ(ship_verify_report(*o).note, "this delivery was moved or copied from " + written_root.string());
        EXPECT_EQ(ship_verify_report(*o).moved_from, written_root.string());
        if (!c.changed.empty()) {
            ASSERT_EQ(o->changed.size(), 1u);
            EXPECT_EQ(o->changed[0].path, now / c.changed);
            EXPECT_EQ(o->changed[0].expected.size(), 64u);
            EXPECT_NE(o->changed[0].actual, o->changed[0].expected);
        }
        for (const fs::path& p : o->missing) EXPECT_TRUE(path_inside(p, now)) << p;
        for (const fs::path& p : o->added) EXPECT_TRUE(path_inside(p, now)) << p;
    }
}

// Moves the working folder for one scope.
struct WorkIn {
    fs::path was = fs::current_path();
    explicit WorkIn(const fs::path& p) { fs::current_path(p); }
    ~WorkIn() { fs::current_path(was); }
};

// Nothing reached through a link counts as delivered, whichever folder of the delivery the
// link stands for (its root, a folder in it) or whichever file: each recorded file reached
// through one is changed, with no digest of its own, and the answer names the link, once.
// A `cp -a` of a folder holding a link keeps it, so a copy can hold links to the original.
TEST(ShipVerify, NothingReachedThroughALinkIsMatched) {
    struct Case {
        const char* name;
        // Puts the link in; returns the sidecar folder to verify and the link expected.
        std::function<std::pair<fs::path, fs::path>(Delivered&)> link;
        std::string summary;
    };
    const Case cases[] = {
        {"a copy of the sidecar folder with a link named as the root",
         [](Delivered& d) {
             fs::create_directories(d.dir / "drive");
             fs::copy(d.sidecar, d.dir / "drive/Root__ship", fs::copy_options::recursive);
             fs::create_directory_symlink(d.root, d.dir / "drive/Root");
             return std::pair{d.dir / "drive/Root__ship", d.dir / "drive/Root"};
         },
         "added=0 missing=0 changed=4 matched=0 ok=false"},
        {"the root in place moved away and linked",
         [](Delivered& d) {
             fs::rename(d.root, d.dir / "Root");
             fs::create_directory_symlink(d.dir / "Root", d.root);
             return std::pair{d.sidecar, d.root};
         },
         "added=0 missing=0 changed=4 matched=0 ok=false"},
        {"a linked folder inside the root",
         [](Delivered& d) {
             fs::rename(d.root / "DAMF/01_T", d.dir / "01_T");
             fs::create_directory_symlink(d.dir / "01_T", d.root / "DAMF/01_T");
             return std::pair{d.sidecar, d.root / "DAMF/01_T"};
         },
         "added=0 missing=0 changed=3 matched=1 ok=false"},
        {"a linked folder inside the root, pointing into the root",
         [](Delivered& d) {
             fs::rename(d.root / "DAMF/01_T", d.root / "kept");
             fs::create_directory_symlink("../kept", d.root / "DAMF/01_T");
             return std::pair{d.sidecar, d.root / "DAMF/01_T"};
         },
         "added=3 missing=0 changed=3 matched=1 ok=false"},
        {"a delivered file that is a link",
         [](Delivered& d) {
             d.link_to_source("ADMBWF/01_T.wav", "master.wav");
             return std::pair{d.sidecar, d.root / "ADMBWF/01_T.wav"};
         },
         "added=0 missing=0 changed=1 matched=3 ok=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Delivered d;
        const auto [sidecar, link] = c.link(d);
        const auto o = verify_delivery(sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), c.summary);
        EXPECT_EQ(o->links, std::vector<fs::path>{link});
        for (const HashMismatchRow& row : o->changed) {
            EXPECT_TRUE(path_inside(row.path, link)) << row.path;
            EXPECT_EQ(row.actual, "");
        }
        EXPECT_EQ(ship_verify_report(*o).links, std::vector<std::string>{link.string()});
    }
}

// A link named as the sidecar folder (next to a real copy of the root, one byte of its master
// changed) leads to the original's manifest: the verify reads nothing through it and says so,
// rather than answer for the original.
TEST(ShipVerify, ALinkNamedAsTheSidecarFolderIsNotReadThrough) {
    Delivered d;
    fs::create_directories(d.dir / "drive");
    fs::copy(d.root, d.dir / "drive/Root", fs::copy_options::recursive);
    flip_first_byte(d.dir / "drive/Root/ADMBWF/01_T.wav");
    fs::create_directory_symlink(d.sidecar, d.dir / "drive/Root__ship");
    for (const fs::path& given : {d.dir / "drive/Root__ship", d.dir / "drive/Root__ship/", d.dir / "drive/Root__ship/."}) {
        SCOPED_TRACE(given.string());
        const auto o = verify_delivery(given, never);
        ASSERT_FALSE(o) << verify_summary_line(*o);
        EXPECT_EQ(o.error().kind, VerifyErrorKind::MissingManifest);
        EXPECT_EQ(o.error().path, given / "manifest.json");
        EXPECT_EQ(o.error().message,
                  (d.dir / "drive/Root__ship").string() + " is a link: a delivery's folders are never read through one");
    }
    // The original, by its own name, still verifies.
    const auto original = verify_delivery(d.sidecar, never);
    ASSERT_TRUE(original) << fmt_verify_error(original.error());
    EXPECT_TRUE(original->ok);
}

// A root of two levels copied with its output folder, where that folder also holds a user's
// folder named as the root's last level: the copy is verified where SHA256SUMS names its files,
// not in the user's folder, even when the user's folder holds files of the delivered names.
// Without SHA256SUMS, the folder that holds the recorded files is taken.
TEST(ShipVerify, ATwoLevelRootBesideAUsersFolderOfItsNameIsVerifiedInItsOwn) {
    struct Case {
        const char* name;
        bool users_files;       // the user's folder holds a file at the master's name
        bool sums_removed;
        fs::path changed;       // one byte changed there, below the drive
        std::string summary;
    };
    const Case cases[] = {
        {"an intact copy", false, false, {}, "added=0 missing=0 changed=0 matched=4 ok=true"},
        {"an intact copy, the user's folder holding the master's name", true, false, {},
         "added=0 missing=0 changed=0 matched=4 ok=true"},
        {"a damaged master", true, false, "DolbyAtmos/Root/ADMBWF/01_T.wav",
         "added=0 missing=0 changed=1 matched=3 ok=false"},
        {"no SHA256SUMS", false, true, {}, "added=0 missing=1 changed=0 matched=4 ok=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.plan.root = "DolbyAtmos/Root";
        f.plan.profile = ProfileId::DolbyGeneric;  // its root under "DolbyAtmos/"
        for (auto& e : f.plan.entries) e.dest = "DolbyAtmos" / e.dest;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        const fs::path drive = f.dir / "drive";
        fs::copy(f.out, drive, fs::copy_options::recursive);
        put(drive / "Root/notes.txt", "the user's");
        if (c.users_files) put(drive / "Root/ADMBWF/01_T.wav", f.master);
        if (c.sums_removed) fs::remove(drive / "Root__ship/SHA256SUMS");
        if (!c.changed.empty()) flip_first_byte(drive / c.changed);
        const auto o = verify_delivery(drive / "Root__ship", never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), c.summary);
        EXPECT_EQ(o->moved_from, f.out / "DolbyAtmos/Root");
        if (!c.changed.empty()) {
            ASSERT_EQ(o->changed.size(), 1u);
            EXPECT_EQ(o->changed[0].path, drive / c.changed);
        }
        if (c.sums_removed) {
            EXPECT_EQ(o->missing, std::vector<fs::path>{drive / "Root__ship/SHA256SUMS"});
        }
    }
}

// A recorded destination that is relative (an edited record) names a file below the output
// folder the sidecar folder lies in, whatever folder the verify runs in.
TEST(ShipVerify, ARelativeDestinationLiesBelowTheOutputFolder) {
    Delivered d;
    auto m = parse_manifest_json(test::read_file_text(d.sidecar / "manifest.json"));
    ASSERT_TRUE(m);
    m->entries[0].dest_path = "ADMBWF/01_T.wav";  // the root left out
    fs::remove(d.sidecar / "manifest.json");
    put(d.sidecar / "manifest.json", *serialize_manifest(*m));
    for (const fs::path& cwd : {d.root, d.out}) {
        SCOPED_TRACE(cwd.string());
        WorkIn here(cwd);
        const auto o = verify_delivery(d.sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        // SHA256SUMS names the file where it was delivered, the record no longer does.
        EXPECT_EQ(verify_summary_line(*o), "added=1 missing=1 changed=1 matched=3 ok=false");
        EXPECT_EQ(o->missing, std::vector<fs::path>{d.out / "ADMBWF/01_T.wav"});
        EXPECT_EQ(o->added, std::vector<fs::path>{d.root / "ADMBWF/01_T.wav"});
    }
}

// Verified where it was written, a delivery is looked for there: a root of two levels with a
// folder of its last level's name beside it, and a root that is gone.
TEST(ShipVerify, ADeliveryWhereItWasWrittenIsNotTakenForACopy) {
    for (const bool root_gone : {false, true}) {
        SCOPED_TRACE(root_gone);
        Fixture f;
        f.plan.root = "DolbyAtmos/Root";
        f.plan.profile = ProfileId::DolbyGeneric;  // its root under "DolbyAtmos/"
        for (auto& e : f.plan.entries) e.dest = "DolbyAtmos" / e.dest;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        if (root_gone) fs::remove_all(f.out / "DolbyAtmos");
        else fs::create_directories(f.out / "Root");
        const auto o = verify_delivery(f.out / "Root__ship", never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(o->moved_from, std::nullopt);
        EXPECT_EQ(verify_summary_line(*o), root_gone ? "added=0 missing=4 changed=0 matched=0 ok=false"
                                                     : "added=0 missing=0 changed=0 matched=4 ok=true");
        if (root_gone) {
            EXPECT_EQ(o->missing[0], f.out / "DolbyAtmos/Root/ADMBWF/01_T.wav");
        }
    }
}

TEST(ShipVerify, ReportsWhatDiffersFromTheManifest) {
    struct Case {
        const char* name;
        std::function<void(Delivered&)> alter;
        std::string summary;
    };
    const Case cases[] = {
        {"deleted", [](Delivered& d) { fs::remove(d.root / "ADMBWF/01_T.wav"); },
         "added=0 missing=1 changed=0 matched=3 ok=false"},
        {"deleted atmos: no pointer check", [](Delivered& d) { fs::remove(d.root / "DAMF/01_T/01_T.atmos"); },
         "added=0 missing=1 changed=0 matched=3 ok=false"},
        {"edited", [](Delivered& d) { put(d.root / "DAMF/01_T/01_T.atmos.audio", "other-data"); },
         "added=0 missing=0 changed=1 matched=3 ok=false"},
        {"edited to another length", [](Delivered& d) { put(d.root / "DAMF/01_T/01_T.atmos.audio", "other"); },
         "added=0 missing=0 changed=1 matched=3 ok=false"},
        {"a link to the source in place of the copy",
         [](Delivered& d) { d.link_to_source("ADMBWF/01_T.wav", "master.wav"); },
         "added=0 missing=0 changed=1 matched=3 ok=false"},
        {"a link in place of the atmos text: no pointer check through it",
         [](Delivered& d) { d.link_to_source("DAMF/01_T/01_T.atmos", "Mix.atmos"); },
         "added=0 missing=0 changed=1 matched=3 ok=false"},
        {"a linked folder in the sidecar is not walked",
         [](Delivered& d) {
             put(d.dir / "elsewhere/a.txt", "x");
             put(d.dir / "elsewhere/b.txt", "x");
             fs::create_directory_symlink(d.dir / "elsewhere", d.sidecar / "linked");
         },
         "added=1 missing=0 changed=0 matched=4 ok=false"},
        {"strays in the sidecar",
         [](Delivered& d) {
             put(d.sidecar / ".tavik-ship.1.2.manifest.json.part", "x");
             put(d.sidecar / "sub/notes.txt", "x");
             put(d.sidecar / "sub/SHA256SUMS", "x");
             put(d.sidecar / "sub/DELIVERY_NOTE.md", "x");
         },
         "added=2 missing=0 changed=0 matched=4 ok=false"},
        // A file added to the delivery itself is what a recipient would take for part of it.
        {"strays in the delivery root, at any depth",
         [](Delivered& d) {
             put(d.root / "stray.txt", "x");
             put(d.root / "DAMF/01_T/.tavik-ship.1.2.01_T.atmos.part", "x");
             put(d.root / "ADMBWF/extra/02_T.wav", "x");
             put(d.out / "Other/not-ours.wav", "x");  // another delivery in the same output folder
             put(d.out / "loose.txt", "x");
         },
         "added=3 missing=0 changed=0 matched=4 ok=false"},
        // A checksum list a recipient's tools read instead of the manifest must agree with it.
        {"SHA256SUMS edited",
         [](Delivered& d) {
             const std::string sums = test::read_file_text(d.sidecar / "SHA256SUMS");
             fs::remove(d.sidecar / "SHA256SUMS");
             put(d.sidecar / "SHA256SUMS", sums.substr(0, sums.find('\n') + 1));
         },
         "added=0 missing=0 changed=1 matched=4 ok=false"},
        {"SHA256SUMS with a line added",
         [](Delivered& d) {
             const std::string sums = test::read_file_text(d.sidecar / "SHA256SUMS");
             put(d.sidecar / "SHA256SUMS", sums + digest_of("x") + "  ../Root/stray.txt\n");
         },
         "added=0 missing=0 changed=1 matched=4 ok=false"},
        {"SHA256SUMS removed", [](Delivered& d) { fs::remove(d.sidecar / "SHA256SUMS"); },
         "added=0 missing=1 changed=0 matched=4 ok=false"},
        {"SHA256SUMS is a pipe",
         [](Delivered& d) {
             fs::remove(d.sidecar / "SHA256SUMS");
             ASSERT_EQ(::mkfifo((d.sidecar / "SHA256SUMS").c_str(), 0600), 0);
         },
         "added=0 missing=0 changed=1 matched=4 ok=false"},
        // The note is part of the delivery; so is every folder in it.
        {"DELIVERY_NOTE.md edited", [](Delivered& d) { put(d.sidecar / "DELIVERY_NOTE.md", "# Delivery note\n"); },
         "added=0 missing=0 changed=1 matched=4 ok=false"},
        {"DELIVERY_NOTE.md removed", [](Delivered& d) { fs::remove(d.sidecar / "DELIVERY_NOTE.md"); },
         "added=0 missing=1 changed=0 matched=4 ok=false"},
        {"empty folders added",
         [](Delivered& d) {
             fs::create_directories(d.sidecar / "empty");
             fs::create_directories(d.root / "DAMF/02_T/deeper");
         },
         "added=2 missing=0 changed=0 matched=4 ok=false"},
        {"incomplete", [](Delivered& d) { d.set_status(ShipStatus::Incomplete); },
         "added=0 missing=0 changed=0 matched=4 ok=false"},
        {"blocked", [](Delivered& d) { d.set_status(ShipStatus::Blocked); },
         "added=0 missing=0 changed=0 matched=4 ok=false"},
        {"dry run", [](Delivered& d) { d.set_status(ShipStatus::DryRun); },
         "added=0 missing=0 changed=0 matched=4 ok=true"},
    };
    for (const auto& c : cases) {
        Delivered d;
        c.alter(d);
        const auto o = verify_delivery(d.sidecar, never);
        ASSERT_TRUE(o) << c.name << ": " << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), c.summary) << c.name;
    }
    Delivered d;
    put(d.root / "DAMF/01_T/01_T.atmos.audio", "other-data");
    const auto o = verify_delivery(d.sidecar, never);
    ASSERT_EQ(o->changed.size(), 1u);
    EXPECT_EQ(o->changed[0], (HashMismatchRow{d.root / "DAMF/01_T/01_T.atmos.audio", digest_of("audio-data"),
                                              digest_of("other-data")}));
    // The note's row carries the digest the manifest recorded; an added folder is named by
    // its top.
    {
        Delivered n;
        const std::string note = test::read_file_text(n.sidecar / "DELIVERY_NOTE.md");
        EXPECT_EQ(parse_manifest_json(test::read_file_text(n.sidecar / "manifest.json"))->delivery_note_sha256,
                  digest_of(note));
        put(n.sidecar / "DELIVERY_NOTE.md", "edited");
        fs::create_directories(n.root / "DAMF/02_T/deeper");
        const auto v = verify_delivery(n.sidecar, never);
        ASSERT_TRUE(v);
        // Of another length than the note the record implies, it is not read.
        EXPECT_EQ(v->changed, (std::vector<HashMismatchRow>{{n.sidecar / "DELIVERY_NOTE.md", digest_of(note), "",
                                                            "size"}}));
        EXPECT_EQ(v->added, (std::vector<fs::path>{n.root / "DAMF/02_T"}));
        std::string same_length = note;
        same_length[0] ^= 0x01;
        fs::remove(n.sidecar / "DELIVERY_NOTE.md");
        put(n.sidecar / "DELIVERY_NOTE.md", same_length);
        EXPECT_EQ(verify_delivery(n.sidecar, never)->changed,
                  (std::vector<HashMismatchRow>{{n.sidecar / "DELIVERY_NOTE.md", digest_of(note),
                                                 digest_of(same_length)}}));
    }
    // A link has no digest of its own, whatever it points at.
    d.link_to_source("ADMBWF/01_T.wav", "master.wav");
    EXPECT_EQ(verify_delivery(d.sidecar, never)->changed[0],
              (HashMismatchRow{d.root / "ADMBWF/01_T.wav", digest_of(d.master), ""}));
}

// The row of an edited SHA256SUMS names it, with the digest of the text the manifest gives,
// and its own where it was read: a list of another length is not.
TEST(ShipVerify, AnEditedChecksumListIsAChangedFile) {
    Delivered d;
    const std::string sums = test::read_file_text(d.sidecar / "SHA256SUMS");
    std::string same_length = sums;
    same_length[0] = same_length[0] == '0' ? '1' : '0';
    for (const std::string& edited : {std::string("edited\n"), same_length}) {
        fs::remove(d.sidecar / "SHA256SUMS");
        put(d.sidecar / "SHA256SUMS", edited);
        const auto o = verify_delivery(d.sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        ASSERT_EQ(o->changed.size(), 1u);
        if (edited.size() == sums.size()) {
            EXPECT_EQ(o->changed[0], (HashMismatchRow{d.sidecar / "SHA256SUMS", digest_of(sums), digest_of(edited)}));
        } else {
            EXPECT_EQ(o->changed[0], (HashMismatchRow{d.sidecar / "SHA256SUMS", digest_of(sums), "", "size"}));
        }
    }
}

// A delivery written with a relative output folder recorded paths relative to the folder
// it ran in (as deliveries did before the command recorded them whole). Verified from
// another folder, through any spelling of the sidecar folder, they are found below the
// sidecar's own output folder; a root with a level of its own as well.
TEST(ShipVerify, RelativeRecordsVerifyFromAnyFolder) {
    for (const fs::path& root : {fs::path("Root"), fs::path("DolbyAtmos/Root")}) {
        SCOPED_TRACE(root.string());
        Fixture fx;
        fx.plan.root = root;
        if (root.has_parent_path()) fx.plan.profile = ProfileId::DolbyGeneric;
        for (auto& e : fx.plan.entries) e.dest = root.parent_path() / e.dest;
        fs::create_directories(fx.dir / "work" / "elsewhere");
        {
            WorkIn here(fx.dir / "work");
            const auto r = execute_delivery(fx.plan, "../out", kWrite, never);
            ASSERT_TRUE(r) << fmt_ship_error(r.error());
            const auto m = parse_manifest_json(test::read_file_text(fx.out / "Root__ship/manifest.json"));
            ASSERT_TRUE(m);
            EXPECT_EQ(m->entries[0].dest_path, fs::path("../out") / root / "ADMBWF/01_T.wav");
        }
        put(fx.out / root / "stray.txt", "x");
        for (const fs::path& cwd : {fx.dir / "work" / "elsewhere", fx.dir.path(), fs::path("/")}) {
            WorkIn here(cwd);
            for (const fs::path& sidecar : {fx.out / "Root__ship", fs::relative(fx.out / "Root__ship", cwd),
                                            fx.out / "Root__ship/"}) {
                SCOPED_TRACE(cwd.string() + " " + sidecar.string());
                const auto o = verify_delivery(sidecar, never);
                ASSERT_TRUE(o) << fmt_verify_error(o.error());
                EXPECT_EQ(verify_summary_line(*o), "added=1 missing=0 changed=0 matched=4 ok=false");
                ASSERT_EQ(o->added.size(), 1u);
                EXPECT_EQ(o->added[0].filename(), "stray.txt");
            }
        }
        fs::remove(fx.out / root / "ADMBWF/01_T.wav");
        WorkIn here(fx.dir / "work" / "elsewhere");
        const auto o = verify_delivery(fx.out / "Root__ship", never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(o->missing, std::vector<fs::path>{fx.out / root / "ADMBWF/01_T.wav"});
    }
}

// A folder below `top` whose full name is longer than the system's path limit (the folders on
// the way made, one name at a time; the test's folder removes them).
fs::path deeper_than_the_path_limit(const fs::path& top) {
    fs::path deep = top;
    while (deep.native().size() < PATH_MAX) deep /= std::string(200, 'd');
    EXPECT_TRUE(Folder::open_or_make(deep));
    return deep;
}

// The fixture delivered into `out`, a folder too deep to be named whole: the delivery goes
// through the folder's descriptor and records its full name.
void deliver_deep(Fixture& f, const fs::path& out) {
    const auto r = execute_delivery(f.plan, out, kWrite, never);
    ASSERT_TRUE(r) << fmt_ship_error(r.error());
}

// The bytes of a file that may lie too deep to be named whole.
std::string deep_text(const fs::path& file) {
    auto folder = Folder::open(file.parent_path());
    auto entry = folder ? Entry::in(*folder, file.filename().native()) : std::unexpected(folder.error());
    auto read = entry ? entry->open_read(Follow::Yes) : fail("no folder");
    EXPECT_TRUE(read) << file;
    std::string bytes(read ? *read->size() : 0, '\0');
    if (read) {
        EXPECT_TRUE(read->read_exact(std::as_writable_bytes(std::span(bytes))));
    }
    return bytes;
}

// Flips the first byte of a file that may lie too deep to be named whole.
void flip_first_byte_deep(const fs::path& file) {
    std::string bytes = deep_text(file);
    ASSERT_FALSE(bytes.empty());
    bytes[0] ^= 0x01;
    auto folder = Folder::open(file.parent_path());
    ASSERT_TRUE(folder);
    auto written = folder->create(file.filename().native(), Create::Truncate);
    ASSERT_TRUE(written);
    ASSERT_TRUE(written->write_all(std::string_view(bytes)));
    ASSERT_TRUE(written->finish_and_keep());
}

// A delivery in a folder whose full name is longer than the system's path limit is verified
// by that name, its folders read by descriptor: untouched it verifies; a byte changed and a
// file added are named by their full names; copied or moved there it verifies where it lies
// now and says where it came from.
TEST(ShipVerify, ADeliveryDeeperThanThePathLimitIsVerifiedByItsFullName) {
    Fixture f;
    const fs::path deep = deeper_than_the_path_limit(f.dir.path());
    const fs::path out = deep / "out";
    deliver_deep(f, out);
    const auto verified = [](const fs::path& sidecar) {
        auto o = verify_delivery(sidecar, never);
        EXPECT_TRUE(o) << fmt_verify_error(o.error());
        return o.value_or(VerifyOutcome{});
    };
    const VerifyOutcome intact = verified(out / "Root__ship");
    EXPECT_EQ(verify_summary_line(intact), "added=0 missing=0 changed=0 matched=4 ok=true");
    EXPECT_EQ(intact.moved_from, std::nullopt);
    // Its checksum list names the delivered files from the sidecar folder, as a recipient's
    // `sha256sum -c` run there finds them.
    EXPECT_TRUE(deep_text(out / "Root__ship/SHA256SUMS").starts_with(digest_of(f.master) + "  ../Root/ADMBWF/01_T.wav\n"));

    flip_first_byte_deep(out / "Root/ADMBWF/01_T.wav");
    auto folder = Folder::open(out / "Root/DAMF");
    ASSERT_TRUE(folder);
    ASSERT_TRUE(folder->create("stray.txt")->finish_and_keep());
    const VerifyOutcome damaged = verified(out / "Root__ship");
    EXPECT_EQ(verify_summary_line(damaged), "added=1 missing=0 changed=1 matched=3 ok=false");
    ASSERT_EQ(damaged.changed.size(), 1u);
    EXPECT_EQ(damaged.changed[0].path, out / "Root/ADMBWF/01_T.wav");
    EXPECT_EQ(damaged.changed[0].expected, digest_of(f.master));
    EXPECT_EQ(damaged.added, std::vector<fs::path>{out / "Root/DAMF/stray.txt"});

    // A delivery written near the top, copied onto a drive mounted deep.
    Fixture near;
    ASSERT_TRUE(execute_delivery(near.plan, near.out, kWrite, never));
    const fs::path drive = deep / "drive";
    ASSERT_TRUE(Folder::open_or_make(drive));
    for (const char* name : {"Root", "Root__ship"}) ASSERT_TRUE(copy_tree(near.out / name, drive / name));
    const VerifyOutcome copied = verified(drive / "Root__ship");
    EXPECT_EQ(verify_summary_line(copied), "added=0 missing=0 changed=0 matched=4 ok=true");
    EXPECT_EQ(ship_verify_report(copied).note, "this delivery was moved or copied from " + (near.out / "Root").string());
    flip_first_byte_deep(drive / "Root/DAMF/01_T/01_T.atmos.audio");
    const VerifyOutcome copy_damaged = verified(drive / "Root__ship");
    EXPECT_EQ(verify_summary_line(copy_damaged), "added=0 missing=0 changed=1 matched=3 ok=false");
    ASSERT_EQ(copy_damaged.changed.size(), 1u);
    EXPECT_EQ(copy_damaged.changed[0].path, drive / "Root/DAMF/01_T/01_T.atmos.audio");

    // The deep delivery moved beside where it was written: its record names the deep root.
    auto parent = Folder::open(deep);
    ASSERT_TRUE(parent);
    ASSERT_TRUE(parent->rename("out", "moved", RenameMode::NoReplace));
    const VerifyOutcome moved = verified(deep / "moved/Root__ship");
    EXPECT_EQ(verify_summary_line(moved), "added=1 missing=0 changed=1 matched=3 ok=false");
    EXPECT_EQ(moved.moved_from, out / "Root");
    EXPECT_EQ(moved.added, std::vector<fs::path>{deep / "moved/Root/DAMF/stray.txt"});
}

TEST(ShipVerify, FailsOnWhatItCannotCheck) {
    const std::string atmos = "DAMF/01_T/01_T.atmos";
    const std::string empty_record =
        "the record is an empty file of the kind a delivery leaves when it is stopped while taking that name: with nothing "
        "in it, the delivered files cannot be verified against it, even if they are complete; if no delivery is writing "
        "there, remove it, then ship again";
    const auto emptied = [](fs::perms mode) {
        return [mode](Delivered& d) {
            fs::remove(d.sidecar / "manifest.json");
            put(d.sidecar / "manifest.json", "");
            fs::permissions(d.sidecar / "manifest.json", mode);
        };
    };
    struct Case {
        const char* name;
        std::function<void(Delivered&)> alter;
        std::string error;  // the text after "<kind>: <path>: "
        std::string kind_and_file;
        std::string_view word;  // the kind a page words it by
    };
    const Case cases[] = {
        {"no manifest", [](Delivered& d) { fs::remove(d.sidecar / "manifest.json"); },
         "No such file or directory (os error 2)", "MissingManifest: Root__ship/manifest.json", "manifest_missing"},
        {"manifest is a link",
         [](Delivered& d) {
             fs::rename(d.sidecar / "manifest.json", d.dir / "manifest.json");
             fs::create_symlink(d.dir / "manifest.json", d.sidecar / "manifest.json");
         },
         "not a regular file", "MissingManifest: Root__ship/manifest.json", "manifest_missing"},
        {"manifest is a folder",
         [](Delivered& d) {
             fs::remove(d.sidecar / "manifest.json");
             fs::create_directory(d.sidecar / "manifest.json");
         },
         "Is a directory (os error 21)", "MissingManifest: Root__ship/manifest.json", "manifest_missing"},
        {"invalid manifest",
         [](Delivered& d) {
             fs::remove(d.sidecar / "manifest.json");
             put(d.sidecar / "manifest.json", "{}");
         },
         "missing field `schema_version` at line 1 column 2", "InvalidManifest: Root__ship/manifest.json", "manifest_invalid"},
        // A delivery stopped while it claimed the record's name leaves an empty file there (made
        // for its owner alone); one emptied otherwise reads the same. Beside a whole master and
        // list, the answer does not say that nothing was delivered: the record is empty, the
        // files may be whole. Only an empty one is told so: a record of nothing but a line break
        // is as invalid as any other.
        {"empty manifest, a stopped delivery's claim", emptied(fs::perms::owner_read | fs::perms::owner_write),
         empty_record, "InvalidManifest: Root__ship/manifest.json", "left_claim"},
        {"empty manifest, readable by all", emptied(fs::perms(0644)), empty_record,
         "InvalidManifest: Root__ship/manifest.json", "left_claim"},
        {"manifest of one line break",
         [](Delivered& d) {
             fs::remove(d.sidecar / "manifest.json");
             put(d.sidecar / "manifest.json", "\n");
         },
         "EOF while parsing a value at line 2 column 0", "InvalidManifest: Root__ship/manifest.json", "manifest_invalid"},
        {"atmos over the limit",
         [&](Delivered& d) {
             fs::remove(d.root / atmos);
             put(d.root / atmos, std::string(kAtmosTextLimit + 1, '#'));
         },
         ".atmos is over the 1048576 byte limit", "DamfBrokenPointer: Root/" + atmos, "io"},
        {"no audio pointer",
         [&](Delivered& d) {
             fs::remove(d.root / atmos);
             put(d.root / atmos, "metadata: 01_T.atmos.metadata\n");
         },
         "no `audio:` pointer line", "DamfBrokenPointer: Root/" + atmos, "io"},
        {"pointer with a folder part",
         [&](Delivered& d) {
             fs::remove(d.root / atmos);
             put(d.root / atmos, "metadata: ../01_T/01_T.atmos.metadata\naudio: 01_T.atmos.audio\n");
         },
         "", "DamfBrokenPointer: Root/" + atmos, "io"},
        {"pointer at a missing sibling", [](Delivered& d) { fs::remove(d.root / "DAMF/01_T/01_T.atmos.metadata"); },
         "", "DamfBrokenPointer: Root/" + atmos, "io"},
    };
    for (const auto& c : cases) {
        Delivered d;
        c.alter(d);
        const auto o = verify_delivery(d.sidecar, never);
        ASSERT_FALSE(o) << c.name;
        const std::string text = fmt_verify_error(o.error());
        const std::string prefix = c.kind_and_file.substr(0, c.kind_and_file.find(':') + 2) + (d.out / "").string() +
                                   c.kind_and_file.substr(c.kind_and_file.find(':') + 2) + ": ";
        EXPECT_TRUE(text.starts_with(prefix)) << c.name << ": " << text;
        if (!c.error.empty()) {
            EXPECT_EQ(text.substr(std::min(prefix.size(), text.size())), c.error) << c.name;
        }
        EXPECT_EQ(verify_error_kind(o.error()), c.word) << c.name;
    }
    Delivered d;
    fs::remove(d.root / "DAMF/01_T/01_T.atmos.metadata");
    EXPECT_EQ(verify_delivery(d.sidecar, never).error().message,
              "line 2: `metadata: 01_T.atmos.metadata` names no file in " + (d.root / "DAMF/01_T").string());
}

// A record or a delivered file that is there but cannot be read is worded by the errno of the
// read, not as one that is missing: one this account may not read asks for another account or
// other permissions, any other failed read for a look at the volume. Nothing there, or no file
// there, is a missing record still.
TEST(ShipVerify, AFailedReadIsWordedByItsErrno) {
    const struct {
        VerifyErrorKind kind;
        int os;
        std::string_view word;
    } cases[] = {
        {VerifyErrorKind::MissingManifest, ENOENT, "manifest_missing"},
        {VerifyErrorKind::MissingManifest, 0, "manifest_missing"},  // a link, a FIFO: no regular file
        {VerifyErrorKind::MissingManifest, EISDIR, "manifest_missing"},
        {VerifyErrorKind::MissingManifest, ENOTDIR, "manifest_missing"},
        {VerifyErrorKind::UnreadableManifest, EACCES, "permission"},
        {VerifyErrorKind::UnreadableManifest, EPERM, "permission"},
        {VerifyErrorKind::UnreadableManifest, EIO, "io"},
        {VerifyErrorKind::UnreadableManifest, ESTALE, "io"},
        {VerifyErrorKind::Io, EACCES, "permission"},
        {VerifyErrorKind::Io, EIO, "io"},
        {VerifyErrorKind::Io, 0, "io"},
        {VerifyErrorKind::DamfBrokenPointer, 0, "io"},
    };
    for (const auto& c : cases) {
        const VerifyError e{c.kind, CancelStage::Verifying, "/out/Root__ship/manifest.json", "x", c.os};
        EXPECT_EQ(verify_error_kind(e), c.word) << fmt_verify_error(e) << " errno " << c.os;
    }
}

// The record of a delivery another account made, which this one may not read (it was made for
// its owner, or its permissions were changed since): the answer says so, as a record that is
// there and cannot be read, and names the record; a delivered file it may not read is named in
// the same way. Run in a child that gives up root where the test runs as root, which reads any
// file.
TEST(ShipVerify, ARecordThisAccountMayNotReadIsNoMissingOne) {
    Delivered d;
    fs::permissions(d.dir.path(), fs::perms(0755));
    for (const auto& e : fs::recursive_directory_iterator(d.out))
        fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(d.out, fs::perms(0755));
    // What Verify says, run by an account that may not read `file`, and the file it names.
    const auto said_by_another = [&](const fs::path& file) -> std::string {
        fs::permissions(file, ::geteuid() == 0 ? fs::perms(0600) : fs::perms::none);
        int answer[2];
        if (::pipe(answer) != 0) return "no pipe";
        const pid_t child = ::fork();
        if (child < 0) return "no child";
        if (child == 0) {
            ::close(answer[0]);
            if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(77);
            const auto o = verify_delivery(d.sidecar, never);
            const std::string said = o ? std::string("verified")
                                       : fmt_verify_error(o.error()) + "\n" +
                                             std::string(verify_error_kind(o.error())) + "\n" + o.error().path.string();
            const bool whole = ::write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
            ::_exit(whole ? 0 : 1);
        }
        ::close(answer[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
        ::close(answer[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        fs::permissions(file, fs::perms(0644));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skip";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : fmt::format("status {}", status);
    };
    const fs::path record = d.sidecar / "manifest.json";
    const std::string unreadable_record = said_by_another(record);
    if (unreadable_record == "skip") GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(unreadable_record,
              "UnreadableManifest: " + record.string() + ": Permission denied (os error 13)\npermission\n" + record.string());
    // A delivered file it may not read is named as such, not the record.
    const fs::path master = d.root / "ADMBWF/01_T.wav";
    const std::string unreadable_file = said_by_another(master);
    EXPECT_TRUE(unreadable_file.ends_with("Permission denied (os error 13)\npermission\n" + master.string()))
        << unreadable_file;
}

// What stands at a delivered name in place of the delivered file is a changed delivery, answered
// beside the rest and never read: a file of another length (a sparse one of a terabyte is not
// read to its end), a folder, a pipe (never opened, so never waited on), a socket, a device. A
// `.atmos` master replaced so is not pointer-checked either.
TEST(ShipVerify, AFileNotAsDeliveredIsChangedWithoutBeingRead) {
    const fs::path master = "ADMBWF/01_T.wav";
    const fs::path atmos = "DAMF/01_T/01_T.atmos";
    struct Case {
        const char* name;
        fs::path at;
        std::function<bool(const fs::path&)> put_in;  // false: this system cannot make it here
        std::string not_read;
    };
    const Case cases[] = {
        {"a sparse terabyte", master,
         [](const fs::path& p) {
             put(p, "");
             fs::resize_file(p, std::uintmax_t{1} << 40);
             return true;
         },
         "size"},
        {"one byte more", master,
         [](const fs::path& p) {
             put(p, std::string(150001, 'M'));
             return true;
         },
         "size"},
        {"a folder", master, [](const fs::path& p) { return fs::create_directory(p); }, "folder"},
        {"a pipe", master, [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "fifo"},
        {"a pipe for the atmos text", atmos, [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
         "fifo"},
        {"a socket", master,
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             EXPECT_LT(p.native().size(), sizeof(addr.sun_path));
             p.native().copy(addr.sun_path, sizeof(addr.sun_path) - 1);
             const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
             ::close(fd);
             return bound;
         },
         "socket"},
        {"a device", master, [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0; },
         "device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Delivered d;
        const fs::path at = d.root / c.at;
        const std::string recorded = [&] {
            const auto m = parse_manifest_json(test::read_file_text(d.sidecar / "manifest.json"));
            for (const auto& e : m->entries)
                if (e.dest_path == at) return e.sha256;
            return std::string();
        }();
        fs::remove(at);
        if (!c.put_in(at)) {
            std::cout << "skipped: " << c.name << " cannot be made here\n";
            continue;
        }
        // Only the poll before the entry and the walk's name it: the hash, which polls before
        // each block it reads, never starts.
        int polls = 0;
        const auto counting = [&](CancelStage, const fs::path& p) {
            polls += p == at;
            return false;
        };
        const auto o = verify_delivery(d.sidecar, counting);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), "added=0 missing=0 changed=1 matched=3 ok=false");
        ASSERT_EQ(o->changed.size(), 1u);
        EXPECT_EQ(o->changed[0], (HashMismatchRow{at, recorded, "", c.not_read}));
        EXPECT_EQ(polls, 2);
        EXPECT_TRUE(o->links.empty());
        json::Writer w;
        write_ship_verify_report(w, ship_verify_report(*o));
        EXPECT_NE(w.out().find("\"actual_sha256\":\"\",\"not_read\":\"" + c.not_read + "\"}"), std::string::npos)
            << w.out();
    }
}

// A delivered file or an output of another length than the record says is changed and never
// read, however large: verified beside an 8 TB sparse master, checksum list or note, the
// answer is at once and no byte of the file is read (a read would fail, and is counted).
TEST(ShipVerify, AHugeFileInPlaceOfADeliveredOneIsNotRead) {
    for (const fs::path& name : {fs::path("Root/ADMBWF/01_T.wav"), fs::path("Root__ship/SHA256SUMS"),
                                fs::path("Root__ship/DELIVERY_NOTE.md")}) {
        SCOPED_TRACE(name.string());
        Delivered d;
        const fs::path at = d.out / name;
        make_huge(at);
        const InjectedReadFault unreadable(at, 0, EIO);
        const auto o = verify_delivery(d.sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(unreadable.reads(), 0u);
        EXPECT_EQ(verify_summary_line(*o), name.filename() == "01_T.wav"
                                               ? "added=0 missing=0 changed=1 matched=3 ok=false"
                                               : "added=0 missing=0 changed=1 matched=4 ok=false");
        ASSERT_EQ(o->changed.size(), 1u);
        EXPECT_EQ(o->changed[0].path, at);
        EXPECT_EQ(o->changed[0].actual, "");
        EXPECT_EQ(o->changed[0].not_read, "size");
    }
}

// A record and its checksum list edited to name a copy in another folder of the root's name
// ("Other/Root/...", each file good) do not answer for the delivery whose own master is damaged,
// whichever profile placed the root (in the output folder, or under "DolbyAtmos/"): the delivery
// root is the folder the sidecar folder is named after, in its profile's place, and is walked
// whatever the record names; the files recorded elsewhere are outside, missing and not read.
TEST(ShipVerify, ARecordEditedToNameACopyElsewhereDoesNotVerify) {
    struct Case {
        const char* name;
        ProfileId profile;
        fs::path root;   // below the output folder
        fs::path other;  // the copy the edited record names
    };
    const Case cases[] = {
        {"umg-atmos", ProfileId::UmgAtmos, "Root", "Other/Root"},
        {"dolby-generic, a folder above the levels", ProfileId::DolbyGeneric, "DolbyAtmos/Root",
         "Other/DolbyAtmos/Root"},
        {"dolby-generic, a folder below the levels", ProfileId::DolbyGeneric, "DolbyAtmos/Root", "DolbyAtmos/Other/Root"},
        {"dolby-generic, without its levels", ProfileId::DolbyGeneric, "DolbyAtmos/Root", "Root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.plan.profile = c.profile;
        f.plan.root = c.root;
        for (auto& e : f.plan.entries) e.dest = c.root.parent_path() / e.dest;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        const fs::path sidecar = f.out / "Root__ship";
        fs::create_directories(f.out / c.other);
        fs::copy(f.out / c.root, f.out / c.other, fs::copy_options::recursive);
        flip_first_byte(f.out / c.root / "ADMBWF/01_T.wav");
        // The record, its list and its note edited alike, each digest the record holds with them.
        auto m = parse_manifest_json(test::read_file_text(sidecar / "manifest.json"));
        ASSERT_TRUE(m);
        std::vector<fs::path> named;
        for (auto& e : m->entries) {
            e.dest_path = f.out / c.other / *path_inside(e.dest_path, f.out / c.root);
            named.push_back(e.dest_path);
        }
        m->delivered_files.clear();
        const std::string sums = sha256sums_lines(*m, sidecar), note = delivery_note_text(*m);
        m->sha256sums_sha256 = digest_of(sums);
        m->delivery_note_sha256 = digest_of(note);
        for (const char* output : {"manifest.json", "SHA256SUMS", "DELIVERY_NOTE.md"}) fs::remove(sidecar / output);
        put(sidecar / "SHA256SUMS", sums);
        put(sidecar / "DELIVERY_NOTE.md", note);
        put(sidecar / "manifest.json", *serialize_manifest(*m));

        const auto o = verify_delivery(sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_FALSE(o->ok);
        EXPECT_EQ(verify_summary_line(*o), "added=4 missing=4 changed=0 matched=0 ok=false");
        EXPECT_EQ(o->outside, named);
        EXPECT_EQ(o->missing, named);
        std::vector<fs::path> delivered;
        for (const std::string& file : kDeliveredTree) delivered.push_back(f.out / c.root / file);
        std::vector<fs::path> added = o->added;
        sort_unique_paths(added);
        EXPECT_EQ(added, delivered);
        EXPECT_EQ(o->moved_from, std::nullopt);
    }
}

// A checksum list or a delivery note that is a link holds nothing the delivery wrote: changed,
// and the link named under the links, after those standing for the delivered files.
TEST(ShipVerify, ALinkedOutputIsNamedAmongTheLinks) {
    for (const char* output : {"SHA256SUMS", "DELIVERY_NOTE.md"}) {
        SCOPED_TRACE(output);
        Delivered d;
        fs::rename(d.sidecar / output, d.dir / output);
        fs::create_symlink(d.dir / output, d.sidecar / output);
        d.link_to_source("ADMBWF/01_T.wav", "master.wav");
        const auto o = verify_delivery(d.sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), "added=0 missing=0 changed=2 matched=3 ok=false");
        EXPECT_EQ(o->links, (std::vector<fs::path>{d.root / "ADMBWF/01_T.wav", d.sidecar / output}));
        ASSERT_EQ(o->changed.size(), 2u);
        EXPECT_EQ(o->changed[1].path, d.sidecar / output);
        EXPECT_EQ(o->changed[1].actual, "");
    }
}

// A delivery's root and sidecar folder copied under new names alike (a resubmission dated a day
// later), elsewhere or beside the original: the record names the original's files, which lie
// outside the delivery the copy's sidecar folder is named after, so they are missing and never
// looked at (the original's master is a pipe here, which a read would fail on), the copy's own
// files are added, and the answer says where the record put them. Its answer is the same
// whether the copy or the original is the one damaged.
TEST(ShipVerify, ARenamedCopyIsNotVerifiedAgainstTheOriginal) {
    for (const bool beside : {false, true}) {
        for (const bool copy_damaged : {false, true}) {
            SCOPED_TRACE(std::string(beside ? "beside" : "elsewhere") + (copy_damaged ? ", copy damaged" : ""));
            Delivered d;
            const fs::path there = beside ? d.out : d.dir / "drive";
            fs::create_directories(there);
            fs::copy(d.root, there / "Root-2", fs::copy_options::recursive);
            fs::copy(d.sidecar, there / "Root-2__ship", fs::copy_options::recursive);
            if (copy_damaged) flip_first_byte(there / "Root-2/ADMBWF/01_T.wav");
            fs::remove(d.root / "ADMBWF/01_T.wav");
            ASSERT_EQ(::mkfifo((d.root / "ADMBWF/01_T.wav").c_str(), 0600), 0);
            const auto o = verify_delivery(there / "Root-2__ship", never);
            ASSERT_TRUE(o) << fmt_verify_error(o.error());
            EXPECT_EQ(verify_summary_line(*o), beside ? "added=4 missing=4 changed=0 matched=0 ok=false"
                                                      : "added=4 missing=4 changed=1 matched=0 ok=false");
            const std::vector<fs::path> recorded = {d.root / "ADMBWF/01_T.wav", d.root / "DAMF/01_T/01_T.atmos.audio",
                                                    d.root / "DAMF/01_T/01_T.atmos.metadata",
                                                    d.root / "DAMF/01_T/01_T.atmos"};
            EXPECT_EQ(o->missing, recorded);
            EXPECT_EQ(o->outside, recorded);
            for (const fs::path& p : o->added) EXPECT_TRUE(path_inside(p, there / "Root-2")) << p;
            for (const HashMismatchRow& row : o->changed) EXPECT_EQ(row.path, there / "Root-2__ship/SHA256SUMS");
            const auto note = ship_verify_report(*o).note;
            ASSERT_TRUE(note);
            EXPECT_TRUE(note->starts_with((d.root / "ADMBWF/01_T.wav").string() +
                                          " was recorded outside this delivery's folder and was not read; "))
                << *note;
        }
    }
}

// A record edited to name a file above the output folder (its entry and its checksum line both
// say "../elsewhere.wav", a good copy of the master lies there) does not answer for the delivery
// whose own master is damaged: the file named is missing and not read, and the delivered master,
// now recorded by nothing, is found in the delivery root, which is walked though no record leads
// there. The same for the file named by its full path.
TEST(ShipVerify, AnEditedRecordNamingAFileOutsideDoesNotVerify) {
    for (const bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        Fixture f;
        f.plan.root = "DolbyAtmos/Root";
        f.plan.profile = ProfileId::DolbyGeneric;  // its root under "DolbyAtmos/"
        f.plan.entries.resize(1);
        f.plan.entries[0].dest = "DolbyAtmos/Root/ADMBWF/01_T.wav";
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        const fs::path sidecar = f.out / "Root__ship";
        put(f.dir / "elsewhere.wav", f.master);
        flip_first_byte(f.out / "DolbyAtmos/Root/ADMBWF/01_T.wav");
        auto m = parse_manifest_json(test::read_file_text(sidecar / "manifest.json"));
        ASSERT_TRUE(m);
        const fs::path named = absolute ? f.dir / "elsewhere.wav" : fs::path("../elsewhere.wav");
        m->entries[0].dest_path = named;
        fs::remove(sidecar / "manifest.json");
        put(sidecar / "manifest.json", *serialize_manifest(*m));
        fs::remove(sidecar / "SHA256SUMS");
        put(sidecar / "SHA256SUMS", digest_of(f.master) + "  ../../elsewhere.wav\n");
        const auto o = verify_delivery(sidecar, never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_FALSE(o->ok);
        EXPECT_EQ(o->matched, 0u);
        EXPECT_EQ(o->outside, std::vector<fs::path>{named});
        ASSERT_FALSE(o->missing.empty());
        EXPECT_EQ(o->missing[0], absolute ? named : f.out / "../elsewhere.wav");
        EXPECT_EQ(o->added, std::vector<fs::path>{f.out / "DolbyAtmos/Root/ADMBWF/01_T.wav"});
    }
}

// A two-level delivery that travelled beside a user's convenience copy of its root's last level
// (every delivered name there, each file good) is verified in its own tree, whatever the
// checksum list beside it says: its damaged master is changed with the list lost, and with a
// list regenerated by `sha256sum ../Root/...` from the sidecar folder, which then differs too.
TEST(ShipVerify, AConvenienceCopyBesideATravelledDeliveryIsNotTakenForIt) {
    for (const bool regenerated : {false, true}) {
        SCOPED_TRACE(regenerated ? "list regenerated" : "list lost");
        Fixture f;
        f.plan.root = "DolbyAtmos/Root";
        f.plan.profile = ProfileId::DolbyGeneric;  // its root under "DolbyAtmos/"
        for (auto& e : f.plan.entries) e.dest = "DolbyAtmos" / e.dest;
        ASSERT_TRUE(execute_delivery(f.plan, f.out, kWrite, never));
        const fs::path drive = f.dir / "drive";
        fs::create_directories(drive);
        fs::copy(f.out, drive, fs::copy_options::recursive);
        fs::copy(drive / "DolbyAtmos/Root", drive / "Root", fs::copy_options::recursive);
        flip_first_byte(drive / "DolbyAtmos/Root/ADMBWF/01_T.wav");
        fs::remove(drive / "Root__ship/SHA256SUMS");
        if (regenerated) {
            std::string sums;
            for (const std::string& file : kDeliveredTree)
                sums += digest_of(test::read_file_text(drive / "Root" / file)) + "  ../Root/" + file + "\n";
            put(drive / "Root__ship/SHA256SUMS", sums);
        }
        const auto o = verify_delivery(drive / "Root__ship", never);
        ASSERT_TRUE(o) << fmt_verify_error(o.error());
        EXPECT_EQ(verify_summary_line(*o), regenerated ? "added=0 missing=0 changed=2 matched=3 ok=false"
                                                       : "added=0 missing=1 changed=1 matched=3 ok=false");
        ASSERT_FALSE(o->changed.empty());
        EXPECT_EQ(o->changed[0].path, drive / "DolbyAtmos/Root/ADMBWF/01_T.wav");
        EXPECT_EQ(o->moved_from, f.out / "DolbyAtmos/Root");
    }
}

TEST(ShipVerify, StopsWhenCancelled) {
    Delivered d;
    auto stop_hashing = [](CancelStage, const fs::path& p) { return p.filename() == "01_T.wav"; };
    const auto o = verify_delivery(d.sidecar, stop_hashing);
    ASSERT_FALSE(o);
    EXPECT_EQ(fmt_verify_error(o.error()),
              "Cancelled { stage: Verifying }: " + (d.root / "ADMBWF/01_T.wav").string() + ": cancelled by caller");
    int polls = 0;
    auto stop_last = [&](CancelStage, const fs::path&) { return ++polls > 14; };
    const auto late = verify_delivery(d.sidecar, stop_last);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, VerifyErrorKind::Cancelled);
}

}  // namespace
}  // namespace tavik::ship
