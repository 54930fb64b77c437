/*
 * Turns a byte slice of XML into a stream of events, then reads attributes and resolves character
 * escapes on demand. XmlReader scans from `pos_`: a '<' goes to read_markup, anything else up to
 * the next '<' becomes text, and next() shifts the resulting offsets by `base_`. Names and
 * contents in events are views into the caller's input, so that memory must outlive their use. The
 * content of a start or empty tag is what XmlAttributes takes, and its raw values go through
 * xml_unescape only when a caller asks. Start tags push a name on the open-element stack and end
 * tags must match and pop it.
 */
#include "core/xml.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

namespace tavik {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A name or entity shown in a message, cut short so that a hostile megabyte name cannot
// turn into a megabyte error text.
std::string shown(std::string_view s) {
    constexpr std::size_t kMax = 40;
    if (s.size() <= kMax) return std::string(s);
    return std::string(s.substr(0, kMax)) + "...";
}

// Only `s` is folded to upper case, so `prefix` has to be given in upper case: "doctype" matches
// "DOCTYPE", but a lower-case prefix letter could not match anything.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a != prefix[i]) return false;
    }
    return true;
}

// Does no checking of its own; char_ref has already refused surrogates and values above 0x10FFFF.
// For example 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The code point of "#65" or "#x41", nullopt when it is not a valid character.
std::optional<std::uint32_t> char_ref(std::string_view ref) {
    // `ref` must hold at least the '#', which xml_unescape has tested; substr(1) would throw on an
    // empty view.
    std::string_view digits = ref.substr(1);
    int base = 10;
    // Only a small 'x' selects hexadecimal. "#X41" stays in base 10 and fails at the 'X'.
    if (!digits.empty() && digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::uint32_t cp = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        // Tested after each digit, not once at the end: `cp` is then at most 0x10FFFF before the
        // next multiplication, so times 16 plus 15 still fits 32 bits however many digits follow.
        if (cp > 0x10FFFF) return std::nullopt;
    }
    // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return cp;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------

XmlReader::XmlReader(std::string_view input, XmlOptions options, bool input_complete)
    : in_(input), opt_(options), complete_(input_complete) {}

// `pos_`, the open elements and a stored error all stay as they are. Reading resumes at the start
// of the event that was answered with `more`, which is scanned again from its first byte.
void XmlReader::extend(std::string_view input, bool input_complete) {
    in_ = input;
    complete_ = input_complete;
}

void XmlReader::extend_after(std::size_t dropped, std::string_view input, bool input_complete) {
    // Bytes from `pos_` on are still needed, so the count is capped there; this also keeps the
    // unsigned subtraction below from wrapping. With `pos_` 100 and 80 bytes dropped, `base_`
    // grows by 80 and `pos_` becomes 20, so position() still answers 100.
    dropped = std::min(dropped, pos_);
    base_ += dropped;
    pos_ -= dropped;
    extend(input, input_complete);
}

// Moves `pos_` to the fault so that position() reports it, and keeps the error so that
// next_in_input repeats it on later calls instead of reading on.
Result<XmlEvent> XmlReader::fail_at(std::size_t at, std::string message) {
    pos_ = at;
    failed_ = Error(std::move(message));
    return std::unexpected(*failed_);
}

Result<XmlEvent> XmlReader::next() {
    auto ev = next_in_input();
    if (ev) {
        // The inner functions work with offsets into `in_`; this is the one place where they
        // become offsets into the document, for `more` and `eof` events as well.
        ev->begin += base_;
        ev->end += base_;
    }
    return ev;
}

// The loop comes round again only after a text that trimming left empty. `pos_` then stands on a
// '<' or at the end of input, so the next pass reads markup or leaves the loop.
Result<XmlEvent> XmlReader::next_in_input() {
    if (failed_) return std::unexpected(*failed_);
    while (pos_ < in_.size()) {
        if (in_[pos_] == '<') return read_markup();
        const std::size_t begin = pos_;
        const std::size_t lt = in_.find('<', pos_);
        // `pos_` has not moved yet, so the text is later delivered whole as one event, not split
        // where a piece of input happened to end.
        if (lt == std::string_view::npos && !complete_) return more();  // the text may go on
        pos_ = lt == std::string_view::npos ? in_.size() : lt;
        std::string_view text = in_.substr(begin, pos_ - begin);
        // Trimming changes the content only; the range still covers the white space. In "<a> hi
        // </a>" the content is "hi" but the event runs from 3 to 7.
        if (opt_.trim_text) {
            text = xml_trim(text);
            if (text.empty()) continue;
        }
        return XmlEvent{XmlEventKind::text, {}, text, begin, pos_};
    }
    if (!complete_) return more();
    return XmlEvent{XmlEventKind::eof, {}, {}, pos_, pos_};
}

// Expects `pos_` on a '<'. State changes only once the markup is known to be whole, so each return
// of `more` leaves the reader able to retry from the same '<'. While input is incomplete, even a
// finished "<a/>" waits until nine bytes are there or the input is declared complete.
Result<XmlEvent> XmlReader::read_markup() {
    const std::size_t begin = pos_;
    const std::string_view rest = in_.substr(begin);
    // The longest opening that tells the kinds of markup apart is "<![CDATA[" or "<!DOCTYPE".
    if (!complete_ && rest.size() < 9) return more();

    // Markup with its own terminator: comments, CDATA, processing instructions.
    auto delimited = [&](std::size_t open_len, std::string_view close, XmlEventKind kind,
                         const char* what) -> Result<XmlEvent> {
        // The search starts behind the opening, so its own dashes cannot serve as the close:
        // "<!-->" counts as unclosed.
        const std::size_t stop = in_.find(close, begin + open_len);
        if (stop == std::string_view::npos && !complete_) return more();
        if (stop == std::string_view::npos) return fail_at(in_.size(), fmt::format("unclosed {}", what));
        pos_ = stop + close.size();
        return XmlEvent{kind, {}, in_.substr(begin + open_len, stop - begin - open_len), begin, pos_};
    };

    if (rest.starts_with("<!--")) return delimited(4, "-->", XmlEventKind::comment, "comment");
    if (rest.starts_with("<![CDATA[")) return delimited(9, "]]>", XmlEventKind::cdata, "CDATA section");
    if (rest.starts_with("<?")) {
        auto ev = delimited(2, "?>", XmlEventKind::processing_instruction, "processing instruction");
        if (ev) {
            const std::string_view c = ev->content;
            // The target has to be exactly "xml": "<?xml?>" and "<?xml version..." are
            // declarations, while "<?xml-stylesheet ...?>" stays a processing instruction.
            if (c.starts_with("xml") && (c.size() == 3 || is_xml_space(c[3])))
                ev->kind = XmlEventKind::declaration;
        }
        return ev;
    }
    if (rest.starts_with("<!")) {
        if (!starts_with_ci(rest.substr(2), "DOCTYPE"))
            return fail_at(begin, "unknown markup after '<!'");
        // The internal subset may hold '>' inside brackets and quotes; it is skipped whole
        // and never interpreted, so no entity it declares is ever expanded.
        std::size_t depth = 0;
        // Quotes are tracked inside brackets too. In `<!DOCTYPE a [<!ENTITY b ">">]>` the first
        // '>' is quoted and the second is at depth 1, so only the last one ends the markup.
        char quote = 0;
        for (std::size_t i = begin + 9; i < in_.size(); ++i) {
            const char c = in_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                // A ']' without its '[' is ignored; decrementing the unsigned depth from zero
                // would wrap and no later '>' could end the markup.
                if (depth > 0) --depth;
            } else if (c == '>' && depth == 0) {
                pos_ = i + 1;
                return XmlEvent{XmlEventKind::doctype, {}, in_.substr(begin + 9, i - begin - 9), begin, pos_};
            }
        }
        if (!complete_) return more();
        return fail_at(in_.size(), "unclosed DOCTYPE");
    }

    if (rest.starts_with("</")) {
        // An end tag has no attributes, so the first '>' ends it without looking at quotes. White
        // space is then stripped after the name but not before it: "</a >" closes "a", while "</
        // a>" is a mismatch.
        const std::size_t gt = in_.find('>', begin + 2);
        if (gt == std::string_view::npos && !complete_) return more();
        if (gt == std::string_view::npos) return fail_at(in_.size(), "unclosed end tag");
        std::string_view name = in_.substr(begin + 2, gt - begin - 2);
        while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
        if (open_.empty())
            return fail_at(begin, fmt::format("end tag </{}> without an open element", shown(name)));
        // This view points into `names_`, so it is used up before the resize below. The event
        // carries `name` instead, which points into the input.
        const std::string_view open = open_name(open_.size() - 1);
        if (open != name)
            return fail_at(begin, fmt::format("mismatched end tag: expected </{}>, found </{}>", shown(open),
                                              shown(name)));
        // The innermost name is at the tail of `names_`, so cutting back to its offset removes
        // that name alone. This has to come before the pop, which discards the offset.
        names_.resize(open_.back().first);
        open_.pop_back();
        pos_ = gt + 1;
        return XmlEvent{XmlEventKind::end, name, {}, begin, pos_};
    }

    // Start or empty-element tag; a '>' inside a quoted attribute value does not end it.
    char quote = 0;
    std::size_t gt = std::string_view::npos;
    for (std::size_t i = begin + 1; i < in_.size(); ++i) {
        const char c = in_[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            gt = i;
            break;
        } else if (c == '<') {
            // Fails at once even when input is incomplete, since no further bytes could mend it.
            // Inside a quoted value a '<' is let through.
            return fail_at(i, "'<' inside a tag");
        }
    }
    if (gt == std::string_view::npos && !complete_) return more();
    if (gt == std::string_view::npos) return fail_at(in_.size(), "unclosed tag");
    std::string_view inner = in_.substr(begin + 1, gt - begin - 1);
    // Only a '/' directly before the '>' counts. In `<a b="x/">` the last inner byte is the quote,
    // so that is a start tag.
    const bool empty = !inner.empty() && inner.back() == '/';
    if (empty) inner.remove_suffix(1);
    std::size_t name_len = 0;
    while (name_len < inner.size() && !is_xml_space(inner[name_len]) && inner[name_len] != '/') ++name_len;
    if (name_len == 0) return fail_at(begin, "tag without a name");
    const std::string_view name = inner.substr(0, name_len);
    pos_ = gt + 1;
    // An empty element is returned before the depth check and is not pushed, so it needs no end
    // tag and may appear even at the full depth.
    if (empty) return XmlEvent{XmlEventKind::empty, name, inner.substr(name_len), begin, pos_};
    // With `max_depth` 2, two elements may be open and the third start tag fails. fail_at puts
    // `pos_` back on that tag's '<'.
    if (open_.size() >= opt_.max_depth)
        return fail_at(begin, fmt::format("elements nested deeper than {} levels", opt_.max_depth));
    // The offset is taken before the name is appended, so it marks where the name will begin. With
    // "a" and then "bc" open, `names_` is "abc" and the entries are (0,1) and (1,2).
    open_.emplace_back(names_.size(), name.size());
    names_.append(name);
    return XmlEvent{XmlEventKind::start, name, inner.substr(name_len), begin, pos_};
}

