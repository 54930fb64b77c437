// A sweep that holds one rule for every reader, those added later included: a check
// passes only when every measurement its target needs ran on the samples a player would
// play (the read-fault sweep holds it for a failing medium: read_fault_sweep_test.cpp).
//  - The header mutation sweep changes one thing of a generated master at a time (a field
//    of its fmt set to an odd value or cut, a chunk removed, repeated, emptied or moved, a
//    chunk of another kind added, an entry of its chna counted, moved, left out or given
//    twice, a number of its ADM that the render reads set to NaN, nothing or garbage): every
//    mutated master answers what the original answers (the same measurements, and every
//    row the same status and value unless a Warn or a Fail tells the change) or does not
//    pass. The links a renderer follows from the programme to the tracks are swept too: each
//    text of each chna entry and each reference of the document to a content, object, track
//    UID or pack, set to one nothing defines and to another of its kind, and each pack's
//    channel references left out one at a time and all at once. The sites come from
//    the readers' own tables: the fmt fields they read
//    (kFmtFields), the chunks they know (kKnownChunkIds) and where the ADM reader reads a
//    number (kAdmNumberSites), so a field, chunk or number a reader learns is swept too.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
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
#include "readers/adm_xml.hpp"
#include "readers/chunk.hpp"
#include "readers/wav.hpp"
#include "support/adm_builder.hpp"
#include "support/adm_number_sites.hpp"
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
// row that falls from Pass to Skip, or passes with another value, is not. A Skip that
// gives another reason (a dbmd added unreadable, where there was none) judged nothing before
// either.
std::vector<std::string> untold_row_changes(const Answer& before, const Answer& after) {
    std::vector<std::string> out;
    for (const auto& [name, value] : before.row_values) {
        const auto it = after.row_values.find(name);
        if (it == after.row_values.end()) {
            out.push_back(fmt::format("{} is gone", name));
            continue;
        }
        // (A row that judged nothing and still judges nothing, for another reason, lost nothing.)
        const bool skipped_still = value.first == CheckStatus::Skip && it->second.first == CheckStatus::Skip;
        if (it->second != value && !skipped_still && it->second.first != CheckStatus::Warn &&
            it->second.first != CheckStatus::Fail)
            out.push_back(fmt::format("{}: {} \"{}\" became {} \"{}\"", name, check_status_word(value.first),
                                      value.second, check_status_word(it->second.first), it->second.second));
    }
    for (const auto& [name, value] : after.row_values)
        if (!before.row_values.contains(name) && value.first != CheckStatus::Warn && value.first != CheckStatus::Fail)
            out.push_back(fmt::format("{} came: {} \"{}\"", name, check_status_word(value.first), value.second));
    return out;
}

// Whether a mutant says what changed: a row warns or fails that did not, or not so, in the original.
bool tells_a_change(const Answer& before, const Answer& after) {
    for (const auto& [name, value] : after.row_values) {
        if (value.first != CheckStatus::Warn && value.first != CheckStatus::Fail) continue;
        const auto it = before.row_values.find(name);
        if (it == before.row_values.end() || it->second != value) return true;
    }
    return false;
}

bool passes(const Answer& a) { return !a.error && (a.overall == CheckStatus::Pass || a.overall == CheckStatus::Warn); }

using Values = std::vector<std::uint64_t>;

struct Mutation {
    std::string name;
    std::function<void(Chunks&)> apply;
};

// One field of the fmt payload set to a value (little-endian, `width` bytes at `offset`).
Mutation fmt_field_set(const FmtField& field, std::uint64_t value) {
    return {fmt::format("fmt {} = {}", field.name, value), [=](Chunks& chunks) {
                Bytes& p = chunk_of(chunks, "fmt ")->payload;
                for (std::size_t i = 0; i < field.width; ++i)
                    p.at(field.offset + i) = std::byte(i < 8 ? (value >> (8 * i)) & 0xFF : 0);
            }};
}

