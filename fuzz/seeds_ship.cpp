// Seeds of the delivery and capture targets: manifests written by the manifest writer (and one in the
// array form), .atmos texts of the Atmos fixture with list-item and odd pointer lines, and
// the packaging commands' args records; capture sidecars, device listings and float captures.
#include <string>

#include "fuzz_support.hpp"
#include "seeds.hpp"
#include "ship/ship_manifest.hpp"
#include "support/atmos_master.hpp"

namespace tavik::fuzz {

namespace {

namespace fs = std::filesystem;

// The span covers the characters of the view only, so no terminating zero gets into the seed.
void text_seed(const fs::path& out, std::string_view target, std::string_view name, std::string_view text) {
    write_seed(out, target, name, std::as_bytes(std::span(text)));
}

// The first two seeds pass through build_manifest and serialize_manifest, and one that can't be
// serialized is left out without a message. Both use the same plan object, which is changed
// between them, so their order matters.
void manifest_seeds(const fs::path& out) {
    using namespace ship;
    DeliveryPlan plan;
    plan.profile = ProfileId::UmgAtmos;
    plan.readiness = ShipReadiness::Ready;
    plan.entries = {{"/src/Mix.wav", "R/a.wav", 10, EntryRole::Admbwf, {}, {}},
                    {"/src/S.atmos", "R/DAMF/b.atmos", 3, EntryRole::DamfAtmos, EntryPairing{"matched", 1.0, 1.0}, {}}};
    // The three entries spread the optional parts: the first has QC and stereo evidence but no
    // pairing, the second only a pairing whose last value is absent, the third none of them, with
    // size 0 and an empty hash. The quotes and backslash in the stereo path have to be escaped in
    // the JSON.
    const std::vector<ManifestEntry> entries = {
        {"admbwf", "/src/Mix.wav", "/out/Release/a.wav", 10, std::string(64, 'a'),
         EntryQc{"umg-atmos", "Warn", {"True peak"}, {{"Programme start", "raw"}}}, std::nullopt,
         EntryStereo{12.5, -0.25, "C:\\ref \"x\".wav"}},
        {"damf.atmos", "/src/S.atmos", "/out/Release/DAMF/b.atmos", 3, std::string(64, 'b'), std::nullopt,
         EntryPairing{"matched", 3598.0, std::nullopt}, std::nullopt},
        {"damf.audio", "/src/S.atmos.audio", "/elsewhere/b.atmos.audio", 0, "", std::nullopt, std::nullopt,
         std::nullopt},
    };
    const ExecuteOptions options{"1.0.4", "tavik-engine", false, false, false, {}, {}};
    // A fixed day instead of the clock gives the same manifest time on each run.
    const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13};
    if (const auto text = serialize_manifest(build_manifest(plan, entries, options, when)))
        text_seed(out, "ship_manifest", "complete", *text);

    // The plan keeps its profile and two planned entries from above. Only the readiness, the block
    // reasons and the acknowledgement change, and the manifest gets an empty entry list.
    plan.blocked = {{block::QcFail{{"True peak", "Integrated loudness"}}, ProfileId::UmgAtmos}};
    plan.readiness = ShipReadiness::Blocked;
    plan.no_stereo_evidence_ack = true;
    const ExecuteOptions resumed{"1.0.4", "tavik-engine", true, true, true, {}, {}};
    if (const auto text = serialize_manifest(build_manifest(plan, {}, resumed, when)))
        text_seed(out, "ship_manifest", "blocked-resumed", *text);

