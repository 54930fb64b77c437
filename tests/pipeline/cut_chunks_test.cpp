// A master cut inside a chunk behind its audio (a copy that failed or was interrupted late)
// fails every target in a row that names the chunk, its declared size and what the file
// holds; the probe lists the chunk as cut, and nothing of the partial chunk is read as if
// it were whole.
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "qc/check_names.hpp"
#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/dbmd_builder.hpp"
#include "support/read_faults.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::spec;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 4800;

// A 7.1.2 bed and one object with chna and axml behind the audio, as production tools
// write them, and a start the probe can only read from the whole axml; the Dolby master
// has a dbmd behind them (dialnorm -24 dB, binaural render modes in segment 10, which the
// probe counts only from a whole chunk: the axml names none).
test::Bytes master_bytes(bool dolby, bool rf64 = false) {
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.objects.push_back({"Lead", {test::cartesian_block(0.0, 0.1, {-0.5f, 0.5f, 0.5f})}});
    adm.programme_start = "00:00:10.00000";
    const std::uint16_t channels = test::adm_channel_count(adm);
    test::WavSpec spec{.sample_rate = kRate, .channels = channels, .rf64 = rf64};
    spec.after_data = {{"chna", test::adm_chna(adm)}, {"axml", test::bytes_of(test::adm_axml(adm))}};
    if (dolby) {
        test::Seg10Spec s10;
        s10.binaural = {0x81, 0x80};
        spec.after_data.push_back(
                {"dbmd", test::as_chunk_bytes(test::build_dbmd(test::typical_dbmd({.dialnorm_code = 24}, {}, s10)))});
    }
    std::vector<std::vector<float>> ch(channels, test::sine(440.0, -20, kRate, kFrames));
    return test::build_wav(spec, test::encode_samples(spec, test::interleave(ch)));
}

const CheckItem* find_row(const SpecReport& report, std::string_view name) {
    for (const auto& i : report.items)
        if (i.name == name) return &i;
    return nullptr;
}

// Every target fails the analysis first of all in the row named after the cut chunk.
void expect_every_target_fails(const FileAnalysis& a, const std::string& chunk, const std::string& detail) {
    for (const DeliverySpec& target : delivery_specs()) {
        SCOPED_TRACE(target.id);
        const auto report = check_spec(target, check_input(a, "Master.wav", AtmosSiblingState::No));
        ASSERT_FALSE(report.items.empty());
        const CheckItem& first = report.items.front();
        EXPECT_EQ(first.name, chunk + " chunk complete");
        EXPECT_EQ(first.status, CheckStatus::Fail);
        EXPECT_EQ(first.expected, fmt::format("the whole {} chunk the header declares", chunk));
        EXPECT_EQ(first.actual, detail);
        EXPECT_EQ(spec_report_overall(report), CheckStatus::Fail);
    }
}