// ---------------------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------------------

XmlAttributes::XmlAttributes(std::string_view content, std::size_t max_attributes, bool reject_repeats)
    : s_(content), max_(max_attributes), reject_repeats_(reject_repeats) {}

// Answers true for a repeat and otherwise records the name. The stored views point into the tag's
// content, which must stay alive as long as this object.
bool XmlAttributes::seen(std::string_view name) {
    // A short list is searched; a long one moves into a hash set, so that a tag with many
    // attributes costs linear time.
    constexpr std::size_t kLinear = 16;
    if (names_.size() < kLinear) {
        if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
        names_.push_back(name);
        return false;
    }
    // The first 16 names go into `names_`, which then stops growing. The 17th finds the set empty
    // and copies those 16 in; from then on the set is never empty, so the copy happens once.
    if (set_.empty()) set_.insert(names_.begin(), names_.end());
    return !set_.insert(name).second;
}

Result<std::optional<XmlAttribute>> XmlAttributes::next() {
    if (done_) return std::optional<XmlAttribute>{};
    // For errors after which there is no dependable place to go on from. Some leave `pos_` where
    // it was, so without `done_` a caller that skips errors would meet the same one forever.
    auto stop = [&](std::string message) -> Result<std::optional<XmlAttribute>> {
        done_ = true;
        return fail(std::move(message));
    };
    while (pos_ < s_.size() && is_xml_space(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) {
        done_ = true;
        return std::optional<XmlAttribute>{};
    }
    // Tested only when something follows the white space, so a tag with exactly `max_` attributes
    // is read to its end and the error comes with the next one.
    if (count_ >= max_) return stop(fmt::format("more than {} attributes in one tag", max_));
    const std::size_t name_begin = pos_;
    while (pos_ < s_.size() && !is_xml_space(s_[pos_]) && s_[pos_] != '=') ++pos_;
    const std::string_view name = s_.substr(name_begin, pos_ - name_begin);
    if (name.empty()) return stop("attribute without a name");
    while (pos_ < s_.size() && is_xml_space(s_[pos_])) ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '=')
        return stop(fmt::format("attribute {} has no value", shown(name)));
    ++pos_;
    while (pos_ < s_.size() && is_xml_space(s_[pos_])) ++pos_;
    if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\''))
        return stop(fmt::format("value of attribute {} is not quoted", shown(name)));
    const char quote = s_[pos_++];
    // Only the same kind of quote closes the value, so `a="it's"` gives "it's".
    const std::size_t close = s_.find(quote, pos_);
    if (close == std::string_view::npos) return stop(fmt::format("unclosed value of attribute {}", shown(name)));
    const std::string_view value = s_.substr(pos_, close - pos_);
    pos_ = close + 1;
    // In `a="1"b="2"` the error falls on the first attribute, whose value is then not handed out.
    if (pos_ < s_.size() && !is_xml_space(s_[pos_]))
        return stop(fmt::format("no white space after attribute {}", shown(name)));
    // Counted before the repeat check, so repeats use up the limit as well. `pos_` is already past
    // the value, and a repeat does not set `done_`, so the next call goes on with the following
    // attribute.
    ++count_;
    // Names are checked against those read so far; the count limit keeps this bounded.
    if (reject_repeats_ && seen(name)) return fail(fmt::format("repeated attribute {}", shown(name)));
    return std::optional<XmlAttribute>{XmlAttribute{name, value}};
}

