#pragma once
// The file probe: everything known about one deliverable without measuring it. What the
// file is (format, container, channels, rate, depth, duration, size), which ADM and Dolby
// chunks it carries, its beds and objects with their automation anomalies, motion and a
// sampled trajectory, the Dolby metadata report, the programme start as written, and the
// binaural render-mode counts with their source.
//
// Entry points:
//   build_file_probe(...)               Broadcast Wave masters, from what open_master read
//   probe_iamf_file(path)               IAMF streams, raw or in MP4
//   count_binaural_render_modes(axml)   binauralRenderMode attributes of an ADM XML text
//   serialize_file_probe(w, probe)      the JSON object of a probe
// Only a failure to read the WAV container (or the IAMF stream) fails the probe; every other part that cannot
// be read is left empty.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "core/parallel.hpp"
#include "readers/anomaly.hpp"
#include "readers/dbmd.hpp"
#include "readers/iamf.hpp"
#include "readers/wav.hpp"

namespace tavik {

struct RenderPlan;

enum class ContainerKind : std::uint8_t { Wav, Mp4, Iamf };
enum class BinauralSource : std::uint8_t { Axml, DbmdSeg10 };

struct ProbeBed {
    std::uint32_t track_index = 0;  // chna track index
    std::string label;              // speaker label
    bool operator==(const ProbeBed&) const = default;
};

struct ProbeObject {
    std::uint32_t track_index = 0;
    std::string name;
    std::array<float, 3> position{};  // x, y, z
    float gain = 1.0f;
    bool operator==(const ProbeObject&) const = default;
};

// How far one object moves: the range of x, y and z over its automation, and its
// highest z.
struct ObjectMotion {
    std::uint32_t track_index = 0;
    float d_x = 0.0f;
    float d_y = 0.0f;
    float d_z = 0.0f;
    double max_z = 0.0;
    bool operator==(const ObjectMotion&) const = default;
};

// Object positions sampled at no more than 240 times.
struct ObjectTrajectory {
    std::vector<float> times;                        // seconds
    std::vector<std::uint32_t> object_track_indices;  // one per object, plan order
    std::vector<float> positions;                    // per time, per object: x, y, z
    bool operator==(const ObjectTrajectory&) const = default;
};

struct BinauralModeCounts {
    std::uint64_t off = 0;
    std::uint64_t near = 0;
    std::uint64_t mid = 0;
    std::uint64_t far = 0;
    bool operator==(const BinauralModeCounts&) const = default;
};

struct FileProbe {
    std::string path;  // the path as text for records (invalid UTF-8 shows as U+FFFD)
    std::string format;  // "PCM WAV 24-bit", "Float RF64 32-bit", "0x0002", "IAMF (Opus)"
    ContainerKind container = ContainerKind::Wav;
    bool is_rf64 = false;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    double duration_secs = 0.0;
    std::uint64_t file_bytes = 0;
    bool has_chna = false;
    bool has_axml = false;
    bool has_dbmd = false;
    std::vector<ProbeBed> beds;
    std::vector<ProbeObject> objects;
    std::optional<bool> is_dynamic;  // absent without a render plan
    std::vector<ProbeAnomaly> anomalies;
    std::optional<DbmdReport> dbmd;
    std::vector<ObjectMotion> motion;
    std::optional<ObjectTrajectory> trajectory;
    std::optional<std::string> programme_start;  // as written in the axml
    std::optional<BinauralModeCounts> binaural_modes;
    std::optional<BinauralSource> binaural_source;
    std::optional<IamfProbe> iamf;  // IAMF streams only; its JSON key is left out when absent
    bool operator==(const FileProbe&) const = default;
};


// The probe's data-chunk shortfall, or null when the file holds its whole data chunk.
const ProbeAnomaly* data_chunk_shortfall(const FileProbe& probe);

// Every chunk the file cuts short, the data chunk and a walk that lost step included, in
// the probe's order.
std::vector<const ProbeAnomaly*> cut_chunks(const FileProbe& probe);
// Every chunk that could not be read, in the probe's order.
std::vector<const ProbeAnomaly*> unreadable_chunks(const FileProbe& probe);
// The first of them as the error of a job that cannot go on without it ("axml chunk
// unreadable: reading failed at byte …"); success when every chunk was read.
Status every_chunk_read(const FileProbe& probe);
// The container id under which a probe lists what concerns the whole file: "RIFF" or "RF64".
inline std::string_view container_chunk_id(const FileProbe& probe) { return probe.is_rf64 ? "RF64" : "RIFF"; }

// The first anomaly of this kind, or null.
const ProbeAnomaly* find_anomaly(const FileProbe& probe, AnomalyKind kind);

// An IAMF stream, raw or in MP4: format, channels, rate, depth and duration from the
// stream's description, the size from the file system, container "iamf" and the
// description itself in `iamf`; no chunk flags, beds, objects or Dolby fields. Errors
// are the IAMF reader's, unchanged.
Result<FileProbe> probe_iamf_file(const std::filesystem::path& path);

// Counts of the binauralRenderMode attribute values (any case) of an ADM XML text; none
// when the text has no such attribute with a closing quote.
std::optional<BinauralModeCounts> count_binaural_render_modes(std::span<const std::uint8_t> axml);

// The `start` attribute of the first `audioProgramme` tag that has one (names matched
// ignoring ASCII case), taken as written; none when no tag has a valid UTF-8 value.
std::optional<std::string> scan_programme_start(std::span<const std::uint8_t> axml);

// The same two readings of an axml handed over a piece at a time, the answers those of the
// whole text: tens of MB of automation are scanned without being held. Each reading keeps
// only the text from the first place that more text could still change.
class AxmlHeadScan {
public:
    void add(std::span<const std::uint8_t> piece);  // the text's next bytes
    const std::optional<std::string>& programme_start() const { return start_; }
    std::optional<BinauralModeCounts> binaural_modes() const;

private:
    void scan_start();
    void scan_modes();

