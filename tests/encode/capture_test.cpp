/*
 * Follows a recorded capture to mapped samples: the sidecar JSON is parsed, load_capture pairs it
 * with the raw float file, and map_capture_channels turns the pair into either a MappedCapture or
 * an EncodeBlock that gives the reason for refusal. Mapping uses the compiled-in channel map, so
 * the last tests cover that map and the rules parse_channel_map applies to edited copies of its
 * document.
 */
#include "encode/capture.hpp"

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tavik::encode {
namespace TAVIK_UNITY_ID {

// Binary mode and the explicit length keep every byte, including zeros inside float data.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string floats_bytes(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());  // the test machines are little-endian
    return out;
}

TEST(CaptureSidecar, ReadsObjectAndArrayForms) {
    // Unknown keys such as extra are skipped, a null device_name reads as absent, and white space
    // after the object, including a carriage return, is allowed.
    auto s = parse_capture_sidecar(
        R"({"channels":12,"sample_rate":48000,"frames":96000,"dropouts":[],"device_uid":"u","device_name":null,)"
        R"("tap_frames_received":5,"macos":"15.6","extra":{"x":[1,2]}})"
        "\n\r\n");
    ASSERT_TRUE(s) << s.error().full();
    EXPECT_EQ(s->channels, 12u);
    EXPECT_EQ(s->sample_rate, 48000u);
    EXPECT_EQ(s->frames, 96000u);
    EXPECT_EQ(s->dropouts, 0u);
    EXPECT_EQ(s->device_uid, "u");
    EXPECT_EQ(s->device_name, std::nullopt);
    EXPECT_EQ(s->tap_frames_received, 5u);
    EXPECT_EQ(s->macos, "15.6");

    // In the array form position decides the field: channels first, sample_rate second, dropouts
    // fourth. Elements left off the end take their defaults, and a list of dropouts is counted, so
    // [1, {}] gives 2.
    auto a = parse_capture_sidecar("[12, 44100]");
    ASSERT_TRUE(a) << a.error().full();
    EXPECT_EQ(a->channels, 12u);
    EXPECT_EQ(a->sample_rate, 44100u);
    EXPECT_EQ(a->dropouts, 0u);
    auto a4 = parse_capture_sidecar("[12, 44100, null, [1, {}]]");
    ASSERT_TRUE(a4);
    EXPECT_EQ(a4->dropouts, 2u);
}

TEST(CaptureSidecar, DropoutForms) {
    struct Case {
        const char* dropouts;
        std::optional<std::uint64_t> count;  // nullopt: the record fails
    };
    // A list counts its elements whatever they are. A plain number must be written as an unsigned
    // integer, so 1e2 fails although its value is 100.
    const Case cases[] = {{"0", 0},      {"[]", 0},     {"3", 3},       {R"([{"a":1},{}])", 2}, {"[[1],2,\"x\"]", 3},
                          {"-1", {}},    {"1.5", {}},   {"\"2\"", {}},  {"null", {}},          {"true", {}},
                          {"{}", {}},    {"1e2", {}}};
    for (const auto& c : cases) {
        const std::string text = fmt::format(R"({{"channels":12,"sample_rate":48000,"dropouts":{}}})", c.dropouts);
        auto s = parse_capture_sidecar(text);
        if (c.count) {
            ASSERT_TRUE(s) << c.dropouts << ": " << s.error().full();
            EXPECT_EQ(s->dropouts, *c.count) << c.dropouts;
        } else {
            ASSERT_FALSE(s) << c.dropouts;
            EXPECT_TRUE(s.error().message.starts_with("data did not match any variant of untagged enum Raw at line 1"))
                << s.error().message;
        }
    }
    // Leaving the key out means 0, while a null in the table above is an error.
    auto missing = parse_capture_sidecar(R"({"channels":12,"sample_rate":48000})");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->dropouts, 0u);
}

