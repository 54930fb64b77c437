#pragma once
// A long master with fine automation, as production tools write moving objects: one
// object's position in a block of every 512 samples, for hours of programme.
//
// 16 channels: a 7.1.2 bed and six objects. The first object ("Hopper") hops between front
// left (-1, 1, 0) and front right (1, 1, 0) in 512-sample blocks over `adm_seconds` of
// timeline (93.75 blocks a second, 675,000 for two hours); the other five stay put. The
// data chunk holds `data_frames` frames of 24-bit audio at 48 kHz: tones on the bed's left
// channel and on the hopper for the first `sound_frames`, silence after, left as a hole
// in the file so that hours of it take no disk space. RF64, the ADM chunks behind the data.
//
// With `dolby`, the hopper's blocks are written as a Dolby renderer writes them (a jump
// with an interpolation length of 0 on the first block and 1/192 s on the others) and a
// `dbmd` chunk follows the ADM: the master then also takes the 5.1 measurement, which
// reads the objects' blocks.
#include <cstdint>
#include <filesystem>

namespace tavik::test {

inline constexpr std::uint64_t kHopBlockFrames = 512;
inline constexpr std::uint16_t kLongMasterChannels = 16;

constexpr std::uint64_t hop_blocks(std::uint64_t adm_seconds) { return adm_seconds * 48000 / kHopBlockFrames; }

void write_long_automation_master(const std::filesystem::path& path, std::uint64_t adm_seconds,
                                  std::uint64_t data_frames, std::uint64_t sound_frames, bool dolby = false);

}  // namespace tavik::test
