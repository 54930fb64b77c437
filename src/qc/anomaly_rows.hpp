#pragma once
// Which check row reads each kind of fault a probe carries. The rows take their anomalies
// from here alone, so that a kind is read by the row the table names; a kind that no row
// should judge is marked information only. A new kind gets its line before a row can see it.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "readers/probe.hpp"

namespace tavik {

enum class AnomalyRow : std::uint8_t {
    ChunkComplete,    // "Data chunk complete", "{id} chunk complete"
    ChunkReadable,    // "Data chunk readable", "{id} chunk readable"
    SingleChunk,      // "Single {id} chunk"
    SampleFormat,     // "Sample format"
    DataChunkFrames,  // "Data chunk frames"
    ContainerSize,    // "RIFF size", "RF64 size"
    AdmMetadata,      // "ADM metadata"
    ObjectPositions,  // "Object positions"
    DolbyMetadata,    // "Dialnorm" (and "Binaural metadata" says why it has no dbmd to read)
    InformationOnly,  // shown with the probe; no row judges it
};

struct AnomalyReader {
    AnomalyKind kind;
    AnomalyRow row;
};

inline constexpr std::array kAnomalyReaders{
        AnomalyReader{AnomalyKind::NonFinitePosition, AnomalyRow::ObjectPositions},
        AnomalyReader{AnomalyKind::PositionOutOfRange, AnomalyRow::ObjectPositions},
        AnomalyReader{AnomalyKind::ChunkCutShort, AnomalyRow::ChunkComplete},
        AnomalyReader{AnomalyKind::LostStep, AnomalyRow::ChunkComplete},
        AnomalyReader{AnomalyKind::ChunkUnreadable, AnomalyRow::ChunkReadable},
        AnomalyReader{AnomalyKind::ChunkGivenTwice, AnomalyRow::SingleChunk},
        AnomalyReader{AnomalyKind::ShortChnaTable, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::MissingTrackChna, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::RepeatedChna, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::UnusableAdm, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::AdmFault, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::AdmNumber, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::SampleFormat, AnomalyRow::SampleFormat},
        AnomalyReader{AnomalyKind::FrameSize, AnomalyRow::SampleFormat},
        AnomalyReader{AnomalyKind::FmtFields, AnomalyRow::SampleFormat},
        AnomalyReader{AnomalyKind::NoWholeFrame, AnomalyRow::DataChunkFrames},
        AnomalyReader{AnomalyKind::PartialFrame, AnomalyRow::DataChunkFrames},
        AnomalyReader{AnomalyKind::BytesAfterRiff, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::RiffShortOfChunks, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::RiffShortOfAudio, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::Ds64SampleCount, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::Ds64Table, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::NoDs64, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::DbmdUnreadable, AnomalyRow::DolbyMetadata},
        AnomalyReader{AnomalyKind::TrackOfTwoFormats, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::UnmappedSound, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::AdmReferenceLoop, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::CrowdedTrack, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::RiffPastFile, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::RiffSizeZero, AnomalyRow::ContainerSize},
        AnomalyReader{AnomalyKind::UnplayedSound, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::ObjectOutsideProgramme, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::OtherProgrammes, AnomalyRow::AdmMetadata},
        AnomalyReader{AnomalyKind::ProgrammesNameNothing, AnomalyRow::AdmMetadata},
};

// The row that reads a kind; none for a kind the table leaves out.
std::optional<AnomalyRow> row_reading(AnomalyKind kind);

// The probe's anomalies that a row reads, in the probe's order.
std::vector<const ProbeAnomaly*> anomalies_read_by(const FileProbe& probe, AnomalyRow row);

// The first of them of one kind (of one chunk, when `chunk` is given), or null.
const ProbeAnomaly* first_read_by(const std::vector<const ProbeAnomaly*>& read, AnomalyKind kind);
const ProbeAnomaly* first_read_by(const std::vector<const ProbeAnomaly*>& read, AnomalyKind kind,
                                  std::string_view chunk);

}  // namespace tavik