TEST(CaptureSidecar, RecordErrorsNameTheirCause) {
    struct Case {
        const char* text;
        const char* message_start;
    };
    // Each phrase may stand anywhere in the message. Columns count from 1: {"channels":12} is 15
    // characters long, and its missing field is reported at the closing brace, column 15. After a
    // 35-character object and a space, the second object starts at column 37. 4294967296 is 2^32,
    // one more than a u32 can hold. The array form takes two to eight elements.
    const Case cases[] = {
        {R"({"channels":12,"channels":2,"sample_rate":48000})", "duplicate field `channels` at line 1 column "},
        {R"({"channels":12})", "missing field `sample_rate` at line 1 column 15"},
        {R"({"foo":1})", "missing field `channels`"},
        {R"({"channels":12,"sample_rate":48000.0})", "invalid type: floating point `48000.0`, expected u32"},
        {R"({"channels":-12,"sample_rate":48000})", "invalid value: integer `-12`, expected u64"},
        {R"({"channels":12,"sample_rate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"channels":12,"sample_rate":48000,"device_name":5})", "invalid type: integer `5`, expected a string"},
        {"[12]", "invalid length 1, expected struct CaptureSidecar with 8 elements"},
        {"[12,48000,null,0,null,null,null,null,9]", "invalid length 9, expected fewer elements in array"},
        {"\"sidecar\"", "invalid type: string \"sidecar\", expected struct CaptureSidecar"},
        {"12", "invalid type: integer `12`, expected struct CaptureSidecar"},
        {R"({"channels":12,"sample_rate":48000} {})", "trailing characters at line 1 column 37"},
        {"{\"channels\":12,\"sample_rate\":48000}\nok", "trailing characters at line 2 column 1"},
        {"", "syntax error"},
    };
    for (const auto& c : cases) {
        auto s = parse_capture_sidecar(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().message.find(c.message_start), std::string::npos) << c.text << " -> " << s.error().message;
    }
}

TEST(LoadCapture, ReadsSidecarBesideTheCaptureAndDecodesWholeFloats) {
    tavik::test::TempDir dir;
    // 999 disagrees with the 2 frames in the file, which lets the later check tell the two sources
    // apart.
    write_file(dir / "cap.json", R"({"channels":12,"sample_rate":48000,"frames":999})");
    std::vector<float> samples(24);
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k) - 0.5f;
    samples[5] = std::numeric_limits<float>::infinity();
    // 24 floats take 96 bytes and the two added ones make 98; 98 / 4 leaves 24 whole floats, and
    // the odd tail is dropped without an error.
    write_file(dir / "cap.f32", floats_bytes(samples) + "\x01\x02");
    auto loaded = load_capture(dir / "cap.f32");
    ASSERT_TRUE(loaded) << loaded.error().full();
    EXPECT_EQ(loaded->samples.size(), 24u);
    EXPECT_EQ(loaded->samples[3], 2.5f);
    EXPECT_TRUE(std::isinf(loaded->samples[5]));
    EXPECT_EQ(loaded->sidecar.frames, 999u);

    auto mapped = map_capture_channels(std::move(*loaded));
    ASSERT_TRUE(std::holds_alternative<MappedCapture>(mapped));
    const auto& m = std::get<MappedCapture>(mapped);
    EXPECT_EQ(m.frames, 2u);  // from the file length, not the sidecar's 999
    EXPECT_EQ(m.channels, 12u);
    EXPECT_EQ(m.sample_rate, 48000u);
    // Index 14 is channel 2 of the second frame, counting channels from 0 (14 = 12 + 2), and its
    // value is 14 - 0.5.
    EXPECT_EQ(m.samples[14], 13.5f);  // the compiled-in map is the identity
    EXPECT_EQ(m.channel_map, load_channel_map());

    // A path without an extension gets ".json" appended; an explicit sidecar path wins.
    write_file(dir / "raw", floats_bytes({}));
    // A capture with no samples is valid and has zero frames. The 44100 here against 48000 in
    // cap.json shows which sidecar was read.
    write_file(dir / "raw.json", R"([12,44100])");
    auto raw = load_capture(dir / "raw");
    ASSERT_TRUE(raw) << raw.error().full();
    EXPECT_EQ(raw->sidecar.sample_rate, 44100u);
    auto empty = map_capture_channels(std::move(*raw));
    ASSERT_TRUE(std::holds_alternative<MappedCapture>(empty));
    EXPECT_EQ(std::get<MappedCapture>(empty).frames, 0u);
    auto explicit_side = load_capture(dir / "raw", dir / "cap.json");
    ASSERT_TRUE(explicit_side);
    EXPECT_EQ(explicit_side->sidecar.sample_rate, 48000u);
}

