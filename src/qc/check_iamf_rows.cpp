/*
 * Checks an IAMF stream from its parsed descriptors and turns them into report rows; no audio is
 * decoded. The entry point near the end returns a single mismatch row if the probe holds no IAMF
 * data, and otherwise collects rows for bitstream, container, profile, codec, elements, mixes and
 * declared loudness in a fixed order. The profile number guards the limit checks, because it
 * indexes a table of three entries. Channel totals come from the two public counting functions,
 * which report an unknown layout instead of guessing, so a limit is judged only on complete
 * counts.
 */
#include "qc/check_iamf_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "qc/check_names.hpp"
#include "qc/check_text.hpp"

namespace tavik {
namespace {

using S = CheckStatus;

// What IAMF v1.x allows per profile: 0 Simple, 1 Base, 2 Base-Enhanced.
struct ProfileLimits {
    std::uint64_t elements;
    std::uint64_t channels;
};
// Indexed directly by profile number, so the order is fixed and an index must be checked to be at
// most 2 first.
constexpr ProfileLimits kProfileLimits[] = {{1, 16}, {2, 18}, {28, 28}};

constexpr std::string_view kDeclaredNote =
        "values the encoder wrote into loudness_info() (BS.1770-4); QC reads them, it does not decode IAMF audio to "
        "re-measure";

// Callers pass k + 1, so that sub-mixes are numbered from 1 in the report.
std::string sub_mix_name(std::uint64_t mix_id, std::size_t k) { return fmt::format("mix {} sub-mix {}", mix_id, k); }

bool contains(std::span<const std::uint8_t> list, std::uint8_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The listing stops at a hundred lines; the count goes on. A description built without
// the reader has only its lines.
std::uint64_t problem_count(const IamfProbe& iamf) {
    return std::max<std::uint64_t>(iamf.problem_count, iamf.problems.size());
}

// The first condition that holds decides the row, from the most to the least severe: no header,
// parse problems, no frames, muting gains, later sequences. A Pass therefore means that none of
// them applied.
CheckItem bitstream_row(const IamfProbe& iamf) {
    constexpr std::string_view expected = "valid IA Sequence Header and descriptor OBUs";
    const std::string problems = fmt::format("{}", fmt::join(iamf.problems, "; "));
    if (!iamf.has_sequence_header)
        return make_check_item(rows::kIamfBitstream, S::Fail, expected, "no IA Sequence Header", problems);
    if (!iamf.problems.empty())
        return make_check_item(rows::kIamfBitstream, S::Fail, expected,
                               fmt::format("{} problem(s)", problem_count(iamf)), problems);
    // Descriptors without a frame: the twin of a data chunk without a whole frame.
    if (iamf.audio_frames == 0u)
        return make_check_item(rows::kIamfBitstream, S::Fail, expected, "no audio frame",
                               "the stream holds no sound: descriptors alone, nothing would play");
    // Muting gains are legal in the bitstream, so they give a Warn even though a player would
    // render silence.
    if (!iamf.cautions.empty())
        return make_check_item(rows::kIamfBitstream, S::Warn, expected,
                               fmt::format("parses cleanly; {} muting mix gain(s)", iamf.cautions.size()),
                               fmt::format("{}; a player renders silence there", fmt::join(iamf.cautions, "; ")));
    if (iamf.later_sequences == 0)
        return make_check_item(rows::kIamfBitstream, S::Pass, expected, "descriptors parse cleanly");
    return make_check_item(rows::kIamfBitstream, S::Warn, expected,
                           fmt::format("first IA Sequence parses cleanly; {} later sequence(s) not checked",
                                       iamf.later_sequences),
                           "the stream changes configuration mid-way (a new IA Sequence Header); QC reports the first "
                           "sequence only");
}

// MP4 passes under either rule. A raw stream is a Warn, not a Fail, where the platform wants MP4.
CheckItem container_row(const EclipsaRules& rules, const IamfProbe& iamf) {
    if (iamf.container == IamfContainer::Mp4)
        return make_check_item(rows::kContainer, S::Pass, rules.mp4_required ? "MP4" : ".iamf or MP4",
                               "MP4 ('iamf' track)");
    if (rules.mp4_required)
        return make_check_item(rows::kContainer, S::Warn, "MP4", "raw .iamf stream", rules.container_note);
    return make_check_item(rows::kContainer, S::Pass, ".iamf or MP4", "raw .iamf stream");
}

// Needs primary_profile to be set; check_iamf_rows tests that first. Only the primary profile
// decides the status, while a differing additional profile is merely shown.
CheckItem profile_row(const EclipsaRules& rules, const IamfProbe& iamf) {
    const std::uint8_t primary = *iamf.primary_profile;
    std::string actual = iamf_profile_name(primary);
    if (iamf.additional_profile && *iamf.additional_profile != primary)
        actual = fmt::format("{} (additional: {})", actual, iamf_profile_name(*iamf.additional_profile));
    if (contains(rules.allowed_profiles, primary))
        return make_check_item(rows::kIamfProfile, S::Pass, rules.profile_text, actual);
    // Tested after the allowed list, so a profile found in both passes. One found in neither
    // fails, with an explanation only from number 3 upwards.
    if (contains(rules.warned_profiles, primary))
        return make_check_item(rows::kIamfProfile, S::Warn, rules.profile_text, actual, rules.warned_profile_note);
    return make_check_item(rows::kIamfProfile, S::Fail, rules.profile_text, actual,
                           primary >= 3 ? "IAMF v2.0 profile: newer than the IAMF v1.x that Eclipsa Audio players decode"
                                        : "");
}

// Audio elements and channel count against the limits of the profile in force.
void append_profile_limit_rows(std::vector<CheckItem>& items, const IamfProbe& iamf) {
    const std::uint8_t primary = *iamf.primary_profile;
    std::uint8_t effective = primary;
    // The additional profile counts only if it is 1 or 2 and higher than the primary. Primary 0
    // with additional 1 gives the limits 2 elements and 18 channels; a higher number would index
    // past the table.
    if (iamf.additional_profile && (*iamf.additional_profile == 1 || *iamf.additional_profile == 2) &&
        *iamf.additional_profile > primary)
        effective = *iamf.additional_profile;
    const ProfileLimits limits = kProfileLimits[effective];
    const std::string profile = iamf_profile_name(effective);

    const std::uint64_t n = iamf.audio_elements.size();
    std::string expected = limits.elements == 1 ? fmt::format("1 ({} profile)", profile)
                                                : fmt::format("1–{} ({} profile)", limits.elements, profile);
    // Counts the elements of the whole stream, and zero fails as well as too many.
    items.push_back(make_check_item(rows::kAudioElements, (n == 0 || n > limits.elements) ? S::Fail : S::Pass,
                                    expected, fmt::format("{}", n), n == 0 ? "no Audio Element OBU" : ""));

    // The largest mix when the stream has mix presentations, else every element together.
    std::optional<std::uint64_t> total;
    const auto summaries = mix_channel_summaries(iamf);
    // Without mixes the elements are added up: 12 and 2 channels give 14. This branch must come
    // first, as all_of over no summaries would be true and give a total of 0.
    if (iamf.mix_presentations.empty()) {
        std::uint64_t sum = 0;
        bool known = true;
        for (const auto& e : iamf.audio_elements) {
            auto c = audio_element_channels(e);
            if (!c) known = false;
            else sum += *c;
        }
        if (known) total = sum;
    } else if (std::all_of(summaries.begin(), summaries.end(), [](const MixChannelSummary& s) { return s.complete; })) {
        std::uint64_t largest = 0;
        // Mixes are alternatives, so the largest one counts and not their sum.
        for (const auto& s : summaries) largest = std::max<std::uint64_t>(largest, s.channels);
        total = largest;
    }
    expected = fmt::format("≤ {} per mix ({} profile)", limits.channels, profile);
    // A total of zero is treated like an unknown one: skipped, not passed as being under the
    // limit.
    if (!total || *total == 0) {
        items.push_back(make_check_item(rows::kChannelCount, S::Skip, expected, kNotAnalyzed));
        return;
    }
    const std::string actual = fmt::format("{} channels", *total);
    if (*total > limits.channels) {
        items.push_back(make_check_item(rows::kChannelCount, S::Fail, expected, actual));
        return;
    }
    // A stream may stay within the additional profile's limits and still offer nothing to a player
    // of the primary one. With primary 0 and additional 1, a sole mix of 2 elements and 18
    // channels is within 2/18 but not within 1/16, so it fails; a further mix of 1 element and 12
    // channels would make it pass.
    const ProfileLimits own = kProfileLimits[primary];
    const bool fits_primary = std::any_of(summaries.begin(), summaries.end(), [&](const MixChannelSummary& s) {
        return s.element_count <= own.elements && s.complete && s.channels <= own.channels;
    });
    // With no mixes the summaries are empty and fits_primary is false, so the first test keeps
    // such a stream from failing here.
    if (!iamf.mix_presentations.empty() && !fits_primary) {
        items.push_back(make_check_item(
                rows::kChannelCount, S::Fail, expected, actual,
                fmt::format("no Mix Presentation fits the primary {} profile ({} elements / {} channels)",
                            iamf_profile_name(primary), own.elements, own.channels)));
        return;
    }
    items.push_back(make_check_item(rows::kChannelCount, S::Pass, expected, actual));
}

CheckItem codec_row(const EclipsaRules& rules, const IamfProbe& iamf) {
    // Needed before the all_of below, which would accept an empty list of configs.
    if (iamf.codec_configs.empty())
        return make_check_item(rows::kCodec, S::Fail, rules.codec_text, "no Codec Config OBU");
    // An empty list of allowed codecs fails any codec, unlike an empty list of sample rates, which
    // permits any rate. One config outside the list is enough to fail.
    const bool allowed = !rules.allowed_codecs.empty() &&
                         std::all_of(iamf.codec_configs.begin(), iamf.codec_configs.end(), [&](const IamfCodecConfig& c) {
                             return std::find(rules.allowed_codecs.begin(), rules.allowed_codecs.end(), c.codec) !=
                                    rules.allowed_codecs.end();
                         });
    return make_check_item(rows::kCodec, allowed ? S::Pass : S::Fail, rules.codec_text,
                           fmt::format("{}", fmt::join(codec_display_names(iamf), ", ")));
}

CheckItem iamf_sample_rate_row(const EclipsaRules& rules, const IamfProbe& iamf) {
    const std::string expected = rules.sample_rates_hz.empty()
                                         ? std::string("any rate the codec allows")
                                         : fmt::format("{}", fmt::join(rate_labels(rules.sample_rates_hz), " / "));
    // One config without a rate makes the row a Skip, which is also what makes the dereference in
    // the loop below valid.
    const bool readable = !iamf.codec_configs.empty() &&
                          std::all_of(iamf.codec_configs.begin(), iamf.codec_configs.end(),
                                      [](const IamfCodecConfig& c) { return c.sample_rate.has_value(); });
    if (!readable) return make_check_item(rows::kSampleRate, S::Skip, expected, "not readable");
    std::vector<std::uint32_t> rates;
    for (const auto& c : iamf.codec_configs) rates.push_back(*c.sample_rate);
    // unique removes only neighbouring duplicates, so the sort must come first: 48000, 44100,
    // 48000 becomes 44100, 48000.
    std::sort(rates.begin(), rates.end());
    rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
    const bool all_listed =
            rules.sample_rates_hz.empty() || std::all_of(rates.begin(), rates.end(), [&](std::uint32_t r) {
                return std::find(rules.sample_rates_hz.begin(), rules.sample_rates_hz.end(), r) !=
                       rules.sample_rates_hz.end();
            });
    return make_check_item(rows::kSampleRate, all_listed ? S::Pass : S::Fail, expected,
                           fmt::format("{}", fmt::join(rate_labels(rates), " / ")));
}

CheckItem iamf_bit_depth_row(const EclipsaRules& rules, const IamfProbe& iamf) {
    const std::string expected = rules.min_bit_depth == 0
                                         ? std::string("informational (no platform minimum)")
                                         : fmt::format("≥ {}-bit (LPCM / FLAC)", rules.min_bit_depth);
    std::optional<std::uint16_t> smallest;
    // Configs without a bit depth are passed over, so the row judges the smallest depth that is
    // known.
    for (const auto& c : iamf.codec_configs)
        if (c.bit_depth && (!smallest || *c.bit_depth < *smallest)) smallest = c.bit_depth;
    if (!smallest)
        return make_check_item(rows::kBitDepth, S::Skip, expected, "n/a", "lossy codec: no PCM word length");
    // With depths of 24 and 16 and a minimum of 24, the 16 decides and the row fails. A minimum of
    // 0 cannot fail, as no depth lies below it.
    return make_check_item(rows::kBitDepth, *smallest < rules.min_bit_depth ? S::Fail : S::Pass, expected,
                           fmt::format("{}-bit", *smallest));
}

// Loudspeaker layers are looked at before ambisonics, and an element with neither fails as
// unreadable.
CheckItem audio_element_row(const IamfAudioElement& e) {
    const std::string name = rows::audio_element(e.id);
    if (!e.layers.empty()) {
        std::vector<std::string> labels;
        bool all_v1 = true;
        for (const auto& l : e.layers) {
            labels.push_back(l.label);
            // A layer without a channel count has no layout known to IAMF v1.x; one such layer
            // fails the whole element, though the labels of the others are still listed.
            if (!l.channels) all_v1 = false;
        }
        return make_check_item(name, all_v1 ? S::Pass : S::Fail, "an IAMF v1.x loudspeaker layout",
                               fmt::format("channel-based {}", fmt::join(labels, " → ")),
                               e.layers.size() > 1 ? "scalable: lower layers are embedded for smaller speaker setups"
                                                   : "");
    }
    if (e.ambisonics_order) {
        // Order 3, for example, is shown as (3 + 1) * (3 + 1) = 16 channels.
        const std::uint64_t n = *e.ambisonics_order;
        return make_check_item(name, S::Pass, "ambisonics, (N+1)² channels",
                               fmt::format("scene-based, order {} ({} ch)", n, (n + 1) * (n + 1)));
    }
    return make_check_item(name, S::Fail, "channel-based or scene-based", fmt::format("{} (no readable layout)", e.kind));
}

// Layout type 2 with sound system 0 is the Stereo layout that mix_presentation_row asks for. A
// sub-mix without layouts returns false and so counts as missing.
bool declares_stereo_loudness(const IamfSubMix& sub) {
    return std::any_of(sub.layouts.begin(), sub.layouts.end(), [](const IamfLayoutLoudness& l) {
        return l.layout_type == 2 && l.sound_system == std::uint8_t{0};
    });
}

CheckItem mix_presentation_row(const IamfProbe& iamf) {
    if (iamf.mix_presentations.empty())
        return make_check_item(rows::kMixPresentation, S::Fail, "≥ 1 Mix Presentation OBU", "none");
    // Gathered over the whole stream, so that a single row can name each sub-mix at fault.
    std::vector<std::string> missing;
    for (const auto& mix : iamf.mix_presentations)
        for (std::size_t k = 0; k < mix.sub_mixes.size(); ++k)
            if (!declares_stereo_loudness(mix.sub_mixes[k])) missing.push_back(sub_mix_name(mix.id, k + 1));
    constexpr std::string_view expected = "every sub-mix declares Stereo (sound system A) loudness";
    constexpr std::string_view note = "IAMF requires it so every player can loudness-normalise";
    if (missing.empty())
        return make_check_item(rows::kMixPresentation, S::Pass, expected,
                               fmt::format("{} presentation(s)", iamf.mix_presentations.size()), note);
    return make_check_item(rows::kMixPresentation, S::Fail, expected,
                           fmt::format("no Stereo loudness in {}", fmt::join(missing, ", ")), note);
}

// Adds a loudness row and a peak row per sub-mix, or only a Warn when the values look like
// placeholders. The figures are those the encoder declared, so no loudness target is applied.
void append_declared_loudness_rows(std::vector<CheckItem>& items, const IamfProbe& iamf) {
    // A lone sub-mix keeps the plain row names; otherwise a suffix built from the mix id and the
    // sub-mix number tells the rows apart.
    const bool single = iamf.mix_presentations.size() == 1 && iamf.mix_presentations.front().sub_mixes.size() == 1;
    for (const auto& mix : iamf.mix_presentations) {
        for (std::size_t k = 0; k < mix.sub_mixes.size(); ++k) {
            const auto& layouts = mix.sub_mixes[k].layouts;
            // all_of is true for an empty list, so without this skip a sub-mix with no layouts
            // would be reported as all zeros. mix_presentation_row already fails it for the
            // missing Stereo loudness.
            if (layouts.empty()) continue;
            const std::string suffix = single ? std::string() : rows::sub_mix_suffix(mix.id, k + 1);
            const std::string loudness_name = fmt::format("{}{}", rows::kDeclaredLoudness, suffix);
            // The comparison with 0.0 is exact on purpose, as only untouched fields are meant. One
            // value that is not zero in any layout makes the whole set count as measured, and a
            // missing true peak does not prevent the match.
            const bool placeholders = std::all_of(layouts.begin(), layouts.end(), [](const IamfLayoutLoudness& l) {
                return l.integrated_lkfs == 0.0 && l.digital_peak_dbfs == 0.0 &&
                       (!l.true_peak_dbtp || *l.true_peak_dbtp == 0.0);
            });
            if (placeholders) {
                items.push_back(make_check_item(
                        loudness_name, S::Warn, "measured loudness for each layout", "all 0.0 (placeholder)",
                        "every loudness_info value is exactly 0.0 LKFS / dBFS: these may be placeholders rather than "
                        "measurements (a real programme at 0 LKFS integrated would be near full-scale noise), and "
                        "players normalise with them. Re-check the export's loudness measurement (the Eclipsa plugin "
                        "and iamf-tools measure)"));
                // Skips the peak row as well, since a peak of 0.0 from placeholder values would
                // otherwise pass.
                continue;
            }
            std::vector<std::string> parts;
            // Starts below any finite value, so that the first layout's peak is taken even when it
            // is strongly negative.
            double peak = -std::numeric_limits<double>::infinity();
            bool peak_is_true = false;
            for (const auto& l : layouts) {
                parts.push_back(fmt::format("{} {} LKFS", l.label, fixed_decimals(l.integrated_lkfs, 1)));
                // Within a layout the true peak is preferred to the sample peak; across layouts
                // the highest figure wins, and peak_is_true remembers its kind. With -1.0 dBTP in
                // one layout and only a -0.5 dBFS sample peak in another, the row shows -0.5 dBFS.
                // On a tie the earlier layout is kept.
                const double p = l.true_peak_dbtp ? *l.true_peak_dbtp : l.digital_peak_dbfs;
                if (p > peak) {
                    peak = p;
                    peak_is_true = l.true_peak_dbtp.has_value();
                }
            }
            items.push_back(make_check_item(loudness_name, S::Pass,
                                            "measured loudness for each layout (no published target)",
                                            fmt::format("{}", fmt::join(parts, " · ")), kDeclaredNote));
            // Exactly 0.0 still passes; only a peak above full scale warns.
            items.push_back(make_check_item(
                    fmt::format("{}{}", rows::kDeclaredPeak, suffix), peak > 0.0 ? S::Warn : S::Pass,
                    "≤ 0.0 (above full scale risks clipping unless the player attenuates or limits; no platform "
                    "target)",
                    peak_is_true ? fmt::format("{} dBTP", fixed_decimals(peak, 1))
                                 : fmt::format("{} dBFS sample peak (no true peak declared)", fixed_decimals(peak, 1)),
                    kDeclaredNote));
        }
    }
}

// Gives no row when no sub-mix lists a rendering mode. Otherwise the row informs, and only a
// reserved mode raises it to a Warn.
std::optional<CheckItem> headphone_rendering_row(const IamfProbe& iamf) {
    std::vector<std::string> names;
    std::vector<std::string> reserved_in;
    bool any_modes = false;
    bool binaural_layout = false;
    for (const auto& mix : iamf.mix_presentations) {
        for (std::size_t k = 0; k < mix.sub_mixes.size(); ++k) {
            const auto& sub = mix.sub_mixes[k];
            // Layout type 3 is the Binaural layout; it affects only the note of a passing row.
            for (const auto& l : sub.layouts)
                if (l.layout_type == 3) binaural_layout = true;
            for (std::uint8_t mode : sub.headphones_rendering_modes) {
                any_modes = true;
                std::string word = mode == 0 ? "stereo" : mode == 1 ? "binaural" : "reserved (IAMF v1.1)";
                // Keeps each word once, in the order of first appearance; modes 2 and 3 share one
                // word and so appear as a single entry.
                if (std::find(names.begin(), names.end(), word) == names.end()) names.push_back(word);
                // The places are collected separately, because the deduplicated words no longer
                // tell which sub-mix used a reserved mode.
                if (mode > 1) reserved_in.push_back(sub_mix_name(mix.id, k + 1));
            }
        }
    }
    if (!any_modes) return std::nullopt;
    const std::string actual = fmt::format("{}", fmt::join(names, ", "));
    if (!reserved_in.empty())
        return make_check_item(rows::kHeadphoneRendering, S::Warn, "informational", actual,
                               fmt::format("reserved headphones_rendering_mode in {}: Eclipsa (IAMF v1.x) players may "
                                           "not render it",
                                           fmt::join(reserved_in, ", ")));
    return make_check_item(rows::kHeadphoneRendering, S::Pass, "informational", actual,
                           binaural_layout ? "a Binaural layout with its own loudness is also declared" : "");
}

}  // namespace

// Returns no value when the layout is unknown, which callers must keep apart from zero channels.
std::optional<std::uint32_t> audio_element_channels(const IamfAudioElement& element) {
    if (!element.layers.empty()) {
        // Only the last layer counts, because the lower ones are embedded in it: a 2-channel layer
        // below a 12-channel one gives 12, not 14. If the last layer is unknown, no lower layer
        // stands in for it.
        const auto& last = element.layers.back();
        if (last.channels) return *last.channels;
        return std::nullopt;
    }
    if (element.ambisonics_channels) return *element.ambisonics_channels;
    return std::nullopt;
}

// Returns one summary per mix, in the order of the mix presentations. When complete is false,
// channels holds only the part that could be counted and must not be compared with a limit.
std::vector<MixChannelSummary> mix_channel_summaries(const IamfProbe& iamf) {
    std::vector<MixChannelSummary> out;
    for (const auto& mix : iamf.mix_presentations) {
        std::vector<std::uint64_t> ids;
        for (const auto& sub : mix.sub_mixes) ids.insert(ids.end(), sub.audio_element_ids.begin(), sub.audio_element_ids.end());
        // An element used by several sub-mixes counts once: ids 1, 2 and 2, 3 give three elements.
        // The sort brings equal ids together for unique.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        MixChannelSummary s;
        s.element_count = ids.size();
        s.complete = true;
        std::uint64_t channels = 0;
        for (std::uint64_t id : ids) {
            auto e = std::find_if(iamf.audio_elements.begin(), iamf.audio_elements.end(),
                                  [&](const IamfAudioElement& a) { return a.id == id; });
            // Stays empty both when the mix names an id that the stream lacks and when the
            // element's layout is unknown; either makes the summary incomplete.
            std::optional<std::uint32_t> c;
            if (e != iamf.audio_elements.end()) c = audio_element_channels(*e);
            if (!c) s.complete = false;
            else channels += *c;
        }
        // The sum is kept in 64 bits and capped here, so that an absurd total cannot wrap round to
        // a small number that would pass a limit.
        s.channels = static_cast<std::uint32_t>(std::min<std::uint64_t>(channels, std::numeric_limits<std::uint32_t>::max()));
        out.push_back(s);
    }
    return out;
}

// The comparison is case-sensitive, as codec ids are. An unlisted id is shown in quotes, so the
// report still says what was found.
std::string codec_display_name(std::string_view codec) {
    if (codec == "ipcm") return "LPCM";
    if (codec == "fLaC") return "FLAC";
    if (codec == "Opus") return "Opus";
    if (codec == "mp4a") return "AAC-LC";
    return fmt::format("unknown '{}'", codec);
}

std::vector<std::string> codec_display_names(const IamfProbe& iamf) {
    std::vector<std::string> out;
    for (const auto& c : iamf.codec_configs) out.push_back(codec_display_name(c.codec));
    return out;
}

// Covers both directions of a mismatch. The second answer names IAMF as the actual format without
// looking at the probe, so for a spec without Eclipsa rules the caller must already know that the
// file is IAMF. It returns a list so that the row can stand as the whole report.
std::vector<CheckItem> deliverable_format_mismatch_row(const DeliverySpec& spec, const FileProbe& probe) {
    if (spec.eclipsa) {
        // The order matters for the wording: the container is tested before the axml chunk, and
        // what is left over is called a plain WAV.
        std::string_view actual = probe.container == ContainerKind::Iamf ? "IAMF"
                                  : probe.container == ContainerKind::Mp4 ? "MP4 without an IAMF track"
                                  : probe.has_axml                        ? "ADM BWF (Dolby Atmos)"
                                                                          : "WAV";
        return {make_check_item(rows::kDeliverableFormat, S::Fail, "IAMF (.iamf, or MP4 with an 'iamf' track)", actual,
                                "this spec checks Eclipsa Audio (IAMF) deliverables; pick a Dolby Atmos spec for ADM "
                                "BWF")};
    }
    return {make_check_item(rows::kDeliverableFormat, S::Fail, "ADM BWF (Dolby Atmos)", "IAMF (Eclipsa Audio)",
                            "this spec checks Dolby Atmos ADM BWF masters; pick an Eclipsa Audio spec for this file")};
}

// Row order is the report order. A failing row does not stop the later ones, so one run shows the
// problems of each part; only missing IAMF data ends the check early.
std::vector<CheckItem> check_iamf_rows(const DeliverySpec& spec, const EclipsaRules& rules, const FileProbe& probe) {
    if (!probe.iamf) return deliverable_format_mismatch_row(spec, probe);
    const IamfProbe& iamf = *probe.iamf;
    std::vector<CheckItem> items;
    items.push_back(bitstream_row(iamf));
    items.push_back(container_row(rules, iamf));
    // Without a profile neither the profile row nor the limits can be worked out, so one Skip
    // takes their place and the codec rows still follow.
    if (!iamf.primary_profile) {
        items.push_back(make_check_item(rows::kIamfProfile, S::Skip, rules.profile_text, "unreadable"));
    } else {
        items.push_back(profile_row(rules, iamf));
        // Adds a row only when there are too many configs; the case of none is reported by
        // codec_row.
        if (iamf.codec_configs.size() > 1)
            items.push_back(make_check_item(rows::kCodecConfigs, S::Fail, "1 (IAMF v1.x)",
                                            fmt::format("{}", iamf.codec_configs.size()),
                                            "IAMF v1.1 profiles allow only one unique Codec Config OBU"));
        // Keeps newer profile numbers away from the three-entry limits table; for those no element
        // or channel row appears.
        if (*iamf.primary_profile <= 2) append_profile_limit_rows(items, iamf);
    }
    items.push_back(codec_row(rules, iamf));
    items.push_back(iamf_sample_rate_row(rules, iamf));
    items.push_back(iamf_bit_depth_row(rules, iamf));
    for (const auto& e : iamf.audio_elements) items.push_back(audio_element_row(e));
    items.push_back(mix_presentation_row(iamf));
    append_declared_loudness_rows(items, iamf);
    if (auto row = headphone_rendering_row(iamf)) items.push_back(std::move(*row));
    return items;
}

}  // namespace tavik
