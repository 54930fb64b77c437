#pragma once
// Writing a new master without the removed tracks, into the partial file the strip run
// created: the source's chunks in the source's order, the frames re-packed without the
// removed channels, the header fields that depend on the channel count recomputed, the new
// chna, axml and dbmd in place of the old ones, and the chunks whose content would no
// longer be true left out. While the frames are copied, the exact peak of every removed
// track is measured; once the file is closed, those peaks are held once more against the
// strip's -100 dBFS limit and the source is checked to be the file the run started from.
// Then the new file is read back and verified against the source (verify.hpp).
//
// The source is only ever read. The partial file stays on disk on every path, for the run
// to publish or discard.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "readers/probe.hpp"
#include "strip/layout.hpp"
#include "strip/scratch.hpp"

namespace tavik::strip {

// What the source was when the run started: compared after the copy and again after the
// verification, so a source changed meanwhile never yields a published master.
struct SourceIdentity {
    std::uint64_t file_index = 0;
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0;  // nanoseconds since 1970
    bool operator==(const SourceIdentity&) const = default;
};

// The identity of `path`, links followed. Error: "stat {}" over the I/O error.
Result<SourceIdentity> source_identity(const std::filesystem::path& path);

struct MasterInputs {
    std::filesystem::path source_path;
    RiffLayout layout;
    std::uint16_t channels_after = 0;
    std::vector<std::size_t> kept_channels;     // 0-based source channels, ascending
    std::vector<std::size_t> removed_channels;  // 0-based, ascending
    std::vector<std::byte> new_chna;
    std::vector<std::byte> new_axml;
    std::optional<std::vector<std::byte>> new_dbmd;  // exactly when the source has a dbmd chunk
    std::vector<std::uint32_t> removed_tracks;       // ascending; channel + 1
    std::unordered_map<std::uint32_t, double> track_gains;
    std::unordered_set<std::uint32_t> complex_tracks;
    SourceIdentity identity;
    // For the verification.
    FileProbe source_probe;
    std::filesystem::path partial_path;
    std::size_t removed_object_count = 0;  // audioObject elements the axml edit removed
};

struct MasterOutcome {
    std::vector<std::string> copied_chunks;
    std::vector<std::string> dropped_chunks;
    std::vector<double> removed_peaks_dbfs;
    bool verified_render_plan = false;
    bool verified_binaural = false;
};

// Write the new master into `partial_file` (closed on every path), re-check the removed
// peaks and the source, then verify the file. The errors are those of the writing steps,
// of the two checks, and of the verification.
Result<MasterOutcome> write_and_verify_master(const MasterInputs& in, WriteFd partial_file);

// The payload of the first chunk with exactly this id. Error: "no {id}", or the read error.
Result<std::vector<std::byte>> read_chunk_payload(const std::filesystem::path& path, std::span<const WavChunk> chunks,
                                                  std::string_view id);

// Chunks a new master must not carry ("MD5 ", "levl", "PEAK", "iXML") are left out, their
// ids appended to `dropped`; the others come back in table order.
std::vector<WavChunk> drop_stale_chunks(std::span<const WavChunk> chunks, std::vector<std::string>& dropped);

// A level with one decimal as the strip's refusals print it: "inf", "-inf" and "NaN" for
// the non-finite values.
std::string one_decimal(double v);

}  // namespace tavik::strip
