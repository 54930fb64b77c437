// Two sweeps that hold one rule for every reader, those added later included: a check
// passes only when every measurement its target needs ran on the samples a player would
// play.
//  - The read-fault sweep checks a small master once to count its reads, then once more
//    for every read, failing that read alone: every run answers an error or a Fail row.
//  - The header mutation sweep changes one thing of a generated master at a time (a field
//    of its fmt set to an odd value, a chunk removed, repeated, emptied or moved, an entry
//    of its chna counted, moved, left out or given twice, a number of its ADM that the
//    render reads set to NaN, nothing or garbage): every mutated master answers what the
//    original answers (the same measurements, and every row the same status and value
//    unless a Warn or a Fail tells the change) or does not pass. A new kind of mutation is
//    one more entry of its table.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "pipeline/analysis.hpp"
#include "pipeline/analysis_fixtures.hpp"
#include "pipeline/master_chunks.hpp"
#include "support/adm_builder.hpp"
#include "support/read_faults.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

using test::Bytes;

using test::Chunk;
using test::Chunks;
using test::chunk_of;
using test::kRate;
using test::master_chunks;
using test::riff_of;

// What a check answers of a master, as far as the rule compares it: the error, or the
// overall status and the measurements (the probe's description of the audio, loudness,
// levels and LFE band, as their JSON).
struct Answer {
    std::optional<std::string> error;
    CheckStatus overall = CheckStatus::Skip;
    std::string measurements;
    std::string rows;  // for the failure message
    // Every row by its name: its status and value.
    std::map<std::string, std::pair<CheckStatus, std::string>> row_values;
};

template <typename T>
std::string json_or_null(const std::optional<T>& v, void (*write)(json::Writer&, const T&)) {
    return v ? json::to_json(*v, write) : std::string("null");
}

Answer answer_of(const std::filesystem::path& path) {
    test::Warnings w;
    auto a = analyze_file(path, &test::spec("umg-atmos"), test::kMeasured, AtmosSiblingState::No, w.sink());
    if (!a) return {a.error().full(), CheckStatus::Skip, {}, {}, {}};
    Answer out;
    out.overall = spec_report_overall(*a->report);
    const FileProbe& p = a->probe;
    out.measurements = fmt::format("{} {} {} {} {} beds {} objects {} | {} | {} | {}", p.format, p.channels,
                                   p.sample_rate, p.bits_per_sample, p.duration_secs, p.beds.size(), p.objects.size(),
                                   json_or_null(a->loudness, serialize_loudness_result),
                                   json_or_null(a->channel_stats, serialize_channel_levels),
                                   json_or_null(a->lfe, serialize_lfe_band_stats));
    for (const CheckItem& i : a->report->items) {
        out.rows += fmt::format("\n  {}: {} | {} | {}", i.name, check_status_word(i.status), i.actual, i.note);
        out.row_values.emplace(i.name, std::pair{i.status, i.actual});
    }
    return out;
}

// The rows of a passing mutant that differ from the original's without saying so: a row
// whose status or value changed (or that came or went) is told only by a Warn or a Fail; a
// row that falls from Pass to Skip, or passes with another value, is not.
std::vector<std::string> untold_row_changes(const Answer& before, const Answer& after) {
    std::vector<std::string> out;
    for (const auto& [name, value] : before.row_values) {
        const auto it = after.row_values.find(name);
        if (it == after.row_values.end()) {
            out.push_back(fmt::format("{} is gone", name));
            continue;
        }
        if (it->second != value && it->second.first != CheckStatus::Warn && it->second.first != CheckStatus::Fail)
            out.push_back(fmt::format("{}: {} \"{}\" became {} \"{}\"", name, check_status_word(value.first),
                                      value.second, check_status_word(it->second.first), it->second.second));
    }
    for (const auto& [name, value] : after.row_values)
        if (!before.row_values.contains(name) && value.first != CheckStatus::Warn && value.first != CheckStatus::Fail)
            out.push_back(fmt::format("{} came: {} \"{}\"", name, check_status_word(value.first), value.second));
    return out;
}

