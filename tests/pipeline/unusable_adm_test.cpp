// An ADM that parses but gives this tool nothing it can render (or renders with parts that
// lead nowhere) never passes "ADM metadata": the row says why in its actual value. A
// position that is not a number fails "Object positions", and a render it makes fail fails
// "True peak" with the reason, rather than leaving it unchecked.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "qc/check_names.hpp"
#include "support/adm_builder.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::spec;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = 4800;
constexpr std::size_t kEntryBytes = 40;  // one chna entry: track, UID, track format, pack format, pad

// A 7.1.2 bed and one object at x = 0.25, its chna and axml behind the audio.
test::AdmSpec adm_spec(float object_x = 0.25f) {
    test::AdmSpec adm;
    adm.bed = test::bed_channels(test::BedLayout::seven_one_two, test::LabelFamily::dolby);
    adm.objects.push_back({"Lead", {test::cartesian_block(0.0, 0.1, {object_x, 0.5f, 0.5f})}});
    return adm;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The chna with `edit` applied to each of its entries (its bytes, and its index).
test::Bytes edited_chna(const test::AdmSpec& adm, const std::function<void(std::byte*, std::size_t)>& edit) {
    test::Bytes chna = test::adm_chna(adm);
    for (std::size_t i = 0; 4 + (i + 1) * kEntryBytes <= chna.size(); ++i) edit(chna.data() + 4 + i * kEntryBytes, i);
    return chna;
}

void write_master(const std::filesystem::path& path, const test::AdmSpec& adm, const test::Bytes& chna,
                  const std::string& axml) {
    const std::uint16_t channels = test::adm_channel_count(adm);
    test::WavSpec wav{.sample_rate = kRate, .channels = channels};
    wav.after_data = {{"chna", chna}, {"axml", test::bytes_of(axml)}};
    std::vector<std::vector<float>> ch(channels, test::sine(440.0, -20, kRate, kFrames));
    test::write_wav(path, wav, test::interleave(ch));
}

const CheckItem* find_row(const SpecReport& report, std::string_view name) {
    for (const auto& i : report.items)
        if (i.name == name) return &i;
    return nullptr;
}

TEST(UnusableAdm, ADocumentThatGivesNothingToRenderNeverPasses) {
    test::TempDir dir;
    const test::AdmSpec adm = adm_spec();
    const std::string axml = test::adm_axml(adm);
    const test::Bytes chna = test::adm_chna(adm);
    const std::uint16_t channels = test::adm_channel_count(adm);
    const auto set_track = [](std::uint16_t track) {
        return [track](std::byte* e, std::size_t) { std::memcpy(e, &track, 2); };
    };
    std::string unclosed = axml.substr(0, axml.rfind("</ebuCoreMain>"));
    const std::string hoa = replaced(replaced(axml, R"(typeDefinition="DirectSpeakers" typeLabel="0001")",
                                              R"(typeDefinition="HOA" typeLabel="0004")"),
                                     R"(typeDefinition="Objects" typeLabel="0003")", R"(typeDefinition="HOA" typeLabel="0004")");
    const std::string empty_extended =
            R"(<ebuCoreMain><coreMetadata><format><audioFormatExtended></audioFormatExtended></format></coreMetadata></ebuCoreMain>)";
    const std::string missing_pack =
            replaced(axml, "<audioPackFormatIDRef>AP_00031001</audioPackFormatIDRef><audioTrackUIDRef>",
                     "<audioPackFormatIDRef>AP_00031999</audioPackFormatIDRef><audioTrackUIDRef>");
    ASSERT_NE(missing_pack, axml);
    const auto lacking = [](std::byte* e, std::size_t) { std::memcpy(e + 14, "AT_00099999_01", 14); };
    const auto lacking_first = [](std::byte* e, std::size_t i) {
        if (i == 0) std::memcpy(e + 14, "AT_00099999_01", 14);
    };
    const auto shared_uid = [&](std::byte* e, std::size_t i) {
        if (i == 1) std::memcpy(e + 2, chna.data() + 4 + 2, 12);
    };

    struct Case {
        const char* name;
        test::Bytes chna;
        std::string axml;
        CheckStatus status;
        std::string reason;  // what the actual value says after "chna=yes axml=yes"
        bool renders = false;  // the rest renders: the reason is in the note
    };
    const std::string lacks = "no renderable content: ";
    const Case cases[] = {
            {"a document that is not ADM", chna, "<foo/>", CheckStatus::Fail,
             "the axml has no ADM root (no audioFormatExtended)"},
            {"an empty axml", chna, "", CheckStatus::Fail, "the axml chunk is empty"},
            {"a document without its closing root tag", chna, unclosed, CheckStatus::Fail,
             "the axml ends before its root element closes"},
            {"an empty audioFormatExtended", chna, empty_extended, CheckStatus::Fail,
             "nothing in audioFormatExtended"},
            {"HOA only", chna, hoa, CheckStatus::Fail,
             lacks + fmt::format("{} chna entries are of a kind this tool does not render (HOA)", channels)},
            {"a chna naming only track formats the document lacks", edited_chna(adm, lacking), axml, CheckStatus::Fail,
             lacks + fmt::format("{} chna entries name track formats the document lacks (first AT_00099999_01 of "
                                 "ATU_00000001)",
                                 channels)},
            {"a chna with no entries", test::chna_payload({}), axml, CheckStatus::Fail, "the chna has no entries"},
            {"a chna naming track 0", edited_chna(adm, set_track(0)), axml, CheckStatus::Fail,
             lacks + fmt::format("{} chna entries name track 0 (tracks count from 1)", channels)},
            {"a chna naming tracks beyond the file's", edited_chna(adm, set_track(channels + 1)), axml,
             CheckStatus::Fail,
             lacks + fmt::format("{0} chna entries name tracks beyond the file's {0} channels", channels)},
            // The rest renders: the row warns with what leads nowhere, and fails where a
            // track with sound is left out of what the programme plays.
            {"an object referring to a missing pack", chna, missing_pack, CheckStatus::Warn,
             "an audioObject refers to AP_00031999, which the document lacks", true},
            {"a chna entry naming a track format the document lacks", edited_chna(adm, lacking_first), axml,
             CheckStatus::Fail,
             "track 1 carries sound (peak -20.0 dBFS) that the programme does not play: its chna entry names the "
             "track format AT_00099999_01, which the document lacks; 1 chna entries name track formats the document "
             "lacks (first AT_00099999_01 of ATU_00000001)",
             true},
            {"one audioTrackUID on two tracks", edited_chna(adm, shared_uid), axml, CheckStatus::Fail,
             "ATU_00000001 is on tracks 1 and 2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "m.wav";
        write_master(path, adm, c.chna, c.axml);
        test::Warnings w;
        const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        const CheckItem* row = find_row(*a->report, rows::kAdmMetadata);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->status, c.status);
        // Nothing to render: the reason is the actual value; damage beside a usable plan is
        // told in the note, as a damaged chna table is.
        if (!c.renders)
            EXPECT_EQ(row->actual, "chna=yes axml=yes — cannot be used: " + c.reason);
        else
            EXPECT_NE(row->note.find(c.reason), std::string::npos) << row->note;
        for (const DeliverySpec& target : delivery_specs()) {
            SCOPED_TRACE(target.id);
            const auto report = check_spec(target, check_input(*a, "Master.wav", AtmosSiblingState::No));
            if (const CheckItem* r = find_row(report, rows::kAdmMetadata)) {
                EXPECT_NE(r->status, CheckStatus::Pass);
            }
        }
    }
}

// A position that is no finite number cannot be shown to be in range: "NaN" as a number,
// "abc" as none at all. The NaN reaches the render, whose failure fails the true peak.
TEST(UnusableAdm, APositionThatIsNotANumberFails) {
    test::TempDir dir;
    struct Case {
        const char* name;
        float x;
        std::string text;  // written in place of the object's x, when given
        bool render_fails;
    };
    const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN(), "", true},
                          {"abc", 0.25f, "abc", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::AdmSpec adm = adm_spec(c.x);
        std::string axml = test::adm_axml(adm);
        if (!c.text.empty()) {
            const std::string was = R"(<position coordinate="X">0.25</position>)";
            ASSERT_NE(axml.find(was), std::string::npos);
            axml = replaced(axml, was, fmt::format(R"(<position coordinate="X">{}</position>)", c.text));
        }
        const auto path = dir / "m.wav";
        write_master(path, adm, test::adm_chna(adm), axml);
        test::Warnings w;
        const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        const CheckItem* positions = find_row(*a->report, rows::kObjectPositions);
        ASSERT_NE(positions, nullptr);
        EXPECT_EQ(positions->status, CheckStatus::Fail);
        EXPECT_EQ(positions->actual, "1 anomaly(ies)");
        const CheckItem* peak = find_row(*a->report, rows::kTruePeak);
        ASSERT_NE(peak, nullptr);
        if (c.render_fails) {
            EXPECT_EQ(peak->status, CheckStatus::Fail);
            EXPECT_TRUE(peak->note.ends_with("nonfinite rendered PCM")) << peak->note;
        } else {
            EXPECT_NE(peak->status, CheckStatus::Skip);
        }
        EXPECT_EQ(spec_report_overall(*a->report), CheckStatus::Fail);
    }
}

