#pragma once
// The capture tool's two files read back (its sidecar record and the raw interleaved
// float samples), and the capture put into the master render's bus order by the
// compiled-in channel map. Nothing here judges the audio: only captures that cannot be
// compared at all are refused, each with its block.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "encode/encode_report.hpp"

namespace tavik::encode {

// The capture tool's record of one capture.
struct CaptureSidecar {
    std::uint64_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<std::uint64_t> frames;  // kept, never used: the file length counts
    std::uint64_t dropouts = 0;
    std::optional<std::string> device_uid;
    std::optional<std::string> device_name;
    std::optional<std::uint64_t> tap_frames_received;
    std::optional<std::string> macos;

    bool operator==(const CaptureSidecar&) const = default;
};

// Reads one sidecar record (an object, or the array of its values in order); only
// whitespace may follow it.
Result<CaptureSidecar> parse_capture_sidecar(std::string_view text);

struct LoadedCapture {
    std::vector<float> samples;  // interleaved in tap order
    CaptureSidecar sidecar;
};

// Reads the sidecar: `sidecar_path`, by default the capture path with its extension
// replaced by "json". Errors as load_capture's.
Result<CaptureSidecar> read_capture_sidecar(const std::filesystem::path& capture_path,
                                            const std::optional<std::filesystem::path>& sidecar_path = std::nullopt);

// Reads the sidecar (by default the capture path with its extension replaced by
// "json") and then the capture file. Errors are the file system's, "stream did not
// contain valid UTF-8", or the sidecar reader's message.
Result<LoadedCapture> load_capture(const std::filesystem::path& capture_path,
                                   const std::optional<std::filesystem::path>& sidecar_path = std::nullopt);

// The tap-to-bus map: which render bus each tap channel carries, and whether that is
// established by measurement.
struct ChannelMap {
    std::uint32_t version = 0;
    std::array<std::size_t, kBusChannels> bus_of_tap{};  // tap n at position n - 1
    std::array<bool, kBusChannels> unverified{};         // per bus

    bool operator==(const ChannelMap&) const = default;
};

// The compiled-in document, and its reader (exposed so that edits of the document can
// be checked against every rule).
extern const std::string_view kChannelMapDocument;
Result<ChannelMap> parse_channel_map(std::string_view document);
// The compiled-in map. The document is part of the program: a document that breaks a
// rule is a fault of the build and ends the process with
// "compiled-in channel_map.v1.json is valid: <error>".
ChannelMap load_channel_map();

// The bus index of a render-bus label ("L" .. "Rtr", exact case), if it is one.
std::optional<std::size_t> bus_index_of(std::string_view label);

struct MappedCapture {
    CaptureSidecar sidecar;
    std::vector<float> samples;  // interleaved, 12 per frame, in bus order
    ChannelMap channel_map;
    std::uint64_t channels = kBusChannels;
    std::uint64_t frames = 0;
    std::uint32_t sample_rate = 0;
};

// Why a capture of `samples` float samples that its sidecar describes cannot be
// compared: fewer or more than 12 channels, dropouts, or samples that are not whole
// frames (in that order); none when it can.
std::optional<EncodeBlock> capture_block(const CaptureSidecar& sidecar, std::uint64_t samples);

using MapResult = std::variant<MappedCapture, EncodeBlock>;
// Refuses a capture with fewer or more than 12 channels, dropouts, or a sample count
// that is not whole frames (in that order); otherwise reorders it into bus order.
MapResult map_capture_channels(LoadedCapture capture);

// Ends the process on a fault of the build (a compiled-in document that breaks its
// rules): writes "<what>: <error>" to standard error and aborts.
[[noreturn]] void encode_build_fault(std::string_view what, const Error& error);

}  // namespace tavik::encode