TEST(CutChunks, EveryTargetFailsAMasterCutInsideATrailingChunk) {
    test::TempDir dir;
    struct Master {
        const char* name;
        bool dolby;
        std::vector<std::string> trailing;
    };
    const Master masters[] = {{"ADM master", false, {"chna", "axml"}},
                              {"Dolby-metadata master", true, {"chna", "axml", "dbmd"}}};
    for (const Master& m : masters) {
        SCOPED_TRACE(m.name);
        const test::Bytes whole = master_bytes(m.dolby);
        const auto whole_path = dir / "whole.wav";
        test::write_file(whole_path, whole);
        const auto info = open_wav(whole_path);
        ASSERT_TRUE(info) << info.error().full();

        // The whole master: no cut row, and what the cut copies must not show.
        const auto full = analyze_file(whole_path, &spec("umg-atmos"), {}, AtmosSiblingState::No);
        ASSERT_TRUE(full) << full.error().full();
        EXPECT_TRUE(cut_chunks(full->probe).empty());
        EXPECT_EQ(full->probe.programme_start, "00:00:10.00000");
        EXPECT_EQ(full->probe.beds.size(), 10u);
        EXPECT_EQ(find_row(*full->report, "ADM metadata")->status, CheckStatus::Pass);
        if (m.dolby) {
            ASSERT_TRUE(full->probe.dbmd);
            EXPECT_EQ(full->probe.dbmd->dialnorm_db, -24);
            EXPECT_EQ(full->probe.binaural_source, BinauralSource::DbmdSeg10);
        }

        for (const std::string& id : m.trailing) {
            const WavChunk* chunk = find_chunk(*info, id, ChunkIdMatch::trimmed);
            ASSERT_NE(chunk, nullptr) << id;
            for (const std::uint64_t held : {std::uint64_t{0}, std::uint64_t{1}, chunk->size / 2, chunk->size - 1}) {
                SCOPED_TRACE(fmt::format("{} cut with {} of its {} bytes", id, held, chunk->size));
                const auto path = dir / "cut.wav";
                test::write_file(path, std::span(whole).first(chunk->offset + held));

                test::Warnings w;
                const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
                ASSERT_TRUE(a) << a.error().full();
                const std::string detail =
                        fmt::format("the {} chunk declares {} bytes; the file holds {}", id, chunk->size, held);
                const auto cut = cut_chunks(a->probe);
                ASSERT_EQ(cut.size(), 1u);
                EXPECT_EQ(*cut[0], (ProbeAnomaly{ChunkSubject{id}, AnomalyKind::ChunkCutShort, detail}));
                EXPECT_NE(test::json_of(*a).find(fmt::format(R"("kind":"{} chunk cut short")", id)), std::string::npos);

                expect_every_target_fails(*a, id, detail);

                // Nothing read from the partial chunk: no chna table figures, no programme
                // start or plan from a partial axml, no Dolby report from a partial dbmd.
                for (const auto& anomaly : a->probe.anomalies)
                    EXPECT_TRUE((anomaly.kind == AnomalyKind::ChunkCutShort && anomaly.subject == AnomalySubject{ChunkSubject{id}}) ||
                                anomaly.kind == AnomalyKind::UnusableAdm)
                            << anomaly_kind_text(anomaly) << ": " << anomaly.detail;
                const CheckItem* adm = find_row(*a->report, "ADM metadata");
                ASSERT_NE(adm, nullptr);
                if (id == "chna") {
                    // The chunks behind it are not in the file at all.
                    EXPECT_FALSE(a->probe.has_axml);
                    EXPECT_EQ(adm->actual, "chna=yes axml=no");
                    EXPECT_EQ(adm->status, CheckStatus::Fail);
                    EXPECT_TRUE(a->probe.beds.empty());
                } else if (id == "axml") {
                    EXPECT_EQ(adm->actual, "chna=yes axml=yes — cannot be used: " + detail);
                    EXPECT_EQ(adm->status, CheckStatus::Fail);
                    EXPECT_TRUE(a->probe.beds.empty());
                    EXPECT_TRUE(a->probe.objects.empty());
                    EXPECT_FALSE(a->probe.programme_start);
                    EXPECT_FALSE(a->probe.binaural_source == BinauralSource::Axml);
                } else {
                    EXPECT_EQ(adm->status, CheckStatus::Pass);
                    EXPECT_EQ(a->probe.beds.size(), 10u);
                    EXPECT_TRUE(a->probe.has_dbmd);
                    EXPECT_FALSE(a->probe.dbmd);
                    EXPECT_FALSE(a->probe.binaural_modes);
                    EXPECT_EQ(find_row(*a->report, "Dialnorm")->actual, "dbmd unreadable");
                    EXPECT_EQ(find_row(*a->report, "Dialnorm")->status, CheckStatus::Skip);
                }
                if (m.dolby && id != "dbmd") {
                    EXPECT_FALSE(a->probe.has_dbmd);  // behind the cut
                }
            }
        }
    }
}

