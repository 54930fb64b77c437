#include "readers/probe.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/parallel.hpp"
#include "core/text.hpp"
#include "readers/adm.hpp"
#include "readers/chna.hpp"
#include "readers/wav.hpp"

namespace tavik {
namespace {

// Positions up to this far outside the unit cube are rounding, not an anomaly.
constexpr float kPositionTolerance = 1.02f;
constexpr std::size_t kMaxTrajectorySamples = 240;

char lower_byte(std::uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// Whether `text` holds the lower-case `word` at `at`, ignoring ASCII case.
bool matches_at(std::span<const std::uint8_t> text, std::size_t at, std::string_view word) {
    if (at > text.size() || text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower_byte(text[at + i]) != word[i]) return false;
    return true;
}

// The first place at or after `from` where the lower-case `word` starts and ends before
// `end`, ignoring ASCII case. Tens of MB of axml are scanned: only the places where the
// word's first letter stands (in either case) are compared.
std::size_t find_ignoring_case(std::span<const std::uint8_t> text, std::string_view word, std::size_t from,
                               std::size_t end) {
    end = std::min(end, text.size());
    if (word.empty()) return from + word.size() <= end ? from : std::string_view::npos;
    const auto lower = static_cast<unsigned char>(word[0]);
    const auto upper = static_cast<unsigned char>(lower >= 'a' && lower <= 'z' ? lower - 'a' + 'A' : lower);
    const auto next = [&](unsigned char c, std::size_t at) -> std::size_t {
        if (at >= end) return end;
        const void* hit = std::memchr(text.data() + at, c, end - at);
        return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - text.data()) : end;
    };
    std::size_t a = next(lower, from);
    std::size_t b = upper == lower ? end : next(upper, from);
    for (;;) {
        const std::size_t i = std::min(a, b);
        if (i >= end || end - i < word.size()) return std::string_view::npos;
        if (matches_at(text, i, word)) return i;
        if (i == a) a = next(lower, i + 1);
        else b = next(upper, i + 1);
    }
}

std::size_t find_byte(std::span<const std::uint8_t> text, std::uint8_t b, std::size_t from, std::size_t end) {
    for (std::size_t i = from; i < end; ++i)
        if (text[i] == b) return i;
    return std::string_view::npos;
}

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool finite3(float x, float y, float z) { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }

// The trajectory times sampled for the views: all of them up to 240, else every
// stride-th and always the last.
std::vector<std::size_t> trajectory_picks(std::size_t t) {
    std::vector<std::size_t> picks;
    if (t <= kMaxTrajectorySamples) {
        for (std::size_t j = 0; j < t; ++j) picks.push_back(j);
    } else {
        const std::size_t stride = (t + kMaxTrajectorySamples - 1) / kMaxTrajectorySamples;
        for (std::size_t j = 0; j < t; j += stride) picks.push_back(j);
        picks.back() = t - 1;  // always keep the final time
    }
    return picks;
}

// What one object's positions over the walk add up to.
struct PositionSummary {
    bool non_finite = false;
    std::optional<std::size_t> worst_time;
    float worst_excess = 0.0f;
    std::array<float, 3> worst{};
    std::array<float, 3> lo{};
    std::array<float, 3> hi{};
    bool any_finite = false;

    // `checked`: whether the position counts for the anomalies too.
    void add(std::size_t j, const float* p, bool checked) {
        if (!finite3(p[0], p[1], p[2])) {
            non_finite = non_finite || checked;
            return;
        }
        const float excess = std::max({std::fabs(p[0]) - kPositionTolerance, std::fabs(p[1]) - kPositionTolerance,
                                       std::fabs(p[2]) - kPositionTolerance});
        if (checked && excess > 0.0f && (!worst_time || excess > worst_excess)) {
            worst_time = j;
            worst_excess = excess;
            std::copy_n(p, 3, worst.begin());
        }
        for (int k = 0; k < 3; ++k) {
            lo[k] = any_finite ? std::min(lo[k], p[k]) : p[k];
            hi[k] = any_finite ? std::max(hi[k], p[k]) : p[k];
        }
        any_finite = true;
    }