// ---------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------

Result<std::string> xml_unescape(std::string_view raw) {
    std::string out;
    std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) return std::string(raw);
    // One allocation is enough, because a reference is always longer than the UTF-8 bytes it
    // stands for: "&lt;" gives one byte, "&#65536;" four.
    out.reserve(raw.size());
    std::size_t from = 0;
    while (amp != std::string_view::npos) {
        out.append(raw.substr(from, amp - from));
        // Takes the next ';' however far away it is. "AT&T" is unterminated, while "a & b;" fails
        // as an undefined entity named " b".
        const std::size_t semi = raw.find(';', amp + 1);
        if (semi == std::string_view::npos) return fail("unterminated entity reference");
        const std::string_view ref = raw.substr(amp + 1, semi - amp - 1);
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "apos") out.push_back('\'');
        else if (ref == "quot") out.push_back('"');
        else if (ref.starts_with('#')) {
            const auto cp = char_ref(ref);
            if (!cp) return failf("invalid character reference &{};", shown(ref));
            append_utf8(out, *cp);
        } else {
            return failf("undefined entity &{};", shown(ref));
        }
        // Continues behind the ';', so resolved text is not scanned again: "&amp;lt;" gives the
        // four characters "&lt;" and not '<'.
        from = semi + 1;
        amp = raw.find('&', from);
    }
    out.append(raw.substr(from));
    return out;
}

