/*
 * Guards the table of delivery specs in two ways. One set of tests turns the table into text or
 * JSON and compares it with stored golden files, so an edit to a covered value shows up as a
 * difference. The others look up specs by id and check rules that span the table, such as row
 * order, groups and how many specs carry an optional limit. The formatting helpers feed dump,
 * which writes one block per spec, and the tests read the same table through delivery_specs,
 * list_spec_rows and find_spec.
 */
#include "qc/spec.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/number_text.hpp"
#include "support/golden.hpp"

namespace tavik {
namespace TAVIK_UNITY_ID {

// ---- A readable dump of every field, one line each -------------------------------------

template <typename T>
std::string list(std::span<const T> v) {
    // An empty list gets its own word, so the dump tells it apart from a list that holds one empty
    // string, which prints as two quotes.
    if (v.empty()) return "(empty)";
    std::string s;
    for (const auto& x : v) {
        if (!s.empty()) s += ", ";
        // Doubles go through plain_number and strings are quoted. The unary plus in the last
        // branch promotes small integer types to int, so a character-typed element prints as its
        // number.
        if constexpr (std::is_same_v<T, double>) s += plain_number(x);
        else if constexpr (std::is_same_v<T, std::string_view>) s += fmt::format("\"{}\"", x);
        else s += fmt::format("{}", +x);
    }
    return s;
}
std::string num(double v) { return plain_number(v); }
template <typename T>
std::string opt(const std::optional<T>& v) {
    // Keeps a missing value distinct from a stored zero: an empty optional prints absent, while a
    // stored 0 prints 0.
    if (!v) return "absent";
    if constexpr (std::is_same_v<T, double>) return plain_number(*v);
    else if constexpr (std::is_same_v<T, std::string_view>) return fmt::format("\"{}\"", *v);
    else return fmt::format("{}", *v);
}
std::string window(const std::optional<LufsWindow>& w) {
    return w ? fmt::format("{} to {}", num(w->minimum), num(w->maximum)) : "absent";
}
std::string yn(bool b) { return b ? "yes" : "no"; }

// Builds the golden text for one spec: a header with id, name and group, then one indented line
// per field in a fixed order. The fields are listed by hand, so a new member of DeliverySpec or of
// a rule struct stays out of the comparison until a line is added here. Renaming or reordering a
// line changes the golden text even when the table is the same.
std::string dump(const DeliverySpec& s) {
    std::string o;
    auto line = [&](std::string_view k, const std::string& v) { o += fmt::format("  {}: {}\n", k, v); };
    o += fmt::format("[{}] \"{}\" group {}\n", s.id, s.name, spec_group(s));
    line("sample_rates_hz", list(s.sample_rates_hz));
    line("bit_depth", fmt::format("{}", s.bit_depth));
    line("min_channels", opt(s.min_channels));
    line("bed_channels", fmt::format("{}", s.bed_channels));
    line("max_objects", fmt::format("{}", s.max_objects));
    line("true_peak_max_dbtp", num(s.true_peak_max_dbtp));
    line("loudness_window_lufs", window(s.loudness_window_lufs));
    line("loudness_tolerance_lu", num(s.loudness_tolerance_lu));
    line("frame_rate_fps", opt(s.frame_rate_fps));
    line("lfe_above_400hz_max_dbfs", opt(s.lfe_above_400hz_max_dbfs));
    line("max_file_bytes", opt(s.max_file_bytes));
    line("duration_tolerance_ms", opt(s.duration_tolerance_ms));
    line("sample_rate_advisory", yn(s.sample_rate_advisory));
    line("bit_depth_advisory", yn(s.bit_depth_advisory));
    line("bed_layout_advisory", yn(s.bed_layout_advisory));
    line("object_count_advisory", yn(s.object_count_advisory));
    line("true_peak_over_warns", yn(s.true_peak_over_warns));
    line("true_peak_advisory", yn(s.true_peak_advisory));
    line("frame_rate_advisory", yn(s.frame_rate_advisory));
    line("bit_depth_exact", yn(s.bit_depth_exact));
    line("binaural_required", yn(s.binaural_required));
    line("deliverable_format_row", yn(s.deliverable_format_row));
    // The three rule sets are pointers that may be null. A null one becomes a single absent line
    // instead of a line for each of its fields.
    if (const NamingRules* n = s.naming) {
        line("naming.max_stem_length", opt(n->max_stem_length));
        line("naming.no_leading_underscore", yn(n->no_leading_underscore));
        line("naming.mask_note", fmt::format("\"{}\"", n->mask_note));
    } else {
        line("naming", "absent");
    }
    if (const EclipsaRules* e = s.eclipsa) {
        line("eclipsa.allowed_profiles", list(e->allowed_profiles));
        line("eclipsa.warned_profiles", list(e->warned_profiles));
        line("eclipsa.profile_text", fmt::format("\"{}\"", e->profile_text));
        line("eclipsa.warned_profile_note", fmt::format("\"{}\"", e->warned_profile_note));
        line("eclipsa.allowed_codecs", list(e->allowed_codecs));
        line("eclipsa.codec_text", fmt::format("\"{}\"", e->codec_text));
        line("eclipsa.sample_rates_hz", list(e->sample_rates_hz));
        line("eclipsa.container_note", fmt::format("\"{}\"", e->container_note));
        line("eclipsa.min_bit_depth", fmt::format("{}", e->min_bit_depth));
        line("eclipsa.mp4_required", yn(e->mp4_required));
    } else {
        line("eclipsa", "absent");
    }
    if (const FilmRules* f = s.film) {
        line("film.programme_loudness_lufs", window(f->programme_loudness_lufs));
        line("film.true_peak_max_dbtp", opt(f->true_peak_max_dbtp));
        line("film.loudness_range_max_lu", opt(f->loudness_range_max_lu));
        line("film.frame_rates_fps", list(f->frame_rates_fps));
        line("film.bed_channels", opt(f->bed_channels));
        line("film.frame_rate_advisory", yn(f->frame_rate_advisory));
        line("film.rf64_container_row", yn(f->rf64_container_row));
        line("film.programme_loudness_only", yn(f->programme_loudness_only));
        line("film.format_requirements", yn(f->format_requirements));
        line("film.dialogue_loudness_text", fmt::format("\"{}\"", f->dialogue_loudness_text));
        line("film.programme_loudness_text", fmt::format("\"{}\"", f->programme_loudness_text));
        line("film.container_note", opt(f->container_note));
    } else {
        line("film", "absent");
    }
    return o;
}

TEST(DeliverySpecs, EveryFieldMatchesTheReviewedDump) {
    std::string all;
    // Joins the blocks in table order, so moving a spec changes the golden text as well as editing
    // one.
    for (const auto& s : delivery_specs()) all += dump(s);
    test::expect_golden(test::golden_path(__FILE__, "delivery_specs.txt"), all);
}

TEST(DeliverySpecs, ListSpecsJsonIsByteExact) {
    json::Writer w;
    serialize_spec_list_rows(w, list_spec_rows());
    test::expect_golden(test::golden_path(__FILE__, "list_specs.json"), w.take());
}

TEST(DeliverySpecs, ListRowsAreCopiesInTableOrderWithTheirGroups) {
    auto rows = list_spec_rows();
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front().id, "apple-music");
    EXPECT_EQ(rows.back().id, "tme-atmos");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Groups are expected by position: rows 6 and 7 are eclipsa, 8 to 14 are film, and the
        // other eleven are music. A spec inserted before row 15 shifts these ranges and they must
        // be moved with it.
        const char* want = (i == 6 || i == 7) ? "eclipsa" : (i >= 8 && i <= 14) ? "film" : "music";
        EXPECT_EQ(rows[i].group, want) << rows[i].id;
        // Matching by index also shows that the rows keep the order of the spec table.
        EXPECT_EQ(rows[i].note, delivery_specs()[i].note);
    }
    // Labels with naming rules are still music targets.
    EXPECT_EQ(rows[3].id, "umg-atmos");
    EXPECT_EQ(rows[4].id, "sony-music");
    EXPECT_TRUE(delivery_specs()[3].naming && delivery_specs()[4].naming);
    // Non-ASCII text comes through unchanged.
    EXPECT_EQ(rows[19].name, "腾讯音乐 TME 杜比全景声（QQ／酷狗／酷我）");
    EXPECT_EQ(rows[18].name, "PDUNITY 杜比全景声");
}