    // Adds what the positions after this summary's add up to, as if they were added one
    // by one: the first of equal extremes and of equal excesses stays.
    void add(const PositionSummary& later) {
        non_finite = non_finite || later.non_finite;
        if (later.worst_time && (!worst_time || later.worst_excess > worst_excess)) {
            worst_time = later.worst_time;
            worst_excess = later.worst_excess;
            worst = later.worst;
        }
        if (!later.any_finite) return;
        for (int k = 0; k < 3; ++k) {
            lo[k] = any_finite ? std::min(lo[k], later.lo[k]) : later.lo[k];
            hi[k] = any_finite ? std::max(hi[k], later.hi[k]) : later.hi[k];
        }
        any_finite = true;
    }
};

// What a stretch of the trajectory walk holds at least before it is worth a thread of its
// own: times, and positions (times x objects).
constexpr std::size_t kWalkStretch = 256;
constexpr std::size_t kWalkPositions = 65536;

// Anomalies, motion ranges and the sampled trajectory, from one walk over the objects'
// positions at the trajectory times: a long master has more of them than could be held.
void add_positions(FileProbe& probe, const RenderPlan& plan, std::optional<std::size_t> walk_parts, WorkBudget budget) {
    const std::size_t n = plan.object_tracks.size();
    const std::span<const double> times_at = trajectory_times(plan);
    const std::size_t times = times_at.size();
    // Positions come from the plan's motion; a plan without one for every object has none.
    const bool have_positions = plan.motion.object_track.size() == n;
    std::vector<PositionSummary> summaries(n);

    const bool sampled = plan.is_dynamic && times >= 2 && n > 0;
    std::vector<std::size_t> picks;
    ObjectTrajectory trajectory;
    if (sampled) {
        picks = trajectory_picks(times);
        for (const auto& track : plan.object_tracks) trajectory.object_track_indices.push_back(track.track_index);
        trajectory.times.reserve(picks.size());
        trajectory.positions.reserve(picks.size() * n * 3);
    }
    // The walk in stretches worked on at once, each with its own cursor (which gives the
    // same positions at a time however it got there), summed up in time order.
    const std::size_t steps = std::max<std::size_t>(times, 1);
    const std::size_t parts = std::clamp<std::size_t>(
        walk_parts.value_or(std::min(steps / kWalkStretch, steps * std::max<std::size_t>(n, 1) / kWalkPositions)), 1,
        walk_parts ? steps : budget.cores);
    struct Stretch {
        std::vector<PositionSummary> summaries;
        std::vector<float> times;      // of the picked times in it
        std::vector<float> positions;  // at the picked times
    };
    std::vector<Stretch> stretches(parts);
    run_in_stretches(steps, parts, [&](std::size_t part, std::size_t first, std::size_t last) {
        Stretch& out = stretches[part];
        out.summaries.resize(n);
        std::size_t next_pick = static_cast<std::size_t>(std::ranges::lower_bound(picks, first) - picks.begin());
        MotionCursor cursor(plan.motion);
        for (std::size_t j = first; j < last; ++j) {
            const double t = j < times ? times_at[j] : 0.0;
            const std::span<const float> row = have_positions ? cursor.positions_at(t) : std::span<const float>{};
            const bool picked = next_pick < picks.size() && picks[next_pick] == j;
            if (picked) {
                ++next_pick;
                out.times.push_back(static_cast<float>(t));
            }
            for (std::size_t i = 0; i < n; ++i) {
                const float* p = row.size() >= 3 * (i + 1) ? row.data() + 3 * i : nullptr;
                if (p) out.summaries[i].add(j, p, j < times);
                if (picked)
                    for (int k = 0; k < 3; ++k) out.positions.push_back(p ? p[k] : 0.0f);
            }
        }
    });
    for (const Stretch& part : stretches) {
        for (std::size_t i = 0; i < n; ++i) summaries[i].add(part.summaries[i]);
        trajectory.times.insert(trajectory.times.end(), part.times.begin(), part.times.end());
        trajectory.positions.insert(trajectory.positions.end(), part.positions.begin(), part.positions.end());
    }

    for (std::size_t i = 0; i < n; ++i) {
        const auto& track = plan.object_tracks[i];
        const PositionSummary& s = summaries[i];
        if (s.non_finite)
            probe.anomalies.push_back(
                {ObjectSubject{track.track_index, track.name}, AnomalyKind::NonFinitePosition, "NaN/Inf coordinate in automation"});
        // A coordinate that is no number at all is rendered as a stand-in value: its
        // position is as unknown as a NaN's.
        else if (i < plan.objects.size() && plan.objects[i].position_unreadable)
            probe.anomalies.push_back({ObjectSubject{track.track_index, track.name}, AnomalyKind::NonFinitePosition,
                                       "a coordinate in automation that is not a number"});
        if (s.worst_time)
            probe.anomalies.push_back({ObjectSubject{track.track_index, track.name}, AnomalyKind::PositionOutOfRange,
                                       fmt::format("[{:.2f}, {:.2f}, {:.2f}] at keyframe {} exceeds ±{}", s.worst[0],
                                                   s.worst[1], s.worst[2], *s.worst_time, 1)});
    }
    for (std::size_t i = 0; i < n; ++i) {
        const PositionSummary& s = summaries[i];
        ObjectMotion m;
        m.track_index = plan.object_tracks[i].track_index;
        if (s.any_finite) {
            m.d_x = s.hi[0] - s.lo[0];
            m.d_y = s.hi[1] - s.lo[1];
            m.d_z = s.hi[2] - s.lo[2];
            m.max_z = s.hi[2];
        }
        probe.motion.push_back(m);
    }
    if (sampled) probe.trajectory = std::move(trajectory);
}

// Counts of the Dolby segment-10 modes, when every element is known and at least one is
// set.
std::optional<BinauralModeCounts> counts_from_dbmd(const DbmdReport& dbmd) {
    if (!dbmd.atmos_binaural) return std::nullopt;
    BinauralModeCounts c;
    bool any_set = false;
    for (const auto& e : dbmd.atmos_binaural->elements) {
        switch (e.mode) {
            case BinauralRenderMode::Off: ++c.off; break;
            case BinauralRenderMode::Near: ++c.near; break;
            case BinauralRenderMode::Mid: ++c.mid; break;
            case BinauralRenderMode::Far: ++c.far; break;
            case BinauralRenderMode::Unset: continue;
            case BinauralRenderMode::Unknown: return std::nullopt;
        }
        any_set = true;
    }
    if (!any_set) return std::nullopt;
    return c;
}

// The size the file system reports; 0 when it cannot say.
std::uint64_t file_bytes_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

Status every_chunk_read(const FileProbe& probe) {
    const auto unread = unreadable_chunks(probe);
    if (unread.empty()) return {};
    return failf("{}: {}", anomaly_kind_text(*unread.front()), unread.front()->detail);
}

std::vector<const ProbeAnomaly*> unreadable_chunks(const FileProbe& probe) {
    std::vector<const ProbeAnomaly*> out;
    for (const auto& a : probe.anomalies)
        if (a.kind == AnomalyKind::ChunkUnreadable) out.push_back(&a);
    return out;
}

const ProbeAnomaly* find_anomaly(const FileProbe& probe, AnomalyKind kind) {
    for (const auto& a : probe.anomalies)
        if (a.kind == kind) return &a;
    return nullptr;
}

// A file cut inside the header of a second data chunk is told in the same words as a data
// chunk cut short, and taken for one.
const ProbeAnomaly* data_chunk_shortfall(const FileProbe& probe) {
    for (const auto& a : probe.anomalies)
        if (a.kind == AnomalyKind::ChunkCutShort && anomaly_about_chunk(a, "data")) return &a;
    return nullptr;
}

std::vector<const ProbeAnomaly*> cut_chunks(const FileProbe& probe) {
    std::vector<const ProbeAnomaly*> out;
    for (const auto& a : probe.anomalies)
        if (a.kind == AnomalyKind::ChunkCutShort || a.kind == AnomalyKind::LostStep) out.push_back(&a);
    return out;
}

std::string_view container_kind_word(ContainerKind k) {
    switch (k) {
        case ContainerKind::Wav: return "wav";
        case ContainerKind::Mp4: return "mp4";
        case ContainerKind::Iamf: break;
    }
    return "iamf";
}

std::string_view binaural_source_word(BinauralSource s) { return s == BinauralSource::Axml ? "axml" : "dbmdseg10"; }

std::string wav_format_text(std::uint16_t format_tag, bool is_rf64, std::uint16_t bits_per_sample) {
    const char* container = is_rf64 ? "RF64" : "WAV";
    if (format_tag == kFormatPcm) return fmt::format("PCM {} {}-bit", container, bits_per_sample);
    if (format_tag == kFormatFloat) return fmt::format("Float {} {}-bit", container, bits_per_sample);
    return fmt::format("0x{:04x}", format_tag);
}

namespace {

constexpr std::string_view kProgrammeElement = "<audioprogramme";
constexpr std::string_view kStartAttribute = "start=\"";
constexpr std::string_view kModeAttribute = "binauralrendermode=\"";

// Drops the bytes before `from` from the front of a scan's text.
void drop_front(std::vector<std::uint8_t>& text, std::size_t from) {
    text.erase(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(from, text.size())));
}

// Where a word that did not turn up from `from` on may still begin once more text comes:
// in its length less one last bytes.
std::size_t unfinished_from(const std::vector<std::uint8_t>& text, std::size_t from, std::string_view word) {
    return std::max(from, text.size() - std::min(text.size(), word.size() - 1));
}

}  // namespace

void AxmlHeadScan::add(std::span<const std::uint8_t> piece) {
    if (!start_) {
        start_text_.insert(start_text_.end(), piece.begin(), piece.end());
        scan_start();
    }
    mode_text_.insert(mode_text_.end(), piece.begin(), piece.end());
    scan_modes();
}

// The first audioProgramme tag with a `start` attribute whose value is valid UTF-8; the
// text is kept from the first tag not yet read whole.
void AxmlHeadScan::scan_start() {
    const std::span<const std::uint8_t> text(start_text_);
    std::size_t from = 0;
    for (;;) {
        const auto open = find_ignoring_case(text, kProgrammeElement, from, text.size());
        if (open == std::string_view::npos)
            return drop_front(start_text_, unfinished_from(start_text_, from, kProgrammeElement));
        const auto close = find_byte(text, '>', open, text.size());
        if (close == std::string_view::npos) return drop_front(start_text_, open);
        from = open + kProgrammeElement.size();
        const auto attr = find_ignoring_case(text, kStartAttribute, open, close);
        if (attr == std::string_view::npos) continue;
        const auto value_begin = attr + kStartAttribute.size();
        const auto value_end = find_byte(text, '"', value_begin, close);
        if (value_end == std::string_view::npos) continue;
        const auto value = as_text(text.subspan(value_begin, value_end - value_begin));
        if (utf8_first_fault(value)) continue;
        start_ = std::string(value);
        std::vector<std::uint8_t>().swap(start_text_);
        return;
    }
}

// Every binauralRenderMode value with its closing quote, in order; the text is kept from
// the first attribute whose value has not closed yet.
void AxmlHeadScan::scan_modes() {
    const std::span<const std::uint8_t> text(mode_text_);
    std::size_t from = 0;
    for (;;) {
        const auto at = find_ignoring_case(text, kModeAttribute, from, text.size());
        if (at == std::string_view::npos)
            return drop_front(mode_text_, unfinished_from(mode_text_, from, kModeAttribute));
        const auto begin = at + kModeAttribute.size();
        const auto end = find_byte(text, '"', begin, text.size());
        if (end == std::string_view::npos) return drop_front(mode_text_, at);
        modes_found_ = true;
        const auto value = text.subspan(begin, end - begin);
        if (matches_at(value, 0, "near") && value.size() == 4) ++modes_.near;
        else if (matches_at(value, 0, "mid") && value.size() == 3) ++modes_.mid;
        else if (matches_at(value, 0, "off") && value.size() == 3) ++modes_.off;
        else if (matches_at(value, 0, "far") && value.size() == 3) ++modes_.far;
        from = end + 1;
    }
}

std::optional<BinauralModeCounts> AxmlHeadScan::binaural_modes() const {
    if (!modes_found_) return std::nullopt;
    return modes_;
}

std::optional<std::string> scan_programme_start(std::span<const std::uint8_t> axml) {
    AxmlHeadScan scan;
    scan.add(axml);
    return scan.programme_start();
}

std::optional<BinauralModeCounts> count_binaural_render_modes(std::span<const std::uint8_t> axml) {
    AxmlHeadScan scan;
    scan.add(axml);
    return scan.binaural_modes();
}

namespace {

// The first few of a list, and how many more: "A, B, C, D and 3 more".
template <typename T, typename Text>
std::string first_few(const std::vector<T>& items, Text text) {
    constexpr std::size_t kNamed = 4;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < items.size() && i < kNamed; ++i) named.push_back(text(items[i]));
    std::string out = fmt::format("{}", fmt::join(named, ", "));
    if (items.size() > kNamed) out += fmt::format(" and {} more", items.size() - kNamed);
    return out;
}

// Which programme of several was measured, and what the others hold that it does not.
std::string programme_choice_text(const ProgrammeChoice& c) {
    const bool one = c.others.size() == 1;
    std::string out = fmt::format("the first audioProgramme, {}, is the one measured; the document holds {} other{} ({})",
                                  c.measured, c.others.size(), one ? "" : "s",
                                  first_few(c.others, [](const std::string& p) { return p; }));
    if (c.left_out.empty()) return out + ", whose audioObjects the first holds as well";
    return out + fmt::format(", and the audioObjects only {} name{} are not part of the measured sound: {}",
                             one ? "it" : "they", one ? "s" : "",
                             first_few(c.left_out, [](const OutsideObject& o) {
                                 if (o.tracks.empty()) return fmt::format("{} ({})", o.name, o.id);
                                 return fmt::format("{} ({}) on track{} {}", o.name, o.id, o.tracks.size() == 1 ? "" : "s",
                                                    fmt::join(o.tracks, ", "));
                             }));
}

void fill_walked(FileProbe& probe, const RenderPlan& plan, std::optional<std::size_t> walk_parts, WorkBudget budget) {
    for (const auto& b : plan.beds) probe.beds.push_back({b.track_index, b.label});
    for (const auto& o : plan.objects) probe.objects.push_back({o.track_index, o.name, o.position, o.gain});
    probe.is_dynamic = plan.is_dynamic;
    add_positions(probe, plan, walk_parts, budget);
    if (plan.repeated_object_entries > 0)
        probe.anomalies.push_back({ChunkSubject{"chna"}, AnomalyKind::RepeatedChna,
                                   fmt::format("{} chna entries repeat the track and channel of an earlier object",
                                               plan.repeated_object_entries)});
    if (plan.repeated_bed_entries > 0)
        probe.anomalies.push_back({ChunkSubject{"chna"}, AnomalyKind::RepeatedChna,
                                   fmt::format("{} chna entries repeat the track and channel of an earlier bed channel",
                                               plan.repeated_bed_entries)});
    for (const std::string& fault : plan.faults) probe.anomalies.push_back({ChunkSubject{"chna"}, AnomalyKind::AdmFault, fault});
    for (const std::string& loop : plan.reference_loops)
        probe.anomalies.push_back({ChunkSubject{"axml"}, AnomalyKind::AdmReferenceLoop, loop});
    if (plan.programme_choice)
        probe.anomalies.push_back(
                {ChunkSubject{"axml"}, AnomalyKind::OtherProgrammes, programme_choice_text(*plan.programme_choice)});
    if (plan.programmes_name_nothing)
        probe.anomalies.push_back({ChunkSubject{"axml"}, AnomalyKind::ProgrammesNameNothing, *plan.programmes_name_nothing});
    if (!plan.crowded_tracks.empty()) {
        const TrackObjectCount& first = plan.crowded_tracks.front();
        const std::string one = fmt::format("track {} is named by {} audioObjects", first.track_index, first.objects);
        probe.anomalies.push_back({TrackSubject{first.track_index, "axml"}, AnomalyKind::CrowdedTrack,
                                   plan.crowded_tracks.size() == 1
                                           ? one
                                           : fmt::format("{} tracks are each named by more than {} audioObjects "
                                                         "(first: {})",
                                                         plan.crowded_tracks.size(), kMaxAdmObjectsPerTrack, one)});
    }
    if (plan.number_faults > 0)
        probe.anomalies.push_back({ChunkSubject{"axml"}, AnomalyKind::AdmNumber,
                                   plan.number_faults == 1
                                           ? plan.first_number_fault
                                           : fmt::format("{} values the render uses are unusable (first: {})",
                                                         plan.number_faults, plan.first_number_fault)});
}

}  // namespace

