/*
 * Checks a parameter block against the definition its descriptor left in the state. The values are
 * read to prove that the fields fit and are then dropped; a successful read leaves at most a
 * caution about a muting mix gain. The timing is settled first, from the definition or from the
 * block, then the subblock count is held against the bytes left, and only then are the subblocks
 * walked.
 */
#include <bit>

#include <fmt/format.h>

#include "core/try.hpp"
#include "readers/iamf_obu.hpp"

namespace tavik {
namespace {

// The fewest bytes one subblock's data of this parameter takes, its duration left out.
std::uint64_t least_subblock_bytes(const IamfParseState::ParamDefinition& def) {
    // These are lower bounds on what read_subblock_data consumes and must change along with it; a
    // figure too high would refuse valid blocks.
    switch (def.type) {
        case 0: return 3;  // animation type and a start value
        case 1: return 1;  // dmixp_mode
        case 2: return def.recon_layers;
        default: return 1;
    }
}

Status read_mix_gain(IamfBitReader& r, std::uint64_t id, IamfProbe& probe, IamfParseState& state) {
    TRY_ASSIGN(animation, read_leb128(r));
    if (animation > 2) return failf("parameter block {}: unknown animation type {}", id, animation);
    TRY_ASSIGN(start, r.read_u16());
    // Each animation type adds to the one before: with a one-byte type field, 0 takes 3 bytes, 1
    // takes 5 and 2 takes 8.
    if (animation >= 1) TRY(r.read_u16());  // end_point_value
    if (animation == 2) {
        TRY(r.read_u16());  // control_point_value
        TRY(r.read_u8());   // control_point_relative_time
    }
    // A fade ends at -128 dB by design; a step to it holds the element or the mix silent.
    if (animation == 0 && static_cast<std::int16_t>(start) == kIamfMutingGain && state.muted_params.insert(id).second)
        probe.cautions.push_back(fmt::format("parameter {}: a mix gain block mutes its output (-128 dB)", id));
    return {};
}

Status read_subblock_data(IamfBitReader& r, const IamfParseState::ParamDefinition& def, std::uint64_t id,
                          IamfProbe& probe, IamfParseState& state) {
    if (def.type == 0) return read_mix_gain(r, id, probe, state);
    if (def.type == 1) {
        TRY(r.read_u8());  // dmixp_mode
        return {};
    }
    if (def.type == 2) {
        for (std::uint64_t layer = 0; layer < def.recon_layers; ++layer) {
            TRY_ASSIGN(flags, read_leb128(r));
            // Each set bit in the flags stands for one byte that follows: flags of 5 have two bits
            // set, so two bytes are skipped.
            TRY(r.skip_bytes(static_cast<std::uint64_t>(std::popcount(flags))));
        }
        return {};
    }
    TRY_ASSIGN(size, read_leb128(r));
    return r.skip_bytes(size);
}

}  // namespace

Status parse_iamf_parameter_block(IamfBitReader& r, IamfProbe& probe, IamfParseState& state) {
    TRY_ASSIGN(id, read_leb128(r));
    const auto found = state.params.find(id);
    if (found == state.params.end()) return failf("parameter block for parameter {}, which no descriptor defines", id);
    const IamfParseState::ParamDefinition def = found->second;
    std::uint64_t duration = def.duration;
    std::uint64_t constant = def.constant_subblock_duration;
    std::uint64_t count = def.num_subblocks;
    if (def.mode) {
        TRY_ASSIGN(own_duration, read_leb128(r));
        TRY_ASSIGN(own_constant, read_leb128(r));
        duration = own_duration;
        constant = own_constant;
        if (duration == 0) return failf("parameter block {} has a duration of 0", id);
        if (constant == 0) {
            TRY_ASSIGN(n, read_leb128(r));
            count = n;
            if (count == 0) return failf("parameter block {} declares no subblock", id);
        }
    }
    // Rounds up, so a shorter last subblock counts too: a duration of 960 in steps of 256 gives 3
    // + 1 = 4.
    if (constant != 0) count = duration / constant + (duration % constant != 0);
    // Nothing is allocated per subblock, but a count the bytes cannot hold is refused
    // before it is walked.
    const bool own_durations = def.mode && constant == 0;
    const std::uint64_t least = least_subblock_bytes(def) + (own_durations ? 1 : 0);
    // Dividing the bytes left avoids a product that could overflow. With 10 bytes left and at
    // least 3 per subblock, 3 subblocks pass and 4 are refused.
    if (least > 0 && count > r.remaining_bytes() / least)
        return failf("parameter block {} declares {} subblocks in {} bytes", id, count, r.remaining_bytes());
    // Recon gain without layers has empty subblocks, so the bytes set no limit on the count;
    // returning here avoids walking it.
    if (least == 0) return {};
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (own_durations) {
            TRY_ASSIGN(d, read_leb128(r));
            sum += d;
        }
        TRY(read_subblock_data(r, def, id, probe, state));
    }
    // The sum is known only after the walk, so a caution raised by a subblock stays even when this
    // check fails.
    if (own_durations && sum != duration)
        return failf("parameter block {}: subblock durations add up to {}, not its duration {}", id, sum, duration);
    return {};
}

}  // namespace tavik