// Every field the reader reads that the fmt holds (kFmtFields), set to the odd values a
// damaged or hostile header holds: none, small ones, the original's neighbours and the
// largest the field holds (a GUID tail to other bytes); and the fmt cut inside the field.
std::vector<Mutation> fmt_field_mutations(const Bytes& fmt) {
    std::vector<Mutation> out;
    for (const FmtField& field : kFmtFields) {
        if (std::size_t{field.offset} + field.width > fmt.size()) continue;
        out.push_back({fmt::format("fmt cut inside its {}", field.name),
                       [=](Chunks& c) { chunk_of(c, "fmt ")->payload.resize(std::size_t{field.offset} + field.width - 1); }});
        if (field.width > 8) {
            for (std::uint64_t value : Values{0, 0x12345678}) out.push_back(fmt_field_set(field, value));
            continue;
        }
        std::uint64_t original = 0;
        for (std::size_t i = 0; i < field.width; ++i)
            original |= std::uint64_t{std::to_integer<std::uint8_t>(fmt[field.offset + i])} << (8 * i);
        const std::uint64_t largest = (std::uint64_t{1} << (8 * field.width)) - 1;
        std::set<std::uint64_t> values{0, 1, 2, 3, 7, 12, 17, 23, 25, 65, original - 1, original + 1, largest - 1, largest};
        for (std::uint64_t value : values)
            if (value <= largest && value != original) out.push_back(fmt_field_set(field, value));
    }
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
    // Every other kind of chunk the readers know, added empty or holding bytes that read as
    // nothing, before the audio and after it.
    for (const std::string_view known : kKnownChunkIds) {
        const std::string id(known);
        if (std::ranges::any_of(original, [&](const Chunk& c) { return c.id == id; })) continue;
        for (const bool after_data : {false, true})
            for (const std::size_t bytes : {std::size_t{0}, std::size_t{16}})
                out.push_back({fmt::format("{} of {} bytes added {} the data", id, bytes, after_data ? "after" : "before"),
                               [=](Chunks& c) {
                                   const auto data = std::ranges::find_if(c, [](const Chunk& x) { return x.id == "data"; });
                                   c.insert(after_data ? data + 1 : data, Chunk{id, Bytes(bytes, std::byte{0xA5})});
                               }});
    }
    return out;
}

// Each mutant of `original` written in turn and checked, its answer handed to `judge`.
void for_each_mutant(const Chunks& original, const std::vector<Mutation>& mutations,
                     const std::function<void(const Answer&)>& judge) {
    test::TempDir dir;
    const auto path = dir / "Master.wav";
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        Chunks changed = original;
        m.apply(changed);
        test::write_file(path, riff_of(changed));
        judge(answer_of(path));
    }
}

// `must_tell`: a mutant that still passes must also say that something changed, as a
// reference that contradicts the rest of the document changes what some renderer plays.
void sweep(const Chunks& original, const std::vector<Mutation>& mutations, bool must_tell = false) {
    test::TempDir dir;
    test::write_file(dir / "Master.wav", riff_of(original));
    const Answer before = answer_of(dir / "Master.wav");
    ASSERT_FALSE(before.error) << *before.error;
    ASSERT_TRUE(passes(before)) << before.rows;
    for_each_mutant(original, mutations, [&](const Answer& after) {
        // (The measurements are long: the rows say enough.)
        if (!passes(after)) return;
        EXPECT_TRUE(after.measurements == before.measurements)
                << "passes (" << check_status_word(after.overall) << ") with other measurements:" << after.rows;
        EXPECT_EQ(untold_row_changes(before, after), std::vector<std::string>{}) << after.rows;
        if (must_tell) {
            EXPECT_TRUE(tells_a_change(before, after)) << "passes without a word:" << after.rows;
        }
    });
}

TEST(MasterSweeps, EveryHeaderMutationAnswersTheSameOrDoesNotPass) {
    const Chunks plain = master_chunks({.sample_rate = kRate, .bits = 24});
    std::vector<Mutation> mutations = fmt_field_mutations(chunk_of(plain, "fmt ")->payload);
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

// A reference's text set to one of its kind that nothing defines (its last character made
// another), or to the next other one of its kind among `others`: the values the sites of one
// kind hold, in order.
std::vector<std::pair<std::string, std::string>> reference_values(const std::string& text,
                                                                   const std::vector<std::string>& others) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string lacking = text;
    lacking.back() = lacking.back() == 'Z' ? 'Y' : 'Z';
    out.emplace_back("one nothing defines", lacking);
    const auto at = std::ranges::find(others, text);
    for (auto it = at == others.end() ? others.begin() : std::next(at); it != at; ++it) {
        if (it == others.end()) {
            it = others.begin();
            if (it == at) break;
        }
        if (*it != text) {
            out.emplace_back("another of its kind", *it);
            break;
        }
    }
    return out;
}

