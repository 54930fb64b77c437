/*
 * Turns an anomaly, which is a kind with a subject and a detail, into the words and fields a
 * report gives. The subject is a variant, so the accessors take the track index and the name from
 * whichever alternative it holds. That name then feeds the kind's wording, where only the kinds
 * about one chunk use it. No state is kept between calls.
 */
#include "readers/anomaly.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace tavik {

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// kind added without words.
std::string anomaly_kind_text(AnomalyKind kind, std::string_view chunk) {
    switch (kind) {
        case AnomalyKind::NonFinitePosition: return "non-finite position";
        case AnomalyKind::PositionOutOfRange: return "position out of range";
        case AnomalyKind::ChunkCutShort:
        // Shares the cut chunk's wording: "0x786d6c10" gives "0x786d6c10 chunk cut short", so the
        // text alone does not tell these two kinds apart.
        case AnomalyKind::LostStep: return fmt::format("{} chunk cut short", chunk);
        case AnomalyKind::ChunkUnreadable: return fmt::format("{} chunk unreadable", chunk);
        case AnomalyKind::ChunkGivenTwice: return fmt::format("{} chunk given twice", chunk);
        case AnomalyKind::ShortChnaTable: return "chna table cut short";
        case AnomalyKind::MissingTrackChna: return "chna entries without a track";
        case AnomalyKind::RepeatedChna: return "repeated chna entries";
        case AnomalyKind::UnusableAdm: return "ADM metadata unusable";
        case AnomalyKind::AdmFault: return "ADM reference leads nowhere";
        case AnomalyKind::AdmNumber: return "ADM value unusable";
        case AnomalyKind::SampleFormat: return "sample format unsupported";
        case AnomalyKind::FrameSize: return "fmt frame size disagrees";
        case AnomalyKind::FmtFields: return "fmt fields disagree";
        case AnomalyKind::NoWholeFrame: return "data chunk holds no whole frame";
        case AnomalyKind::PartialFrame: return "partial frame at the end of the data";
        case AnomalyKind::BytesAfterRiff: return "bytes after the RIFF end";
        case AnomalyKind::RiffShortOfChunks: return "RIFF size short of the chunks";
        case AnomalyKind::RiffShortOfAudio: return "RIFF size short of the audio";
        case AnomalyKind::Ds64SampleCount: return "ds64 sample count disagrees";
        case AnomalyKind::Ds64Table: return "ds64 table size disagrees";
        case AnomalyKind::NoDs64: return "no ds64 chunk";
        case AnomalyKind::DbmdUnreadable: return "dbmd unreadable";
        case AnomalyKind::TrackOfTwoFormats: return "chna track given two formats";
        case AnomalyKind::UnmappedSound: return "sound no chna entry maps";
        case AnomalyKind::AdmReferenceLoop: return "ADM references loop";
        case AnomalyKind::CrowdedTrack: return "track named by too many audioObjects";
        case AnomalyKind::RiffPastFile: return "RIFF size past the end of the file";
        case AnomalyKind::RiffSizeZero: return "RIFF size of 0";
        case AnomalyKind::UnplayedSound: return "sound the programme does not play";
        case AnomalyKind::ObjectOutsideProgramme: return "audioObject outside the programme";
        case AnomalyKind::OtherProgrammes: return "audioProgrammes besides the one measured";
        case AnomalyKind::ProgrammesNameNothing: return "audioProgrammes that name no audioObject";
    }
    return {};
}

std::uint32_t anomaly_track_index(const ProbeAnomaly& a) {
    if (const auto* o = std::get_if<ObjectSubject>(&a.subject)) return o->track_index;
    if (const auto* t = std::get_if<TrackSubject>(&a.subject)) return t->track_index;
    // Chunk and file subjects carry no track, and 0 stays clear of the 1-based indices.
    return 0;
}

const std::string& anomaly_name(const ProbeAnomaly& a) {
    // The lambda spells out its reference return type because a deduced one would be a copy,
    // leaving the caller a dangling reference. The result points into `a`, so it holds only while
    // `a` lives and keeps its subject.
    return std::visit(
            [](const auto& s) -> const std::string& {
                using S = std::decay_t<decltype(s)>;
                // The branch is chosen at compile time for each alternative; one added without a
                // `container` member fails to compile until it gets its own branch.
                if constexpr (std::is_same_v<S, ObjectSubject>) return s.name;
                else if constexpr (std::is_same_v<S, TrackSubject>) return s.chunk;
                else if constexpr (std::is_same_v<S, ChunkSubject>) return s.id;
                else return s.container;
            },
            a.subject);
}

// Object and track subjects never match, even a track whose `chunk` equals `id`: a TrackSubject of
// track 3 and "chna" is not about the "chna" chunk. Ids compare exactly, so "fmt" does not find
// "fmt ".
bool anomaly_about_chunk(const ProbeAnomaly& a, std::string_view id) {
    if (const auto* c = std::get_if<ChunkSubject>(&a.subject)) return c->id == id;
    if (const auto* f = std::get_if<FileSubject>(&a.subject)) return f->container == id;
    return false;
}

ProbeAnomaly unreadable_chunk(std::string_view id, const ReadFailure& failure) {
    return {ChunkSubject{std::string(id)}, AnomalyKind::ChunkUnreadable,
            fmt::format("reading failed at byte {}: {}", failure.byte, failure.error.full())};
}

}  // namespace tavik
