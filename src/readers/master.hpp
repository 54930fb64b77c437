#pragma once
// A Broadcast Wave master read once. `open_master` opens the file one time and reads, through
// that one handle, its header and chunk table, the payloads of its chna and dbmd chunks and
// what the check needs of the folder around it; everything downstream (the probe, the render
// plans, the 5.1 planner, the check rows, the strip's planner) works on this record. The
// axml, which a hostile file makes gigabytes long, is never held: the record notes where it
// lies, and it is read once, a piece at a time: the render plan's reader reads it, and the
// probe's head scan and the timecode's scan take each piece as it goes by (and the rest once
// the plan's reader stops), so that a document refused early costs what was read up to its
// fault. Past open_master a check never opens the file by its path again: the measurement,
// the strip, the encode check and a Renderer report's import read through this handle (a
// second handle on the same open file where they read on threads of their own), so what
// they read is the file whose header was read, whatever the path names by then. Only a plan
// that fails on the objects' blocks alone, or the strip's index of the payload, reads the
// axml again. The delivery opens the master again on purpose, later and in a job of its
// own, and holds what it copies to the stamp of the file that was checked.
//
//   auto m = open_master(path);                 // Result<Master>
//   serialize_file_probe(w, m->probe);          // the probe is its JSON view
//   auto plan = master_render_plan(*m, true);   // the plan with the objects' blocks
//
// Metadata chunks are the first of each id in the chunk table. A payload that runs past the
// end of the file is held (or placed) as far as the file supplies it, and nothing is read
// from it as if it were whole: the probe lists the chunk as cut and takes no Dolby report,
// chna entries or axml scan from it; the render plan and the timecode want the whole chunk
// (as a stream reader of the file would) and fail as a short read does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/function_ref.hpp"
#include "core/io.hpp"
#include "core/parallel.hpp"
#include "readers/adm.hpp"
#include "readers/probe.hpp"
#include "readers/timecode.hpp"
#include "readers/wav.hpp"

namespace tavik {

// One metadata chunk's payload as the file holds it.
struct HeldChunk {
    WavChunk chunk;                // where it lies and the size its header declares
    std::vector<std::byte> bytes;  // at most chunk.size bytes: what the file supplies
    bool whole() const { return bytes.size() == chunk.size; }
};

struct Master {
    std::filesystem::path path;
    WavInfo info;                   // header and chunk table: the one walk of the RIFF
    std::uint64_t file_length = 0;  // the length of the opened file
    std::array<std::byte, 8> riff_head{};           // "RIFF"/"RF64" and its 32-bit size
    std::optional<std::array<std::byte, 8>> ds64_head;  // the first 8 bytes of the first ds64 chunk
    std::optional<HeldChunk> chna;
    std::optional<WavChunk> axml;  // read through `file`, never held
    std::optional<HeldChunk> dbmd;
    FileProbe probe;
    ProgrammeTimecode timecode = NotAdm{};  // the programme start's frame rate, .atmos masters beside it included
    // The axml's programme start in seconds, as the timecode read it: none when the axml
    // could not be read whole, is not UTF-8, or gives no start. Packaging matches the
    // .atmos masters it is given against it.
    std::optional<double> programme_start;
    // The render plan the probe was read from, kept for the measurement so that the ADM is
    // read and its automation worked out once: with the objects' blocks where the 5.1
    // attempt reads them (see reads_object_blocks), which the measurement lets go once its
    // 5.1 plan is made. What master_render_plan gives, so no plan when there is no chna or
    // no axml (nothing is read for that).
    Result<std::optional<RenderPlan>> plan = std::optional<RenderPlan>{};
    // What of the probed plan's tracks and audioObjects the programme's render does not
    // reach (RenderPlan::unplayed_tracks, outside_objects), kept for unplayed_sound.
    std::vector<UnplayedTrack> unplayed_tracks;
    std::vector<OutsideObject> outside_objects;
    ReadFile file;  // the one handle, open as long as the record lives
    // The cores the job that opened the master may keep busy: the reading of its automation
    // took them, and so do the plans read again from it.
    WorkBudget budget;

    // Whether the file holds the whole payload of `chunk` (only the last chunk of a cut
    // file is short).
    bool holds_whole(const WavChunk& chunk) const { return held_bytes(chunk, file_length) == chunk.size; }
};

// Whether the measurement reads the render plan with the objects' blocks: the 5.1 attempt
// does, and it is made only for a 48 or 96 kHz master whose Dolby metadata reads.
bool reads_object_blocks(const WavInfo& info, const std::optional<DbmdReport>& dbmd);

// How open_master words a file it cannot open or whose header cannot be read.
enum class HeaderErrors {
    // Under the step "parse WAV container", as the check reports them.
    container_step,
    // The reader's own error without a step of open_master's, for a caller that words the
    // step itself (the strip, the encode check, the album). The refusal of a sample wider
    // than any coding keeps the step either way, as the probe gives it.
    bare,
};
struct OpenMasterOptions {
    HeaderErrors header_errors = HeaderErrors::container_step;
    WorkBudget budget = {};  // Master::budget
};

// Errors: "parse WAV container: ..." (see HeaderErrors).
Result<Master> open_master(const std::filesystem::path& path, OpenMasterOptions options = {});
// The same for a file opened already (through its folder's descriptor, say), which `path`
// names in the record and by which what lies beside it is found.
Result<Master> open_master(ReadFile file, const std::filesystem::path& path, OpenMasterOptions options = {});

// The peak in dBFS of a 1-based track that carries sound as measured, none for a silent
// track or one without levels.
using TrackSound = FunctionRef<std::optional<double>(std::uint32_t track)>;
// What of the master's sound no render of its programme plays, once the tracks' sound is
// known: tracks with sound that no chna entry maps (UnmappedSound) and tracks with sound
// whose every entry leads nowhere (UnplayedSound), each told once for all its tracks, and
// audioObjects with sound outside every audioProgramme or audioContent, one each for the
// first four (the last saying how many more): UnplayedSound for those whose sound the
// measurement leaves out as the programme's renderer does, ObjectOutsideProgramme for those
// it measures all the same (see OutsideObject::measured).
// Silent tracks and objects give nothing; a chna the file cuts short gives nothing either
// (the cut is told).
std::vector<ProbeAnomaly> unplayed_sound(const Master& master, TrackSound sound);

// The master's render plan from its held chna and axml (with every object's blocks when
// `keep_blocks`): no plan without both chunks, "failed to fill whole buffer" for one the
// file cuts short.
Result<std::optional<RenderPlan>> master_render_plan(const Master& master, bool keep_blocks);

}  // namespace tavik
