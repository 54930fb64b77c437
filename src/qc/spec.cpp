/*
 * Holds the built-in table of delivery targets and answers lookups on it. Constants are built from
 * the bottom up: rate lists, note texts and rule records come first, then kSpecs refers to them,
 * so one shared list can serve several targets. Callers read the whole table through
 * delivery_specs, or go from an id to an entry with find_spec and, when that gives null, get the
 * error wording from unknown_spec_text. For listings, list_spec_rows copies four texts per entry
 * into rows that the serialize functions write as JSON. The table is constant, so no call order
 * matters and nothing here changes at run time.
 */
#include "qc/spec.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik {
namespace {

// Lower edge for targets that publish only a loudness maximum. No finite level compares below
// minus infinity, so only the upper edge can be missed. loudness_window_text also recognises this
// exact value and prints "≤ -18 LUFS"; a very low finite number such as -200 would be printed as a
// range instead.
constexpr double kNoLowerBound = -std::numeric_limits<double>::infinity();
// NTSC rates as the quotients 24/1.001 and 30/1.001, the same doubles the timecode reader
// gives for these codes (30/1.001 is one step above the nearest double of 30000/1001).
constexpr double kFps23_976 = 24.0 / 1.001;
// Keep the division as written: a literal 29.97 is a different double, about 0.00003 lower, and
// would no longer equal the timecode reader's value. The quotient is 29.97003 and 24.0 / 1.001 is
// 23.97602, both within the 0.001 that frame_rate_labels allows, so they are still shown as
// "29.97" and "23.976".
constexpr double kFps29_97 = 30.0 / 1.001;

// Shared by the entries that take 48 kHz alone and by kYoutubeIamf. Adding a rate here changes all
// of them at once; give a single target its own array instead.
constexpr std::uint32_t kRates48k[] = {48000};
// Used by the four label and store entries that accept 96 kHz as well: apple-music, umg-atmos,
// sony-music and warner-music. Conditions such as "natively created in 96 kHz" are not part of the
// list and stand in the notes.
constexpr std::uint32_t kRates48k96k[] = {48000, 96000};

// Shared by every film record except kWbdFilm, so a rate added or removed here changes six
// targets. Through frame_rate_labels the list reads 23.976, 24, 25, 29.97, 30.
constexpr double kFilmFrameRates[] = {kFps23_976, 24.0, 25.0, kFps29_97, 30.0};
// WBD takes no IAB at 29.97.
constexpr double kWbdFrameRates[] = {kFps23_976, 24.0, 25.0, 30.0};

// ---- Notes: where each target's values come from -------------------------------------

constexpr std::string_view kAppleMusicNote =
        "Apple Video and Audio Asset Guide 5.3.19 (2026-09-08), Immersive Audio Source Profile "
        "(corrected 2026-11-04 against the live guide; earlier notes said Apple published no numbers, "
        "which is no longer true): BWF ADM; 24-bit LPCM at 48 kHz or 96 kHz (96 kHz is output at 48 "
        "kHz); all tracks of a project at the same frame rate (24 fps per the Dolby Atmos Music "
        "master spec); conformed and synced to the stereo reference; integrated loudness must not "
        "exceed -18 LKFS and true peak must not exceed -1 dBTP (both BS.1770-4); no full-frequency "
        "content in the LFE. Gapless albums: one ADM BWF per track, each boundary within 0.5 s of the "
        "stereo (24,000 samples at 48 kHz). No Atmos made from mono/stereo by upmix or stem "
        "separation. Object limit 118 is the Dolby Atmos Music master MUST.";

// The Advisory marking in this text has its counterpart in the entry, where the flags for sample
// rate, bit depth, bed layout, object count, true peak and frame rate are all true. Promoting the
// target therefore means changing those flags together with the wording. The "≈ -18 LUFS" is
// entered as a window of 2 LU either way, -20 to -16.
constexpr std::string_view kAmazonMusicHdNote =
        "DERIVED, not platform-sourced — docs/platform-specs/ contains no Amazon delivery document. "
        "Values are inferred from the Dolby Atmos Music framework (48 kHz / 24-bit, ≤118 objects, ≤ "
        "-1 dBTP, ≈ -18 LUFS) and are marked Advisory for that reason. Promote to Confirmed only once "
        "an Amazon spec document is in the repo. Timecode frame rate 24 fps inherits the Dolby Atmos "
        "Music MUST (v2022.07 p.2); Advisory here only because Amazon's own docs do not restate it.";

// The tidal entry has the same limits and flags as amazon-music-hd and differs in id, name and
// note alone. The values are written out twice, not shared, so a correction to the common
// framework figures has to be made in both entries.
constexpr std::string_view kTidalNote =
        "DERIVED, not platform-sourced — docs/platform-specs/ contains no TIDAL delivery document. "
        "Values are inferred from the Dolby Atmos Music framework (48 kHz / 24-bit, ≤118 objects, ≤ "
        "-1 dBTP, ≈ -18 LUFS integrated) and are marked Advisory for that reason. Promote to "
        "Confirmed only once a TIDAL spec document is in the repo. Timecode frame rate 24 fps "
        "inherits the Dolby Atmos Music MUST (v2022.07 p.2); Advisory here only because TIDAL's own "
        "docs do not restate it.";

// The entry joins the two loudness figures into one window, -31 to -18 LUFS. It lists 96 kHz
// beside 48 kHz without the condition on native creation, so a reader learns of that condition
// from this text. The file name rules are kept apart in kUmgNaming.
constexpr std::string_view kUmgAtmosNote =
        "UMG v1.0.2 (2024-06-24): 48 kHz / 24-bit ADM BWF; 96 kHz accepted only when natively created "
        "in 96 kHz. Max channels 128, ≤118 objects, ≤ -1 dBTP, Max Integrated Loudness -18.0 LKFS. "
        "LFE SHALL be band-limited between 100 and 150 Hz. FFOA Prohibited. Binaural Metadata "
        "Required (Not all 'Off'). 5.1 Downmix Mode = Direct Render. The -31 LKFS lower bound (SHOULD "
        "NOT fall below) is measured on a 5.1 downmix via BT.1770-4; TAVIK QC currently measures "
        "7.1.4 so baseline mismatch is deferred to ticket 0030. Timecode frame rate 24 fps: Dolby "
        "Atmos Music MUST (v2022.07 p.2).";

// The entry gives the -18 LKFS target a window from -20 to -18, so the target figure is also the
// upper edge. This is the one target with a limit for LFE content above 400 Hz (-60 dBFS) and the
// one with a file size limit (2,000,000,000 bytes); the other entries leave both fields empty.
constexpr std::string_view kSonyMusicNote =
        "Sony Music §5.2 Atmos Submission Guidelines: one ADM BWF per track (no silent objects), "
        "target loudness -18 LKFS, peak ≤ -1 dBTP (24-bit per Dolby Atmos Music master spec MUST; "
        "Sony §5.2 does not state ADM BWF bit depth itself). Height channel content required for "
        "Atmos eligibility. Discrete stem sources required (no upmix / source separation). 50 ms "
        "stereo phase alignment tolerance. If source stems are above 48 kHz, mix is completed at 96 "
        "kHz and DAMF package exported. LFE must have 'cutoff and slope that only allows through "
        "sub-bass musical content' (Sony does not specify Hz; see README 'Advisory' note). "
        "Sony-specific clauses (height eligibility, 50 ms stereo alignment, stem source, DAMF, file "
        "naming) are covered by dedicated checks 0026-0031; this entry carries only the framework "
        "fields present in Spec. Timecode frame rate 24 fps: Dolby Atmos Music MUST (v2022.07 p.2).";

// The ±0.1 LKFS stands in the entry as loudness_tolerance_lu = 0.1 beside a maximum of -18. It is
// the only non-zero tolerance in the table, and loudness_window_text adds its "±" part only for a
// value above 0.
constexpr std::string_view kWarnerMusicNote =
        "Warner Music (2026-10): ADM BWF only (nothing else in the delivery), 24-bit, 48 kHz (96 kHz "
        "if natively created at that rate), maximum integrated loudness -18 LKFS (BS.1770-4, ±0.1 "
        "LKFS), true peak ≤ -1.0 dBTP, ≤128 channels / ≤118 objects, binaural metadata required (not "
        "all Off), duration within 50 ms of the stereo deliverable, 24 fps. No stereo-in-Atmos or "
        "upmix, no source separation: build from the original multitracks or stems. Warner follows "
        "the Dolby Atmos Music master spec without the UMG / Sony additions.";

// The bitstream rules described here are in kYoutubeIamf, which the entry points to. The entry's
// own ADM-style fields are left at empty or zero values, and its loudness window is empty because
// no target level is published.
constexpr std::string_view kEclipsaYoutubeNote =
        "Eclipsa Audio = AOMedia IAMF. YouTube: MP4, 48 kHz, Opus or LPCM (FLAC from the Eclipsa "
        "plugin also accepted), Simple or Base profile, 128 kbps per channel recommended for Opus. "
        "Every sub-mix must carry Stereo loudness (IAMF rule). YouTube publishes no loudness or "
        "true-peak target for Eclipsa; QC shows the loudness the encoder declared without judging it "
        "against one.";

// kIamfFormat carries the profile codes and codec names from these rules, while the element and
// channel counts per profile are given here as text. The entry sets no loudness window, in keeping
// with a target that has no platform behind it.
constexpr std::string_view kIamfFormatNote =
        "AOMedia IAMF v1.1 bitstream rules only: profile limits (Simple 1 element / 16 ch, Base 2 / "
        "18 ch, Base-Enhanced 28 / 28 ch), one codec config, codec value ranges, Stereo loudness in "
        "every sub-mix. No platform delivery rules.";

// Two loudness rules are stated, and they are stored differently. The dialogue-gated -27 ±2 is
// descriptive text in kNetflixFilm, whereas the full-programme -24 ±2 is the numeric window there,
// -26 to -22. Change the figures in this note and in that record together.
constexpr std::string_view kNetflixFilmAtmosNote =
        "Netflix Dolby Atmos home mix (v2.3, read via search excerpts: verify against the current "
        "Netflix page): ADM BWF (or IAB in IMF), 48 kHz, 24-bit, nearfield mix in at least a 7.1.4 "
        "room. Dialogue loudness -27 LKFS ±2 LU (BS.1770-1, dialogue-gated, 5.1 re-render); -24 LKFS "
        "±2 LU full programme when dialogue < 15 %. True peak ≤ -2 dBTP. 23.976/24/25/30 fps for IAB "
        "(ADM BWF follows its picture); match final picture length as one long-play file, leader and "
        "sync pop removed, FFOA left at default. Label every bed and object "
        "Dialog/Music/Effects/Narration. Also required: 5.1 printmaster and an M&E.";

// "No true-peak ceiling" is expressed as an empty true_peak_max_dbtp in kAppleFilm. The table
// entry has a true-peak field of its own that holds a plain number, 0.0 here, with
// true_peak_advisory set. The film record is the place where a missing ceiling can be told from a
// real one.
constexpr std::string_view kAppleFilmAtmosNote =
        "Apple Video and Audio Asset Guide, Dolby Atmos Audio Source Profile (film): BWF ADM, 24-bit "
        "LPCM at 48 kHz, ≤128 tracks (any track may be bed or object), mixed for home in at least a "
        "7.1.4 room. Dialogue loudness -31 to -10 LKFS (ideally -30 to -18), BS.1770 + Dialogue "
        "Intelligence or another speech gate, on a 5.1 render; non-dialogue content -31 to -5 LKFS "
        "full programme. No true-peak ceiling in the film profile. Long-play conformed to final "
        "picture, leader and sync pop removed; downmix and compression metadata authored in dbmd. "
        "Apple TV+ Originals use a separate, non-public spec.";

// The unpublished loudness and true-peak targets show up as empty fields in kPrimeFilm, with a
// sentence in dialogue_loudness_text that says why. The RF64 requirement is carried by
// rf64_container_row, which no other film record sets.
constexpr std::string_view kPrimeVideoAtmosNote =
        "Prime Video (Dolby delivery page): BWF ADM in RF64 (.wav), DOLBY-ATMOS-ADMBWF codec, 24-bit "
        "LPCM at 48 kHz, 128 tracks (beds 1-10, objects 11-128). ADM frame rate must match the video; "
        "every Atmos source of a title must share bed configuration and frame rate. "
        "Non-original-language Atmos needs a matching 5.1 source. Loudness and true-peak targets are "
        "in the login-only audio spec and are not checked here. A test delivery is required first.";

// Since 96 kHz masters cannot be exported as ADM BWF, the entry takes kRates48k and not the longer
// list. Loudness and peak are left empty in kDolbyHomeFilm because they belong to whichever
// platform receives the master.
constexpr std::string_view kDolbyAtmosHomeNote =
        "Dolby Atmos home master from the Dolby Atmos Renderer (Renderer Guide v3.0): ADM BWF at 48 "
        "kHz (96 kHz masters cannot be exported as ADM BWF), 24-bit, default 7.1.2 bed on channels "
        "1-10, ≤118 objects, ≤128 channels, timecode 23.976 / 24 / 25 / 29.97 (DF or NDF) / 30 fps. "
        "Loudness and peak targets belong to the platform; pick its spec for those.";

// Several of these limits are in kWbdFilm and not in the table entry: the 10 bed channels, the
// loudness range of 20 and the frame rates without 29.97. The entry's own bed_channels is 0, so
// look in the film record for the bed limit.
constexpr std::string_view kHboMaxAtmosNote =
        "Warner Bros. Discovery (HBO Max), HDR ingest spec v1.9 (2026-02-06): Dolby Atmos as IAB in "
        "IMF only (SMPTE ST 2067-201:2019 Level 0), 24-bit / 48 kHz, ≤128 tracks, ≤118 objects, ≤10 "
        "bed channels, no IAB at 29.97. Loudness -24 LKFS ±2 dialog-gated OR overall (BS.1770-3/-4), "
        "true peak ≤ -2 dBTP, loudness range ≤ 20. Mixed in at least a 7.1.4 room; beds and objects "
        "separated by Dialog, Narration, Music and Effects; long-play to final IMF picture, leader "
        "and sync pop removed.";

// The -24 ±2 target becomes the window -26 to -22 in kParamountFilm, and the -0.1 dBTP ceiling is
// stored both there and in the table entry. The 120 Hz LFE rule is given as text; the entry leaves
// lfe_above_400hz_max_dbfs empty.
constexpr std::string_view kParamountPlusAtmosNote =
        "Paramount Onboarding Portal (Audio Requirements, 2026-10): Dolby Atmos ADM BWF, 24-bit, 48 "
        "kHz; target loudness -24.0 LKFS ±2.0 LU (BS.1770-3/-4) on the 5.1 re-render; true peak ≤ "
        "-0.1 dBTP. Mixed in at least a 7.1.4 room; beds and objects separated by Dialogue, "
        "Narration, Music and Effects; matches the video seamlessly, leader and sync pop removed, "
        "FFOA optional. LFE only under 120 Hz (full audio in LFE fails QC). Separate 5.1 and 2.0 "
        "required. The same page also cites the IAB Level 0 standard; the Atmos table asks for ADM "
        "BWF.";

// What this text says is not checked matches three settings: an empty sample rate list and a bit
// depth of 0 in the entry, and format_requirements = false in kDisneyFilm. If a public source ever
// states the format, all three need values along with this wording.
constexpr std::string_view kDisneyPlusAtmosNote =
        "REFERENCE VALUES, NOT DISNEY'S SPEC: Disney's delivery spec site (disneyspecs.com) is not "
        "public. Loudness -27 LKFS ±2 speech-gated and true peak ≤ -2 dBTP come from RTW's meter "
        "preset 'Disney Home Entertainment - Online Streaming' (2024-10-24). Format, sample rate and "
        "bit depth are not checked because no public Disney source states them. Ask your Disney "
        "delivery contact for the current spec.";

// "Same duration" is entered as the tolerance kOneSampleAt44k1Ms, neither zero nor empty. The
// entries from this target to the end of the table form a family: each has bit_depth_exact and
// deliverable_format_row set to true and binaural_required set to false, the reverse of every
// entry before them.
constexpr std::string_view kDistrokidAtmosNote =
        "DistroKid (2026-08): BWF ADM, 24fps timecode, 24-bit LPCM at 48 kHz (no 96 kHz), conformed "
        "and synced to the stereo master, same duration as the stereo file, loudness ≤ -18 LKFS "
        "(BS.1770-4), true peak ≤ -1 dBTP. Goes to Apple Music, TIDAL and Amazon Music. A failed "
        "upload is not delivered. Atmos cannot be added after release.";

// The 50 ms in this text is duration_tolerance_ms = 50.0 in the entry, compared with the much
// stricter kOneSampleAt44k1Ms used by distrokid-atmos and fuga-atmos. The loudness rule has no
// lower limit, so its window starts at kNoLowerBound.
constexpr std::string_view kTunecoreAtmosNote =
        "TuneCore (2024-06, Apple Music only): BWF ADM, 24-bit LPCM at 48 kHz, all tracks of a "
        "project at the same frame rate, duration within 50 ms of the stereo master, loudness ≤ -18 "
        "LKFS, true peak ≤ -1 dBTP. No Atmos generated automatically or algorithmically from a stereo "
        "master.";

// The minimum of 8 channels is the only min_channels value in the table. As no loudness figure is
// published, the window is empty, and the borrowed -1 dBTP is paired with true_peak_advisory =
// true. The exact duration match uses kOneSampleAt44k1Ms.
constexpr std::string_view kFugaAtmosNote =
        "FUGA (2025-11): ADM BWF, 24-bit / 48 kHz, minimum 8 and maximum 128 channels, no more than "
        "118 objects, duration must match the stereo master exactly. FUGA publishes no loudness or "
        "true-peak value; the true-peak row uses the Dolby Atmos Music master's -1 dBTP as advisory.";

// Half a frame and 1000 samples are the same limit: 48,000 samples per second at 24 frames is 2000
// samples a frame, and half of that is 1000. It concerns the joins between album tracks, so it is
// not entered as a duration tolerance. The text is Chinese and ends up in JSON through the list
// rows, so the source must stay UTF-8.
constexpr std::string_view kPdunityAtmosNote =
        "PDUNITY 杜比全景声音频分发指南：BWF ADM，48 kHz / 24 位 LPCM，所有曲目 24 fps，与立体声无损音频一致且同步，响度不得超过 -18 "
        "LKFS、真实峰值不得 超过 -1 dBTP（ITU-R BS.1770-4）；无缝专辑差异不得超过半帧（48 kHz 下 1000 "
        "次采样）、不得有额外空白；不收由立体声或母带自动／算法转换的全景声。 不要在后台直接上传，改用网盘并联系支持团队。";

// The tme-atmos entry repeats the limits and flags of pdunity-atmos and differs in id, name and
// note alone. A change to the shared figures, such as -18 LKFS or -1 dBTP, has to be made in both
// entries and in both notes.
constexpr std::string_view kTmeAtmosNote =
        "腾讯音乐人《杜比全景声母版文件规范》（docs.qq.com，需 QQ 登录，2022-10-15 版）： BWF ADM 交付，所有曲目时间码 24fps；48kHz 24 位 "
        "LPCM；与立体声音频一致且同步； 响度目标值不得超过 -18 LKFS、真实峰值不得超过 -1 dBTP（ITU-R BS.1770-4）；无缝专辑 每首一个 BWF "
        "ADM，衔接处差异不得超过半帧（48kHz 下 1000 次采样），结尾不得有额外空白； 不接受由立体声缩混或母带自动转换、或以算法生成的杜比全景声。母版文件在立体声上架后 "
        "以网盘链接寄给腾讯音乐人邮箱，3 个工作日内审核发布。";

// ---- Label naming rules ---------------------------------------------------------------

constexpr NamingRules kUmgNaming{
    .max_stem_length = 120,
    .mask_note = "UMG §3.2 single-track mask: ArtistName_Title_AtmosMix_MixerInitials_StudioLocation.wav; "
                 "album mask: ArtistName_TrackNumber_Title_AtmosMix_MixerInitials_StudioLocation.wav "
                 "(re-mix append _v2).",
    .no_leading_underscore = true,
};

// An empty max_stem_length means this target sets no length limit, where kUmgNaming has 120. Table
// entries point at these records by address, which works in a constant table because they have
// static storage; a record local to a function could not be used this way.
constexpr NamingRules kSonyNaming{
    .max_stem_length = std::nullopt,
    .mask_note = "Sony §5.2.2 root folder mask: Artist_ProductName_ProductNumber_Atmos (CamelCase "
                 "replaces spaces); §5.2.3.1.1 ADM BWF name: TrackNo_TrackTitle_ADMBWF.wav.",
    .no_leading_underscore = false,
};

// ---- IAMF rules --------------------------------------------------------------------------

constexpr std::uint8_t kProfilesSimpleBase[] = {0, 1};
// A profile of its own list so that it can be warned about without being either allowed or refused
// outright. Code 2 is Base-Enhanced, while 0 and 1 are Simple and Base.
constexpr std::uint8_t kProfilesBaseEnhanced[] = {2};
// For the format-only target, where all three profiles are valid. Codes must not appear both here
// and in the same record's warned list, since they would then be allowed and warned about at once.
constexpr std::uint8_t kProfilesAll[] = {0, 1, 2};
// Four-character codec ids as IAMF writes them, where upper and lower case count: "fLaC" and
// "Opus" are not interchangeable with "flac" and "opus". "ipcm" is LPCM. AAC is absent here
// because this platform is not listed as taking it.
constexpr std::string_view kYoutubeCodecs[] = {"Opus", "ipcm", "fLaC"};
// Adds "mp4a", the id for AAC-LC, to the codecs of the list above. The readable counterpart is
// codec_text in kIamfFormat, so extend both when a codec is added.
constexpr std::string_view kIamfCodecs[] = {"Opus", "mp4a", "ipcm", "fLaC"};

// Sorts the profile code into three cases: 0 and 1 are allowed, 2 is in the warned list with its
// own explanation, and any other code is in neither list. The texts repeat what the lists say in
// words, so profile_text and codec_text must follow a change to the arrays. mp4_required and
// container_note belong together, as the note tells the user how to get the MP4.
constexpr EclipsaRules kYoutubeIamf{
    .allowed_profiles = kProfilesSimpleBase,
    .warned_profiles = kProfilesBaseEnhanced,
    .profile_text = "Simple or Base",
    .warned_profile_note = "valid IAMF v1.1, but YouTube has not published Base-Enhanced support (user "
                           "reports say YouTube decodes Simple and Base only); re-export as Base if it "
                           "does not play",
    .allowed_codecs = kYoutubeCodecs,
    .codec_text = "Opus, LPCM or FLAC (as the Eclipsa plugin exports)",
    .sample_rates_hz = kRates48k,
    .container_note = "YouTube takes Eclipsa Audio in an MP4: export with \"Mux video\" in the Eclipsa "
                      "plugin (or mux the .iamf into MP4) before uploading",
    .min_bit_depth = 0,
    .mp4_required = true,
};

// The bitstream rules without a platform's additions. Code 2 is already among the allowed
// profiles, so the warned list is empty and needs no explanation. No sample rates are listed,
// unlike the 48 kHz of kYoutubeIamf, and no MP4 container is asked for, so a bare .iamf file fits
// this target.
constexpr EclipsaRules kIamfFormat{
    .allowed_profiles = kProfilesAll,
    .warned_profiles = {},
    .profile_text = "Simple, Base or Base-Enhanced (IAMF v1.x)",
    .warned_profile_note = "",
    .allowed_codecs = kIamfCodecs,
    .codec_text = "Opus, AAC-LC, LPCM or FLAC",
    .sample_rates_hz = {},
    .container_note = "",
    .min_bit_depth = 0,
    .mp4_required = false,
};

// ---- Film/TV rules -----------------------------------------------------------------------

constexpr FilmRules kNetflixFilm{
    .programme_loudness_lufs = LufsWindow{-26.0, -22.0},
    .true_peak_max_dbtp = -2.0,
    .loudness_range_max_lu = std::nullopt,
    .frame_rates_fps = kFilmFrameRates,
    .dialogue_loudness_text = "-27 LKFS ±2 LU, BS.1770-1 dialogue-gated, on a 5.1 re-render",
    .programme_loudness_text = "-24 LKFS ±2 LU full programme (Netflix uses it only when dialogue < 15 %)",
    .container_note = std::nullopt,
    .bed_channels = std::nullopt,
    .frame_rate_advisory = true,
    .rf64_container_row = false,
    .programme_loudness_only = false,
    .format_requirements = true,
};

// Film targets keep their programme window here, and their table entries leave
// loudness_window_lufs empty. The numeric window, -31 to -5, is the wider rule for content that
// dialogue does not anchor; the narrower dialogue range of -31 to -10 is text only. A programme at
// -8 LUFS is therefore inside this window although it would miss the dialogue range.
constexpr FilmRules kAppleFilm{
    .programme_loudness_lufs = LufsWindow{-31.0, -5.0},
    .true_peak_max_dbtp = std::nullopt,
    .loudness_range_max_lu = std::nullopt,
    .frame_rates_fps = kFilmFrameRates,
    .dialogue_loudness_text = "dialogue -31 to -10 LKFS (ideally -30 to -18), BS.1770 + Dialogue "
                              "Intelligence or another speech gate, on a 5.1 render",
    .programme_loudness_text = "-31 to -5 LKFS full programme (Apple's rule when dialogue is not the "
                               "anchor, < 10 %)",
    .container_note = std::nullopt,
    .bed_channels = std::nullopt,
    .frame_rate_advisory = true,
    .rf64_container_row = false,
    .programme_loudness_only = false,
    .format_requirements = true,
};

// Neither loudness nor true peak has a numeric limit, so the text fields carry the explanation
// instead. The frame rate list is advisory because the actual requirement is that the audio
// matches its video, which a fixed list cannot express. frame_rate_advisory is also present in the
// table entry, and both copies agree for each film target; change them together.
constexpr FilmRules kPrimeFilm{
    .programme_loudness_lufs = std::nullopt,
    .true_peak_max_dbtp = std::nullopt,
    .loudness_range_max_lu = std::nullopt,
    .frame_rates_fps = kFilmFrameRates,
    .dialogue_loudness_text = "not public (Prime Video's loudness spec sits behind the Video Central login)",
    .programme_loudness_text = "",
    .container_note = std::nullopt,
    .bed_channels = std::nullopt,
    .frame_rate_advisory = true,
    .rf64_container_row = true,
    .programme_loudness_only = false,
    .format_requirements = true,
};

// With no limits for loudness, peak or loudness range, this record is mainly about format.
// frame_rate_advisory is false, unlike in most film records, because the five listed rates are a
// property of the master format itself and not a platform's preference.
constexpr FilmRules kDolbyHomeFilm{
    .programme_loudness_lufs = std::nullopt,
    .true_peak_max_dbtp = std::nullopt,
    .loudness_range_max_lu = std::nullopt,
    .frame_rates_fps = kFilmFrameRates,
    .dialogue_loudness_text = "set by the platform (Netflix, Apple, Prime Video ...); Dolby sets none",
    .programme_loudness_text = "",
    .container_note = std::nullopt,
    .bed_channels = std::nullopt,
    .frame_rate_advisory = false,
    .rf64_container_row = false,
    .programme_loudness_only = false,
    .format_requirements = true,
};

// The window is -24 ±2, that is -26 to -22, but missing it does not settle the matter: overall
// loudness of -28 is outside, yet the target can still be met if the dialog-gated figure lies
// within -24 ±2. This is the one film record with a loudness range limit, a bed channel limit and
// a container note. The note is needed because the checked ADM file is not itself the deliverable.
constexpr FilmRules kWbdFilm{
    .programme_loudness_lufs = LufsWindow{-26.0, -22.0},
    .true_peak_max_dbtp = -2.0,
    .loudness_range_max_lu = 20.0,
    .frame_rates_fps = kWbdFrameRates,
    .dialogue_loudness_text = "-24 LKFS ±2 dialog-gated, OR -24 ±2 overall (either one satisfies WBD); "
                              "BS.1770-3/-4",
    .programme_loudness_text = "-24 LKFS ±2 overall (meets WBD on its own; otherwise dialog-gated -24 ±2 "
                               "must)",
    .container_note = "WBD takes Dolby Atmos only as IAB in an IMF package (SMPTE ST 2067-201:2019 IAB "
                      "Level 0 Plug-in), not as ADM BWF. QC checks the ADM master the IAB is made from; "
                      "convert it to IAB for delivery.",
    .bed_channels = 10,
    .frame_rate_advisory = false,
    .rf64_container_row = false,
    .programme_loudness_only = false,
    .format_requirements = true,
};

// Has the same -26 to -22 window as kNetflixFilm, but with a different standing: there it is the
// fallback for programmes with little dialogue, here it is the actual target.
// programme_loudness_only = true marks that difference and is set in no other film record. The
// ceiling of -0.1 dBTP is repeated in the table entry, so edit both.
constexpr FilmRules kParamountFilm{
    .programme_loudness_lufs = LufsWindow{-26.0, -22.0},
    .true_peak_max_dbtp = -0.1,
    .loudness_range_max_lu = std::nullopt,
    .frame_rates_fps = kFilmFrameRates,
    .dialogue_loudness_text = "not dialogue-gated: Paramount targets the full programme (-24 LKFS ±2 on "
                              "the 5.1 re-render)",
    .programme_loudness_text = "-24.0 LKFS ±2.0 LU on the 5.1 re-render (BS.1770-3/-4)",
    .container_note = std::nullopt,
    .bed_channels = std::nullopt,
    .frame_rate_advisory = true,
    .rf64_container_row = false,
    .programme_loudness_only = true,
    .format_requirements = true,
};

// The programme window is empty on purpose of the rule itself: -27 ±2 is speech-gated, so an
// ungated programme figure cannot be held against it, and it is given as text. The -2.0 dBTP
// ceiling is numeric and matches the table entry. format_requirements is false only in this
// record, in line with the entry's empty rates and zero bit depth.
constexpr FilmRules kDisneyFilm{
    .programme_loudness_lufs = std::nullopt,
    .true_peak_max_dbtp = -2.0,
    .loudness_range_max_lu = std::nullopt,
    .frame_rates_fps = kFilmFrameRates,
    .dialogue_loudness_text = "-27 LKFS ±2 speech-gated (ATSC A/85), per RTW's Disney Home Entertainment "
                              "preset (Disney's spec is not public)",
    .programme_loudness_text = "",
    .container_note = std::nullopt,
    .bed_channels = std::nullopt,
    .frame_rate_advisory = true,
    .rf64_container_row = false,
    .programme_loudness_only = false,
    .format_requirements = false,
};

// ---- The table, in list order ------------------------------------------------------------
// Grouped per target: identity; format limits; loudness and timing; rule records; flags.

constexpr std::array<DeliverySpec, 20> kSpecs{{
    {
        .id = "apple-music",
        .name = "Apple Spatial Audio",
        .note = kAppleMusicNote,
        .sample_rates_hz = kRates48k96k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{kNoLowerBound, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "amazon-music-hd",
        .name = "Amazon Music HD (Atmos)",
        .note = kAmazonMusicHdNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{-20.0, -16.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = true, .bit_depth_advisory = true,
        .bed_layout_advisory = true, .object_count_advisory = true,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "tidal",
        .name = "TIDAL (Atmos)",
        .note = kTidalNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{-20.0, -16.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = true, .bit_depth_advisory = true,
        .bed_layout_advisory = true, .object_count_advisory = true,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "umg-atmos",
        .name = "UMG Delivery (Atmos)",
        .note = kUmgAtmosNote,
        .sample_rates_hz = kRates48k96k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{-31.0, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = &kUmgNaming, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "sony-music",
        .name = "Sony Music (Atmos)",
        .note = kSonyMusicNote,
        .sample_rates_hz = kRates48k96k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{-20.0, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = -60.0,
        .max_file_bytes = 2'000'000'000, .duration_tolerance_ms = std::nullopt,
        .naming = &kSonyNaming, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "warner-music",
        .name = "Warner Music (Atmos)",
        .note = kWarnerMusicNote,
        .sample_rates_hz = kRates48k96k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{kNoLowerBound, -18.0}, .loudness_tolerance_lu = 0.1,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "eclipsa-youtube",
        .name = "Eclipsa Audio (YouTube)",
        .note = kEclipsaYoutubeNote,
        .sample_rates_hz = {}, .bit_depth = 0, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 0, .true_peak_max_dbtp = 0.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = &kYoutubeIamf, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = false, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "iamf-format",
        .name = "Eclipsa Audio / IAMF (format only)",
        .note = kIamfFormatNote,
        .sample_rates_hz = {}, .bit_depth = 0, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 0, .true_peak_max_dbtp = 0.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = &kIamfFormat, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = false, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "netflix-film-atmos",
        .name = "Netflix (Film/TV Atmos)",
        .note = kNetflixFilmAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = -2.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kNetflixFilm,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = true,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "apple-film-atmos",
        .name = "Apple TV (Film Atmos)",
        .note = kAppleFilmAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = 0.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kAppleFilm,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = true,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "prime-video-atmos",
        .name = "Prime Video (Film/TV Atmos)",
        .note = kPrimeVideoAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = 0.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kPrimeFilm,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "dolby-atmos-home",
        .name = "Dolby Atmos Home (Film/TV)",
        .note = kDolbyAtmosHomeNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 10, .max_objects = 118, .true_peak_max_dbtp = 0.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kDolbyHomeFilm,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "hbo-max-atmos",
        .name = "HBO Max / WBD (Film/TV Atmos)",
        .note = kHboMaxAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -2.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kWbdFilm,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = false, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "paramount-plus-atmos",
        .name = "Paramount+ (Film/TV Atmos)",
        .note = kParamountPlusAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -0.1,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kParamountFilm,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = true,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "disney-plus-atmos",
        .name = "Disney+ (reference values)",
        .note = kDisneyPlusAtmosNote,
        .sample_rates_hz = {}, .bit_depth = 0, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -2.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = std::nullopt, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = &kDisneyFilm,
        .sample_rate_advisory = true, .bit_depth_advisory = true,
        .bed_layout_advisory = true, .object_count_advisory = true,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = false,
        .binaural_required = true, .deliverable_format_row = false,
    },
    {
        .id = "distrokid-atmos",
        .name = "DistroKid (Atmos)",
        .note = kDistrokidAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{kNoLowerBound, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = kOneSampleAt44k1Ms,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = true,
        .binaural_required = false, .deliverable_format_row = true,
    },
    {
        .id = "tunecore-atmos",
        .name = "TuneCore (Atmos, Apple Music)",
        .note = kTunecoreAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{kNoLowerBound, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = 50.0,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = true,
        .binaural_required = false, .deliverable_format_row = true,
    },
    {
        .id = "fuga-atmos",
        .name = "FUGA (Atmos)",
        .note = kFugaAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = 8,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = std::nullopt, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = kOneSampleAt44k1Ms,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = true,
        .frame_rate_advisory = true, .bit_depth_exact = true,
        .binaural_required = false, .deliverable_format_row = true,
    },
    {
        .id = "pdunity-atmos",
        .name = "PDUNITY 杜比全景声",
        .note = kPdunityAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{kNoLowerBound, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = true,
        .binaural_required = false, .deliverable_format_row = true,
    },
    {
        .id = "tme-atmos",
        .name = "腾讯音乐 TME 杜比全景声（QQ／酷狗／酷我）",
        .note = kTmeAtmosNote,
        .sample_rates_hz = kRates48k, .bit_depth = 24, .min_channels = std::nullopt,
        .bed_channels = 0, .max_objects = 118, .true_peak_max_dbtp = -1.0,
        .loudness_window_lufs = LufsWindow{kNoLowerBound, -18.0}, .loudness_tolerance_lu = 0.0,
        .frame_rate_fps = 24.0, .lfe_above_400hz_max_dbfs = std::nullopt,
        .max_file_bytes = std::nullopt, .duration_tolerance_ms = std::nullopt,
        .naming = nullptr, .eclipsa = nullptr, .film = nullptr,
        .sample_rate_advisory = false, .bit_depth_advisory = false,
        .bed_layout_advisory = true, .object_count_advisory = false,
        .true_peak_over_warns = true, .true_peak_advisory = false,
        .frame_rate_advisory = false, .bit_depth_exact = true,
        .binaural_required = false, .deliverable_format_row = true,
    },
}};

}  // namespace

// Gives a view of the constant table in list order, with no copy; it stays valid for the whole
// run. The array size is written out as 20, so a new target needs that number raised too: one
// entry too many does not compile, while a size set too high would leave a blank target at the
// end.
std::span<const DeliverySpec> delivery_specs() { return kSpecs; }

// Compares the whole id, case included: "netflix" or "Netflix-Film-Atmos" does not find
// "netflix-film-atmos". The result points into the constant table, so the caller must not free it
// and may keep it as long as the program runs. A linear search is enough for 20 entries.
const DeliverySpec* find_spec(std::string_view id) {
    // The loop variable has to be a reference. With a plain copy, the returned address would point
    // to a local that is gone after the return. Ids must be unique, because the first match wins
    // and a later duplicate could never be reached.
    for (const auto& s : kSpecs)
        if (s.id == id) return &s;
    // Null is the normal answer for an unknown id, and also for an empty one, since each entry has
    // a non-empty id. Callers must test for it before use; unknown_spec_text supplies the matching
    // message.
    return nullptr;
}

// Builds the message for an id that find_spec did not know. For "netflix" it reads: unknown spec
// 'netflix'; the delivery targets are: apple-music, amazon-music-hd, and so on through the table.
// The function does not look the id up itself, so it would call a valid id unknown as well.
std::string unknown_spec_text(std::string_view id) {
    // Counted in bytes, not characters, and 64 itself still fits. An id of 22 Chinese characters
    // takes 66 bytes in UTF-8 and is already over the limit.
    constexpr std::size_t kShownWhole = 64;
    // An id is quoted as it stands only if it is short and has no control characters; a line break
    // or escape code would otherwise go straight into the message. The length is tested first, so
    // at most 64 bytes are scanned however long the input is. An empty id passes both tests and is
    // shown as ''.
    const bool plain = id.size() <= kShownWhole && std::ranges::none_of(id, [](char c) {
        // The cast matters where char is signed: byte 0xE6 of a Chinese character would be -26
        // there, count as below 0x20 and be taken for a control character. As unsigned it is 230
        // and passes. The test for 0x7f (DEL) needs no cast, because 127 fits a signed char.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    // Collected from the table at each call, so a new target turns up in the message without an
    // edit here.
    std::string ids;
    // The separator depends on whether anything has been added yet: the first id gets none, each
    // later one gets ", " in front, and no trailing comma is left to remove. This relies on ids
    // not being empty.
    for (const auto& s : kSpecs) ids += fmt::format("{}{}", ids.empty() ? "" : ", ", s.id);
    // The id is passed as an argument and never as part of the format string, so braces typed by a
    // user, such as "{}", are printed and not interpreted. Ids that failed the test above go
    // through quoted_head instead of being inserted directly.
    return fmt::format("unknown spec {}; the delivery targets are: {}",
                       plain ? fmt::format("'{}'", id) : quoted_head(id), ids);
}

// Derives the group from which rule record the entry points to, so the table needs no separate
// group field that could disagree. For example, eclipsa-youtube gives "eclipsa", hbo-max-atmos
// gives "film" and sony-music gives "music". The returned views refer to string literals and stay
// valid.
std::string_view spec_group(const DeliverySpec& spec) {
    // Tested before film, so an entry with both records would count as "eclipsa". No entry in the
    // table sets both.
    if (spec.eclipsa) return "eclipsa";
    // Any film record will do, even one without numeric limits such as kPrimeFilm; what counts is
    // that the pointer is set.
    if (spec.film) return "film";
    // The fallback for entries with neither record. A new film target whose film pointer was
    // forgotten would be listed under music, with no error to show it.
    return "music";
}

// Makes one row per target in table order, so the order of kSpecs is also the order a listing
// receives. Rows own copies of their texts, unlike the entries from delivery_specs, and can be
// changed or kept without touching the table.
std::vector<SpecListRow> list_spec_rows() {
    std::vector<SpecListRow> rows;
    // The final size is known, so one allocation is enough and no row is moved while the vector
    // fills.
    rows.reserve(kSpecs.size());
    // The braces fill the row by position: id, name, note, group. All four are strings, so two
    // swapped values would still compile and merely come out under the wrong keys. The explicit
    // std::string is required because a string_view does not convert to a string by itself.
    for (const auto& s : kSpecs)
        rows.push_back({std::string(s.id), std::string(s.name), std::string(s.note), std::string(spec_group(s))});
    return rows;
}

// Writes one row as an object with the keys id, name, note and group. Readers of the JSON depend
// on these key names, so renaming a struct member must not carry over to the quoted text.
void serialize_spec_list_row(json::Writer& w, const SpecListRow& row) {
    auto o = w.object();
    json::serialize_field_string(o, "id", row.id);
    // Names and notes are not limited to ASCII: some contain Chinese text, and several notes
    // contain signs such as "≤" and "±".
    json::serialize_field_string(o, "name", row.name);
    json::serialize_field_string(o, "note", row.note);
    json::serialize_field_string(o, "group", row.group);
}

// Writes the rows as one JSON array in the order given; it neither sorts nor filters. An empty
// vector adds no elements to the array.
void serialize_spec_list_rows(json::Writer& w, const std::vector<SpecListRow>& rows) {
    auto a = w.array();
    // Each pass takes a new slot from the same array handle and hands it to the row serializer, so
    // the object layout is defined in one place. Calling next once per row is what keeps the rows
    // separate elements.
    for (const auto& r : rows) serialize_spec_list_row(a.next(), r);
}

}  // namespace tavik