// The links a renderer follows from the programme to the tracks: each text of each chna
// entry (its audioTrackUID, track format and pack), and each audioContentIDRef,
// audioObjectIDRef, audioTrackUIDRef and audioPackFormatIDRef of the document, set to one
// nothing defines and to another of its kind. A mutant that still passes is a master whose
// programme plays what the original's plays.
std::vector<Mutation> reference_mutations(const Chunks& original) {
    std::vector<Mutation> out;
    const Bytes& chna = chunk_of(original, "chna")->payload;
    const std::size_t entries = (chna.size() - 4) / 40;
    struct Field {
        const char* name;
        std::size_t offset, width;
    };
    for (const Field f : {Field{"audioTrackUID", 2, 12}, Field{"track format", 14, 14}, Field{"pack", 28, 11}}) {
        std::vector<std::string> values;
        for (std::size_t e = 0; e < entries; ++e) {
            std::string v(reinterpret_cast<const char*>(chna.data() + 4 + 40 * e + f.offset), f.width);
            values.push_back(v.substr(0, v.find('\0')));
        }
        for (std::size_t e = 0; e < entries; ++e)
            for (const auto& [what, value] : reference_values(values[e], values))
                out.push_back({fmt::format("chna entry {}'s {} {} set to {} ({})", e, f.name, values[e], what, value),
                               [=](Chunks& c) {
                                   Bytes& p = chunk_of(c, "chna")->payload;
                                   for (std::size_t i = 0; i < f.width; ++i)
                                       p.at(4 + 40 * e + f.offset + i) = i < value.size() ? std::byte(value[i]) : std::byte{0};
                               }});
    }
    const Bytes& axml_bytes = chunk_of(original, "axml")->payload;
    const std::string axml(reinterpret_cast<const char*>(axml_bytes.data()), axml_bytes.size());
    for (const std::string element : {"audioContentIDRef", "audioObjectIDRef", "audioTrackUIDRef", "audioPackFormatIDRef",
                                      "audioTrackFormatIDRef", "audioStreamFormatIDRef", "audioChannelFormatIDRef"}) {
        const std::string open = "<" + element + ">", close = "</" + element + ">";
        std::vector<std::size_t> places;
        std::vector<std::string> values;
        for (std::size_t at = axml.find(open); at != std::string::npos; at = axml.find(open, at + 1)) {
            const std::size_t from = at + open.size();
            places.push_back(from);
            values.push_back(axml.substr(from, axml.find(close, from) - from));
        }
        EXPECT_FALSE(places.empty()) << element << " not in the master";
        for (std::size_t i = 0; i < places.size(); ++i)
            for (const auto& [what, value] : reference_values(values[i], values))
                out.push_back({fmt::format("{} {} of the document ({}) set to {} ({})", element, i, values[i], what, value),
                               [=, from = places[i], size = values[i].size()](Chunks& c) {
                                   Bytes& p = chunk_of(c, "axml")->payload;
                                   const Bytes with = test::bytes_of(value);
                                   const auto at = p.begin() + static_cast<std::ptrdiff_t>(from);
                                   p.insert(p.erase(at, at + static_cast<std::ptrdiff_t>(size)), with.begin(), with.end());
                               }});
    }
    return out;
}

// Each audioPackFormat's channels taken from it: each audioChannelFormatIDRef left out in
// turn, and all of them at once, so that the pack names no channel. A renderer that walks
// from the object to its pack's channels has nowhere to put the tracks those channels led to.
std::vector<Mutation> pack_channel_mutations(const Chunks& original) {
    std::vector<Mutation> out;
    const Bytes& axml_bytes = chunk_of(original, "axml")->payload;
    const std::string axml(reinterpret_cast<const char*>(axml_bytes.data()), axml_bytes.size());
    const std::string ref_open = "<audioChannelFormatIDRef>", ref_close = "</audioChannelFormatIDRef>";
    // The byte ranges of the pack's channel references, from `at`, the pack's start tag.
    const auto refs_of = [&](std::size_t at) {
        std::vector<std::pair<std::size_t, std::size_t>> refs;
        const std::size_t end = axml.find("</audioPackFormat>", at);
        for (std::size_t r = axml.find(ref_open, at); r < end; r = axml.find(ref_open, r + 1))
            refs.emplace_back(r, axml.find(ref_close, r) + ref_close.size() - r);
        return refs;
    };
    const auto without = [](std::vector<std::pair<std::size_t, std::size_t>> refs) {
        return [refs = std::move(refs)](Chunks& c) {
            Bytes& p = chunk_of(c, "axml")->payload;
            for (auto it = refs.rbegin(); it != refs.rend(); ++it)
                p.erase(p.begin() + static_cast<std::ptrdiff_t>(it->first),
                        p.begin() + static_cast<std::ptrdiff_t>(it->first + it->second));
        };
    };
    const std::string pack_open = "<audioPackFormat ";
    for (std::size_t at = axml.find(pack_open); at != std::string::npos; at = axml.find(pack_open, at + 1)) {
        const std::size_t id_at = axml.find("audioPackFormatID=\"", at) + 19;
        const std::string id = axml.substr(id_at, axml.find('"', id_at) - id_at);
        const auto refs = refs_of(at);
        EXPECT_FALSE(refs.empty()) << id << " names no channel in the master";
        for (std::size_t i = 0; i < refs.size() && refs.size() > 1; ++i)
            out.push_back({fmt::format("{}'s channel reference {} left out", id, i), without({refs[i]})});
        out.push_back({fmt::format("{} emptied of its channels", id), without(refs)});
    }
    return out;
}

