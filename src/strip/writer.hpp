#pragma once
// Writing a new master without the removed tracks, into the partial file the strip run
// created: the source's chunks in the source's order, the frames re-packed without the
// removed channels, the header fields that depend on the channel count recomputed, the new
// chna, axml and dbmd in place of the old ones, and the chunks whose content would no
// longer be true left out. While the frames are copied, the exact peak of every removed
// track is measured; once the file is closed, those peaks are held once more against the
// strip's -100 dBFS limit and the source is checked to be the file the run started from.
// Then the new file is read back and verified against the source (verify.hpp). What both
// steps read of the run (MasterInputs) is in new_master.hpp.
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
#include "core/write_file.hpp"
#include "strip/layout.hpp"
#include "strip/new_master.hpp"
#include "strip/scratch.hpp"

namespace tavik::strip {

struct MasterOutcome {
    std::vector<std::string> copied_chunks;
    std::vector<std::string> dropped_chunks;
    std::vector<double> removed_peaks_dbfs;
    bool verified_render_plan = false;
    bool verified_binaural = false;
};

// Write the new master into `partial_file` (closed on every path; the file stays, for the
// caller to publish or remove), re-check the removed peaks and the source, then verify the
// file. The errors are those of the writing steps, of the two checks, and of the verification.
Result<MasterOutcome> write_and_verify_master(const MasterInputs& in, WriteFile& partial_file);

// Chunks a new master must not carry ("MD5 ", "levl", "PEAK", "iXML") are left out, their
// ids appended to `dropped`; the others come back in table order.
std::vector<WavChunk> drop_stale_chunks(std::span<const WavChunk> chunks, std::vector<std::string>& dropped);

// A level with one decimal as the strip's refusals print it: "inf", "-inf" and "NaN" for
// the non-finite values.
std::string one_decimal(double v);

}  // namespace tavik::strip