    std::vector<std::uint8_t> start_text_;
    std::optional<std::string> start_;
    std::vector<std::uint8_t> mode_text_;
    BinauralModeCounts modes_;
    bool modes_found_ = false;
};

// The probe reads at most this much of the axml for the programme start and the binaural
// render modes.
inline constexpr std::size_t kAxmlReadLimit = std::size_t{64} << 20;

// The probe of a Broadcast Wave master from what the master reader read: the header and chunk table, the
// file's length, the chna payload as far as the file holds it (null when absent), the
// render plan without blocks (null when the file lacks chna or axml; a failed plan is a
// warning on standard error), the Dolby report (when the dbmd chunk reads) and the scan of
// the axml's first bytes (at most kAxmlReadLimit are scanned; null when there is no axml).
// The objects' positions are walked on at most `budget`'s cores.
FileProbe build_file_probe(const std::filesystem::path& path, const WavInfo& info, std::uint64_t file_bytes,
                           const std::vector<std::byte>* chna, const Result<std::optional<RenderPlan>>* plan,
                           std::optional<DbmdReport> dbmd, const AxmlHeadScan* axml, WorkBudget budget = {});

// The parts of a probe that come from the render plan: beds, objects, is_dynamic,
// anomalies, motion and trajectory. The objects' positions are walked in stretches at once,
// as many as the walk is worth and at most one per core of `budget`.
void fill_from_render_plan(FileProbe& probe, const RenderPlan& plan, WorkBudget budget = {});
// The same in exactly `walk_parts` stretches: every figure is the same for any count.
void fill_from_render_plan(FileProbe& probe, const RenderPlan& plan, std::size_t walk_parts);

// The format text of a WAV file: "PCM WAV 24-bit", "Float RF64 32-bit", or "0x" and the
// format tag in four lower-case hexadecimal digits for anything else.
std::string wav_format_text(std::uint16_t format_tag, bool is_rf64, std::uint16_t bits_per_sample);

std::string_view container_kind_word(ContainerKind k);
std::string_view binaural_source_word(BinauralSource s);

// ---- JSON ----

void serialize_file_probe(json::Writer& w, const FileProbe& p);
void serialize_probe_bed(json::Writer& w, const ProbeBed& b);
void serialize_probe_object(json::Writer& w, const ProbeObject& o);
void serialize_object_motion(json::Writer& w, const ObjectMotion& m);
void serialize_probe_anomaly(json::Writer& w, const ProbeAnomaly& a);
void serialize_object_trajectory(json::Writer& w, const ObjectTrajectory& t);
void serialize_binaural_mode_counts(json::Writer& w, const BinauralModeCounts& c);
void serialize_field_file_probe(json::ObjectWriter& o, std::string_view key, const FileProbe& p);

}  // namespace tavik
