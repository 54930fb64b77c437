#pragma once
// The delivery profile catalogue: the five built-in recipients a master can be packaged
// for, with everything that differs between them (naming fields, how a name is cleaned,
// which QC warnings they expect, the folder tree and file-name masks, their rules and
// notes), and the normalisation of one naming field for a profile.
//
//   profile_for(id)                 the catalogue record of a profile
//   all_profiles()                  the five records, in listing order
//   parse_profile_id(text)          exact id text -> ProfileId, or the unknown-id error
//   normalise_field(id, value)      the value as typed and as cleaned for the profile
//
// The catalogue is compiled in and immutable; every thread reads it without locking.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::ship {

enum class ProfileId : std::uint8_t {
    SonyMusicAtmos = 0,
    DolbyGeneric = 1,
    UmgAtmos = 2,
    UmgArchival = 3,
    DistributorGeneric = 4,
};
inline constexpr std::array<ProfileId, 5> kProfileIds = {ProfileId::SonyMusicAtmos, ProfileId::DolbyGeneric,
                                                         ProfileId::UmgAtmos, ProfileId::UmgArchival,
                                                         ProfileId::DistributorGeneric};

// "sony-music-atmos", "dolby-generic", ...: also the display form of a ProfileId.
std::string_view profile_id_name(ProfileId id);

enum class NamingField : std::uint8_t {
    Artist = 0,
    ProductTitle = 1,
    TrackTitle = 2,
    MixerInitials = 3,
    StudioLocation = 4,
    DeliveryDate = 5,
};
// "artist", "product-title", "track-title", "mixer-initials", "studio-location",
// "delivery-date".
std::string_view naming_field_text(NamingField f);

// The role of a delivered file: "admbwf", "damf.atmos", "damf.atmos.dbmd".
enum class EntryRole : std::uint8_t { Admbwf = 0, DamfAtmos = 1, DamfAtmosDbmd = 2 };
std::string_view entry_role_text(EntryRole r);

// How a profile reads a Warn row: "expected-by-profile", "defect-under-profile", "raw".
enum class QcInterpretationKind : std::uint8_t { ExpectedByProfile = 0, DefectUnderProfile = 1, RawWarn = 2 };
std::string_view qc_interpretation_text(QcInterpretationKind k);

enum class SpacePolicy : std::uint8_t { PascalCase = 0, MergeSpaces = 1, KeepSpaces = 2 };
enum class AdmFolderLayout : std::uint8_t { AdmbwfFolder = 0, Root = 1, BySampleRate = 2 };
enum class AdmFileMask : std::uint8_t { TrackFirst = 0, ArtistFirst = 1 };
enum class ZipPolicy : std::uint8_t { Forbidden = 0, Allowed = 1 };
// "Forbidden" or "Allowed", as the delivery note prints it.
std::string_view zip_policy_name(ZipPolicy z);

struct ProfileRule {
    std::string_view id;
    std::string_view citation;
    bool advisory = false;  // not stated by the recipient itself
};

struct QcItemPolicy {
    std::string_view qc_item_name;  // a check-row name, compared byte for byte
    QcInterpretationKind kind = QcInterpretationKind::RawWarn;
};

struct NamingRule {
    std::optional<std::uint32_t> max_file_name_chars;  // Unicode scalar values
    std::string_view description;
    bool forbid_leading_underscore = false;
};

using NameCharPredicate = bool (*)(char32_t);

struct DeliveryProfile {
    ProfileId id = ProfileId::SonyMusicAtmos;
    std::string_view profile_version;
    std::string_view display_name;
    std::string_view root_mask;
    std::span<const ProfileRule> rules;
    std::span<const QcItemPolicy> qc_item_policies;
    std::span<const EntryRole> entry_roles;
    std::string_view spec_source;
    std::string_view spec_version;
    std::span<const NamingField> required_fields;
    std::span<const std::string_view> notes;
    std::string_view qc_spec_id;
    NameCharPredicate name_char_allowed = nullptr;
    SpacePolicy space_policy = SpacePolicy::KeepSpaces;
    std::optional<NamingRule> naming_rule;
    AdmFolderLayout adm_folder_layout = AdmFolderLayout::AdmbwfFolder;
    ZipPolicy zip_policy = ZipPolicy::Allowed;
    AdmFileMask adm_file_mask = AdmFileMask::TrackFirst;
    bool stereo_evidence_required = false;
};

const DeliveryProfile& profile_for(ProfileId id);
std::span<const DeliveryProfile> all_profiles();

// The ids of the profile's advisory rules, in catalogue order.
std::vector<std::string_view> advisory_rule_ids(std::span<const ProfileRule> rules);

// A profile id text that names none of the five profiles. Owns a copy of the text.
struct UnknownProfileId {
    std::string given;
    // "unknown profile id \"x\" (available: sony-music-atmos | ... | distributor-generic)"
    std::string message() const;
    bool operator==(const UnknownProfileId&) const = default;
};

// Exact, byte-for-byte match with one of the five id texts: no trimming, no case folding.
std::expected<ProfileId, UnknownProfileId> parse_profile_id(std::string_view text);

// The one character set every profile allows in names: ASCII letters, digits and "_".
// Nothing else can reach a file name, so no separator, dot or drive colon ever does.
bool is_safe_name_char(char32_t c);

// A naming field as received and as cleaned for a profile.
struct NormalisedValue {
    std::string original;
    std::string normalised;
    bool operator==(const NormalisedValue&) const = default;
};

// White space by the profile's space policy, then only the characters the profile allows.
// Never fails, never trims, never shortens. Bytes that are not UTF-8 count as one
// refused character each.
NormalisedValue normalise_field(ProfileId profile, std::string_view value);

}  // namespace tavik::ship