void fill_from_render_plan(FileProbe& probe, const RenderPlan& plan, WorkBudget budget) {
    fill_walked(probe, plan, std::nullopt, budget);
}

void fill_from_render_plan(FileProbe& probe, const RenderPlan& plan, std::size_t walk_parts) {
    fill_walked(probe, plan, walk_parts, {});
}


namespace {

// What the ADM chunks give: the render plan's beds, objects and automation, or why the
// document cannot be used (a cut chna or axml among the container's anomalies is the
// reason), and what is wrong with the chna table.
void add_adm_facts(FileProbe& p, const WavInfo& info, const std::vector<std::byte>* chna,
                   const Result<std::optional<RenderPlan>>* plan, const std::vector<ProbeAnomaly>& container,
                   WorkBudget budget) {
    if (p.has_chna && p.has_axml && plan) {
        if (!*plan) {
            std::string reason = plan->error().full();
            for (const auto& a : container)
                if (anomaly_about_chunk(a, "chna") || anomaly_about_chunk(a, "axml")) reason = a.detail;
            p.anomalies.push_back({ChunkSubject{"axml"}, AnomalyKind::UnusableAdm, std::move(reason)});
        } else if (**plan) {
            fill_from_render_plan(p, ***plan, budget);
        }
    }
    // Entries naming tracks the file does not have are left out of the plan; the file is
    // told about them once, whether or not a plan came of the rest.
    if (chna) append_chna_faults(*chna, info.channels, p.anomalies);
}

// The Dolby report, and the programme start and binaural render modes (from the axml, else
// from the Dolby report's segment 10).
void add_metadata_facts(FileProbe& p, std::optional<DbmdReport> dbmd, const AxmlHeadScan* axml) {
    if (p.has_dbmd) p.dbmd = std::move(dbmd);
    if (axml) {
        p.programme_start = axml->programme_start();
        if (auto counts = axml->binaural_modes()) {
            p.binaural_modes = counts;
            p.binaural_source = BinauralSource::Axml;
        }
    }
    if (!p.binaural_modes && p.dbmd) {
        if (auto counts = counts_from_dbmd(*p.dbmd)) {
            p.binaural_modes = counts;
            p.binaural_source = BinauralSource::DbmdSeg10;
        }
    }
}

// What the data chunk holds: a cut copy declares more audio than it holds, and its
// duration is what it holds.
struct DataFacts {
    std::uint64_t bytes = 0;  // held
    std::uint64_t frame_bytes = 0;
    double duration_secs = 0.0;
    std::optional<ProbeAnomaly> shortfall;
};

DataFacts data_facts(const WavInfo& info, std::uint64_t file_bytes) {
    DataFacts d;
    d.bytes = info.data_size;
    if (file_bytes != 0) {
        const std::uint64_t held = file_bytes > info.data_offset ? file_bytes - info.data_offset : 0;
        if (held < d.bytes) {
            d.shortfall = ProbeAnomaly{ChunkSubject{"data"}, AnomalyKind::ChunkCutShort,
                                       fmt::format("the data chunk declares {} bytes; the file holds {}", d.bytes, held)};
            d.bytes = held;
        }
    }
    d.frame_bytes = std::uint64_t{bytes_per_sample(info)} * info.channels;
    if (info.sample_rate != 0 && d.frame_bytes != 0)
        d.duration_secs = static_cast<double>(d.bytes / d.frame_bytes) / info.sample_rate;
    return d;
}

// Frames of samples that can be decoded: a data chunk without a whole one, or ending in a
// part of one (a cut copy ends in a part of one already, and is told as cut).
std::optional<ProbeAnomaly> frame_anomaly(const DataFacts& data, const FileProbe& p) {
    if (data.frame_bytes == 0 || find_anomaly(p, AnomalyKind::SampleFormat)) return std::nullopt;
    if (data.bytes < data.frame_bytes)
        return ProbeAnomaly{ChunkSubject{"data"}, AnomalyKind::NoWholeFrame,
                            fmt::format("the data chunk holds {} bytes; a frame is {}", data.bytes, data.frame_bytes)};
    if (data.bytes % data.frame_bytes != 0 && !data_chunk_shortfall(p))
        return ProbeAnomaly{ChunkSubject{"data"}, AnomalyKind::PartialFrame,
                            fmt::format("{} bytes after the last whole frame of {} bytes", data.bytes % data.frame_bytes,
                                        data.frame_bytes)};
    return std::nullopt;
}

}  // namespace