// A copy that ends 1 to 7 bytes into the 8-byte header of a chunk behind the audio holds no
// part of that chunk, but is as cut as one that ends inside it: every target fails it, named
// by the chunk's id once the file holds it. Bytes behind the end the RIFF header declares
// are no chunk and cut nothing.
TEST(CutChunks, EveryTargetFailsAMasterCutInsideAChunkHeader) {
    test::TempDir dir;
    for (const bool dolby : {false, true}) {
        SCOPED_TRACE(dolby ? "Dolby-metadata master" : "ADM master");
        const test::Bytes whole = master_bytes(dolby);
        const auto whole_path = dir / "whole.wav";
        test::write_file(whole_path, whole);
        const auto info = open_wav(whole_path);
        ASSERT_TRUE(info) << info.error().full();

        for (std::size_t i = 0; i < info->chunks.size(); ++i) {
            const WavChunk& chunk = info->chunks[i];
            if (chunk.offset <= info->data_offset) continue;  // only the chunks behind the audio
            const std::string& before = info->chunks[i - 1].id;
            for (const std::size_t held : {1u, 3u, 4u, 7u}) {
                SCOPED_TRACE(fmt::format("cut {} bytes into the header of {}", held, chunk.id));
                const auto path = dir / "cut.wav";
                test::write_file(path, std::span(whole).first(chunk.offset - 8 + held));

                test::Warnings w;
                const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
                ASSERT_TRUE(a) << a.error().full();
                const std::string name = held >= 4 ? chunk.id : "unnamed";
                const std::string detail =
                        held >= 4 ? fmt::format("the file ends {} bytes into the 8-byte header of the {} chunk after {}",
                                                held, chunk.id, before)
                                  : fmt::format("the file ends {} bytes into the 8-byte header of a chunk after {}", held,
                                                before);
                const auto cut = cut_chunks(a->probe);
                ASSERT_EQ(cut.size(), 1u);
                EXPECT_EQ(*cut[0], (ProbeAnomaly{ChunkSubject{name}, AnomalyKind::ChunkCutShort, detail}));
                // The chunk itself is not in the file.
                EXPECT_FALSE(chunk.id == "chna"   ? a->probe.has_chna
                             : chunk.id == "axml" ? a->probe.has_axml
                                                  : a->probe.has_dbmd);

                expect_every_target_fails(*a, name, detail);
            }
        }

        // Stray bytes behind the RIFF's declared end: the master is whole.
        test::Bytes stray = whole;
        stray.insert(stray.end(), {std::byte{0}, std::byte{0}, std::byte{0}});
        const auto stray_path = dir / "stray.wav";
        test::write_file(stray_path, stray);
        const auto a = analyze_file(stray_path, &spec("umg-atmos"), {}, AtmosSiblingState::No);
        ASSERT_TRUE(a) << a.error().full();
        EXPECT_TRUE(cut_chunks(a->probe).empty());
        EXPECT_EQ(a->probe.beds.size(), 10u);
    }
}

// A copy cut exactly where a chunk behind the audio begins holds only whole chunks, but
// fewer than its RIFF header (or an RF64 file's ds64) declares: every target fails it in the
// container's row, which names both lengths. The placeholder sizes writers leave claim no
// length, and keep the rows such a file has always had.
TEST(CutChunks, EveryTargetFailsAMasterCutAtAChunkBoundary) {
    test::TempDir dir;
    for (const bool rf64 : {false, true}) {
        const std::string container = rf64 ? "RF64" : "RIFF";
        SCOPED_TRACE(container);
        const test::Bytes whole = master_bytes(true, rf64);
        const auto whole_path = dir / "whole.wav";
        test::write_file(whole_path, whole);
        const auto info = open_wav(whole_path);
        ASSERT_TRUE(info) << info.error().full();
        EXPECT_FALSE(info->declared_length);

        for (const WavChunk& chunk : info->chunks) {
            if (chunk.offset <= info->data_offset) continue;  // only the chunks behind the audio
            const std::uint64_t held = chunk.offset - 8;
            SCOPED_TRACE(fmt::format("cut where {} begins", chunk.id));
            const auto path = dir / "cut.wav";
            test::write_file(path, std::span(whole).first(held));

            test::Warnings w;
            const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
            ASSERT_TRUE(a) << a.error().full();
            const std::string detail =
                    fmt::format("the {} header declares {} bytes; the file holds {}", container, whole.size(), held);
            const auto cut = cut_chunks(a->probe);
            ASSERT_EQ(cut.size(), 1u);
            EXPECT_EQ(*cut[0], (ProbeAnomaly{FileSubject{container}, AnomalyKind::ChunkCutShort, detail}));
            expect_every_target_fails(*a, container, detail);
        }

        // Sizes a writer never came back to fill in: the file ends at the end of a chunk and
        // claims nothing more.
        const std::size_t size_field = rf64 ? 20 : 4;  // the RIFF size, or the ds64's
        const WavChunk* dbmd = find_chunk(*info, "dbmd", ChunkIdMatch::trimmed);
        ASSERT_NE(dbmd, nullptr);
        for (const std::uint64_t placeholder : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFF}, UINT64_MAX}) {
            if (!rf64 && placeholder == UINT64_MAX) continue;
            SCOPED_TRACE(fmt::format("size field {:#x}", placeholder));
            test::Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(dbmd->offset - 8));
            for (std::size_t i = 0; i < (rf64 ? 8u : 4u); ++i)
                bytes[size_field + i] = static_cast<std::byte>((placeholder >> (8 * i)) & 0xFF);
            const auto path = dir / "placeholder.wav";
            test::write_file(path, bytes);
            const auto a = analyze_file(path, &spec("umg-atmos"), {}, AtmosSiblingState::No);
            ASSERT_TRUE(a) << a.error().full();
            EXPECT_TRUE(cut_chunks(a->probe).empty());
        }
    }
}

