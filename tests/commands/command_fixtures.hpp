#pragma once
// What the command tests share: reading back a written report, comparing a report with
// the document expected apart from its timestamp, and album folders of short tracks.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/wav_writer.hpp"

namespace tavik::test {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `actual` equals `expected` with the text "TIME" replaced by some timestamp.
inline void expect_same_but_time(const std::string& actual, const std::string& expected) {
    const auto at = expected.find("TIME");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(actual.substr(0, at), expected.substr(0, at));
    EXPECT_TRUE(actual.ends_with(expected.substr(at + 4)));
    EXPECT_EQ(actual.size(), expected.size() - 4 + std::string_view("2026-01-01 00:00:00 UTC").size());
}

// One album track: "{number} {title} Atmos.wav" (a 5.1 master with a sine in its left
// channel) and "{number} {title} Stereo.wav" (the same sine in a 2-channel file).
struct AlbumTrackFiles {
    std::string number;
    std::string title;
    double atmos_dbfs = -20.0;
    double stereo_dbfs = -20.0;
};

inline void write_album(const std::filesystem::path& folder, const std::vector<AlbumTrackFiles>& tracks,
                        double seconds = 0.5) {
    constexpr std::uint32_t rate = 48000;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::filesystem::create_directories(folder);
    for (const auto& t : tracks) {
        AdmSpec spec;
        spec.bed = bed_channels(BedLayout::five_one, LabelFamily::itu);
        const auto master = sine(1000.0, t.atmos_dbfs, rate, frames);
        write_adm_wav(folder / (t.number + " " + t.title + " Atmos.wav"), spec,
                      only_channel(master, spec.bed.size(), 0));
        const auto stereo = sine(1000.0, t.stereo_dbfs, rate, frames);
        write_pcm_wav(folder / (t.number + " " + t.title + " Stereo.wav"), rate, 2, only_channel(stereo, 2, 0));
    }
}

}  // namespace tavik::test
