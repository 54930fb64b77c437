/*
 * Checks the parts that the reports share: the HTML frame and its stylesheet, escaping, the
 * removal of folders from paths in messages, and small text formatters. Documents are compared as
 * exact text or searched for fragments, and the stylesheet is read with regular expressions to
 * check rule order, class names and colour contrast. The path tests are tables of a note and the
 * text it must become, with and without a known folder. The two colour helpers serve the contrast
 * test; otherwise the tests share no state and can run in any order.
 */
#include "report/report_frame.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

using namespace std::chrono;
using namespace std::string_literals;

// Compares the complete page around a one-line body. The body is placed as it is, then one more
// newline is written, hence the empty line before the footer.
TEST(ReportDocument, SkeletonLineByLine) {
    const std::string doc = render_report_document(kQcReport, "2026-03-07 09:05:41 UTC", "<section>x</section>\n");
    // The s suffix applies to the whole run of joined literals and makes it a std::string, which
    // the following + needs. The stylesheet begins and ends with a newline, so both style tags
    // stand apart from its rules.
    const std::string want_head =
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>TAVIK QC Report</title>\n"
        "<style>"s +
        std::string(kReportStylesheet) + "</style>\n";
    const std::string want_tail =
        "</head>\n"
        "<body>\n"
        "<header>\n"
        "  <h1>TAVIK QC Report</h1>\n"
        "  <p class=\"meta\">Immersive deliverable QC · generated 2026-03-07 09:05:41 UTC</p>\n"
        "</header>\n"
        "<section>x</section>\n"
        "\n"
        "<footer>TAVIK QC · measurement basis is listed per file above · no encode · the master is never "
        "modified</footer>\n"
        "</body>\n"
        "</html>\n";
    EXPECT_EQ(doc, want_head + want_tail);
}

// The kind chooses title, meta line and footer together. The footers differ in more than the name:
// the album one speaks of masters in the plural, the stereo one of a single master.
TEST(ReportDocument, TitlesMetaAndFootersOfTheThreeKinds) {
    const std::string album = render_report_document(kAlbumReport, "t", "");
    EXPECT_NE(album.find("<title>TAVIK QC Album Report</title>"), std::string::npos);
    EXPECT_NE(album.find("<p class=\"meta\">Atmos against stereo loudness comparison · generated t</p>"),
              std::string::npos);
    EXPECT_NE(album.find("<footer>TAVIK QC · measurement basis is listed next to every number · no encode · no "
                         "gain applied · the masters are never modified</footer>"),
              std::string::npos);
    const std::string stereo = render_report_document(kStereoReport, "t", "");
    EXPECT_NE(stereo.find("<h1>TAVIK QC Stereo Report</h1>"), std::string::npos);
    EXPECT_NE(stereo.find("Stereo loudness measurement and platform preview · generated t"), std::string::npos);
    EXPECT_NE(stereo.find("no gain applied · the master is never modified</footer>"), std::string::npos);
    // An empty body leaves one empty line before the footer.
    EXPECT_NE(stereo.find("</header>\n\n<footer>"), std::string::npos);
}

// The two inputs are treated differently. The timestamp is plain text and is escaped; the body is
// markup already, so its p tags survive and just the characters that a page cannot carry are
// replaced.
TEST(ReportDocument, TimestampIsEscapedAndUnsafeCharactersBecomeReplacementCharacters) {
    // The literal is split after the hex escapes because b, c and d are hex digits and would
    // otherwise be read as part of the escape. The bytes C2 85 are one character, the control
    // U+0085, and so give one U+FFFD.
    const std::string doc = render_report_document(kQcReport, "<b>&", "<p>a\x01" "b\x7f" "c\xff" "d\te\xc2\x85</p>\n");
    EXPECT_NE(doc.find("generated &lt;b&gt;&amp;</p>"), std::string::npos);
    // Control characters cannot be written in HTML at all, invalid UTF-8 not as text:
    // both read as U+FFFD; tab stays.
    EXPECT_NE(doc.find("<p>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\te\xEF\xBF\xBD</p>"), std::string::npos);
}

