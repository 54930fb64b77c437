#pragma once
// The one XML pull reader of the system: events one at a time over a byte slice, with the
// exact byte range of every event, lazy attribute access and entity unescaping.
//
// It is deliberately small and strict about what it will not do: it never expands a DTD or
// a custom entity (only the five predefined entities and numeric character references are
// resolved; anything else is an unescape error), it holds nothing but the stack of open
// element names, bounded by `max_depth`, and it reads at most `max_attributes` attributes
// of one tag. It never recurses, so a hostile document costs time linear in its size and
// memory bounded by the limits.
//
// Two ways it is used:
//   - reading the ADM model: `trim_text` on, names compared by their local part,
//     attribute lookup that passes over bad attributes (`xml_find_attribute`);
//   - indexing `axml` for in-place edits: text untrimmed, full names, byte offsets of every
//     event, strict attribute reads (`xml_read_attribute`) that fail on a repeated name.
// Both check that every end tag matches the open element and treat an end tag without an
// open element as an error; elements still open at the end of input are not an error
// (the caller decides). An empty input is simply an immediate end of input.
//
// A long document can be handed over in pieces: a reader made with `input_complete` off
// answers `more` where the next event runs past the bytes it has; `extend` then gives it
// the same bytes and more. The events, their offsets and the errors are the ones the whole
// document gives at once, so a refused document is refused after reading only up to the
// fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tavik {

struct XmlOptions {
    bool trim_text = false;             // drop XML white space around texts; skip texts left empty
    std::size_t max_depth = 1024;       // open elements at once
    std::size_t max_attributes = 1024;  // attributes read from one tag
};

enum class XmlEventKind {
    start,                   // <name ...>
    end,                     // </name>
    empty,                   // <name .../>, one event of its own
    text,                    // character data, still escaped
    cdata,                   // <![CDATA[...]]>, raw
    comment,                 // <!--...-->
    declaration,             // <?xml ...?>
    processing_instruction,  // <?target ...?>
    doctype,                 // <!DOCTYPE ...>, never interpreted
    eof,
    more,                    // input not complete: the next event needs bytes beyond it
};

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::eof;
    std::string_view name;     // start, empty, end: the full name as written (prefix included)
    std::string_view content;  // start, empty: the bytes after the name (the attributes);
                               // text: the raw text (trimmed when asked); cdata, comment,
                               // declaration, processing_instruction, doctype: inner bytes
    std::uint64_t begin = 0;   // offset of the first byte (the '<' of markup)
    std::uint64_t end = 0;     // offset just past the last byte (past the '>' of markup)
};

class XmlReader {
public:
    explicit XmlReader(std::string_view input, XmlOptions options = {}, bool input_complete = true);

    // The input again, at least as long and beginning with the same bytes (it may live
    // elsewhere now); `input_complete` says whether the document ends with it. Events
    // handed out before point into the old input.
    void extend(std::string_view input, bool input_complete);
    // The same without the first `dropped` bytes of the input (at most those before the
    // next event, `consumed()`), which the reader no longer needs: a long document read in
    // pieces then costs a piece, not the whole text. Offsets stay counted from the
    // document's first byte.
    void extend_after(std::size_t dropped, std::string_view input, bool input_complete);
    // Bytes of the current input before the next event.
    std::size_t consumed() const { return pos_; }

    // The next event; `eof` at the end of input, and again on every later call. An error
    // (malformed markup, a mismatched end tag, nesting too deep) ends the reading: later
    // calls repeat it.
    Result<XmlEvent> next();

    // Bytes consumed so far: just past the last event, or where an error was found.
    std::uint64_t position() const { return base_ + pos_; }
    // Open elements (start tags without their end tag yet).
    std::size_t depth() const { return open_.size(); }

private:
    Result<XmlEvent> next_in_input();
    Result<XmlEvent> read_markup();
    Result<XmlEvent> fail_at(std::size_t at, std::string message);
    XmlEvent more() const { return XmlEvent{XmlEventKind::more, {}, {}, pos_, pos_}; }
    std::string_view open_name(std::size_t i) const {
        return std::string_view(names_).substr(open_[i].first, open_[i].second);
    }

    std::string_view in_;
    XmlOptions opt_;
    bool complete_ = true;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;  // bytes of the document dropped before `in_`
    // The names of the open elements, copied, so that the input before the next event
    // can be dropped: one after the other in `names_`, each an offset and a length.
    std::string names_;
    std::vector<std::pair<std::size_t, std::size_t>> open_;
    std::optional<Error> failed_;
};

struct XmlAttribute {
    std::string_view name;       // full name as written
    std::string_view raw_value;  // between the quotes, still escaped
};

// Attributes of a start or empty tag, one at a time, from XmlEvent::content. A repeated
// name is an error for that attribute (reading goes on after it) unless `reject_repeats`
// is off; malformed syntax is an error after which nothing more is read. More than
// `max_attributes` is an error.
class XmlAttributes {
public:
    explicit XmlAttributes(std::string_view content, std::size_t max_attributes = 1024,
                           bool reject_repeats = true);
    // The next attribute, nullopt at the end, or the problem with the next one.
    Result<std::optional<XmlAttribute>> next();

private:
    bool seen(std::string_view name);

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t max_;
    std::size_t count_ = 0;
    bool reject_repeats_;
    bool done_ = false;
    std::vector<std::string_view> names_;
    std::unordered_set<std::string_view> set_;
};

// Resolves the predefined entities (&lt; &gt; &amp; &apos; &quot;) and numeric character
// references. Anything else after '&' is an error: no DTD or custom entity is ever expanded.
Result<std::string> xml_unescape(std::string_view raw);

// The part of a name after its last ':' (the whole name when it has none).
std::string_view xml_local_name(std::string_view name);

// White space as XML knows it: space, tab, carriage return, line feed.
std::string_view xml_trim(std::string_view s);

// Lenient lookup: the first attribute whose local name is `local` and whose value unescapes;
// attributes that cannot be read or unescaped are passed over. nullopt when none is found.
std::optional<std::string> xml_find_attribute(std::string_view content, std::string_view local,
                                              std::size_t max_attributes = 1024);

// Strict lookup by full name (a prefix is part of the name): the unescaped value, nullopt
// when absent, or the reader's error when an attribute before or at the match is malformed
// or repeated (repeats pass when `reject_repeats` is off: the first one counts), or the
// value cannot be unescaped.
Result<std::optional<std::string>> xml_read_attribute(std::string_view content, std::string_view name,
                                                      std::size_t max_attributes = 1024,
                                                      bool reject_repeats = true);

}  // namespace tavik