TEST(LoadCapture, SidecarIsCheckedBeforeTheCaptureFile) {
    tavik::test::TempDir dir;
    // With the capture file absent too, getting the sidecar's error proves that the sidecar is
    // read and parsed first.
    write_file(dir / "bad.json", R"({"channels":12})");
    auto bad = load_capture(dir / "bad.f32");  // the capture file does not exist
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("missing field `sample_rate`")) << bad.error().full();

    // 0xE9 starts a multi-byte sequence in UTF-8, but a quote follows it, so the text is refused
    // before any JSON error can arise.
    write_file(dir / "latin.json", "{\"channels\":12,\"sample_rate\":48000,\"macos\":\"\xe9\"}");
    auto latin = load_capture(dir / "latin.f32");
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().full(), "stream did not contain valid UTF-8");

    auto none = load_capture(dir / "none.f32");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().full().find("No such file or directory"), std::string::npos);

    write_file(dir / "ok.json", R"({"channels":12,"sample_rate":48000})");
    auto no_capture = load_capture(dir / "ok.f32");
    ASSERT_FALSE(no_capture);
    EXPECT_NE(no_capture.error().full().find("No such file or directory"), std::string::npos);
}

TEST(MapCaptureChannels, RefusesWhatCannotBeCompared) {
    struct Case {
        std::uint64_t channels;
        std::uint64_t dropouts;
        std::size_t samples;
        EncodeBlock block;
    };
    // 24 samples are whole frames for 2 and 12 channels, and 32 are for 16, so the length is the
    // reason only in the last row, where 13 is one more than a frame of 12. Two channels get a
    // result of their own, apart from another unsuitable count such as 16.
    const Case cases[] = {
        {2, 0, 24, EndpointNotSpatialised{2}},
        {2, 5, 24, EndpointNotSpatialised{2}},  // the channel check comes first
        {16, 0, 32, UnsupportedLayout{16}},
        {12, 3, 24, CaptureDropout{3, std::nullopt, std::nullopt, std::nullopt}},
        {12, 0, 13, CaptureLengthNotFrameAligned{13, 12}},
    };
    for (const auto& c : cases) {
        LoadedCapture in;
        in.sidecar.channels = c.channels;
        in.sidecar.dropouts = c.dropouts;
        in.sidecar.sample_rate = 48000;
        in.samples.assign(c.samples, 0.25f);
        auto out = map_capture_channels(std::move(in));
        ASSERT_TRUE(std::holds_alternative<EncodeBlock>(out)) << c.channels;
        EXPECT_EQ(std::get<EncodeBlock>(out), c.block) << fmt_encode_block(c.block);
    }
}

TEST(ChannelMap, CompiledInMapIsTheIdentityWithSixUnverifiedBuses) {
    const ChannelMap map = load_channel_map();
    EXPECT_EQ(map.version, 1u);
    for (std::size_t t = 0; t < kBusChannels; ++t) {
        // Indices here are 0-based, so t >= 6 covers taps 7 to 12 in the file's 1-based numbering.
        EXPECT_EQ(map.bus_of_tap[t], t);
        EXPECT_EQ(map.unverified[t], t >= 6) << t;
    }
}

// Replaces the first match in a copy of the compiled-in document. The text in from must match
// character for character, spaces included; otherwise at is npos and replace throws
// std::out_of_range.
std::string with(std::string_view from, std::string_view to) {
    std::string doc(kChannelMapDocument);
    const auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    doc.replace(at, from.size(), to);
    return doc;
}