// A report names what it checked under its meta line, escaped; without it the head is as it was.
TEST(ReportDocument, NamesWhatItCheckedByItsFullPath) {
    // The line is already escaped by report_checked_line, and the frame inserts it without
    // escaping it again: "<A&B>" shows as "&lt;A&amp;B&gt;" and not with a doubled "&amp;".
    const std::string doc = render_report_document(kQcReport, "T", "", report_checked_line("Folder", "/Music/<A&B>/Atmos"));
    EXPECT_NE(doc.find("generated T</p>\n  <p class=\"meta\">Folder: /Music/&lt;A&amp;B&gt;/Atmos</p>\n</header>"),
              std::string::npos)
            << doc;
    EXPECT_NE(render_report_document(kQcReport, "T", "").find("generated T</p>\n</header>"), std::string::npos);
}

// The page must open without loading or running anything, so that it can be passed on as one file.
// The body is empty here, which means that the frame and the stylesheet are what is searched.
TEST(ReportDocument, StaticAndSelfContained) {
    const std::string doc = render_report_document(kQcReport, "t", "");
    for (const char* banned : {"<script", "<link", "<img", "@import", "url(", "http:", "https:", "src="})
        EXPECT_EQ(doc.find(banned), std::string::npos) << banned;
}

// In CSS the later of two equally specific rules wins, so moving a rule can change the look
// without changing its text. The test therefore fixes the order as well as the presence of the
// selectors.
TEST(ReportStylesheet, RulesInOrderAndTheClassesTheBodiesUse) {
    const std::string_view css = kReportStylesheet;
    EXPECT_EQ(css.front(), '\n');
    EXPECT_EQ(css.back(), '\n');
    // Every selector at the start of its line, in the order the reports rely on.
    const char* selectors[] = {
        ":root {", "* {", "body {", "header h1 {", ".meta {", "section.file {", "h2 {", "h3 {", "table {",
        "table.facts th {", "table.facts td {", "table.checks {", "table.checks th {", "table.checks td {",
        "td.st {", ".note {", ".notmaster {", ".notmaster strong {", ".notmaster.skip {", ".notrow td {", ".summary {", ".badge {",
        ".badge.pass, td.st.pass {", ".badge.pass {", ".badge.warn, td.st.warn {", ".badge.warn {",
        ".badge.fail, td.st.fail {", ".badge.fail {", ".badge.skip, td.st.skip {", ".badge.skip {",
        "tr.fail td {", "tr.warn td {", "footer {", "@media print {",
    };
    std::size_t from = 0;
    for (const char* sel : selectors) {
        // The newline in front anchors the selector to the start of a line; the first rule matches
        // too because the stylesheet begins with a newline. Searching from the last hit onwards is
        // what enforces the order.
        const auto at = css.find("\n"s + sel, from);
        ASSERT_NE(at, std::string_view::npos) << sel;
        from = at + 1;
    }
    for (const char* decl : {"color-scheme: light;", "max-width: 900px;", "width: 15%;", "border: 2px solid #E74C3C;",
                             "background: #0a7a3d; color:#fff;", "background: #8a6100; color:#fff;",
                             "background: #b3261e; color:#fff;", "background: #fff6f5;", "background: #fffaf0;",
                             "body { padding: 0; } section.file { border-color: #ccc; }"})
        EXPECT_NE(css.find(decl), std::string_view::npos) << decl;
    // The class names in the stylesheet are exactly the vocabulary of the report bodies.
    std::set<std::string> classes;
    // Takes the letters after a dot, so "td.st.pass" yields "st" and "pass", while a decimal such
    // as 1.5 yields nothing.
    const std::regex cls(R"(\.([a-z]+))");
    // The regex iterator keeps iterators into the text and a pointer to the expression, so both
    // need to be named objects that outlive the loop.
    const std::string text(css);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), cls); it != std::sregex_iterator(); ++it) {
        classes.insert((*it)[1]);
    }
    // Compared as whole sets: a class added to the stylesheet fails the test just as a missing one
    // does.
    const std::set<std::string> want{"meta",    "file",    "facts", "checks", "st",   "note", "notmaster",
                                     "notrow",  "summary", "badge", "pass",   "warn", "fail", "skip"};
    EXPECT_EQ(classes, want);
}