std::string_view xml_local_name(std::string_view name) {
    // Searches from the end, so "a:b:c" gives "c"; a name ending in ':' gives an empty view.
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view xml_trim(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> xml_find_attribute(std::string_view content, std::string_view local,
                                              std::size_t max_attributes) {
    // Repeats are rejected here, so a second attribute of the same full name is passed over even
    // when the first could not be unescaped: `a="&x;" a="1"` finds nothing. With `p:a="&x;"
    // q:a="1"` the names differ, and looking up "a" gives "1".
    XmlAttributes attrs(content, max_attributes);
    for (;;) {
        auto a = attrs.next();
        // The loop still ends: a syntax error or the count limit sets `done_` in the attribute
        // reader, whose next answer is then nullopt, and after a repeat it has moved on.
        if (!a) continue;  // a bad attribute is passed over
        if (!*a) return std::nullopt;
        if (xml_local_name((*a)->name) != local) continue;
        if (auto v = xml_unescape((*a)->raw_value)) return std::move(*v);
    }
}

// Stops at the first match, so faults after it go unreported: reading x from `x="1" y` gives "1",
// while reading y fails because it has no value.
Result<std::optional<std::string>> xml_read_attribute(std::string_view content, std::string_view name,
                                                      std::size_t max_attributes, bool reject_repeats) {
    XmlAttributes attrs(content, max_attributes, reject_repeats);
    for (;;) {
        auto a = attrs.next();
        if (!a) return std::unexpected(a.error());
        if (!*a) return std::optional<std::string>{};
        if ((*a)->name != name) continue;
        auto v = xml_unescape((*a)->raw_value);
        if (!v) return std::unexpected(v.error());
        return std::optional<std::string>{std::move(*v)};
    }
}

}  // namespace tavik
