/*
 * Turns a raw sample file and its JSON sidecar into samples in render-bus order. load_capture
 * reads both files, and map_capture_channels takes over the result, lets capture_block refuse it,
 * then reorders each frame by the compiled-in channel map. Failures are told apart by kind:
 * unreadable or malformed input comes back as an error Result, a readable capture that cannot be
 * used as an EncodeBlock, and a broken compiled-in map ends the process. The reordering relies on
 * parse_channel_map having proved that the map is a permutation.
 */
#include "encode/capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/io.hpp"
#include "core/json_reader.hpp"
#include "core/text.hpp"

namespace tavik::encode {
namespace {

using json::Node;
using json::RecordField;

// The dropout count: a non-negative integer, or an array whose length is the count.
Status read_dropouts(const Node& n, std::uint64_t& out) {
    if (n.kind == Node::Kind::Uint) {
        out = n.u;
        return {};
    }
    if (n.kind == Node::Kind::Array) {
        out = n.items.size();
        return {};
    }
    return std::unexpected(json::error_at("data did not match any variant of untagged enum Raw", n.pos));
}

// Every failure comes back as an error, including running out of memory: the whole size is
// allocated at once, so a huge file would otherwise throw through callers that expect a Result.
Result<std::vector<std::byte>> read_whole(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return std::unexpected(file.error());
    auto size = file->size();
    if (!size) return std::unexpected(size.error());
    try {
        std::vector<std::byte> bytes(static_cast<std::size_t>(*size));
        if (auto st = file->read_exact(bytes); !st) return std::unexpected(st.error());
        return bytes;
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("{} is too large to read into memory ({} bytes)", path.string(), *size));
    }
}

// The map as measured on the reference capture host. Only `version` and the first three
// keys of each `channels` entry are read; the rest documents how the map was found.
constexpr std::string_view kChannelMapText = R"json({
  "schema": "tavik/encode/channel_map",
  "version": 1,
  "generated": "2026-09-02",
  "host": {
    "os": "macOS 15.6",
    "device_name": "Spatial output (7.1.4)",
    "device_uid": "tavik-reference-spatial-output",
    "output_channels": 12,
    "preferred_layout": ["L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"]
  },
  "tap": {
    "channels": 12,
    "sample_rate": 48000,
    "format_id": "lpcm",
    "format_flags": "float32 packed",
    "interleaved": true,
    "frames_per_callback": 512
  },
  "source": {
    "file": "reference music programme",
    "codec": "E-AC-3 JOC",
    "core_layout": "5.1",
    "sample_rate": 48000,
    "duration_seconds": 180.0,
    "dialnorm": -31,
    "dynamic_objects": 11
  },
  "method": "cross-correlation of each tap channel against an independently decoded 5.1 core of the same programme",
  "decoder_lag_samples": 1536,
  "channels": [
    {"tap_index": 1, "label": "L", "status": "verified", "evidence": "peak correlation with core L", "confidence": "high"},
    {"tap_index": 2, "label": "R", "status": "verified", "evidence": "peak correlation with core R", "confidence": "high"},
    {"tap_index": 3, "label": "C", "status": "verified", "evidence": "peak correlation with core C", "confidence": "high"},
    {"tap_index": 4, "label": "LFE", "status": "verified", "evidence": "peak correlation with core LFE", "confidence": "high"},
    {"tap_index": 5, "label": "Ls", "status": "verified", "evidence": "peak correlation with core Ls", "confidence": "high"},
    {"tap_index": 6, "label": "Rs", "status": "verified", "evidence": "peak correlation with core Rs", "confidence": "high"},
    {"tap_index": 7, "label": "Lrs", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"},
    {"tap_index": 8, "label": "Rrs", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"},
    {"tap_index": 9, "label": "Ltf", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"},
    {"tap_index": 10, "label": "Rtf", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"},
    {"tap_index": 11, "label": "Ltr", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"},
    {"tap_index": 12, "label": "Rtr", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"}
  ],
  "notes": [
    "The 5.1 core identifies the six bed channels only; the rear-surround and height taps follow the device's preferred layout.",
    "Re-measure when the capture host, the output device or its layout changes."
  ]
}
)json";

// One row of the map file as written, before any check. tap_index still counts from 1 here;
// parse_channel_map turns it into an array index.
struct MapEntry {
    std::uint64_t tap_index = 0;
    std::string label;
    std::string status;
};

}  // namespace

// The view points at a string literal, so it stays valid for the whole run.
const std::string_view kChannelMapDocument = kChannelMapText;

// For faults in data built into the program, which no caller could handle. It never returns, so
// code after a call may rely on the checked condition.
[[noreturn]] void encode_build_fault(std::string_view what, const Error& error) {
    // The explicit length is needed because a string_view need not end in a null character.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.full().c_str());
    // abort does not promise to flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

Result<CaptureSidecar> parse_capture_sidecar(std::string_view text) {
    auto doc = json::read_document(text);
    if (!doc) return std::unexpected(doc.error());
    CaptureSidecar s;
    // Each entry ties a key to the place its value is stored, by reference into s, so the table
    // must not outlive s. dropouts has its own reader because it may take two forms.
    RecordField fields[] = {
        {"channels", true, json::store(s.channels, json::read_u64)},
        {"sample_rate", true, json::store(s.sample_rate, json::read_u32)},
        {"frames", false, json::store_optional(s.frames, json::read_u64)},
        {"dropouts", false, [&](const Node& n) { return read_dropouts(n, s.dropouts); }},
        {"device_uid", false, json::store_optional(s.device_uid, json::read_string)},
        {"device_name", false, json::store_optional(s.device_name, json::read_string)},
        {"tap_frames_received", false, json::store_optional(s.tap_frames_received, json::read_u64)},
        {"macos", false, json::store_optional(s.macos, json::read_string)},
    };
    if (auto st = json::read_record(*doc, "struct CaptureSidecar", fields); !st) return std::unexpected(st.error());
    return s;
}

// An explicit sidecar path is used as given. Otherwise the sidecar is sought beside the capture
// under the same stem: take.raw leads to take.json.
Result<CaptureSidecar> read_capture_sidecar(const std::filesystem::path& capture_path,
                                            const std::optional<std::filesystem::path>& sidecar_path) {
    std::filesystem::path side;
    if (sidecar_path) {
        side = *sidecar_path;
    } else {
        // replace_extension appends ".json" to a path without an extension.
        side = capture_path;
        side.replace_extension("json");
    }
    auto side_bytes = read_whole(side);
    if (!side_bytes) return std::unexpected(side_bytes.error());
    // The view borrows side_bytes, which must stay alive until parsing is done.
    const std::string_view text(reinterpret_cast<const char*>(side_bytes->data()), side_bytes->size());
    // The encoding is checked before parsing, so bad bytes give this error and not a JSON syntax
    // error.
    if (utf8_first_fault(text)) return fail("stream did not contain valid UTF-8");
    return parse_capture_sidecar(text);
}

Result<LoadedCapture> load_capture(const std::filesystem::path& capture_path,
                                   const std::optional<std::filesystem::path>& sidecar_path) {
    // The sidecar goes first because it is small: if it is absent or malformed, the call fails
    // before the whole capture is read into memory.
    auto sidecar = read_capture_sidecar(capture_path, sidecar_path);
    if (!sidecar) return std::unexpected(sidecar.error());

    auto bytes = read_whole(capture_path);
    if (!bytes) return std::unexpected(bytes.error());
    LoadedCapture out;
    out.sidecar = std::move(*sidecar);
    try {
        // The file is taken as bare 32-bit floats with no header. The division rounds down, so up
        // to three trailing bytes are not read: 4098 bytes give 1024 samples. Raw bytes and
        // samples are both in memory until the return, about twice the file size.
        out.samples.resize(bytes->size() / 4);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("{} is too large to read into memory", capture_path.string()));
    }
    // Decoding value by value as little-endian keeps the result the same on any host and needs no
    // alignment of the byte buffer.
    for (std::size_t k = 0; k < out.samples.size(); ++k) out.samples[k] = load_le<float>(bytes->data() + 4 * k);
    return out;
}

// The comparison is exact and case-sensitive, so "ls" does not match "Ls". The caller decides what
// an unknown label means.
std::optional<std::size_t> bus_index_of(std::string_view label) {
    for (std::size_t k = 0; k < kBusChannels; ++k)
        if (CHANNEL_LABELS[k] == label) return k;
    return std::nullopt;
}

// Works in two steps: the JSON is first read into entries, then the entries are checked as a
// whole, because a permutation can only be judged once all twelve are known.
Result<ChannelMap> parse_channel_map(std::string_view document) {
    auto doc = json::read_document(document);
    if (!doc) return std::unexpected(doc.error());
    ChannelMap map;
    std::vector<MapEntry> entries;
    // Appends to entries only after the whole record has been read, so a failed record leaves no
    // half-filled row.
    auto read_entry = [&](const Node& n) -> Status {
        MapEntry e;
        RecordField fields[] = {
            {"tap_index", true, json::store(e.tap_index, json::read_u64)},
            {"label", true, json::store(e.label, json::read_string)},
            {"status", true, json::store(e.status, json::read_string)},
        };
        if (auto st = json::read_record(n, "struct ChannelMapEntry", fields); !st) return st;
        entries.push_back(std::move(e));
        return {};
    };
    RecordField fields[] = {
        {"version", true, json::store(map.version, json::read_u32)},
        {"channels", true,
         [&](const Node& n) -> Status {
             if (n.kind != Node::Kind::Array)
                 return std::unexpected(
                     json::error_at(fmt::format("invalid type: {}, expected a sequence", json::describe(n)), n.pos));
             // Starts from an empty list so that rows from an earlier call of this reader cannot
             // add to the count.
             entries.clear();
             for (const auto& item : n.items)
                 if (auto st = read_entry(item); !st) return st;
             return {};
         }},
    };
    if (auto st = json::read_record(*doc, "struct ChannelMapFile", fields); !st) return std::unexpected(st.error());

    // The permutation test below depends on this exact count: with twelve rows for twelve taps, a
    // repeated tap must leave another one without a row.
    if (entries.size() != kBusChannels)
        return failf("channel map must cover all 12 tap channels (found {}, expected {})", entries.size(), kBusChannels);
    // Indexed by tap from 0 and holding the bus channel; an empty slot means no row named that
    // tap.
    std::array<std::optional<std::size_t>, kBusChannels> assigned{};
    for (const auto& e : entries) {
        // Zero must be caught before the subtraction below, where the unsigned value would wrap to
        // a huge index.
        if (e.tap_index == 0) return fail("tap_index is 1-based in the map file");
        const auto bus = bus_index_of(e.label);
        if (!bus) return failf("channel map label {} is not a render-bus label", e.label);
        if (e.tap_index > kBusChannels)
            return failf("channel map tap_index {} is beyond the 12 tap channels", e.tap_index);
        // A later row for the same tap replaces the earlier one without complaint here. If tap 7
        // appears twice and tap 8 not at all, slot 7 stays empty and the permutation test rejects
        // the map.
        assigned[e.tap_index - 1] = *bus;
        // Any status but the exact word "verified" marks the channel. The flag is indexed by bus
        // channel, not by tap.
        if (e.status != "verified") map.unverified[*bus] = true;
    }
    std::array<bool, kBusChannels> bus_used{};
    for (std::size_t t = 0; t < kBusChannels; ++t) {
        // Catches both ways to fail: a tap with no row, and two taps sent to the same bus channel.
        // Twelve filled slots with no repeat must cover every bus channel once.
        if (!assigned[t] || bus_used[*assigned[t]]) return fail("channel map is not a permutation");
        bus_used[*assigned[t]] = true;
        map.bus_of_tap[t] = *assigned[t];
    }
    return map;
}

// Parses the text anew on each call and returns the map by value, so a caller may keep or change
// its copy freely.
ChannelMap load_channel_map() {
    auto map = parse_channel_map(kChannelMapDocument);
    if (!map) encode_build_fault("compiled-in channel_map.v1.json is valid", map.error());
    return *map;
}

// Returns the first reason to refuse a capture, or nothing when it can be mapped. The order
// matters: the channel count is settled first, since dividing the samples into frames of twelve
// means nothing for another layout.
std::optional<EncodeBlock> capture_block(const CaptureSidecar& s, std::uint64_t samples) {
    if (s.channels < kBusChannels) return EncodeBlock{EndpointNotSpatialised{s.channels}};
    if (s.channels > kBusChannels) return EncodeBlock{UnsupportedLayout{s.channels}};
    // The sidecar gives only a count, so position and lags stay empty; the lag-constancy probe
    // fills them in when it finds a break itself.
    if (s.dropouts > 0) return EncodeBlock{CaptureDropout{s.dropouts, std::nullopt, std::nullopt, std::nullopt}};
    // 24 samples make two frames and pass, while 25 leave one over and are refused. An empty
    // capture passes and becomes zero frames.
    if (samples % kBusChannels != 0) return EncodeBlock{CaptureLengthNotFrameAligned{samples, kBusChannels}};
    return std::nullopt;
}

// Takes the capture by value so that the sidecar can be moved on. The checks must come first: the
// loop below assumes exactly twelve channels and whole frames.
MapResult map_capture_channels(LoadedCapture capture) {
    if (auto block = capture_block(capture.sidecar, capture.samples.size())) return std::move(*block);

    MappedCapture out;
    out.channel_map = load_channel_map();
    out.frames = capture.samples.size() / kBusChannels;
    // A second buffer is needed because reordering a frame in place would overwrite taps not yet
    // read. Since the map is a permutation, every zero written here is replaced.
    out.samples.assign(capture.samples.size(), 0.0f);
    for (std::uint64_t f = 0; f < out.frames; ++f) {
        const float* in = capture.samples.data() + f * kBusChannels;
        float* o = out.samples.data() + f * kBusChannels;
        // t counts taps from 0 and bus_of_tap gives the slot to write, so the map is applied on
        // the output side; using it to index the input would apply the inverse order.
        for (std::size_t t = 0; t < kBusChannels; ++t) o[out.channel_map.bus_of_tap[t]] = in[t];
    }
    out.sample_rate = capture.sidecar.sample_rate;
    out.sidecar = std::move(capture.sidecar);
    return out;
}

}  // namespace tavik::encode