// The relative luminance of a "#rgb" or "#rrggbb" colour, and the contrast of two.
double luminance(std::string hex) {
    // Doubles each digit of the short form, "#ccc" to "#cccccc". The list is built before the
    // assignment, so the digits are read from the old text.
    if (hex.size() == 4) hex = {'#', hex[1], hex[1], hex[2], hex[2], hex[3], hex[3]};
    double out = 0;
    const double weight[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
        const double v = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
        out += weight[i] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return out;
}

// Divides the lighter by the darker, so the order of the arguments does not matter and the result
// is at least 1. Black on white gives 1.05 / 0.05 = 21; equal colours give 1.
double contrast(const std::string& a, const std::string& b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Every text colour of the report against what it is drawn on (its rule's own background,
// else the page's white), and each status colour of a check row against that row's tint:
// at least 4.5:1, grey badges and a skipped row's status included.
TEST(ReportStylesheet, EveryTextColourReadsAtFourAndAHalfToOne) {
    // Matches rules written on a single line. The selector group keeps the blank before the brace,
    // which is why the selectors below are compared as ".badge " and "footer " with a trailing
    // space.
    const std::regex rule(R"(^([^{\n]+)\{([^\n]*)\}$)", std::regex::multiline);
    // Wants the start, a semicolon or white space before "color:", so that "border-color:" is not
    // taken for a text colour.
    const std::regex colour(R"((?:^|[;\s])color:\s*(#[0-9a-fA-F]{3,6})\b)");
    const std::regex background(R"(background:\s*(#[0-9a-fA-F]{3,6})\b)");
    const std::string css(kReportStylesheet);
    std::map<std::string, std::string> row_tint;  // "fail" -> the tint of tr.fail td
    std::vector<std::tuple<std::string, std::string, std::string>> pairs;  // selector, text, ground
    for (auto it = std::sregex_iterator(css.begin(), css.end(), rule); it != std::sregex_iterator(); ++it) {
        const std::string selector = (*it)[1], body = (*it)[2];
        std::smatch fg, bg;
        const bool has_bg = std::regex_search(body, bg, background);
        // Cuts the state out of the selector: in "tr.fail td " the first blank is at 7, so four
        // characters from position 3 give "fail".
        if (has_bg && selector.starts_with("tr.")) row_tint[selector.substr(3, selector.find(' ') - 3)] = bg[1];
        // A bare badge is never drawn: each carries its status, whose rule gives its ground.
        if (selector == ".badge ") continue;
        if (std::regex_search(body, fg, colour)) pairs.emplace_back(selector, fg[1], has_bg ? bg[1].str() : "#fff");
    }
    // Guards against an empty pass: if the stylesheet changed its layout and the expressions
    // matched nothing, the loops below would have nothing to check.
    ASSERT_GE(pairs.size(), 15u) << css;
    ASSERT_EQ(row_tint.size(), 2u);
    for (const auto& [state, tint] : row_tint) {
        // Finds the rule that colours the status cell of this state, such as ".badge.fail,
        // td.st.fail ", and pairs its text colour with the row's tint. The search is repeated for
        // each state because appending to the vector can move its elements.
        const auto status = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return std::get<0>(p).find("td.st." + state) != std::string::npos; });
        ASSERT_NE(status, pairs.end()) << state;
        pairs.emplace_back("td.st." + state + " in its row", std::get<1>(*status), tint);
    }
    std::set<std::string> seen;
    for (const auto& [selector, text, ground] : pairs) {
        seen.insert(selector);
        EXPECT_GE(contrast(text, ground), 4.5) << selector << ": " << text << " on " << ground;
    }
    // The grey rules must have been among the pairs, so they cannot drop out of the check
    // unnoticed.
    for (const char* grey : {".badge.skip, td.st.skip ", ".badge.skip ", "footer "}) EXPECT_TRUE(seen.contains(grey)) << grey;
}

// Times before 1970 are held at the epoch: one hour before it and seventy years before it give the
// same text. The call without an argument has no fixed result, so just its shape is matched.
TEST(ReportTimestamp, UtcTextAndNothingBeforeEpoch) {
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {sys_days{2026y / March / 7} + 9h + 5min + 41s, "2026-03-07 09:05:41 UTC"},
        {sys_days{1969y / December / 31} + 23h, "1970-01-01 00:00:00 UTC"},
        {sys_days{1900y / January / 1}, "1970-01-01 00:00:00 UTC"},
    };
    for (auto [t, want] : cases) EXPECT_EQ(report_generated_at(t), want);
    EXPECT_TRUE(std::regex_match(report_generated_at(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")));
}

// Quotes stay as they are, so the result is meant for text between tags, not for attribute values.
// Escaping is not idempotent: "&lt;" becomes "&amp;lt;", so a text must be escaped exactly once.
TEST(HtmlEscape, ThreeCharactersOnlyInOrder) {
    EXPECT_EQ(html_escape("<b> & </b>"), "&lt;b&gt; &amp; &lt;/b&gt;");
    EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(html_escape(R"(say "it's")"), R"(say "it's")");
    EXPECT_EQ(html_escape("<script>alert(1)</script>"), "&lt;script&gt;alert(1)&lt;/script&gt;");
    EXPECT_EQ(html_escape(""), "");
}

// Both kinds of separator count on every platform, even mixed in one path. A path that ends in a
// separator has no last component and comes back whole instead of empty.
TEST(PathFileName, LastComponentOrWholeText) {
    EXPECT_EQ(path_file_name("C:\\masters\\"), "C:\\masters\\");
    EXPECT_EQ(path_file_name("mix.wav"), "mix.wav");
    EXPECT_EQ(path_file_name("D:/a/b.wav"), "b.wav");
    EXPECT_EQ(path_file_name("/srv/x\\y.wav"), "y.wav");
    EXPECT_EQ(path_file_name(""), "");
}

// These characters end a path inside a message. The second list holds near misses: both
// separators, '=' and the angle brackets, and the zero-width space U+200B, which is not white
// space in Unicode.
TEST(PathTokenDelimiter, WhiteSpaceAndElevenPunctuationMarks) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000', U'"', U'\'', U'(', U')', U',', U':',
                       U';', U'[', U']', U'{', U'}'})
        EXPECT_TRUE(is_path_token_delimiter(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'/', U'\\', U'.', U'-', U'a', U'=', U'>', U'<', U'\u200B', U'\u00E9'})
        EXPECT_FALSE(is_path_token_delimiter(c)) << static_cast<unsigned>(c);
}

// With a known folder, two passes run. The first removes the folder before a file name and leaves
// the folder's own name where it stands alone; the second shortens absolute paths that remain. So
// "C:\Album\Disc 1\01.wav" keeps "Disc 1\01.wav", where the second pass alone would cut further.
// An x directly before "C:" keeps the second pass out, so those cases show what the first one does
// by itself.
TEST(RedactPaths, FolderForms) {
    const std::string_view folder = "C:\\Album";
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Album\\02 Song.wav: no stereo counterpart", "02 Song.wav: no stereo counterpart"},
        {"C:\\Album: 3 files", "Album: 3 files"},
        {"C:\\Album\\", "Album"},
        {"C:\\Album (copy)", "Album (copy)"},
        {"C:\\Album", "Album"},
        {"C:\\Album\\Disc 1\\01.wav", "Disc 1\\01.wav"},
        {"C:\\Album\\\\ has 2 files", "Album has 2 files"},
        // A longer name that only starts like the folder is left to the token pass.
        {"C:\\Album2", "Album2"},
        {"x C:\\Album-live", "x Album-live"},
        {"xC:\\Album_b", "xC:\\Album_b"},
        {"xC:\\Album\u00e9", "xC:\\Album\u00e9"},  // a Unicode letter continues the name
        {"xC:\\Album\u0663", "xC:\\Album\u0663"},  // so does an Arabic-Indic digit
        {"xC:\\Album\u2014y", "xAlbum\u2014y"},    // a dash of another kind does not
    };
    for (auto [note, want] : cases) EXPECT_EQ(redact_paths(note, folder), want) << note;
    // Trailing separators of the folder do not matter; an empty or separator-only folder
    // rewrites nothing in the first pass.
    EXPECT_EQ(redact_paths("C:\\Album\\02.wav", "C:\\Album\\\\"), "02.wav");
    EXPECT_EQ(redact_paths("see / and //", "/"), "see / and //");
    EXPECT_EQ(redact_paths("keep a/b", ""), "keep a/b");
}