TEST(ChannelMap, EditedDocumentsBreakTheirRule) {
    const std::string tap7 = R"({"tap_index": 7, "label": "Lrs", "status": "unverified")";
    struct Case {
        std::string doc;
        std::string message;  // empty: reads
    };
    // Evidence and confidence may be left out, and an unknown status still reads. Labels are
    // case-sensitive. A permutation needs each tap and each bus once: turning tap_index 2 into 1
    // gives tap 1 twice, and turning label R into L gives bus L twice. Removing one entry leaves
    // 11 of 12.
    const std::vector<Case> cases = {
        {with(tap7 + ", \"evidence\"", R"({"tap_index": 7, "label": "Lrs", "status": "Verified", "evidence")"), ""},
        {with(R"({"tap_index": 12, "label": "Rtr", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"})",
              R"({"tap_index": 12, "label": "Rtr", "status": "verified"})"),
         ""},
        {with(R"(,
    {"tap_index": 12, "label": "Rtr", "status": "unverified", "evidence": "no core counterpart; assumed from the device layout", "confidence": "assumed"})",
              ""),
         "channel map must cover all 12 tap channels (found 11, expected 12)"},
        {with(R"("tap_index": 1,)", R"("tap_index": 0,)"), "tap_index is 1-based in the map file"},
        {with(R"("label": "LFE")", R"("label": "Lfe")"), "channel map label Lfe is not a render-bus label"},
        {with(R"("tap_index": 2,)", R"("tap_index": 1,)"), "channel map is not a permutation"},
        {with(R"("label": "R",)", R"("label": "L",)"), "channel map is not a permutation"},
        {with(R"("tap_index": 3,)", R"("tap_index": 13,)"), "channel map tap_index 13 is beyond the 12 tap channels"},
        {with(R"("version": 1,)", ""), "missing field `version`"},
        {with(R"("version": 1,)", R"("version": 1, "version": 1,)"), "duplicate field `version`"},
        {with(R"("label": "C", )", ""), "missing field `label`"},
        {std::string(kChannelMapDocument) + "x", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto map = parse_channel_map(c.doc);
        if (c.message.empty()) {
            ASSERT_TRUE(map) << map.error().full();
            continue;
        }
        ASSERT_FALSE(map) << c.message;
        EXPECT_TRUE(map.error().message.starts_with(c.message)) << map.error().message;
    }
    // Only the exact text verified clears the flag; Verified with a capital reads without error
    // but leaves tap 7, index 6, unverified.
    auto lower = parse_channel_map(with(tap7, R"({"tap_index": 7, "label": "Lrs", "status": "Verified")"));
    ASSERT_TRUE(lower);
    EXPECT_TRUE(lower->unverified[6]);
    auto verified = parse_channel_map(with(tap7, R"({"tap_index": 7, "label": "Lrs", "status": "verified")"));
    ASSERT_TRUE(verified);
    EXPECT_FALSE(verified->unverified[6]);
    // The array form holds the version, then index, label and status for each tap. Taps 11 and 12
    // have their labels swapped: counted from 0, Rtr is bus 11 and Ltr is bus 10, so the map
    // crosses there and shows that the label picks the bus.
    auto array_form = parse_channel_map(
        R"([1, [[1,"L","verified"],[2,"R","verified"],[3,"C","verified"],[4,"LFE","verified"],[5,"Ls","verified"],)"
        R"([6,"Rs","verified"],[7,"Lrs","x"],[8,"Rrs","verified"],[9,"Ltf","verified"],[10,"Rtf","verified"],)"
        R"([11,"Rtr","verified"],[12,"Ltr","verified"]]])");
    ASSERT_TRUE(array_form) << array_form.error().full();
    EXPECT_EQ(array_form->bus_of_tap[10], 11u);
    EXPECT_EQ(array_form->bus_of_tap[11], 10u);
    EXPECT_TRUE(array_form->unverified[6]);
}

}  // namespace
}  // namespace tavik::encode
