/*
 * Holds the fixed catalogue of delivery profiles and the conversions between its enumerators and
 * their texts. The tables at the top feed the rows of kCatalogue, and profile_for picks a row by
 * the enumerator's numeric value, so row order is part of the lookup. parse_profile_id finds an id
 * by comparing against profile_id_name, which keeps both directions on one set of names.
 * normalise_field applies a profile's space policy and then its character filter, producing the
 * kind of value the planner builds folder and file names from.
 */
#include "ship/ship_profiles.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "core/names.hpp"
#include "core/text.hpp"

namespace tavik::ship {

namespace {

// ---- rules ---------------------------------------------------------------------------
constexpr std::string_view kSonyGuide = "docs/platform-specs/sony-submission-guidelines.txt";

// The flag at the end of a row is what advisory_rule_ids selects on; from this table it returns
// `matched-to-stereo`, `dbmd-optional`, `track-no-zero-padded` and
// `non-zero-programme-start-expected`. These rows describe rules and do not enforce them:
// plan_delivery's own checks read other profile members, such as naming_rule and required_fields,
// so an edit here has to be matched there.
constexpr ProfileRule kSonyRules[] = {
    {"root-mask", "docs/platform-specs/sony-submission-guidelines.txt:250", false},
    {"admbwf-folder-and-name", "docs/platform-specs/sony-submission-guidelines.txt:273", false},
    {"one-adm-per-track", "docs/platform-specs/sony-submission-guidelines.txt:261", false},
    {"matched-to-stereo", "docs/platform-specs/sony-submission-guidelines.txt:265", true},
    {"damf-trio-required-at-96khz", "docs/platform-specs/sony-submission-guidelines.txt:278", false},
    {"dbmd-optional", "docs/platform-specs/sony-submission-guidelines.txt:288", true},
    {"charset-ascii-alnum-underscore", "docs/platform-specs/sony-submission-guidelines.txt:255", false},
    {"pascal-case-spaces", "docs/platform-specs/sony-submission-guidelines.txt:256", false},
    {"track-no-zero-padded", "docs/SHIP-DELIVERY-PROFILES.md:117", true},
    {"non-zero-programme-start-expected", "docs/SHIP-DELIVERY-PROFILES.md:42", true},
};

constexpr ProfileRule kDolbyRules[] = {
    {"one-adm-per-track", "docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt:39", false},
    {"no-leading-silence", "docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt:14", false},
    {"no-trailing-silence-over-1-frame-non-album",
     "docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt:15", true},
    {"damf-warn-at-96khz-without-damf", "docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt:31",
     true},
    {"filename-charset-safety-only",
     "docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt (no filename rule)", true},
};

// `max-len-120` and `no-leading-underscore` are enforced through kUmgNaming, and the mixer and
// studio rule through kAllFields. Changing a row here without those leaves the described rule and
// the planner's behaviour apart.
constexpr ProfileRule kUmgRules[] = {
    {"root-mask", "docs/SHIP-DELIVERY-PROFILES.md:51 (UMG spec v1.0.2 \u00a73.2.1)", false},
    {"single-file-mask", "docs/SHIP-DELIVERY-PROFILES.md:52 (UMG spec v1.0.2 \u00a73.2.2)", false},
    {"album-file-mask", "docs/SHIP-DELIVERY-PROFILES.md:53 (UMG spec v1.0.2 \u00a73.2.3)", false},
    {"resubmission-version-suffix", "docs/SHIP-DELIVERY-PROFILES.md:54 (UMG spec v1.0.2 \u00a73.3)", false},
    {"zip-forbidden", "docs/SHIP-DELIVERY-PROFILES.md:55 (UMG spec v1.0.2 \u00a72.2)", false},
    {"flat-root-no-subfolders", "docs/SHIP-DELIVERY-PROFILES.md:55 (UMG spec v1.0.2 \u00a72.2)", false},
    {"charset-ascii-alnum-underscore", "docs/SHIP-DELIVERY-PROFILES.md:24 (UMG spec v1.0.2 \u00a73.1)", false},
    {"no-leading-underscore", "docs/SHIP-DELIVERY-PROFILES.md:26 (UMG spec v1.0.2 \u00a73.1)", false},
    {"max-len-120", "docs/SHIP-DELIVERY-PROFILES.md:27 (UMG spec v1.0.2 \u00a73.1)", false},
    {"mixer-initials-and-studio-location-required",
     "docs/SHIP-DELIVERY-PROFILES.md:57 (UMG spec v1.0.2 \u00a73.2.2/\u00a73.2.3 mask)", false},
    {"adm-bwf-required", "docs/SHIP-DELIVERY-PROFILES.md:56 (umg-servicing-asset-specifications.txt line 6)", false},
    {"space-merged-inside-field",
     "docs/SHIP-DELIVERY-PROFILES.md:119 (\u00a79.8 inference from the JaneDoe_MySong example)", true},
    {"track-number-two-digits", "docs/SHIP-DELIVERY-PROFILES.md:117 (\u00a79.6 inference from the `01` example)",
     true},
    {"stereo-not-delivered", "docs/SHIP-DELIVERY-PROFILES.md:116 (\u00a79.5 inference: no stereo mask in \u00a73.2)",
     true},
};

// The two folder rules at the top correspond to AdmFolderLayout::BySampleRate in the catalogue
// row, which makes the planner choose between `ADM 48kHz` and `ADM 96kHz`.
constexpr ProfileRule kUmgArchivalRules[] = {
    {"folder-structure-adm-48k-96k-daw",
     "docs/SHIP-DELIVERY-PROFILES.md:67 (umg-archival-delivery-requirements.txt, verbatim)", false},
    {"adm-by-native-sample-rate",
     "docs/SHIP-DELIVERY-PROFILES.md:66 (umg-archival-delivery-requirements.txt, verbatim)", false},
    {"folder-names-contain-a-space-verbatim",
     "docs/SHIP-DELIVERY-PROFILES.md:121 (\u00a79.10 conflict with \u00a73.1, reported not resolved)", false},
    {"file-name-mask-from-servicing-spec", "docs/SHIP-DELIVERY-PROFILES.md:114 (\u00a79.3 cross-document inference)",
     true},
    {"charset-ascii-alnum-underscore", "docs/SHIP-DELIVERY-PROFILES.md:114 (\u00a79.3 cross-document inference)",
     true},
    {"no-leading-underscore", "docs/SHIP-DELIVERY-PROFILES.md:114 (\u00a79.3 cross-document inference)", true},
    {"max-len-120", "docs/SHIP-DELIVERY-PROFILES.md:114 (\u00a79.3 cross-document inference)", true},
    {"zip-forbidden", "docs/SHIP-DELIVERY-PROFILES.md:124 (\u00a79.13 cross-document inference)", true},
};

// `no-platform-name-in-tree` shows in root_folder_name, which builds plain `Band_Album` for this
// profile, whereas the Dolby one sits under a `DolbyAtmos` folder.
constexpr ProfileRule kDistributorRules[] = {
    {"one-adm-per-track",
     "docs/SHIP-DELIVERY-PROFILES.md:91 (\u00a76 v0 behaviour; content rules restate Apple's Immersive Audio Source "
     "Profile)",
     false},
    {"charset-ascii-alnum-underscore",
     "docs/SHIP-DELIVERY-PROFILES.md:91 (\u00a76 v0 behaviour: whitelist, advisory only)", true},
    {"no-platform-name-in-tree", "docs/SHIP-DELIVERY-PROFILES.md:91 (\u00a76 v0 behaviour)", false},
    {"no-first-party-packaging-spec",
     "docs/SHIP-DELIVERY-PROFILES.md:88 (\u00a76: Amazon Music and TIDAL publish no first-party delivery spec)", true},
};

// ---- QC-item policies, roles, fields, notes ------------------------------------------
constexpr QcItemPolicy kSonyPolicies[] = {
    {"Programme start", QcInterpretationKind::ExpectedByProfile},
    {"Stereo alignment", QcInterpretationKind::DefectUnderProfile},
};
// The planner compares these names with the QC row names for exact equality, so renaming a QC row
// without changing the policy silently turns the policy off. `Programme start` is not listed here,
// so a Warn on it adds no planner warning under this profile, while under Sony it is recorded as
// expected.
constexpr QcItemPolicy kDolbyPolicies[] = {
    {"Stereo alignment", QcInterpretationKind::DefectUnderProfile},
};

// Used by the Sony row alone; the other four profiles list only the ADM role.
constexpr EntryRole kAdmAndDamf[] = {EntryRole::Admbwf, EntryRole::DamfAtmos};
constexpr EntryRole kAdmOnly[] = {EntryRole::Admbwf};

constexpr NamingField kArtistProductTrack[] = {NamingField::Artist, NamingField::ProductTitle,
                                               NamingField::TrackTitle};
// Without the track title in this list, a request lacking one is not blocked for it, and the
// planner names the file `Untitled`.
constexpr NamingField kArtistProduct[] = {NamingField::Artist, NamingField::ProductTitle};
// The UMG file and folder masks have a slot for each of these values, so an absent one would leave
// an empty slot between separators. Requiring them turns that into a block reason.
constexpr NamingField kAllFields[] = {NamingField::Artist,        NamingField::ProductTitle,
                                      NamingField::TrackTitle,    NamingField::MixerInitials,
                                      NamingField::StudioLocation, NamingField::DeliveryDate};

constexpr std::string_view kDolbyNotes[] = {
    "Delivery specifications can vary by service provider: confirm any additional requirements with your "
    "distributor.",
};
constexpr std::string_view kUmgNotes[] = {
    "UMG \u00a72.2: files are delivered as individual tracks inside one master folder and are NOT zipped or "
    "compressed.",
    "\u00a79.5: UMG does not state whether the stereo master is delivered alongside the Atmos asset; Ship does not "
    "emit one. Confirm with the recipient.",
    "\u00a79.8 (Advisory): spaces inside a field are merged (`My Song` -> `MySong`); UMG \u00a73.1 forbids the "
    "space but does not state the replacement.",
};
constexpr std::string_view kUmgArchivalNotes[] = {
    "The archival page names the sub-folders `ADM 48kHz` / `ADM 96kHz` / `DAW` with a space; UMG servicing "
    "\u00a73.1 forbids spaces in folder names. Ship emits the archival page verbatim and reports the conflict "
    "(\u00a79.10) rather than deciding for you.",
    "The archival page carries no filename and no zip clause. The file mask, the character set and the no-zip rule "
    "are carried over from the servicing spec (\u00a79.3 / \u00a79.13) and are Advisory, not Required. Confirm with "
    "the recipient.",
    "`DAW/<per-track>/` is delivered by you: Ship neither builds nor parses DAW session folders.",
};
constexpr std::string_view kDistributorNotes[] = {
    "Follow your distributor's instructions: Amazon Music and TIDAL publish no first-party packaging specification "
    "(SHIP-DELIVERY-PROFILES.md \u00a76 / \u00a79.1), so this tree is a safe default, not a platform requirement.",
    "Character whitelist [A-Za-z0-9_] is Advisory here: Ship reports unsafe characters and does NOT rename your "
    "files.",
};

// With no length limit and the underscore flag off, this rule gives the planner's naming check
// nothing to raise; it supplies the mask text only.
constexpr NamingRule kSonyNaming{
    std::nullopt,
    "Sony \u00a75.2.2 root folder mask: Artist_ProductName_ProductNumber_Atmos (CamelCase replaces spaces); "
    "\u00a75.2.3.1.1 ADM BWF name: TrackNo_TrackTitle_ADMBWF.wav.",
    false};
// Shared by both UMG rows, so a change to the limit or the underscore flag affects servicing and
// archival deliveries alike. The 120 is compared with the ADM file name including its extension,
// not with the whole path.
constexpr NamingRule kUmgNaming{
    120u,
    "UMG \u00a73.2 single-track mask: ArtistName_Title_AtmosMix_MixerInitials_StudioLocation.wav; album mask: "
    "ArtistName_TrackNumber_Title_AtmosMix_MixerInitials_StudioLocation.wav (re-mix append _v2).",
    true};

// Rows must stand in the order of the ProfileId values, because profile_for uses the value as an
// index; swapping two rows would hand out the wrong profile without an error. A new profile needs
// a row here and a larger array size, an entry in kProfileIds, a name in profile_id_name and a
// case in the planner's root_folder_name.
const std::array<DeliveryProfile, 5> kCatalogue = {{
    {ProfileId::SonyMusicAtmos, "0.2", "Sony Music \u00b7 Atmos ADM BWF + DAMF",
     "{Artist}_{ProductName}[_{ProductNumber}]_Atmos", kSonyRules, kSonyPolicies, kAdmAndDamf, kSonyGuide,
     "https://www.sonymusic.com/media-guide/ (Wayback 2025-10-03 snapshot)", kArtistProductTrack, {}, "sony-music",
     is_safe_name_char, SpacePolicy::PascalCase, kSonyNaming, AdmFolderLayout::AdmbwfFolder, ZipPolicy::Allowed,
     AdmFileMask::TrackFirst, true},
    {ProfileId::DolbyGeneric, "0.2", "Dolby \u00b7 generic Atmos ADM BWF", "DolbyAtmos/{Artist}-{ProductTitle}",
     kDolbyRules, kDolbyPolicies, kAdmOnly,
     "docs/platform-specs/dolby-atmos-music-master-delivery-spec-2022.07.txt", "Version 2022.07", kArtistProduct,
     kDolbyNotes, "apple-music", is_safe_name_char, SpacePolicy::KeepSpaces, std::nullopt,
     AdmFolderLayout::AdmbwfFolder, ZipPolicy::Allowed, AdmFileMask::TrackFirst, true},
    {ProfileId::UmgAtmos, "0.2", "UMG \u00b7 Dolby Atmos Audio Servicing",
     "{ArtistName}_{ProjectTitle}_{MixerInitials}_{YYYYMMDD}", kUmgRules, {}, kAdmOnly,
     "UMG_Audio_Servicing_Asset_Specification.pdf (indexed in docs/SHIP-DELIVERY-PROFILES.md \u00a73)",
     "v1.0.2 (2024-06-24)", kAllFields, kUmgNotes, "umg-atmos", is_safe_name_char, SpacePolicy::MergeSpaces,
     kUmgNaming, AdmFolderLayout::Root, ZipPolicy::Forbidden, AdmFileMask::ArtistFirst, false},
    {ProfileId::UmgArchival, "0.2", "UMG \u00b7 archival delivery",
     "{ArtistName}_{ProjectTitle}_{MixerInitials}_{YYYYMMDD}", kUmgArchivalRules, {}, kAdmOnly,
     "umg-archival-delivery-requirements.txt (indexed in docs/SHIP-DELIVERY-PROFILES.md \u00a74)",
     "captured 2026-07-17, re-verified 2026-09-02", kAllFields, kUmgArchivalNotes, "umg-atmos", is_safe_name_char,
     SpacePolicy::MergeSpaces, kUmgNaming, AdmFolderLayout::BySampleRate, ZipPolicy::Forbidden,
     AdmFileMask::ArtistFirst, false},
    {ProfileId::DistributorGeneric, "0.2", "Distributor generic \u00b7 no first-party packaging spec",
     "{Artist}_{ProductTitle}", kDistributorRules, {}, kAdmOnly, "docs/SHIP-DELIVERY-PROFILES.md \u00a76",
     "online research 2026-09-02 (no first-party spec found)", kArtistProduct, kDistributorNotes, "apple-music",
     is_safe_name_char, SpacePolicy::KeepSpaces, std::nullopt, AdmFolderLayout::AdmbwfFolder, ZipPolicy::Allowed,
     AdmFileMask::TrackFirst, false},
}};

// The full upper-case mapping of one code point (which may be several code points, as
// sharp s -> "SS"), in the root locale.
std::u32string full_upper(char32_t c) {
    // Two units are enough for one code point: those above U+FFFF take a surrogate pair, the
    // others a single unit.
    UChar src[2];
    int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
    // The result can be longer than the input, so the buffer has room to spare. Should it still
    // not fit, ICU reports a failure status and the code point is returned unchanged.
    UChar dst[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToUpper(dst, 16, src, src_len, "", &status);
    std::u32string out;
    // `error` is set when the value is not a code point that UTF-16 can hold. Handing back the
    // input in both cases means a character is never lost here; whether it may stay in a name is
    // decided later by the profile's filter.
    if (U_FAILURE(status) || error) {
        out.push_back(c);
        return out;
    }
    // U16_NEXT advances i itself, by one unit or by two for a surrogate pair, which is why the
    // loop has no increment.
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

// The code points of a text; a byte that is not UTF-8 reads as U+FFFD.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    // ICU's U8 macros work on unsigned bytes, while the elements of a string_view may be signed.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT gives a negative value for an ill-formed sequence and still moves i forward, so
        // bad input cannot stall the loop. The replacement character is not a safe name character
        // and so disappears in normalise_field.
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

// parse_profile_id accepts exactly these texts, so they must stay distinct, and renaming one makes
// ids stored under the old text unknown.
std::string_view profile_id_name(ProfileId id) {
    switch (id) {
        case ProfileId::SonyMusicAtmos: return "sony-music-atmos";
        case ProfileId::DolbyGeneric: return "dolby-generic";
        case ProfileId::UmgAtmos: return "umg-atmos";
        case ProfileId::UmgArchival: return "umg-archival";
        case ProfileId::DistributorGeneric: return "distributor-generic";
    }
    // Reached only by a value outside the enumerators; the text functions below likewise end with
    // a fixed fallback instead of failing.
    return "sony-music-atmos";
}

std::string_view naming_field_text(NamingField f) {
    switch (f) {
        case NamingField::Artist: return "artist";
        case NamingField::ProductTitle: return "product-title";
        case NamingField::TrackTitle: return "track-title";
        case NamingField::MixerInitials: return "mixer-initials";
        case NamingField::StudioLocation: return "studio-location";
        case NamingField::DeliveryDate: return "delivery-date";
    }
    return "artist";
}

std::string_view entry_role_text(EntryRole r) {
    switch (r) {
        case EntryRole::Admbwf: return "admbwf";
        case EntryRole::DamfAtmos: return "damf.atmos";
        case EntryRole::DamfAtmosDbmd: return "damf.atmos.dbmd";
    }
    return "admbwf";
}

// The planner writes the first two texts as literals of its own in plan.warnings, so a change here
// has to be repeated there to keep both readings equal.
std::string_view qc_interpretation_text(QcInterpretationKind k) {
    switch (k) {
        case QcInterpretationKind::ExpectedByProfile: return "expected-by-profile";
        case QcInterpretationKind::DefectUnderProfile: return "defect-under-profile";
        case QcInterpretationKind::RawWarn: return "raw";
    }
    return "raw";
}

// Any value other than Forbidden reads as Allowed, so a further policy would need its own branch.
std::string_view zip_policy_name(ZipPolicy z) { return z == ZipPolicy::Forbidden ? "Forbidden" : "Allowed"; }

// The index is not range-checked: the id must be one of the five catalogued values, as those from
// parse_profile_id are meant to be. The reference points into the static catalogue and stays valid
// for the life of the program.
const DeliveryProfile& profile_for(ProfileId id) { return kCatalogue[static_cast<std::size_t>(id)]; }

std::span<const DeliveryProfile> all_profiles() { return kCatalogue; }

// Keeps the table's order; a table without advisory rows gives an empty list.
std::vector<std::string_view> advisory_rule_ids(std::span<const ProfileRule> rules) {
    std::vector<std::string_view> out;
    for (const auto& r : rules)
        if (r.advisory) out.push_back(r.id);
    return out;
}

std::string UnknownProfileId::message() const {
    std::string available;
    for (ProfileId id : kProfileIds) {
        // The separator goes in front of each name but the first, so the list has none at either
        // end.
        if (!available.empty()) available += " | ";
        available += profile_id_name(id);
    }
    return fmt::format("unknown profile id {} (available: {})", quoted_text(given), available);
}

// The match is exact and case-sensitive, with no trimming: `umg-atmos` is found, `UMG-Atmos` is
// not. The error keeps its own copy of the text, so it may outlive the view passed in.
std::expected<ProfileId, UnknownProfileId> parse_profile_id(std::string_view text) {
    for (ProfileId id : kProfileIds)
        if (profile_id_name(id) == text) return id;
    return std::unexpected(UnknownProfileId{std::string(text)});
}

// Plain ASCII ranges, so accented letters are rejected whatever the locale. All five catalogue
// rows use this as their name_char_allowed: `Café` becomes `Caf`, and `Vol. 2` under Sony becomes
// `Vol2`.
bool is_safe_name_char(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_';
}

NormalisedValue normalise_field(ProfileId profile, std::string_view value) {
    const DeliveryProfile& p = profile_for(profile);
    std::u32string spaced;
    const std::u32string chars = code_points(value);
    switch (p.space_policy) {
        case SpacePolicy::PascalCase: {
            // Starts true so that the first letter is raised even without a space before it. Only
            // the first character of a word changes: `my loud SONG` becomes `MyLoudSONG`, and a
            // run of several spaces counts as one break.
            bool word_start = true;
            for (char32_t c : chars) {
                if (is_unicode_space(c)) {
                    word_start = true;
                    continue;
                }
                // Appends a string, not a character, because the upper-case form can be longer: a
                // word beginning with ß starts with `SS`.
                if (word_start) spaced += full_upper(c);
                else spaced.push_back(c);
                word_start = false;
            }
            break;
        }
        // Removes spaces without touching letter case, so `my song` becomes `mysong` where
        // PascalCase would give `MySong`.
        case SpacePolicy::MergeSpaces:
            for (char32_t c : chars)
                if (c != U' ') spaced.push_back(c);
            break;
        case SpacePolicy::KeepSpaces: spaced = chars; break;
    }
    NormalisedValue out{std::string(value), {}};
    // Has to run after the space policy. The filter rejects spaces, so filtering first would erase
    // the word breaks that PascalCase needs, and `my song` would end as `Mysong`.
    for (char32_t c : spaced)
        if (p.name_char_allowed(c)) append_code_point(out.normalised, c);
    return out;
}

}  // namespace tavik::ship
