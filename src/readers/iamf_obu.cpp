/*
 * Processes a stream one OBU at a time: read_obu strips the optional leading fields, dispatches on
 * the type and turns a failure into a problem line, so the caller can go on with the next OBU.
 * IamfParseState carries what must outlast a call, such as the descriptors met and the frame
 * counters. Parameter blocks and frames are judged against the descriptors read so far, so the
 * OBUs must come in stream order. check_iamf_references belongs after the last OBU, and
 * finish_iamf_problems after that, because its closing line sums up all dropped problems.
 */
#include "readers/iamf_obu.hpp"

#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/names.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/try.hpp"

namespace tavik {
namespace {

Status parse_sequence_header(const ObuHeader& h, IamfBitReader& r, IamfProbe& probe) {
    if (probe.has_sequence_header) {
        // A further header that is not a redundant copy starts a new sequence, and a non-zero
        // count stops descriptors, parameter blocks and frame counting. Holding at the maximum
        // keeps the count from wrapping to 0 and switching them on again.
        if (!h.redundant && probe.later_sequences < std::numeric_limits<std::uint32_t>::max()) ++probe.later_sequences;
        return {};
    }
    TRY_ASSIGN(code, r.read_u32());
    const auto bytes = iamf_be_bytes(code);
    if (std::memcmp(bytes.data(), "iamf", 4) != 0)
        return failf("IA Sequence Header ia_code is {}, not 'iamf'", quoted_text(utf8_lossy(bytes)));
    // Set only after the code matched, so a header with a wrong code does not keep a later one
    // from being taken as the first.
    probe.has_sequence_header = true;
    TRY_ASSIGN(primary, r.read_u8());
    probe.primary_profile = primary;
    TRY_ASSIGN(additional, r.read_u8());
    probe.additional_profile = additional;
    return {};
}

Status parse_audio_frame(const ObuHeader& h, IamfBitReader& r, std::span<const std::uint8_t> payload, IamfProbe& probe,
                         IamfParseState& state) {
    std::uint64_t substream = 0;
    if (h.obu_type == 5) {
        TRY_ASSIGN(explicit_id, read_leb128(r));
        substream = explicit_id;
    } else {
        // Types 6 to 23 imply their substream: 6 stands for 0 and 23 for 17. The dispatcher lets
        // only types 5 to 23 in here.
        substream = h.obu_type - 6u;
    }
    if (probe.later_sequences > 0) return {};
    // A frame of a substream no element carries is one a decoder cannot place.
    if (state.known_elements != probe.audio_elements.size()) {
        state.known_substreams.clear();
        for (const auto& e : probe.audio_elements) state.known_substreams.insert(e.substream_ids.begin(), e.substream_ids.end());
        state.known_elements = probe.audio_elements.size();
    }
    // The increment sits inside the condition, so every orphan frame is counted while only the
    // first stores its id. This comes before the filter below so that frames of all substreams are
    // checked.
    if (!state.known_substreams.contains(substream) && state.orphan_frames++ == 0) state.first_orphan = substream;
    if (!state.first_substream) state.first_substream = substream;
    // Frames are counted on one substream only; two substreams of 100 frames each give 100, not
    // 200.
    if (*state.first_substream != substream) return {};
    ++state.frames;
    if (h.trimming) {
        // A second reader starts at the front of the payload because read_obu has already moved
        // past the trimming fields there.
        IamfBitReader t(payload);
        TRY_ASSIGN(at_end, read_leb128(t));
        TRY_ASSIGN(at_start, read_leb128(t));
        state.trimmed_samples = sat_add(sat_add(state.trimmed_samples, at_end), at_start);
    }
    return {};
}

// The body of read_obu: dispatch by type, with the repeat rule for descriptors.
Status parse_iamf_descriptors(const ObuHeader& h, IamfBitReader& body, std::span<const std::uint8_t> payload,
                              IamfProbe& probe, IamfParseState& state) {
    const auto type = h.obu_type;
    if (type <= 2) {
        if (probe.later_sequences > 0) return {};
        // The id is read from a copy, leaving the body at its start for the digest and for the
        // family's reader, which reads the id again.
        IamfBitReader peek = body;
        TRY_ASSIGN(id, read_leb128(peek));
        const auto body_bytes = body.rest();
        IamfParseState::SeenDescriptor seen{body_bytes.size(), sha256(body_bytes)};
        // The type is part of the key, so a codec config and an audio element may share an id. The
        // entry is made before parsing and stays if parsing fails, so an identical copy is not
        // parsed or reported a second time.
        auto [it, inserted] = state.seen.try_emplace({id, type}, seen);
        if (!inserted) {
            if (it->second == seen) return {};  // a redundant copy
            return failf("two different descriptors share id {}", id);
        }
        if (type == 0) return parse_iamf_codec_config(body, probe, state);
        if (type == 1) return parse_iamf_audio_element(body, probe, state);
        return parse_iamf_mix_presentation(body, probe, state);
    }
    if (type == 31) return parse_sequence_header(h, body, probe);
    if (type >= 5 && type <= 23) return parse_audio_frame(h, body, payload, probe, state);
    if (type == 3 && probe.later_sequences == 0) return parse_iamf_parameter_block(body, probe, state);
    return {};  // temporal delimiters, reserved types, what follows a new sequence
}

}  // namespace

void add_iamf_problem(IamfProbe& probe, IamfParseState& state, std::string text) {
    ++probe.problem_count;
    // The total rises even when the line is dropped: after 103 problems, 100 are listed and 3 are
    // counted as dropped.
    if (probe.problems.size() < kIamfMaxProblems) probe.problems.push_back(std::move(text));
    else ++state.dropped_problems;
}

void finish_iamf_problems(IamfProbe& probe, const IamfParseState& state) {
    if (state.dropped_problems > 0)
        probe.problems.push_back(fmt::format("\u2026 and {} more problems", state.dropped_problems));
}

void read_obu(const ObuHeader& h, std::span<const std::uint8_t> payload, IamfProbe& probe, IamfParseState& state) {
    IamfBitReader r(payload);
    // The lambda gives TRY a function to return from, so an early exit ends up in `result` instead
    // of leaving read_obu.
    auto result = [&]() -> Status {
        if (h.trimming) {
            TRY(read_leb128(r));
            TRY(read_leb128(r));
        }
        if (h.extension) {
            TRY_ASSIGN(ext_size, read_leb128(r));
            TRY(r.skip_bytes(ext_size));
        }
        IamfBitReader body(r.rest());
        return parse_iamf_descriptors(h, body, payload, probe, state);
    }();
    if (!result) add_iamf_problem(probe, state, fmt::format("OBU type {}: {}", h.obu_type, result.error().full()));
}

void check_iamf_references(IamfProbe& probe, IamfParseState& state) {
    std::unordered_map<std::uint64_t, const IamfCodecConfig*> configs;
    for (const auto& c : probe.codec_configs) configs.try_emplace(c.id, &c);
    std::unordered_set<std::uint64_t> element_ids;
    for (const auto& e : probe.audio_elements) element_ids.insert(e.id);

    std::vector<std::string> found;
    for (const auto& e : probe.audio_elements)
        if (!configs.contains(e.codec_config_id))
            found.push_back(fmt::format("audio element {} references codec config {}, which is not in the stream", e.id,
                                        e.codec_config_id));
    std::unordered_map<std::uint64_t, std::uint64_t> claimed;
    for (const auto& e : probe.audio_elements) {
        for (auto sid : e.substream_ids) {
            // The first claimant stays in the map: a substream listed by elements 1, 2 and 3 gives
            // one line for 1 and 2 and another for 1 and 3.
            auto [it, fresh] = claimed.try_emplace(sid, e.id);
            if (!fresh)
                found.push_back(fmt::format("audio substream {} is claimed by audio elements {} and {}", sid, it->second, e.id));
        }
        auto c = configs.find(e.codec_config_id);
        // A missing config was reported above and is passed over here. An absent ambisonics_mode
        // compares unequal to 1, so channel-based elements do not match.
        if (c != configs.end() && c->second->codec == "ipcm" && e.ambisonics_mode == 1u)
            found.push_back(fmt::format("audio element {}: LPCM ambisonics must use MONO mode, not PROJECTION", e.id));
    }
    for (const auto& m : probe.mix_presentations)
        for (const auto& s : m.sub_mixes)
            for (auto id : s.audio_element_ids)
                if (!element_ids.contains(id))
                    found.push_back(
                        fmt::format("mix presentation {} references audio element {}, which is not in the stream", m.id, id));
    // One line covers all orphan frames; it names the first substream even when the count includes
    // others.
    if (state.orphan_frames > 0)
        found.push_back(fmt::format("{} audio frame(s) of substream {}, which no audio element carries",
                                    state.orphan_frames, state.first_orphan));
    for (auto& p : found) add_iamf_problem(probe, state, std::move(p));
}

}  // namespace tavik