    // The array form, with the status as a map, the optional keys left out at the end and
    // a non-ASCII path.
    text_seed(out, "ship_manifest", "array-form",
              "[1,\"sony-music-atmos\",\"0.3\",\"1.0.14\",\"2026-01-02 00:00:00 UTC\",[\"/src/M\\u00e9.wav\"],"
              "[[\"admbwf\",\"/src/M\u00e9.wav\",\"/out/M.wav\",18446744073709551615,\"00\",null,"
              "[\"matched\",-1.5e-3,null],[0,1E2,\"r\"]],[\"damf.metadata\",\"a\",\"b\",0,\"\",null,null,null]],"
              "[\"x\"],[false,null],{\"DryRun\":null},\"1.0.4\",\"e\"]");
}

void atmos_seeds(const fs::path& out) {
    // Frames the input in the order the ship_atmos target reads it: new metadata name, new audio
    // name, then the text. The old names aren't part of it, since the target takes them from the
    // first pointers it finds in the text.
    const auto seed = [&](std::string_view name, std::string_view new_metadata, std::string_view new_audio,
                          std::string_view text) {
        InputWriter w;
        w.part(new_metadata).part(new_audio).rest(text);
        write_seed(out, "ship_atmos", name, std::as_bytes(std::span(w.bytes)));
    };
    seed("fixture", "01_Song.atmos.metadata", "01_Song.atmos.audio", test::atmos_master_text());
    // The new names hold a non-ASCII letter but no line break or outer blank, so the target still
    // demands to find them again after the rewrite.
    seed("fixture-crlf", "N\u00e9.atmos.metadata", "N\u00e9.atmos.audio", test::atmos_master_text({.crlf = true}));
    // Mixes the line forms: list dashes with one or two blanks, tabs and blanks around values, no
    // blank after the colon, and lines ended by LF, CRLF or a lone CR.
    seed("list-items", "m", "a",
         "presentations:\n  - metadata:   master.atmos.metadata  \n  -  audio:\tmaster.atmos.audio\t\n"
         "- metadata: master.atmos.metadata\r\naudio:master.atmos.audio\r");
    // Two metadata lines disagree. If both are read as pointers, the target takes "one" as the old
    // name and "two" doesn't match it.
    seed("mismatch", "m", "a", "metadata: one\nmetadata: two\naudio: a\n");
    // The word audio appears only in a comment line and with a capital A.
    seed("no-audio", "m", "a", "# audio: commented\nmetadata: m\nAudio: A\n");
}

void args_seeds(const fs::path& out) {
    // The target looks at the lowest bit of the leading byte: 0 reads the JSON as ship args, 1 as
    // normalise args.
    const auto seed = [&](std::string_view name, std::uint8_t record, std::string_view json) {
        InputWriter w;
        w.u8(record).rest(json);
        write_seed(out, "ship_args", name, std::as_bytes(std::span(w.bytes)));
    };
    seed("ship-object", 0,
         R"({"path":"/m/Mix.wav","profile":"umg-atmos","artist":"Jane  Doe","product_title":"My Song!",)"
         R"j("product_number":"00602","track_no":1,"track_title":"My Song (Dolby Atmos)","damf_dir":null,)j"
         R"("stereo_ref":"/m/St.wav","mixer_initials":" jd ","studio_location":"Studio \u00c5","delivery_date":"2026-12-13",)"
         R"("resubmission":2,"unknown":[1,{"x":null}]})");
    // Thirteen values in the order of the object's keys above, so the sixth is track_no, here
    // 4294967295, the largest 32-bit unsigned number. The delivery date has a month 13.
    seed("ship-array", 0,
         R"(["/m/Mix.wav","sony-music-atmos","Bj\u00f6rk & Co.","T\u0301itle/Part","",4294967295,"\t",null,null,)"
         R"("JD","","2026-13-45",0])");
    // Stops after nine values, at stereo_ref, so the last four fields are absent rather than null.
    seed("ship-short", 0, R"(["/m","dolby-generic","A","B",null,1,"C","/d","/s"])");
    seed("ship-bad", 0, R"({"path":"/m","profile":"nope","track_no":-1})");
    seed("normalise-object", 1, R"({"profile":"umg-atmos","field":"artist","value":"  \u00c9dith   Piaf\u200b "})");
    seed("normalise-array", 1, R"(["distributor-generic","track_title","a:b*c?\"d\"<e>|f\u0000g"])");
}

}  // namespace

void write_ship_seeds(const fs::path& out) {
    manifest_seeds(out);
    atmos_seeds(out);
    args_seeds(out);
}

void write_capture_seeds(const fs::path& out) {
    // The sidecar as the capture tool writes it, its array form and odd records, each with a
    // short capture of floats (12 taps of a tone in the object form).
    const auto seed = [&](std::string_view name, std::string_view sidecar, std::string_view listing,
                          std::span<const float> samples) {
        // The sidecar and the listing are framed as parts and the raw float bytes take the rest,
        // in the machine's own byte order.
        InputWriter w;
        w.part(sidecar).part(listing).rest(std::as_bytes(samples));
        write_seed(out, "capture", name, std::as_bytes(std::span(w.bytes)));
    };
    std::vector<float> tone(12 * 16);
    // The value depends only on k % 12, from -0.5 at 0 to about 0.417 at 11, so each group of
    // twelve samples is the same. The 192 samples make 16 frames of 12, the count the object
    // sidecar states.
    for (std::size_t k = 0; k < tone.size(); ++k) tone[k] = static_cast<float>(k % 12) / 12.0f - 0.5f;
    // Good device lines with LF and CRLF ends, a line without tabs, and progress lines with whole
    // numbers, an exponent and a negative zero.
    const std::string listing = "uid-1\tSpatial output (7.1.4)\tout=12\nuid-2\tHeadphones\tout=2\r\n"
                                "bad line\nPROGRESS 10/100\nPROGRESS 1.5e3/-0\n";
    seed("object", R"({"channels":12,"sample_rate":48000,"frames":16,"dropouts":0,"device_uid":"uid-1",)"
                   R"("device_name":"Spatial output","tap_frames_received":16,"macos":"15.6"})",
         listing, tone);
    seed("array", R"([12,48000,null,[],"uid-1",null,null,"15.6"])", "", tone);
    // Takes 41 floats, three whole frames of 12 and 5 samples more, so the capture ends inside a
    // frame.
    seed("dropouts", R"({"sample_rate":44100,"channels":12,"dropouts":[{"at":1},{"at":2}],"extra":{"a":[1.5e308]}})",
         "PROGRESS 1/2", std::span(tone).first(12 * 3 + 5));
    // Blanks and a line break follow the closing brace. Eight floats give four stereo frames.
    seed("stereo", "{\"channels\":2,\"sample_rate\":48000}\n\t ", "", std::span(tone).first(8));
    // Both channels keys have the same value, so only the repetition sets this sidecar apart.
    seed("duplicate", R"({"channels":12,"channels":12,"sample_rate":48000})", "", {});
    // The channel-map document itself: the same reader's other record.
    seed("channel-map",
         R"({"version":1,"channels":[{"tap_index":1,"label":"L","status":"verified"},)"
         R"({"tap_index":2,"label":"R","status":"unverified"}]})",
         "", {});
}

}  // namespace tavik::fuzz