FileProbe build_file_probe(const std::filesystem::path& path, const WavInfo& info, std::uint64_t file_bytes,
                           const std::vector<std::byte>* chna, const Result<std::optional<RenderPlan>>* plan,
                           std::optional<DbmdReport> dbmd, const AxmlHeadScan* axml, WorkBudget budget) {
    FileProbe p;
    // The record travels as JSON: a file name that is not UTF-8 shows with U+FFFD there,
    // while callers keep the real path for opening the file.
    p.path = utf8_lossy(path.native());
    p.format = wav_format_text(info.format_tag, info.is_rf64, info.bits_per_sample);
    p.container = ContainerKind::Wav;
    p.is_rf64 = info.is_rf64;
    p.channels = info.channels;
    p.sample_rate = info.sample_rate;
    p.bits_per_sample = info.bits_per_sample;
    p.file_bytes = file_bytes;
    p.has_chna = has_chunk(info, "chna", ChunkIdMatch::trimmed);
    p.has_axml = has_chunk(info, "axml", ChunkIdMatch::trimmed);
    p.has_dbmd = has_chunk(info, "dbmd", ChunkIdMatch::trimmed);

    std::vector<ProbeAnomaly> container = container_anomalies(info, file_bytes);
    add_adm_facts(p, info, chna, plan, container, budget);
    add_metadata_facts(p, std::move(dbmd), axml);
    const DataFacts data = data_facts(info, file_bytes);
    p.duration_secs = data.duration_secs;
    if (data.shortfall) p.anomalies.push_back(*data.shortfall);
    std::ranges::move(container, std::back_inserter(p.anomalies));
    append_fmt_faults(info, p.anomalies);
    append_repeated_chunks(info, p.anomalies);
    append_container_size_faults(info, file_bytes, p.anomalies);
    if (auto frames = frame_anomaly(data, p)) p.anomalies.push_back(std::move(*frames));
    return p;
}