bool passes(const Answer& a) { return !a.error && (a.overall == CheckStatus::Pass || a.overall == CheckStatus::Warn); }

using Values = std::vector<std::uint64_t>;

struct Mutation {
    std::string name;
    std::function<void(Chunks&)> apply;
};

// One field of the fmt payload set to a value (little-endian, `width` bytes at `offset`).
Mutation fmt_field(std::string_view field, std::size_t offset, std::size_t width, std::uint64_t value) {
    return {fmt::format("fmt {} = {}", field, value), [=](Chunks& chunks) {
                Bytes& p = chunk_of(chunks, "fmt ")->payload;
                for (std::size_t i = 0; i < width; ++i) p.at(offset + i) = std::byte((value >> (8 * i)) & 0xFF);
            }};
}

// Each field of a plain fmt set to the odd values a damaged or hostile header holds.
std::vector<Mutation> fmt_field_mutations(std::uint64_t channels) {
    std::vector<Mutation> out;
    for (std::uint64_t tag : Values{0, 2, 3, 7, 0x11, 0xFFFE, 0xFFFF}) out.push_back(fmt_field("format tag", 0, 2, tag));
    for (std::uint64_t n : Values{0, 1, channels - 1, channels + 1, 0xFFFF}) out.push_back(fmt_field("channels", 2, 2, n));
    for (std::uint64_t rate : Values{0, 1, 7, 0xFFFFFFFF}) out.push_back(fmt_field("sample rate", 4, 4, rate));
    for (std::uint64_t rate : Values{0, 1, 0xFFFFFFFF}) out.push_back(fmt_field("byte rate", 8, 4, rate));
    for (std::uint64_t align : Values{0, 1, 3 * channels - 1, 0xFFFF}) out.push_back(fmt_field("block align", 12, 2, align));
    for (std::uint64_t bits : Values{0, 1, 7, 12, 23, 25, 65, 0xFFFF}) out.push_back(fmt_field("bits", 14, 2, bits));
    return out;
}

// The fields an extensible fmt adds: its extension size, valid bits, channel mask and
// sub-format.
std::vector<Mutation> extensible_field_mutations() {
    std::vector<Mutation> out;
    for (std::uint64_t size : Values{0, 2, 0xFFFF}) out.push_back(fmt_field("extension size", 16, 2, size));
    for (std::uint64_t bits : Values{0, 25, 0xFFFF}) out.push_back(fmt_field("valid bits", 18, 2, bits));
    for (std::uint64_t mask : Values{0x3, 0xFFFFFFFF}) out.push_back(fmt_field("channel mask", 20, 4, mask));
    for (std::uint64_t tag : Values{0, 3, 7, 0xFFFF}) out.push_back(fmt_field("sub-format", 24, 2, tag));
    out.push_back(fmt_field("sub-format GUID tail", 28, 4, 0x12345678));
    out.push_back({"fmt cut to 18 bytes", [](Chunks& c) { chunk_of(c, "fmt ")->payload.resize(18); }});
    return out;
}

// Each chunk removed, given twice, emptied, moved to the end and to the front.
std::vector<Mutation> chunk_mutations(const Chunks& original) {
    std::vector<Mutation> out;
    for (const Chunk& chunk : original) {
        const std::string id = chunk.id;
        const auto at = [id](Chunks& c) {
            for (std::size_t i = 0; i < c.size(); ++i)
                if (c[i].id == id) return i;
            throw std::runtime_error("no chunk " + id);
        };
        out.push_back({fmt::format("{} removed", id), [=](Chunks& c) { c.erase(c.begin() + at(c)); }});
        out.push_back({fmt::format("{} given twice", id),
                       [=](Chunks& c) { c.insert(c.begin() + at(c) + 1, c[at(c)]); }});
        out.push_back({fmt::format("{} emptied", id), [=](Chunks& c) { c[at(c)].payload.clear(); }});
        out.push_back({fmt::format("{} moved to the end", id), [=](Chunks& c) {
                           Chunk moved = c[at(c)];
                           c.erase(c.begin() + at(c));
                           c.push_back(std::move(moved));
                       }});
        out.push_back({fmt::format("{} moved to the front", id), [=](Chunks& c) {
                           Chunk moved = c[at(c)];
                           c.erase(c.begin() + at(c));
                           c.insert(c.begin(), std::move(moved));
                       }});
    }
    return out;
}

