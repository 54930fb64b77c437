#pragma once
// A delivery to test with: a master and a DAMF set (`.atmos` text, metadata, audio) in a
// temporary folder, and a ready plan that delivers them into <tmp>/out/Root with renamed
// siblings, as the planner would lay it out.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.hpp"
#include "ship/ship_plan.hpp"
#include "ship/ship_errors.hpp"
#include "ship/ship_manifest.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik::ship::fixture {

namespace fs = std::filesystem;

inline const ExecuteOptions kWrite{"1.0.4", "tavik-engine", false, false, false, std::nullopt, {}};

inline std::string digest_of(std::string_view text) {
    return sha256_hex(sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

inline void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    test::write_file(p, test::bytes_of(text));
}

// Every file under a folder, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// A sparse file of 8 TB at `p` in place of what was there (or as large as the volume allows),
// made in an instant: a file that must not be read to its end.
inline void make_huge(const fs::path& p) {
    fs::remove(p);
    put(p, "");
    std::error_code ec;
    for (const int shift : {43, 36, 30}) {
        fs::resize_file(p, std::uintmax_t{1} << shift, ec);
        if (!ec) return;
    }
    FAIL() << "no sparse file could be made: " << ec.message();
}

constexpr std::string_view kAtmos = "version: 0.5.1\r\n- metadata: Mix.atmos.metadata\r\naudio: Mix.atmos.audio\r\n";
constexpr std::string_view kRewritten = "version: 0.5.1\r\n- metadata: 01_T.atmos.metadata\r\naudio: 01_T.atmos.audio\r\n";

// A master with a DAMF set beside it, planned for delivery into <tmp>/out/Root.
struct Fixture {
    test::TempDir dir;
    fs::path src = dir / "src";
    fs::path out = dir / "out";
    DeliveryPlan plan;
    std::string master = std::string(150000, 'M');

    Fixture() {
        put(src / "master.wav", master);
        put(src / "Mix.atmos", kAtmos);
        put(src / "Mix.atmos.metadata", "meta");
        put(src / "Mix.atmos.audio", "audio-data");
        plan.profile = ProfileId::SonyMusicAtmos;
        plan.fingerprint = *read_fingerprint(src / "master.wav");
        plan.root = "Root";
        plan.readiness = ShipReadiness::Ready;
        plan.qc = EntryQc{"apple-music", "Pass", {}, {}};
        plan.stereo = EntryStereo{0.0, 0.99, "/s/ref.wav"};
        const EntryPairing matched{"matched", 0.0, 0.0};
        plan.entries = {
            {src / "master.wav", "Root/ADMBWF/01_T.wav", master.size(), EntryRole::Admbwf, {}, {}},
            {src / "Mix.atmos.audio", "Root/DAMF/01_T/01_T.atmos.audio", 10, EntryRole::DamfAtmos, matched, {}},
            {src / "Mix.atmos.metadata", "Root/DAMF/01_T/01_T.atmos.metadata", 4, EntryRole::DamfAtmos, matched, {}},
            {src / "Mix.atmos", "Root/DAMF/01_T/01_T.atmos", kAtmos.size(), EntryRole::DamfAtmos, matched,
             PointerRename{"Mix.atmos.metadata", "01_T.atmos.metadata", "Mix.atmos.audio", "01_T.atmos.audio"}},
        };
    }
};

inline const std::vector<std::string> kDeliveredTree = {"ADMBWF/01_T.wav", "DAMF/01_T/01_T.atmos", "DAMF/01_T/01_T.atmos.audio",
                                                 "DAMF/01_T/01_T.atmos.metadata"};
inline const std::vector<std::string> kOutputs = {"DELIVERY_NOTE.md", "SHA256SUMS", "manifest.json"};

// No file under a delivered name holds other bytes than it should, no scratch file is
// left, and the record, when there is one, does not say Complete.
inline void expect_nothing_wrong_in_place(const Fixture& f) {
    for (const auto& name : tree(f.out)) EXPECT_FALSE(name.find(".tavik-ship.") != std::string::npos) << name;
    if (fs::exists(f.out / "Root/ADMBWF/01_T.wav")) {
        EXPECT_EQ(test::read_file_text(f.out / "Root/ADMBWF/01_T.wav"), f.master);
    }
    if (fs::exists(f.out / "Root/DAMF/01_T/01_T.atmos")) {
        EXPECT_EQ(test::read_file_text(f.out / "Root/DAMF/01_T/01_T.atmos"), kRewritten);
    }
    if (fs::exists(f.out / "Root__ship/manifest.json")) {
        const auto record = parse_manifest_json(test::read_file_text(f.out / "Root__ship/manifest.json"));
        ASSERT_TRUE(record);
        EXPECT_NE(record->status, ShipStatus::Complete);
    }
}

}  // namespace tavik::ship::fixture