TEST(DeliverySpecs, FindSpecMatchesExactIdsOnly) {
    const DeliverySpec* tidal = find_spec("tidal");
    ASSERT_NE(tidal, nullptr);
    EXPECT_EQ(tidal->name, "TIDAL (Atmos)");
    // The misses cover wrong case, a space on either side, a prefix, an empty id and a longer id,
    // so neither trimming nor prefix matching can slip in.
    for (std::string_view miss : {"TIDAL", " tidal", "tidal ", "tida", "", "tidals"})
        EXPECT_EQ(find_spec(miss), nullptr) << '"' << miss << '"';
    // The explicit length of 6 keeps the trailing NUL in the view. Without it the view would end
    // after five characters and match.
    EXPECT_EQ(find_spec(std::string_view("tidal\0", 6)), nullptr);
    // Compares addresses, so the lookup must return the table entry and not a copy. It also proves
    // that the ids are unique: with a duplicate, one of the two entries would get the other's
    // address.
    for (const auto& s : delivery_specs()) EXPECT_EQ(find_spec(s.id), &s) << s.id;
}

// Properties of the table as a whole, which the dump shows only line by line.
TEST(DeliverySpecs, TableWideRules) {
    int with_tolerance = 0, with_lfe_limit = 0, with_size_cap = 0, with_min_channels = 0;
    for (const auto& s : delivery_specs()) {
        // Each comparison adds 0 or 1, so a spec may carry at most one of the three rule sets.
        EXPECT_LE((s.naming != nullptr) + (s.eclipsa != nullptr) + (s.film != nullptr), 1) << s.id;
        EXPECT_TRUE(s.true_peak_over_warns) << s.id;
        // The bool adds 1 for each spec that has the value. The counts are checked after the loop.
        with_tolerance += s.loudness_tolerance_lu != 0.0;
        with_lfe_limit += s.lfe_above_400hz_max_dbfs.has_value();
        with_size_cap += s.max_file_bytes.has_value();
        with_min_channels += s.min_channels.has_value();
        // A film target's published ceiling, when it has one, is the ceiling compared.
        if (s.film && s.film->true_peak_max_dbtp) {
            EXPECT_EQ(*s.film->true_peak_max_dbtp, s.true_peak_max_dbtp) << s.id;
        }
        if (spec_group(s) == "music" && !s.loudness_window_lufs) {
            EXPECT_EQ(s.id, "fuga-atmos");
        }
    }
    // A count of 1 together with the lookup below it pins the value to that one spec. For optional
    // fields the comparison also proves presence, since an empty optional never equals a number.
    EXPECT_EQ(with_tolerance, 1);
    EXPECT_EQ(find_spec("warner-music")->loudness_tolerance_lu, 0.1);
    EXPECT_EQ(with_lfe_limit, 1);
    EXPECT_EQ(find_spec("sony-music")->lfe_above_400hz_max_dbfs, -60.0);
    EXPECT_EQ(with_size_cap, 1);
    EXPECT_EQ(find_spec("sony-music")->max_file_bytes, 2'000'000'000u);
    EXPECT_EQ(with_min_channels, 1);
    EXPECT_EQ(find_spec("fuga-atmos")->min_channels, 8);
    // The one-sample tolerance is stored as the exact quotient the rows compare with.
    EXPECT_EQ(find_spec("distrokid-atmos")->duration_tolerance_ms, 0.022675736961451247);
    // These are the doubles for 24000/1001 and 30000/1001. The comparison is exact, so a table
    // entry rounded to 23.976 or 29.97 would fail.
    EXPECT_EQ(find_spec("netflix-film-atmos")->film->frame_rates_fps[0], 23.976023976023978);
    EXPECT_EQ(find_spec("netflix-film-atmos")->film->frame_rates_fps[3], 29.970029970029973);
}

}  // namespace
}  // namespace tavik