// A message may name the folder in either form. The absolute form depends on the current
// directory, so the test works it out at run time.
TEST(RedactPaths, RelativeFolderAlsoMatchesItsAbsoluteForm) {
    const std::string abs = std::filesystem::absolute("Albums/Live").string();
    EXPECT_EQ(redact_paths("cannot read " + abs + "/03.wav: denied", "Albums/Live"), "cannot read 03.wav: denied");
    EXPECT_EQ(redact_paths("Albums/Live: 2 files", "Albums/Live"), "Live: 2 files");
}

// Without a folder, each absolute path is cut to its last component. It may start with a
// separator, a drive letter or two backslashes, and right after '=' or '>', but not after a
// letter: "z/a/b" stays. Trailing separators are dropped first, so "/a/b/" gives "b". A bare "/"
// has no component to keep and stays unchanged.
TEST(RedactPaths, AbsolutePathTokensWithoutFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"cannot open /Users/me/mix.wav: denied", "cannot open mix.wav: denied"},
        {"see (D:\\a\\b.wav)", "see (b.wav)"},
        {"a/b", "a/b"},
        {"and/or", "and/or"},
        {"/", "/"},
        {"//", "//"},
        {"x=/srv/a/b,y=\\\\host\\share\\f.wav;", "x=b,y=f.wav;"},
        {"'C:/x/y.wav' and \"/tmp/z\"", "'y.wav' and \"z\""},
        {"[/a/b] {/c/d} >/e/f", "[b] {d} >f"},
        {"/a/b/ trailing", "b trailing"},
        {"d:\\", "d:"},
        {"\\\\ lone", "\\\\ lone"},      // a network path needs a name after the two separators
        {"C:", "C:"},                     // too short for a drive path
        {"C:x\\y", "C:x\\y"},
        {"z/a/b", "z/a/b"},               // only absolute paths
        {"ü/a/b", "ü/a/b"},
        {"\u3000/a/b", "\u3000b"},        // after ideographic space
        {"A:/dir/file:12", "file:12"},    // the drive colon does not end the token, a later one does
    };
    for (auto [note, want] : cases) EXPECT_EQ(redact_paths(note), want) << note;
}

