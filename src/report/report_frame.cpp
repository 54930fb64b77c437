/*
 * Builds the shell shared by the HTML reports and the text helpers their bodies use. A finished
 * body goes into the skeleton unescaped, so outside text must have passed html_escape before it
 * gets here; one last pass over the whole document then replaces characters HTML cannot hold.
 * Notes that mention files are shortened in two steps of fixed order: the known folder is cut out
 * as literal text first, then the remaining absolute paths shrink to their last component. Both
 * steps read text already turned into valid UTF-8. Nothing is remembered between calls.
 */
#include "report/report_frame.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "core/number_text.hpp"
#include "core/text.hpp"
#include "core/timestamp.hpp"

namespace tavik {

// ---- The document ----------------------------------------------------------------------

// One rule per line. The class names here are the only ones the report bodies use.
const std::string_view kReportStylesheet = R"css(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { font: 14px/1.5 -apple-system, "Helvetica Neue", Arial, sans-serif; color: #1a1a1a; background: #fff; margin: 0; padding: 2rem; max-width: 900px; }
header h1 { margin: 0 0 .2rem; font-size: 1.6rem; letter-spacing: -.01em; }
.meta { color: #666; margin: 0 0 1.5rem; }
section.file { border: 1px solid #e3e3e3; border-radius: 10px; padding: 1.1rem 1.3rem; margin: 0 0 1.3rem; break-inside: avoid; }
h2 { font-size: 1.05rem; margin: 0 0 .8rem; display: flex; align-items: center; gap: .6rem; word-break: break-all; }
h3 { font-size: .9rem; text-transform: uppercase; letter-spacing: .04em; color: #555; margin: 1.1rem 0 .4rem; }
table { border-collapse: collapse; width: 100%; }
table.facts th { text-align: left; color: #666; font-weight: 500; width: 15%; padding: .18rem .5rem .18rem 0; vertical-align: top; white-space: nowrap; }
table.facts td { padding: .18rem 1rem .18rem 0; }
table.checks { font-variant-numeric: tabular-nums; margin-top: .2rem; }
table.checks th { text-align: left; color: #666; font-weight: 500; border-bottom: 1px solid #eee; padding: .3rem .6rem; font-size: .82rem; }
table.checks td { padding: .3rem .6rem; border-bottom: 1px solid #f2f2f2; }
td.st { font-weight: 700; font-size: .78rem; width: 4.5rem; }
.note { color: #666; font-size: .82rem; font-style: italic; }
.notmaster { border: 2px solid #E74C3C; background: #fdeceb; border-radius: 6px; padding: .55rem .8rem; font-size: .82rem; margin: 0 0 .8rem; color: #b3261e; font-weight: 600; }
.notmaster strong { text-transform: uppercase; letter-spacing: .04em; }
.notmaster.skip { border-color: #bbb; background: #f4f4f4; color: #555; }
.notrow td { border-bottom: 1px solid #f2f2f2; padding-top: 0; }
.summary { color: #555; font-size: .85rem; margin: .6rem 0 0; }
.badge { font-size: .72rem; font-weight: 700; padding: .12rem .5rem; border-radius: 999px; color: #fff; letter-spacing: .03em; }
.badge.pass, td.st.pass { color: #0a7a3d; }
.badge.pass { background: #0a7a3d; color:#fff; }
.badge.warn, td.st.warn { color: #9a6a00; }
.badge.warn { background: #8a6100; color:#fff; }
.badge.fail, td.st.fail { color: #b3261e; }
.badge.fail { background: #b3261e; color:#fff; }
.badge.skip, td.st.skip { color: #666; }
.badge.skip { background: #666; color:#fff; }
tr.fail td { background: #fff6f5; }
tr.warn td { background: #fffaf0; }
footer { color: #666; font-size: .78rem; margin-top: 2rem; border-top: 1px solid #eee; padding-top: .8rem; }
@media print { body { padding: 0; } section.file { border-color: #ccc; } }
)css";

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// A control character is a parse error in HTML however it is written (even as a
// character reference), so it cannot be shown faithfully: it becomes U+FFFD, as invalid
// UTF-8 does. Tab, line feed, form feed and carriage return are ordinary white space.
bool is_html_forbidden_control(char32_t c) {
    // These four lie below 0x20 too, so they must be let through before the range test.
    if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) return false;
    // The ranges are code points, not bytes: 0x80 to 0x9F also occur as continuation bytes of
    // ordinary characters, such as the em dash (E2 80 94), which must survive.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Decodes one code point at a time and copies its original bytes, from `start` to where U8_NEXT
// left `i`, unless it is a forbidden control. utf8_lossy runs first, so malformed input has
// already become U+FFFD and the loop only has controls left to replace.
std::string html_safe_text(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(valid.data());
    const auto n = static_cast<std::int32_t>(valid.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c >= 0 && is_html_forbidden_control(static_cast<char32_t>(c))) out += kReplacement;
        else out.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

}  // namespace

std::string report_checked_line(std::string_view what, std::string_view path) {
    return fmt::format("{}: {}", what, path);
}

// Only `timestamp` and `checked` are escaped here. The texts of `kind` and the whole `body` go in
// as markup, so a caller that puts outside text into either must escape it first.
std::string render_report_document(const ReportKind& kind, std::string_view timestamp, std::string_view body,
                                   std::string_view checked) {
    std::string doc;
    doc.reserve(kReportStylesheet.size() + body.size() + 1024);
    doc += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    doc += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    doc += fmt::format("<title>{}</title>\n", kind.title);
    // The stylesheet is an argument and not part of the format string, because its braces would
    // otherwise be read as replacement fields.
    doc += fmt::format("<style>{}</style>\n", kReportStylesheet);
    doc += "</head>\n<body>\n<header>\n";
    doc += fmt::format("  <h1>{}</h1>\n", kind.title);
    doc += fmt::format("  <p class=\"meta\">{} · generated {}</p>\n", kind.meta, html_escape(timestamp));
    if (!checked.empty()) doc += fmt::format("  <p class=\"meta\">{}</p>\n", html_escape(checked));
    doc += "</header>\n";
    doc += body;
    doc += "\n";
    doc += fmt::format("<footer>{}</footer>\n", kind.footer);
    doc += "</body>\n</html>\n";
    // Cleaning the assembled document instead of each piece covers the body and the checked line
    // as well. Escaping does not do this job, since html_escape lets control characters through.
    return html_safe_text(doc);
}

std::string insert_before_body_end(std::string_view document, std::string_view snippet) {
    // Searching from the end finds the real closing tag even if the same text stands earlier. The
    // snippet is inserted as given, after the document had its cleaning pass, so it must arrive
    // escaped and in valid characters.
    const auto at = document.rfind("</body>");
    std::string out;
    out.reserve(document.size() + snippet.size());
    if (at == std::string_view::npos) {
        out.append(document).append(snippet);
    } else {
        out.append(document.substr(0, at)).append(snippet).append(document.substr(at));
    }
    return out;
}

// ---- Timestamp ---------------------------------------------------------------------------

std::string report_generated_at(std::chrono::system_clock::time_point now) {
    // A value-initialised time point is the clock's epoch, 1970-01-01 00:00:00 UTC, which serves
    // as the lower bound.
    const std::chrono::system_clock::time_point epoch{};
    return report_timestamp(now < epoch ? epoch : now);
}

std::string report_generated_at() { return report_generated_at(std::chrono::system_clock::now()); }

// ---- Text --------------------------------------------------------------------------------

std::string html_escape(std::string_view text) {
    // One pass over the input never looks at its own output, so the ampersand of an inserted
    // entity is not escaped again: "a<b&c" gives "a&lt;b&amp;c". Going byte by byte is fine for
    // UTF-8, as no byte of a multi-byte character equals one of the three.
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += ch;
        }
    }
    return out;
}

namespace {

// Both separators count on every platform, so a Windows path in a note is recognised wherever the
// report is made.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The code point at byte `i` of valid UTF-8 and the offset after it.
struct CodePoint {
    char32_t c = 0;
    std::size_t next = 0;
};
// Needs `i` below the size and at the start of a character. A malformed sequence reads as U+FFFD,
// and `next` always lies past `i`, which keeps the loops that step by it moving.
CodePoint code_point_at(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto pos = static_cast<std::int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, pos, static_cast<std::int32_t>(s.size()), c);
    return {c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c), static_cast<std::size_t>(pos)};
}

// A name that merely begins with the folder's text (Album2, Album-live, Album.bak).
bool continues_a_name(char32_t c) { return c == '-' || c == '.' || c == '_' || is_unicode_alphanumeric(c); }

// Step one of the redaction: every occurrence of one folder form.
std::string redact_folder_form(std::string_view text, std::string_view form) {
    while (!form.empty() && is_separator(form.back())) form.remove_suffix(1);
    // An empty form would match at every position without advancing. A folder of separators only,
    // such as "/", also ends up here and leaves the text to step two.
    if (form.empty()) return std::string(text);
    // With trailing separators gone this is the folder's last component: "/m/Album/" was cut to
    // "/m/Album" and gives "Album".
    const std::string_view name = path_file_name(form);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto at = text.find(form, i);
        if (at == std::string_view::npos) break;
        out.append(text.substr(i, at - i));
        std::size_t end = at + form.size();
        // With the folder "/m/Album", "/m/Album/01.wav" becomes "01.wav": the folder and all
        // separators after it are dropped and nothing is written in their place.
        if (end < text.size() && is_separator(text[end])) {
            while (end < text.size() && is_separator(text[end])) ++end;
            // The folder itself ("C:\Album\ has ..."), or a path below it that keeps only
            // its part inside the folder ("Disc 1\01.wav").
            if (end == text.size() || is_path_token_delimiter(code_point_at(text, end).c)) out.append(name);
        } else if (end < text.size() && continues_a_name(code_point_at(text, end).c)) {
            // The match is only the front of another name, as in "/m/Album2/01.wav". It is put
            // back unchanged so that step two still sees the whole path and makes "01.wav" of it.
            out.append(form);
        } else {
            // The folder stands alone here, as in "/m/Album: no files", which becomes "Album: no
            // files".
            out.append(name);
        }
        i = end;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

bool starts_token_after(char32_t c) {
    switch (c) {
        case '"': case '\'': case '(': case ',': case ';': case '=': case '>': case '[': case '{': return true;
        default: return is_unicode_space(c);
    }
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the absolute path token at `i`, or 0 when none starts there.
std::size_t path_token_length(std::string_view s, std::size_t i) {
    // The caller guarantees that `i` is inside the text. The tests for three remaining characters
    // protect the reads of s[i + 1] and s[i + 2].
    const std::size_t left = s.size() - i;
    std::size_t scan_from = 0;
    if (s[i] == '/') {
        scan_from = i;
    } else if (left >= 3 && is_ascii_letter(s[i]) && s[i + 1] == ':' && is_separator(s[i + 2])) {
        // The scan starts behind the drive's colon, because a colon is a delimiter and would end
        // the token after one letter. For "C:\Album\01.wav, clipped" the scan stops at the comma
        // and the length is 15.
        scan_from = i + 2;
    } else if (left >= 3 && s[i] == '\\' && s[i + 1] == '\\' && !is_path_token_delimiter(code_point_at(s, i + 2).c)) {
        scan_from = i + 2;
    } else {
        return 0;
    }
    std::size_t j = scan_from;
    while (j < s.size()) {
        const CodePoint cp = code_point_at(s, j);
        // A space ends a token, so "/m/My Album/01.wav" is seen only as "/m/My". This is why the
        // known folder is removed before this step runs.
        if (is_path_token_delimiter(cp.c)) break;
        j = cp.next;
    }
    return j - i;
}

// The last non-empty component of a token; a token of separators only stays as it is.
std::string_view last_component(std::string_view token) {
    // Trailing separators are skipped first, so "/m/Album/" gives "Album" and not an empty name.
    std::size_t end = token.size();
    while (end > 0 && is_separator(token[end - 1])) --end;
    if (end == 0) return token;
    std::size_t start = end;
    while (start > 0 && !is_separator(token[start - 1])) --start;
    return token.substr(start, end - start);
}

// Step two: every remaining absolute path token becomes its last component.
std::string shorten_path_tokens(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    bool at_token_start = true;  // the beginning of the text counts as one
    while (i < s.size()) {
        // A path is looked for only at the start of the text or after an introducing character.
        // The slash in "and/or" or in a relative path "Disc/01.wav" therefore stays as it is.
        if (at_token_start) {
            if (const std::size_t len = path_token_length(s, i)) {
                out.append(last_component(s.substr(i, len)));
                i += len;
                at_token_start = false;  // a token ends at a delimiter, never at a start
                continue;
            }
        }
        const CodePoint cp = code_point_at(s, i);
        out.append(s.substr(i, cp.next - i));
        at_token_start = starts_token_after(cp.c);
        i = cp.next;
    }
    return out;
}

}  // namespace

std::string_view path_file_name(std::string_view path) {
    const auto at = path.find_last_of("/\\");
    if (at == std::string_view::npos || at + 1 == path.size()) return path;
    return path.substr(at + 1);
}

bool is_path_token_delimiter(char32_t c) {
    switch (c) {
        case '"': case '\'': case '(': case ')': case ',': case ':': case ';': case '[': case ']': case '{': case '}':
            return true;
        default: return is_unicode_space(c);
    }
}

std::string redact_paths(std::string_view note, std::optional<std::string_view> folder) {
    // From here on the text is valid UTF-8, as code_point_at expects. The folder forms get the
    // same conversion, so a badly encoded name can still match itself.
    std::string text = utf8_lossy(note);
    if (folder) {
        std::vector<std::string> forms{utf8_lossy(*folder)};
        if (!folder->empty()) {
            std::error_code ec;
            // The error_code overload reports a failed lookup instead of throwing; the absolute
            // form is then left out and the folder as given is still redacted.
            const auto absolute = std::filesystem::absolute(std::filesystem::path(std::string(*folder)), ec);
            if (!ec) forms.push_back(utf8_lossy(absolute.string()));
        }
        // Each form works on the result of the one before, and all of them must run before
        // shorten_path_tokens breaks up the paths they look for.
        for (const auto& form : forms) text = redact_folder_form(text, form);
    }
    return shorten_path_tokens(text);
}

std::string format_value_with_unit(const std::optional<std::string>& number, std::string_view unit) {
    if (!number) return "—";
    return *number + std::string(unit);
}

// ---- Dolby trims -----------------------------------------------------------------------

std::string describe_trim_block(const TrimBlock& block, std::size_t position) {
    // `position` matters only when the block has no layout name.
    const std::string layout = block.layout ? *block.layout : fmt::format("slot {}", position);
    return fmt::format("{}: S {} / H {} dB", layout, signed_fixed_decimals(block.surround_db.value_or(0.0f), 2),
                       signed_fixed_decimals(block.height_db.value_or(0.0f), 2));
}

std::vector<std::string> describe_trims(std::span<const TrimBlock> blocks) {
    std::vector<std::string> out;
    // The index runs over all blocks, so a manual block without a layout name that follows one
    // automatic block reads "slot 2", not "slot 1".
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].mode == TrimMode::Manual) out.push_back(describe_trim_block(blocks[i], i + 1));
    return out;
}

}  // namespace tavik
