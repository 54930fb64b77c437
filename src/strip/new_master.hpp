#pragma once
// What the writer and the verification of a new master share: the source as the run
// opened it (once: every read of it, samples included, goes through that one handle), the
// inputs of the run (its layout, the channels kept and removed, the new metadata chunks),
// the identity that proves the source unchanged, and reading one chunk's payload.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/io.hpp"
#include "core/parallel.hpp"
#include "readers/master.hpp"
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
// The identity of the file behind an open handle; `path` names it in the error.
Result<SourceIdentity> source_identity(const ReadFile& file, const std::filesystem::path& path);

// The source of a run, opened once. Its identity is the opened file's, so whatever the
// run reads through the handle is what a later look at the path must still find.
struct StripSource {
    Master master;
    SourceIdentity identity;
    const std::filesystem::path& path() const { return master.path; }
};

// Opens the source (open_master with HeaderErrors::bare) and takes its identity from the
// handle. The run's passes (the plan's, the copy, the verification) share their work out
// over the cores of `budget`, which the source keeps (Master::budget).
Result<std::shared_ptr<const StripSource>> open_strip_source(const std::filesystem::path& path, WorkBudget budget);

struct MasterInputs {
    std::shared_ptr<const StripSource> source;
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
    // The partial file the new master was written to, read back through its folder.
    NameInFolder partial;
    std::size_t removed_object_count = 0;  // audioObject elements the axml edit removed
};

// The payload of the first chunk with exactly this id. Error: "no {id}", or the read error.
Result<std::vector<std::byte>> read_chunk_payload(const ReadFile& file, std::span<const WavChunk> chunks,
                                                  std::string_view id);

}  // namespace tavik::strip