Result<FileProbe> probe_iamf_file(const std::filesystem::path& path) {
    auto iamf = parse_iamf_file(path);
    if (!iamf) return fail(iamf.error());

    const IamfFileSummary summary = iamf_file_summary(*iamf);
    FileProbe p;
    // The record travels as JSON: a file name that is not UTF-8 shows with U+FFFD there,
    // while callers keep the real path for opening the file.
    p.path = utf8_lossy(path.native());
    p.format = summary.format;
    p.container = ContainerKind::Iamf;
    p.channels = summary.channels;
    p.sample_rate = summary.sample_rate;
    p.bits_per_sample = summary.bits_per_sample;
    p.duration_secs = summary.duration_secs;
    p.file_bytes = file_bytes_or_zero(path);
    p.iamf = std::move(*iamf);
    return p;
}

// ---- JSON ----

void serialize_probe_bed(json::Writer& w, const ProbeBed& b) {
    auto o = w.object();
    json::serialize_field_u32(o, "track_index", b.track_index);
    json::serialize_field_string(o, "label", b.label);
}

void serialize_probe_object(json::Writer& w, const ProbeObject& ob) {
    auto o = w.object();
    json::serialize_field_u32(o, "track_index", ob.track_index);
    json::serialize_field_string(o, "name", ob.name);
    json::serialize_field_position(o, "position", ob.position[0], ob.position[1], ob.position[2]);
    json::serialize_field_f32(o, "gain", ob.gain);
}