// A RIFF size (or an RF64 file's ds64 RIFF size) beyond a file whose every chunk is whole:
// by up to the header's own 8 bytes it is a writer's count, and 0 a writer that never came
// back to its header; both lose nothing, and every target warns in the container's size row,
// naming the sizes. By more, whole chunks behind the last one held were lost: the cut it is.
TEST(CutChunks, ARiffSizeAFewBytesPastTheFileOrZeroWarnsAndMoreIsACut) {
    test::TempDir dir;
    for (const bool rf64 : {false, true}) {
        const std::string container = rf64 ? "RF64" : "RIFF";
        SCOPED_TRACE(container);
        const test::Bytes whole = master_bytes(true, rf64);
        const std::size_t size_field = rf64 ? 20 : 4;  // the RIFF size, or the ds64's
        const std::string sized_by = rf64 ? "ds64" : "RIFF header";
        struct Case {
            std::int64_t size;  // the RIFF size written, less the file's own (file length - 8)
            bool zero = false;
        };
        for (const Case c : {Case{1}, Case{7}, Case{8}, Case{9}, Case{64}, Case{0, true}}) {
            const std::uint64_t size = c.zero ? 0 : whole.size() - 8 + static_cast<std::uint64_t>(c.size);
            SCOPED_TRACE(fmt::format("RIFF size {}", size));
            test::Bytes bytes = whole;
            for (std::size_t i = 0; i < (rf64 ? 8u : 4u); ++i)
                bytes[size_field + i] = static_cast<std::byte>((size >> (8 * i)) & 0xFF);
            const auto path = dir / "Master.wav";
            test::write_file(path, bytes);
            test::Warnings w;
            const auto a = analyze_file(path, nullptr, test::kMeasured, AtmosSiblingState::No, w.sink());
            ASSERT_TRUE(a) << a.error().full();
            if (!c.zero && c.size > 8) {
                expect_every_target_fails(*a, container,
                                          fmt::format("the {} header declares {} bytes; the file holds {}", container,
                                                      size + 8, whole.size()));
                continue;
            }
            EXPECT_TRUE(cut_chunks(a->probe).empty());
            const std::string actual =
                    c.zero ? fmt::format("the {} declares a RIFF size of 0; the file holds {} bytes, every chunk whole",
                                         sized_by, whole.size())
                           : fmt::format("the {} declares {} bytes; the file holds {}, every chunk whole", sized_by,
                                         size + 8, whole.size());
            for (const DeliverySpec& target : delivery_specs()) {
                if (target.eclipsa) continue;
                SCOPED_TRACE(target.id);
                const auto report = check_spec(target, check_input(*a, "Master.wav", AtmosSiblingState::No));
                const CheckItem* row = find_row(report, container + " size");
                ASSERT_NE(row, nullptr);
                EXPECT_EQ(row->status, CheckStatus::Warn);
                EXPECT_EQ(row->actual, actual);
                for (const CheckItem& i : report.items) EXPECT_FALSE(i.name.ends_with(" chunk complete")) << i.name;
            }
        }
    }
}

