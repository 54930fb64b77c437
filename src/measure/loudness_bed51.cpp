/*
 * Decides whether a master can be measured through a fixed 5.1 downmix and, if so, builds the
 * source-by-12 gain matrix for it. build_bed51_plan_with first tests sample rate, downmix metadata
 * and trims, then turns the trims into a surround and a height level. Objects and then beds claim
 * source channels and fill their matrix rows, beds through the role table and bed_gains. Both
 * share one record of claimed channels, so two entries on the same channel refuse the plan.
 * Channels left unclaimed are reported as unused.
 */
#include "measure/loudness_bed51.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/text.hpp"

namespace tavik {
namespace {

// canonical_five_one_bed uses the numeric values as indices and compares them with kFiveOneRoles,
// so the six plain 5.1 roles must stay first.
enum class Role : std::uint8_t {
    Left, Right, Centre, Lfe, LeftSurround, RightSurround,
    LeftSide, RightSide, LeftRear, RightRear, LeftTop, RightTop,
};

// Labels must be stored as normalise_bed51_label would return them, in lower case without spaces,
// underscores or hyphens, or they can never match.
struct RoleRow {
    Role role;
    std::array<std::string_view, 3> labels;  // normalised spellings; empty = none
    Vec3f expected;
    // At 96 kHz a bed whose row says false is skipped and its channel ends up in unused_channels.
    bool kept_at_96k;
};

// LeftSurround and LeftRear expect the same position, as do their right counterparts, so only the
// label tells them apart.
constexpr std::array<RoleRow, 12> kRoles = {{
    {Role::Left, {"l", "left", "roomcentricleft"}, {-1, 1, 0}, true},
    {Role::Right, {"r", "right", "roomcentricright"}, {1, 1, 0}, true},
    {Role::Centre, {"c", "center", "roomcentriccenter"}, {0, 1, 0}, true},
    {Role::Lfe, {"lfe", "roomcentriclfe", ""}, {-1, 1, -1}, true},
    {Role::LeftSurround, {"leftsurround", "roomcentricleftsurround", ""}, {-1, -1, 0}, true},
    {Role::RightSurround, {"rightsurround", "roomcentricrightsurround", ""}, {1, -1, 0}, true},
    {Role::LeftSide, {"lss", "leftsidesurround", "roomcentricleftsidesurround"}, {-1, 0, 0}, false},
    {Role::RightSide, {"rss", "rightsidesurround", "roomcentricrightsidesurround"}, {1, 0, 0}, false},
    {Role::LeftRear, {"lrs", "leftrearsurround", "roomcentricleftrearsurround"}, {-1, -1, 0}, true},
    {Role::RightRear, {"rrs", "rightrearsurround", "roomcentricrightrearsurround"}, {1, -1, 0}, true},
    {Role::LeftTop, {"lts", "lefttopsurround", "roomcentriclefttopsurround"}, {-1, 0, 1}, false},
    {Role::RightTop, {"rts", "righttopsurround", "roomcentricrighttopsurround"}, {1, 0, 1}, false},
}};

// The first six rows are the roles of a plain 5.1 bed.
constexpr std::size_t kFiveOneRoles = 6;

// Skipping empty entries matters: an unlabelled bed would otherwise match the padding in the Lfe
// row. The returned pointer refers to the static table and stays valid.
const RoleRow* find_role(std::string_view normalised) {
    for (const RoleRow& r : kRoles)
        for (std::string_view l : r.labels)
            if (!l.empty() && l == normalised) return &r;
    return nullptr;
}

// Bed gain constants of the 5.1 downmix.
constexpr float kMinus3Db = 0.70710677f;
constexpr float kDirectSurroundFront = 0.50059325f;
constexpr float kDirectSurroundBack = 1.208539f;
constexpr float kFoldSurround = 1.4158915f;
constexpr float kProLogicSurround = 1.3210448f;
constexpr float kProLogicCross = 0.35397288f;

struct OutGain {
    std::size_t out;
    float gain;
};
// Only the first n entries count; with n = 0 the matrix row stays silent.
struct RowGains {
    std::array<OutGain, 2> g{};
    std::size_t n = 0;
};

// Here e is the surround level and h the height level. Outputs 0-5 are L R C LFE Ls Rs, and no
// role reaches 6-11. Front, centre and LFE beds pass at unity whatever the trims.
RowGains bed_gains(Role role, DownmixMode mode, float e, float h) {
    auto one = [](std::size_t o, float g) { return RowGains{{{{o, g}, {0, 0.0f}}}, 1}; };
    auto two = [](std::size_t o1, float g1, std::size_t o2, float g2) { return RowGains{{{{o1, g1}, {o2, g2}}}, 2}; };
    const bool left = role == Role::LeftSurround;
    switch (role) {
        case Role::Left: return one(0, 1.0f);
        case Role::Right: return one(1, 1.0f);
        case Role::Centre: return one(2, 1.0f);
        case Role::Lfe: return one(3, 1.0f);
        case Role::LeftSurround:
        case Role::RightSurround: {
            // For the left surround this gives front 0, own 4, other 5. In Direct mode with e = 1
            // it feeds about 0.50 to L and 1.21 to Ls.
            const std::size_t front = left ? 0 : 1, own = left ? 4 : 5, other = left ? 5 : 4;
            switch (mode) {
                case DownmixMode::Direct:
                    return two(front, kDirectSurroundFront * e, own, kDirectSurroundBack * e);
                case DownmixMode::DirectRoomBalance:
                case DownmixMode::LoRo: return one(own, kFoldSurround * e);
                case DownmixMode::ProLogicIIx:
                    return two(own, kProLogicSurround * e, other, kProLogicCross * e);
            }
            return {};
        }
        // Equal -3 dB shares to front and surround keep the summed power at e squared.
        case Role::LeftSide: return two(0, kMinus3Db * e, 4, kMinus3Db * e);
        case Role::RightSide: return two(1, kMinus3Db * e, 5, kMinus3Db * e);
        case Role::LeftRear: return one(4, e);
        case Role::RightRear: return one(5, e);
        // h already contains the -3 dB factor, so it is not applied again here.
        case Role::LeftTop: return two(0, h, 4, h);
        case Role::RightTop: return two(1, h, 5, h);
    }
    return {};
}

// Both ends are included: -12.0 and 6.0 pass, while an absent or non-finite value fails.
bool in_trim_range(const std::optional<float>& v) {
    return v && std::isfinite(*v) && *v >= -12.0f && *v <= 6.0f;
}

// The slot-1 trim block ("5.1 and 2.0 downmix") when it is manual with neutral balances
// and all three trims in range.
const TrimBlock* manual_five_one_trims(const DbmdReport& d) {
    if (!d.atmos_trims || d.atmos_trims->blocks.size() < 2) return nullptr;
    const TrimBlock& b = d.atmos_trims->blocks[1];
    if (b.mode != TrimMode::Manual) return nullptr;
    if (b.overhead_balance != std::int16_t{0} || b.listener_balance != std::int16_t{0}) return nullptr;
    if (!in_trim_range(b.center_db) || !in_trim_range(b.surround_db) || !in_trim_range(b.height_db)) return nullptr;
    // Points into the caller's report, so it is valid only while that report lives.
    return &b;
}

// A fold-down is only defined for a canonical six-channel 5.1 bed and nothing else.
bool canonical_five_one_bed(const RenderPlan& plan) {
    if (plan.source_channels != 6 || plan.beds.size() != 6 || !plan.objects.empty()) return false;
    // Six beds without a repeated role, all below kFiveOneRoles, mean that each of the six roles
    // occurs exactly once.
    std::array<bool, kFiveOneRoles> seen{};
    for (const PlanBed& bed : plan.beds) {
        const RoleRow* r = find_role(normalise_bed51_label(bed.label));
        if (!r) return false;
        const auto i = static_cast<std::size_t>(r->role);
        if (i >= kFiveOneRoles || seen[i]) return false;
        seen[i] = true;
    }
    return true;
}

bool near_expected(const Vec3f& p, const Vec3f& e) {
    for (std::size_t i = 0; i < 3; ++i)
        if (!std::isfinite(p[i]) || !(std::fabs(p[i] - e[i]) <= 0.000001f)) return false;
    return true;
}

// The 5.1 render is static: its plan is the input plan without what the 7.1.4 render
// moves by (the keyframes and the objects' blocks), which hours of automation in short
// blocks make tens of MB each, and which a copy would hold through the whole pass.
RenderPlan static_copy(const RenderPlan& plan, std::vector<float> matrix) {
    RenderPlan out;
    out.beds = plan.beds;
    out.objects.reserve(plan.objects.size());
    for (const PlanObject& o : plan.objects) {
        PlanObject c;
        c.name = o.name;
        c.track_index = o.track_index;
        c.position = o.position;
        c.gain = o.gain;
        c.block_count = o.block_count;
        c.first_duration = o.first_duration;
        c.is_approximate = o.is_approximate;
        out.objects.push_back(std::move(c));
    }
    out.static_matrix = std::move(matrix);
    out.object_tracks = plan.object_tracks;
    out.bed_labels = plan.bed_labels;
    out.is_dynamic = false;
    out.source_channels = plan.source_channels;
    out.repeated_object_entries = plan.repeated_object_entries;
    return out;
}

}  // namespace

// "Left-Side Surround" becomes "leftsidesurround"; any other punctuation stays and prevents a
// match.
std::string normalise_bed51_label(std::string_view label) {
    std::string out = ascii_lower(label);
    std::erase_if(out, [](char ch) { return ch == ' ' || ch == '_' || ch == '-'; });
    return out;
}


std::optional<Bed51Plan> build_bed51_plan_with(const WavInfo& info, const RenderPlan& plan, const DbmdReport& dbmd) {
    const std::uint32_t rate = info.sample_rate;
    if (rate != 48000 && rate != 96000) return std::nullopt;
    if (!dbmd.atmos_downmix) return std::nullopt;
    const AtmosDownmix& downmix = *dbmd.atmos_downmix;
    if (downmix.bed_distribution != 2 || !dbmd.measurement_metadata_valid) return std::nullopt;
    if (downmix.mode != DownmixMode::Direct && !canonical_five_one_bed(plan)) return std::nullopt;
    // One bypass entry per source channel is required, so the test that follows covers them all; a
    // single non-zero entry refuses the plan.
    if (!dbmd.trim_bypass || dbmd.trim_bypass->size() != plan.source_channels) return std::nullopt;
    if (std::any_of(dbmd.trim_bypass->begin(), dbmd.trim_bypass->end(), [](std::uint8_t b) { return b != 0; }))
        return std::nullopt;
    const TrimBlock* trims = manual_five_one_trims(dbmd);
    if (!trims) return std::nullopt;
    if (plan.beds.empty() && plan.objects.empty()) return std::nullopt;

    // Dereferencing is sound because manual_five_one_trims returned a block only with all three
    // trims present.
    const float surround_db = *trims->surround_db;
    const float height_db = *trims->height_db;
    // A boost is capped to 0 dB: a trim of +3 gives 0, while -6 stays -6.
    const float surround_cut = std::min(surround_db, 0.0f);
    // Surround level on the renderer's coarse level cubic; height as an exact level at -3 dB.
    const float e = static_cast<float>(level_from_db(quantise_trim_db(surround_cut), kCoarseLevelCubic));
    // A height trim of -6 dB gives 0.5012 × 0.7071, about 0.354.
    const float h = std::pow(10.0f, height_db / 20.0f) * kMinus3Db;

    const std::uint64_t channels = plan.source_channels;
    // Row-major by source channel: channel 4 to output 5 is element 4 × 12 + 5 = 53.
    std::vector<float> matrix(channels * 12, 0.0f);
    std::vector<bool> used(channels, false);
    // Track numbers are 1-based and the returned row is 0-based. Zero is rejected before the
    // subtraction, which would otherwise wrap.
    auto claim = [&](std::uint32_t track_index) -> std::optional<std::uint64_t> {
        if (track_index < 1 || track_index > channels || used[track_index - 1]) return std::nullopt;
        used[track_index - 1] = true;
        return track_index - 1;
    };

    Bed51Plan out;
    std::vector<ObjectMotion51> motions;
    // Six channels of 24 bits make 18 bytes a frame, so 8,640,000 bytes are 480,000 frames, or 10
    // s at 48 kHz. A zero frame size yields no frames instead of a division by zero.
    const std::uint64_t frame_bytes = std::uint64_t{info.channels} * (info.bits_per_sample / 8);
    const std::uint64_t frames = frame_bytes == 0 ? 0 : info.data_size / frame_bytes;
    const double duration = static_cast<double>(frames) / rate;
    const double tolerance = 1.0 / rate;

    // An object that does not qualify is skipped rather than refusing the plan; unless a later
    // entry claims its channel, that channel is listed as unused.
    for (const PlanObject& obj : plan.objects) {
        std::optional<ObjectMotion51> motion;
        if (obj.block_count > 1) {
            motion = build_object_motion51(obj, frames, rate);
            if (!motion) continue;
        } else {
            // A single-block object must last the whole programme to within one frame, since its
            // row holds for the entire render.
            const bool whole_programme = obj.first_duration && std::fabs(*obj.first_duration - duration) <= tolerance;
            if (obj.is_approximate || obj.block_count != 1 || (obj.gain != 0.0f && obj.gain != 1.0f) ||
                !whole_programme)
                continue;
        }
        const auto gains = motion51_gains(obj.position[0], obj.position[1], obj.position[2], obj.gain, surround_db,
                                          height_db);
        if (!gains) continue;
        // Claimed only once the gains exist, so that a skipped object does not mark its channel as
        // used.
        const auto row = claim(obj.track_index);
        if (!row) return std::nullopt;
        out.object_channels.push_back(*row);
        if (motion) motions.push_back(std::move(*motion));
        for (const auto& [o, g] : *gains) matrix[*row * 12 + o] = g;
    }

    // Beds are stricter than objects: an unexpected gain, block count or position refuses the
    // whole plan.
    for (const PlanBed& bed : plan.beds) {
        if (bed.has_unhandled_gain || bed.block_count != 1 || (bed.gain && *bed.gain != 1.0f)) return std::nullopt;
        const RoleRow* role = find_role(normalise_bed51_label(bed.label));
        // At 96 kHz an unknown label is skipped like a dropped role; at 48 kHz the next test
        // refuses it.
        if (rate == 96000 && (!role || !role->kept_at_96k)) continue;
        if (!role) return std::nullopt;
        if (!bed.position || !near_expected(*bed.position, role->expected)) return std::nullopt;
        const auto row = claim(bed.track_index);
        if (!row) return std::nullopt;
        const RowGains g = bed_gains(role->role, downmix.mode, e, h);
        for (std::size_t i = 0; i < g.n; ++i) matrix[*row * 12 + g.g[i].out] = g.g[i].gain;
    }

    // Must run before the next statement, which moves the matrix away.
    out.motion = build_motion51_plan(std::move(motions), matrix, surround_cut, height_db, rate);
    out.plan = static_copy(plan, std::move(matrix));
    for (std::uint64_t c = 0; c < channels; ++c)
        if (!used[c]) out.unused_channels.push_back(c);
    out.fold_down = downmix.mode != DownmixMode::Direct;
    out.pro_logic = downmix.mode == DownmixMode::ProLogicIIx;
    return out;
}


}  // namespace tavik