void serialize_object_motion(json::Writer& w, const ObjectMotion& m) {
    auto o = w.object();
    json::serialize_field_u32(o, "track_index", m.track_index);
    json::serialize_field_f32(o, "d_x", m.d_x);
    json::serialize_field_f32(o, "d_y", m.d_y);
    json::serialize_field_f32(o, "d_z", m.d_z);
    json::serialize_field_f64(o, "max_z", m.max_z);
}

void serialize_probe_anomaly(json::Writer& w, const ProbeAnomaly& a) {
    auto o = w.object();
    json::serialize_field_u32(o, "track_index", anomaly_track_index(a));
    json::serialize_field_string(o, "name", anomaly_name(a));
    json::serialize_field_string(o, "kind", anomaly_kind_text(a));
    json::serialize_field_string(o, "detail", a.detail);
}

void serialize_object_trajectory(json::Writer& w, const ObjectTrajectory& t) {
    auto o = w.object();
    json::serialize_field_vec_f32(o, "times", t.times);
    json::serialize_field_vec_u32(o, "object_track_indices", t.object_track_indices);
    json::serialize_field_vec_f32(o, "positions", t.positions);
}

void serialize_binaural_mode_counts(json::Writer& w, const BinauralModeCounts& c) {
    auto o = w.object();
    json::serialize_field_u64(o, "off", c.off);
    json::serialize_field_u64(o, "near", c.near);
    json::serialize_field_u64(o, "mid", c.mid);
    json::serialize_field_u64(o, "far", c.far);
}