void sweep(const Chunks& original, const std::vector<Mutation>& mutations) {
    test::TempDir dir;
    const auto path = dir / "Master.wav";
    test::write_file(path, riff_of(original));
    const Answer before = answer_of(path);
    ASSERT_FALSE(before.error) << *before.error;
    ASSERT_TRUE(passes(before)) << before.rows;
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        Chunks changed = original;
        m.apply(changed);
        test::write_file(path, riff_of(changed));
        const Answer after = answer_of(path);
        // (The measurements are long: the rows say enough.)
        if (passes(after)) {
            EXPECT_TRUE(after.measurements == before.measurements)
                    << "passes (" << check_status_word(after.overall) << ") with other measurements:" << after.rows;
            EXPECT_EQ(untold_row_changes(before, after), std::vector<std::string>{}) << after.rows;
        }
    }
}

// A master whose ADM gives every number the render reads: a bed channel with a gain, an
// object in Cartesian coordinates with a gain, an extent, a jump with its interpolation
// length, a divergence with its range, a channel lock with its distance and an excluded
// zone, and an object in polar coordinates with a gain in dB.
Chunks render_number_master() {
    test::AdmSpec adm = test::master_adm();
    test::AdmBlockSpec& lead = adm.objects.front().blocks.front();
    lead.gain = 0.8f;
    lead.jump_position = true;
    lead.interpolation_length = 0.01;
    lead.divergence = 0.2f;
    lead.azimuth_range = 30.0f;
    lead.channel_lock = true;
    lead.max_distance = 0.5f;
    lead.zone_exclusion = {{-1.0f, -0.7f, -1.0f, 1.0f, -1.0f, 1.0f}};
    test::AdmBlockSpec pad{.rtime = 0.0, .duration = 0.5, .polar = {{30.0f, 10.0f, 1.0f}}, .gain = -3.0f};
    pad.gain_in_db = true;
    adm.objects.push_back({"Pad", {pad}});
    Chunks chunks = master_chunks({.sample_rate = kRate, .bits = 24}, test::kFrames, adm);
    // What the builder does not write: the extent of the object and the gain of a bed
    // channel (the first channel of the document), each in its first block.
    Bytes& payload = chunk_of(chunks, "axml")->payload;
    std::string axml(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto end_of_block = [&](std::size_t from) { return axml.find("</audioBlockFormat>", from); };
    axml.insert(end_of_block(axml.find("audioChannelFormatName=\"Lead\"")),
                "<width>10</width><depth>0.2</depth><height>5</height>");
    axml.insert(end_of_block(axml.find("<audioChannelFormat ")), "<gain>0.9</gain>");
    payload = test::bytes_of(axml);
    return chunks;
}

// A number of the ADM the render reads: the text of an element or the value of an
// attribute, where it stands in the axml.
struct RenderNumber {
    std::string where;  // the channel ("bed" for any bed channel) and what it is: "Lead position X"
    std::size_t at = 0;
    std::size_t size = 0;
};

// Every render number of the bed's first channel and of each object's channel.
std::vector<RenderNumber> render_numbers(const std::string& axml) {
    static const std::regex element(
            R"re(<(position|gain|width|depth|height|cartesian|jumpPosition|channelLock|objectDivergence)\b([^>]*)>([^<]*)</\1>)re");
    static const std::regex attribute(
            R"re(\b(rtime|duration|interpolationLength|maxDistance|azimuthRange|minX|maxX|minY|maxY|minZ|maxZ)="([^"]*)")re");
    static const std::regex coordinate(R"re(coordinate="([^"]*)")re");
    static const std::regex channel_name(R"re(audioChannelFormatName="([^"]*)")re");
    std::vector<RenderNumber> out;
    std::set<std::string> seen;
    const auto add = [&](const std::string& what, std::size_t at, std::size_t size) {
        const std::size_t open = axml.rfind("<audioChannelFormat ", at);
        if (open == std::string::npos) return;
        const std::string tag = axml.substr(open, axml.find('>', open) - open);
        std::smatch name;
        if (!std::regex_search(tag, name, channel_name)) return;
        const bool bed = tag.find("typeDefinition=\"DirectSpeakers\"") != std::string::npos;
        std::string where = (bed ? std::string("bed") : name[1].str()) + " " + what;
        if (seen.insert(where).second) out.push_back({std::move(where), at, size});
    };
    for (auto it = std::sregex_iterator(axml.begin(), axml.end(), element); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        std::string what = m[1].str();
        const std::string attrs = m[2].str();
        if (std::smatch c; std::regex_search(attrs, c, coordinate)) what += " " + c[1].str();
        add(what, static_cast<std::size_t>(m.position(3)), static_cast<std::size_t>(m.length(3)));
    }
    for (auto it = std::sregex_iterator(axml.begin(), axml.end(), attribute); it != std::sregex_iterator(); ++it)
        add((*it)[1].str(), static_cast<std::size_t>(it->position(2)), static_cast<std::size_t>(it->length(2)));
    return out;
}

TEST(MasterSweeps, EveryHeaderMutationAnswersTheSameOrDoesNotPass) {
    const Chunks plain = master_chunks({.sample_rate = kRate, .bits = 24});
    const auto channels = static_cast<std::uint16_t>(std::to_integer<unsigned>(plain.front().payload[2]));
    std::vector<Mutation> mutations = fmt_field_mutations(channels);
    const auto by_chunk = chunk_mutations(plain);
    mutations.insert(mutations.end(), by_chunk.begin(), by_chunk.end());
    sweep(plain, mutations);
}

// The entries of the chna: its counts, a track index of each entry set to none, to one
// beyond the channels and to another entry's track, an entry left out (its track then
// mapped by nothing, with sound), and an entry given twice.
std::vector<Mutation> chna_entry_mutations(const Chunks& original) {
    std::vector<Mutation> out;
    const Bytes& chna = chunk_of(original, "chna")->payload;
    const std::size_t entries = (chna.size() - 4) / 40;
    const auto u16_at = [](std::size_t at, std::uint16_t v) {
        return [=](Chunks& c) {
            Bytes& p = chunk_of(c, "chna")->payload;
            p.at(at) = std::byte(v & 0xFF);
            p.at(at + 1) = std::byte(v >> 8);
        };
    };
    for (std::uint16_t n : {std::uint16_t{0}, std::uint16_t(entries - 1), std::uint16_t(entries + 1), std::uint16_t{0xFFFF}}) {
        out.push_back({fmt::format("chna track count {}", n), u16_at(0, n)});
        out.push_back({fmt::format("chna entry count {}", n), u16_at(2, n)});
    }
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t at = 4 + 40 * e;
        out.push_back({fmt::format("chna entry {} on no track", e), u16_at(at, 0)});
        out.push_back({fmt::format("chna entry {} beyond the channels", e), u16_at(at, static_cast<std::uint16_t>(entries + 1))});
        out.push_back({fmt::format("chna entry {} on entry {}'s track", e, (e + 1) % entries),
                       u16_at(at, static_cast<std::uint16_t>((e + 1) % entries + 1))});
        out.push_back({fmt::format("chna entry {} left out", e), [=](Chunks& c) {
                           Bytes& p = chunk_of(c, "chna")->payload;
                           p.erase(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 40));
                           p[0] = p[2] = std::byte(entries - 1);
                       }});
        out.push_back({fmt::format("chna entry {} given twice", e), [=](Chunks& c) {
                           Bytes& p = chunk_of(c, "chna")->payload;
                           const Bytes entry(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + 40));
                           p.insert(p.end(), entry.begin(), entry.end());
                           p[0] = p[2] = std::byte(entries + 1);
                       }});
    }
    return out;
}

TEST(MasterSweeps, EveryChnaEntryMutationAnswersTheSameOrDoesNotPass) {
    const Chunks plain = master_chunks({.sample_rate = kRate, .bits = 24});
    sweep(plain, chna_entry_mutations(plain));
}

TEST(MasterSweeps, EveryExtensibleFmtMutationAnswersTheSameOrDoesNotPass) {
    sweep(master_chunks({.sample_rate = kRate, .bits = 24, .extensible = true}), extensible_field_mutations());
}

// Each number the render reads, set to NaN, to nothing and to garbage.
TEST(MasterSweeps, EveryRenderNumberOfTheAdmAnswersTheSameOrDoesNotPass) {
    const Chunks master = render_number_master();
    const Bytes& payload = chunk_of(master, "axml")->payload;
    const auto numbers = render_numbers(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
    std::vector<std::string> found;
    for (const RenderNumber& n : numbers) found.push_back(n.where);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{
                             "Lead azimuthRange",     "Lead cartesian",      "Lead channelLock",  "Lead depth",
                             "Lead duration",         "Lead gain",           "Lead height",       "Lead interpolationLength",
                             "Lead jumpPosition",     "Lead maxDistance",    "Lead maxX",         "Lead maxY",
                             "Lead maxZ",             "Lead minX",           "Lead minY",         "Lead minZ",
                             "Lead objectDivergence", "Lead position X",     "Lead position Y",   "Lead position Z",
                             "Lead rtime",            "Lead width",          "Pad duration",      "Pad gain",
                             "Pad position azimuth",  "Pad position distance", "Pad position elevation", "Pad rtime",
                             "bed cartesian",         "bed gain",            "bed position X",    "bed position Y",
                             "bed position Z"}));
    std::vector<Mutation> mutations;
    for (const RenderNumber& n : numbers)
        for (const std::string value : {"NaN", "", "zz"})
            mutations.push_back({fmt::format("{} = \"{}\"", n.where, value), [n, value](Chunks& c) {
                                     Bytes& p = chunk_of(c, "axml")->payload;
                                     const Bytes with = test::bytes_of(value);
                                     const auto at = p.begin() + static_cast<std::ptrdiff_t>(n.at);
                                     p.insert(p.erase(at, at + static_cast<std::ptrdiff_t>(n.size)), with.begin(),
                                              with.end());
                                 }});
    sweep(master, mutations);
}

// A failing medium anywhere: the i-th read of the master fails, once, for every i.
TEST(MasterSweeps, EveryFailedReadIsAnErrorOrAFail) {
    test::TempDir dir;
    const auto path = dir / "Master.wav";
    test::write_file(path, riff_of(master_chunks({.sample_rate = kRate, .bits = 24})));
    std::uint64_t reads = 0;
    {
        const auto counting = InjectedReadFault::counting(path);
        const Answer whole = answer_of(path);
        ASSERT_FALSE(whole.error) << *whole.error;
        ASSERT_TRUE(passes(whole)) << whole.rows;
        reads = counting->reads();
    }
    ASSERT_GT(reads, 3u);
    for (std::uint64_t i = 0; i < reads; ++i) {
        SCOPED_TRACE(fmt::format("read {} of {}", i, reads));
        const auto fault = InjectedReadFault::nth_read(path, i, EIO);
        const Answer a = answer_of(path);
        EXPECT_TRUE(a.error || a.overall == CheckStatus::Fail)
                << "answers " << check_status_word(a.overall) << ":" << a.rows;
    }
}

}  // namespace
}  // namespace tavik