TEST(MasterSweeps, EveryReferenceMutationAnswersTheSameOrDoesNotPass) {
    const Chunks plain = master_chunks({.sample_rate = kRate, .bits = 24});
    std::vector<Mutation> mutations = reference_mutations(plain);
    const auto packs = pack_channel_mutations(plain);
    mutations.insert(mutations.end(), packs.begin(), packs.end());
    sweep(plain, mutations, true);
}

// A pack that names no channel, or lost the one its track leads to, holds nothing of the
// track: with sound on every track of the master, no such mutant passes.
TEST(MasterSweeps, APackEmptiedOfItsChannelsDoesNotPass) {
    const Chunks plain = master_chunks({.sample_rate = kRate, .bits = 24});
    const auto mutations = pack_channel_mutations(plain);
    EXPECT_GE(mutations.size(), 3u);
    for_each_mutant(plain, mutations, [](const Answer& after) {
        EXPECT_FALSE(passes(after)) << after.rows;
        const auto row = after.row_values.find("ADM metadata");
        ASSERT_NE(row, after.row_values.end());
        EXPECT_EQ(row->second,
                  std::pair(CheckStatus::Fail, std::string("chna=yes axml=yes — sound the programme does not play")));
    });
}

TEST(MasterSweeps, EveryExtensibleFmtMutationAnswersTheSameOrDoesNotPass) {
    const Chunks extensible = master_chunks({.sample_rate = kRate, .bits = 24, .extensible = true});
    sweep(extensible, fmt_field_mutations(chunk_of(extensible, "fmt ")->payload));
}

// Each number the render reads (every site the ADM reader reads one at, kAdmNumberSites,
// in the bed's first channel and in each object's), set to NaN, to nothing and to garbage.
TEST(MasterSweeps, EveryRenderNumberOfTheAdmAnswersTheSameOrDoesNotPass) {
    const test::AdmSpec adm = test::every_number_adm();
    Chunks master = master_chunks({.sample_rate = kRate, .bits = 24}, test::kFrames, adm);
    const std::string axml = test::every_number_axml(adm);
    chunk_of(master, "axml")->payload = test::bytes_of(axml);
    std::vector<Mutation> mutations;
    std::set<std::string> seen;
    std::vector<bool> met(kAdmNumberSites.size(), false);
    for (const test::AdmNumberPlace& place : test::adm_number_places(axml)) {
        const std::string where = (place.bed ? std::string("bed") : place.channel) + " " + place.what;
        if (!seen.insert(where).second) continue;
        met[place.site] = true;
        for (const std::string value : {"NaN", "", "zz"})
            mutations.push_back({fmt::format("{} = \"{}\"", where, value), [place, value](Chunks& c) {
                                     Bytes& p = chunk_of(c, "axml")->payload;
                                     const Bytes with = test::bytes_of(value);
                                     const auto at = p.begin() + static_cast<std::ptrdiff_t>(place.at);
                                     p.insert(p.erase(at, at + static_cast<std::ptrdiff_t>(place.size)), with.begin(),
                                              with.end());
                                 }});
    }
    for (std::size_t s = 0; s < met.size(); ++s)
        EXPECT_TRUE(met[s]) << kAdmNumberSites[s].element << " " << kAdmNumberSites[s].attribute << " not in the master";
    sweep(master, mutations);
}

}  // namespace
}  // namespace tavik