// A master on a medium that fails from some byte on (a failing disk or network share): what
// could not be read is no measurement that could not be made and no chunk that is absent.
// Every target fails it in a row that names the byte and the error, the probe lists it, and
// chunks behind a header that could not be read are unreadable, not missing. The fault is
// injected below every reader, as the medium gives it.
TEST(UnreadableMaster, EveryTargetFailsAReadThatFails) {
    test::TempDir dir;
    const test::Bytes whole = master_bytes(true);
    const auto path = dir / "m.wav";
    test::write_file(path, whole);
    const auto info = open_wav(path);
    ASSERT_TRUE(info) << info.error().full();
    const auto at = [&](std::string_view id) { return find_chunk(*info, id, ChunkIdMatch::trimmed)->offset; };
    const std::string eio = "Input/output error (os error 5)";
    const auto walk = [&](std::uint64_t byte) {
        return ProbeAnomaly{FileSubject{"RIFF"}, AnomalyKind::ChunkUnreadable,
                            fmt::format("reading failed at byte {}: {}; the chunks from there on are unknown", byte, eio)};
    };
    const auto chunk = [&](std::string id, std::uint64_t byte) {
        return ProbeAnomaly{ChunkSubject{id}, AnomalyKind::ChunkUnreadable, fmt::format("reading failed at byte {}: {}", byte, eio)};
    };
    const std::uint64_t data_end = info->data_offset + info->data_size;
    struct Case {
        const char* name;
        std::uint64_t from;
        std::vector<ProbeAnomaly> unreadable;
        std::string adm;  // how the ADM row starts
    };
    const Case cases[] = {
            {"the samples from their first byte", info->data_offset,
             {walk(data_end), chunk("data", info->data_offset)}, "chna=unreadable axml=unreadable"},
            {"the samples from a byte inside a frame", info->data_offset + 1001,
             {walk(data_end), chunk("data", info->data_offset + 1001)}, "chna=unreadable axml=unreadable"},
            {"the chna", at("chna") + 4, {walk(at("axml") - 8), chunk("chna", at("chna") + 4)},
             "chna=unreadable axml=unreadable"},
            {"the axml", at("axml") + 100, {walk(at("dbmd") - 8), chunk("axml", at("axml") + 100)},
             "chna=yes axml=unreadable"},
            {"the dbmd", at("dbmd") + 2, {chunk("dbmd", at("dbmd") + 2)}, "chna=yes axml=yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InjectedReadFault fault(path, c.from, EIO);
        test::Warnings w;
        const auto a = analyze_file(path, &spec("umg-atmos"), test::kEverything, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        std::vector<ProbeAnomaly> unreadable;
        for (const ProbeAnomaly* u : unreadable_chunks(a->probe)) unreadable.push_back(*u);
        EXPECT_EQ(unreadable, c.unreadable);
        for (const ProbeAnomaly& u : c.unreadable)
            EXPECT_NE(test::json_of(*a).find(fmt::format(R"("kind":"{}")", anomaly_kind_text(u))), std::string::npos)
                    << anomaly_kind_text(u);
        for (const DeliverySpec& target : delivery_specs()) {
            SCOPED_TRACE(target.id);
            const auto report = check_spec(target, check_input(*a, "Master.wav", AtmosSiblingState::No));
            EXPECT_EQ(spec_report_overall(report), CheckStatus::Fail);
            for (const ProbeAnomaly& u : c.unreadable) {
                const CheckItem* r = find_row(report, rows::chunk_readable(anomaly_name(u)));
                ASSERT_NE(r, nullptr) << anomaly_name(u);
                EXPECT_EQ(r->status, CheckStatus::Fail);
                EXPECT_EQ(r->actual, u.detail);
            }
        }
        const CheckItem* adm = find_row(*a->report, "ADM metadata");
        ASSERT_NE(adm, nullptr);
        EXPECT_TRUE(adm->actual.starts_with(c.adm)) << adm->actual;
        EXPECT_EQ(adm->status, c.adm == "chna=yes axml=yes" ? CheckStatus::Pass : CheckStatus::Fail);
    }
}

}  // namespace
}  // namespace tavik