// Every number the render reads gets the check positions have: a value that is no usable
// number (not parsed, not finite, absurd, a time that is no time, a flag neither 0 nor 1,
// given empty) fails "ADM metadata" on every target, naming the channel, the block and the
// value; it is never read as 0 or rendered silently. A chna describing tracks under UIDs
// the document lacks warns.
TEST(UnusableAdm, RenderNumbersThatAreNotNumbersFail) {
    test::TempDir dir;
    test::AdmSpec adm = adm_spec();
    test::AdmBlockSpec& block = adm.objects[0].blocks[0];
    block.gain = 0.5f;
    block.jump_position = true;
    block.interpolation_length = 0.0;
    const std::string axml = test::adm_axml(adm);
    const test::Bytes chna = test::adm_chna(adm);
    const std::string gain = "<gain>0.5</gain>";
    const std::string jump = R"(<jumpPosition interpolationLength="0">1</jumpPosition>)";
    const std::string x = R"(<position coordinate="X">0.25</position>)";
    const std::string times = R"(rtime="00:00:00.00000" duration="00:00:00.10000")";
    // Each text replaced stands once in the document, in the object's one block.
    for (const std::string& anchor : {gain, jump, x, times}) {
        const auto first = axml.find(anchor);
        ASSERT_NE(first, std::string::npos) << anchor << " in " << axml;
        EXPECT_EQ(axml.find(anchor, first + 1), std::string::npos) << anchor;
    }
    const std::string object = "AC_00031001 block 1: ";
    const auto foreign_uids = [](std::byte* e, std::size_t i) {
        std::memcpy(e + 2, fmt::format("ATU_0000F{:03}", i).data(), 12);
    };

    struct Case {
        const char* name;
        std::string from, to;      // the axml's text replaced
        std::string_view row;      // the row that answers
        CheckStatus status;
        std::string detail;        // what its actual value (Fail) or note (Warn) says
        test::Bytes chna = {};     // the chna, when not the master's own
    };
    const std::string meta = std::string(rows::kAdmMetadata);
    const Case cases[] = {
            {"the master as written", gain, gain, rows::kAdmMetadata, CheckStatus::Pass, ""},
            {"a NaN gain", gain, "<gain>NaN</gain>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "gain \"NaN\" is not a finite number"},
            {"an infinite gain", gain, "<gain>-inf</gain>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "gain \"-inf\" is not a finite number"},
            {"a gain of 1e30", gain, "<gain>1e30</gain>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "gain \"1e30\" is beyond +40 dB"},
            {"a gain of 100 dB", gain, R"(<gain gainUnit="dB">100</gain>)", rows::kAdmMetadata, CheckStatus::Fail,
             object + "gain \"100\" is beyond +40 dB"},
            {"a gain that is no number", gain, "<gain>loud</gain>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "gain \"loud\" is not a number"},
            {"an empty gain", gain, "<gain></gain>", rows::kAdmMetadata, CheckStatus::Fail, object + "gain is empty"},
            {"a gain given as an empty element", gain, "<gain/>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "gain is empty"},
            {"a NaN width", gain, gain + "<width>NaN</width>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "width \"NaN\" is not a finite number"},
            {"a negative depth", gain, gain + "<depth>-1</depth>", rows::kAdmMetadata, CheckStatus::Fail,
             object + "depth \"-1\" is negative"},
            {"a NaN interpolationLength", jump, R"(<jumpPosition interpolationLength="NaN">1</jumpPosition>)",
             rows::kAdmMetadata, CheckStatus::Fail, object + "interpolationLength \"NaN\" is not a finite number"},
            {"a negative interpolationLength", jump, R"(<jumpPosition interpolationLength="-0.5">1</jumpPosition>)",
             rows::kAdmMetadata, CheckStatus::Fail, object + "interpolationLength \"-0.5\" is negative"},
            {"a jumpPosition neither 0 nor 1", jump, R"(<jumpPosition interpolationLength="0">yes</jumpPosition>)",
             rows::kAdmMetadata, CheckStatus::Fail, object + "jumpPosition \"yes\" is neither 0 nor 1"},
            {"an rtime that is no time", times, R"(rtime="zz:zz" duration="00:00:00.10000")", rows::kAdmMetadata,
             CheckStatus::Fail, object + "rtime \"zz:zz\" is not a time"},
            {"a negative duration", times, R"(rtime="00:00:00.00000" duration="-00:00:00.10000")",
             rows::kAdmMetadata, CheckStatus::Fail, object + "duration \"-00:00:00.10000\" is not a time"},
            {"a cartesian flag that is neither", "<cartesian>1</cartesian>" + x, "<cartesian>maybe</cartesian>" + x,
             rows::kAdmMetadata, CheckStatus::Fail, "cartesian \"maybe\" is neither 0 nor 1"},
            {"an empty cartesian flag", "<cartesian>1</cartesian>" + x, "<cartesian></cartesian>" + x,
             rows::kAdmMetadata, CheckStatus::Fail, "cartesian is empty"},
            {"a jumpPosition given as an empty element", jump, R"(<jumpPosition interpolationLength="0"/>)",
             rows::kAdmMetadata, CheckStatus::Fail, object + "jumpPosition is empty"},
            // A divergence or an excluded zone changes the render: one without a usable
            // value is not read as none.
            {"an empty objectDivergence", gain, gain + "<objectDivergence></objectDivergence>", rows::kAdmMetadata,
             CheckStatus::Fail, object + "objectDivergence is empty"},
            {"a NaN zone bound", gain,
             gain + R"(<zoneExclusion><zone minX="NaN" maxX="-0.7" minY="-1" maxY="1" minZ="-1" maxZ="1"/></zoneExclusion>)",
             rows::kAdmMetadata, CheckStatus::Fail, object + "zone minX \"NaN\" is not a finite number"},
            {"a zone bound that is no number", gain,
             gain + R"(<zoneExclusion><zone minX="-1" maxX="far" minY="-1" maxY="1" minZ="-1" maxZ="1"/></zoneExclusion>)",
             rows::kAdmMetadata, CheckStatus::Fail, object + "zone maxX \"far\" is not a number"},
            {"a NUL inside an attribute", R"(audioObjectName="Lead")", std::string("audioObjectName=\"Le") + '\0' + "ad\"",
             rows::kAdmMetadata, CheckStatus::Fail, "a NUL character in an attribute at byte"},
            // No audioObject names such UIDs: the programme plays none of their tracks.
            {"a chna naming UIDs the document lacks", gain, gain, rows::kAdmMetadata, CheckStatus::Fail,
             "— sound the programme does not play", edited_chna(adm, foreign_uids)},
            // A coordinate given no value is as unknown as one that is no number.
            {"an empty position", x, R"(<position coordinate="X"></position>)", rows::kObjectPositions,
             CheckStatus::Fail, "1 anomaly(ies)"},
            {"a position given as an empty element", x, R"(<position coordinate="X"/>)", rows::kObjectPositions,
             CheckStatus::Fail, "1 anomaly(ies)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = replaced(axml, c.from, c.to);
        const auto path = dir / "m.wav";
        write_master(path, adm, c.chna.empty() ? chna : c.chna, text);
        test::Warnings w;
        const auto a = analyze_file(path, &spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
        ASSERT_TRUE(a) << a.error().full();
        const CheckItem* row = find_row(*a->report, c.row);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->status, c.status) << row->actual << " / " << row->note;
        if (c.status == CheckStatus::Pass) continue;
        const std::string& told = c.status == CheckStatus::Warn || c.row != rows::kAdmMetadata ? row->note : row->actual;
        if (c.row == rows::kAdmMetadata) {
            EXPECT_NE(told.find(c.detail), std::string::npos) << told;
        } else {
            EXPECT_EQ(row->actual, c.detail);
        }
        if (c.status != CheckStatus::Fail) continue;
        for (const DeliverySpec& target : delivery_specs()) {
            SCOPED_TRACE(target.id);
            const auto report = check_spec(target, check_input(*a, "Master.wav", AtmosSiblingState::No));
            if (const CheckItem* r = find_row(report, c.row)) {
                EXPECT_NE(r->status, CheckStatus::Pass);
            }
        }
        EXPECT_EQ(spec_report_overall(*a->report), CheckStatus::Fail);
    }
}

}  // namespace
}  // namespace tavik