// The replacement character does not end a path: "/x/y" with a bad byte before ".wav" is still cut
// as one token. A folder with such a byte is accepted as well.
TEST(RedactPaths, InvalidUtf8ReadsAsReplacement) {
    EXPECT_EQ(redact_paths("bad \xff /x/y\xfe.wav"), "bad \xEF\xBF\xBD y\xEF\xBF\xBD.wav");
    EXPECT_EQ(redact_paths("/m\xff/a.wav: x", "/m\xff"), "a.wav: x");
}

TEST(FormatValueWithUnit, NumberAndUnitOrEmDash) {
    EXPECT_EQ(format_value_with_unit("-14.0", " LUFS"), "-14.0 LUFS");
    EXPECT_EQ(format_value_with_unit(std::nullopt, " LUFS"), "—");
}

// Automatic and unknown blocks are left out, but they still count for the position, so index 2 is
// "slot 3". Signs are always printed, and -0.004 rounds to "-0.00" with its sign kept.
TEST(DescribeTrims, ManualBlocksOnlyWithTheirPositions) {
    std::vector<TrimBlock> blocks(9);
    for (auto& b : blocks) b.mode = TrimMode::Automatic;
    blocks[2].mode = TrimMode::Manual;
    blocks[2].height_db = -3.0f;
    EXPECT_EQ(describe_trims(blocks), std::vector<std::string>{"slot 3: S +0.00 / H -3.00 dB"});

    blocks[4].mode = TrimMode::Unknown;
    blocks[6].mode = TrimMode::Manual;
    blocks[6].layout = "5.1.2";
    blocks[6].surround_db = 1.5f;
    blocks[6].height_db = -0.004f;
    EXPECT_EQ(describe_trims(blocks),
              (std::vector<std::string>{"slot 3: S +0.00 / H -3.00 dB", "5.1.2: S +1.50 / H -0.00 dB"}));
    EXPECT_TRUE(describe_trims({}).empty());
    // The position passed in counts from one and goes unused here, because the block has a layout
    // to be named by.
    EXPECT_EQ(describe_trim_block(blocks[6], 7), "5.1.2: S +1.50 / H -0.00 dB");
}

// The last closing tag is the one that counts, so an earlier "</body>" in the content does not
// attract the insertion. Text without one gets the addition at its end and nothing is lost. In a
// real page the new section lands after the footer.
TEST(InsertBeforeBodyEnd, LastBodyEndOrAppended) {
    EXPECT_EQ(insert_before_body_end("a</body>b</body>c", "X"), "a</body>bX</body>c");
    EXPECT_EQ(insert_before_body_end("no end", "X"), "no endX");
    const std::string doc = render_report_document(kQcReport, "t", "");
    const std::string with = insert_before_body_end(doc, "<section>enc</section>\n");
    EXPECT_NE(with.find("</footer>\n<section>enc</section>\n</body>\n</html>\n"), std::string::npos);
}

}  // namespace
}  // namespace tavik