void serialize_file_probe(json::Writer& w, const FileProbe& p) {
    auto o = w.object();
    json::serialize_field_string(o, "path", p.path);
    json::serialize_field_string(o, "format", p.format);
    json::serialize_field_static_str(o, "container", container_kind_word(p.container));
    json::serialize_field_bool(o, "is_rf64", p.is_rf64);
    json::serialize_field_u16(o, "channels", p.channels);
    json::serialize_field_u32(o, "sample_rate", p.sample_rate);
    json::serialize_field_u16(o, "bits_per_sample", p.bits_per_sample);
    json::serialize_field_f64(o, "duration_secs", p.duration_secs);
    json::serialize_field_u64(o, "file_bytes", p.file_bytes);
    json::serialize_field_bool(o, "has_chna", p.has_chna);
    json::serialize_field_bool(o, "has_axml", p.has_axml);
    json::serialize_field_bool(o, "has_dbmd", p.has_dbmd);
    json::serialize_field_vec_record(o, "beds", p.beds, serialize_probe_bed);
    json::serialize_field_vec_record(o, "objects", p.objects, serialize_probe_object);
    json::serialize_field_opt_bool(o, "is_dynamic", p.is_dynamic);
    json::serialize_field_vec_record(o, "anomalies", p.anomalies, serialize_probe_anomaly);
    json::serialize_field_opt_record(o, "dbmd", p.dbmd, serialize_dbmd_report);
    json::serialize_field_vec_record(o, "motion", p.motion, serialize_object_motion);
    json::serialize_field_opt_record(o, "trajectory", p.trajectory, serialize_object_trajectory);
    json::serialize_field_opt_string(o, "programme_start", p.programme_start);
    json::serialize_field_opt_record(o, "binaural_modes", p.binaural_modes, serialize_binaural_mode_counts);
    json::serialize_field_opt_static_str(
        o, "binaural_source",
        p.binaural_source ? std::optional<std::string_view>(binaural_source_word(*p.binaural_source)) : std::nullopt);
    if (p.iamf) json::serialize_field_record(o, "iamf", *p.iamf, serialize_iamf_probe);
}

void serialize_field_file_probe(json::ObjectWriter& o, std::string_view key, const FileProbe& p) {
    json::serialize_field_record(o, key, p, serialize_file_probe);
}

}  // namespace tavik
