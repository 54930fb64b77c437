/*
 * Checks the XML pull reader and its helpers against literal events, byte offsets and error texts.
 * XmlReader yields one event per next() call until eof or an error; events(), first_error() and
 * read_all() drive that loop, and events() and read_all() copy what it yields into owned strings.
 * The piecewise tests refill a buffer through extend_after() when the reader answers more, with a
 * whole-document reading as the reference. Names, attributes and entities have their own helpers,
 * as the reader hands out raw content.
 */
#include "core/xml.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tavik {
namespace TAVIK_UNITY_ID {

struct Seen {
    XmlEventKind kind;
    std::string name;
    std::string content;
    std::uint64_t begin, end;
    bool operator==(const Seen&) const = default;
};

// Drains a reader up to eof, which is not added to the list. An error marks the test as failed and
// ends the loop, so the events before it are still returned for comparison.
std::vector<Seen> events(std::string_view xml, XmlOptions opt = {}) {
    XmlReader r(xml, opt);
    std::vector<Seen> out;
    for (;;) {
        auto e = r.next();
        EXPECT_TRUE(e) << e.error().full();
        if (!e || e->kind == XmlEventKind::eof) break;
        out.push_back({e->kind, std::string(e->name), std::string(e->content), e->begin, e->end});
    }
    return out;
}

std::string first_error(std::string_view xml, XmlOptions opt = {}) {
    XmlReader r(xml, opt);
    for (;;) {
        auto e = r.next();
        if (!e) return e.error().full();
        if (e->kind == XmlEventKind::eof) return "";
    }
}

using K = XmlEventKind;

// The ranges are half-open and join without gaps: the CDATA section spans 49 to 66, as its 5 bytes
// of content stand between a 9-byte opening and a 3-byte close. Content stays raw, so that of a
// start tag begins with the space after the name.
TEST(XmlReader, EventsCarryExactByteRanges) {
    const std::string xml = "<?xml version=\"1.0\"?>\n<a x=\"1\"><!--c--><b/>t&amp;<![CDATA[<raw>]]></a>";
    const auto ev = events(xml);
    const std::vector<Seen> want{
        {K::declaration, "", "xml version=\"1.0\"", 0, 21},
        {K::text, "", "\n", 21, 22},
        {K::start, "a", " x=\"1\"", 22, 31},
        {K::comment, "", "c", 31, 39},
        {K::empty, "b", "", 39, 43},
        {K::text, "", "t&amp;", 43, 49},
        {K::cdata, "", "<raw>", 49, 66},
        {K::end, "a", "", 66, 70},
    };
    EXPECT_EQ(ev, want);
    for (const auto& e : ev) {
        if (e.kind == K::text) continue;
        EXPECT_EQ(xml[e.begin], '<');
        EXPECT_EQ(xml[e.end - 1], '>');
    }
}

TEST(XmlReader, TrimModeDropsWhiteSpaceOnlyTexts) {
    XmlOptions opt;
    opt.trim_text = true;
    const auto ev = events("<a>\n  <b>  hi there \n</b>\n</a>", opt);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[2].kind, K::text);
    EXPECT_EQ(ev[2].content, "hi there");
    // Untrimmed, every white-space run is a text of its own.
    EXPECT_EQ(events("<a>\n  <b>  hi there \n</b>\n</a>").size(), 7u);
}

// Input that ends inside open elements gives eof with depth() still at 2, so a caller who needs
// balanced elements has to check the depth. Further calls keep giving eof.
TEST(XmlReader, EmptyInputAndOpenElementsAtTheEndAreNotErrors) {
    EXPECT_TRUE(events("").empty());
    XmlReader r("<a><b>");
    EXPECT_EQ(r.next()->kind, K::start);
    EXPECT_EQ(r.next()->kind, K::start);
    EXPECT_EQ(r.depth(), 2u);
    EXPECT_EQ(r.next()->kind, K::eof);
    EXPECT_EQ(r.next()->kind, K::eof);
}

// The messages also fix which fault wins. After the stray bracket in 1 < 2 another '<' comes
// before any '>', and that is reported rather than the missing name; where a '>' does follow, the
// missing name is. A '>' behind an open quote does not close the tag.
TEST(XmlReader, MalformedMarkupIsAnError) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<a></b>", "mismatched end tag: expected </a>, found </b>"},
        {"<a:x></x>", "mismatched end tag: expected </a:x>, found </x>"},
        {"</a>", "end tag </a> without an open element"},
        {"<a><b", "unclosed tag"},
        {"<a x=\"1>", "unclosed tag"},
        {"<a></a", "unclosed end tag"},
        {"<a><!-- x", "unclosed comment"},
        {"<a><![CDATA[x", "unclosed CDATA section"},
        {"<?xml", "unclosed processing instruction"},
        {"<!DOCTYPE a [ <!ENTITY x \"y\">", "unclosed DOCTYPE"},
        {"<!ELEMENT a>", "unknown markup after '<!'"},
        {"<a>1 < 2</a>", "'<' inside a tag"},
        {"<a>< b/></a>", "tag without a name"},
        {"<a <b>", "'<' inside a tag"},
        {"<>", "tag without a name"},
    };
    for (const auto& [xml, msg] : cases) EXPECT_EQ(first_error(xml), msg) << xml;
}

// The start tag fills bytes 0 to 2 and the newline byte 3, so position() gives 4, the beginning of
// the faulty tag. A later call fails again instead of reading on.
TEST(XmlReader, ErrorReportsItsPositionAndSticks) {
    XmlReader r("<a>\n</b>");
    EXPECT_TRUE(r.next());
    EXPECT_TRUE(r.next());
    auto e = r.next();
    ASSERT_FALSE(e);
    EXPECT_EQ(r.position(), 4u);
    EXPECT_FALSE(r.next());
}

// Everything a reader says about a document: its events up to the end or the error, the
// error text and the position where it stopped.
struct Reading {
    std::vector<Seen> events;
    std::string error;
    std::uint64_t position = 0;
    bool operator==(const Reading&) const = default;
};

// Events come from the callable and not from the reader directly, so that a piecewise reading can
// hide its refills behind the same loop. It must advance this same reader, which is asked for the
// final position.
template <typename Next>
Reading read_all(XmlReader& r, Next next) {
    Reading out;
    for (;;) {
        auto e = next();
        if (!e) {
            out.error = e.error().full();
            break;
        }
        if (e->kind == K::eof) break;
        out.events.push_back({e->kind, std::string(e->name), std::string(e->content), e->begin, e->end});
    }
    out.position = r.position();
    return out;
}

// Fed `piece` bytes at a time, each piece copied into a buffer that moves as it grows:
// the reader must give what it gives for the whole document, and never read ahead of
// the event it is in by more than the piece it was last given. With `drop`, the bytes
// before the next event leave the buffer each time more is asked for, as a long document
// is read, and the open elements' names must outlive them.
Reading read_in_pieces(std::string_view xml, std::size_t piece, XmlOptions opt, std::size_t& handed,
                       bool drop = false) {
    std::string buffer;
    std::size_t dropped_total = 0;  // bytes of the document no longer in the buffer
    // The last argument says whether the buffer is already the whole input. That holds here just
    // for an empty document; otherwise the reader has to ask for its first piece.
    XmlReader r(buffer, opt, xml.empty());
    handed = 0;
    return read_all(r, [&]() -> Result<XmlEvent> {
        for (;;) {
            auto e = r.next();
            if (!e || e->kind != K::more) return e;
            EXPECT_LT(handed, xml.size()) << "asked for more at the end of the document";
            const std::size_t dropped = drop ? r.consumed() : 0;
            // The new buffer is built apart from the old one, so the old bytes can be overwritten
            // before the swap and a view kept into them would show. substr() cuts the last piece
            // short at the document's end.
            std::string moved = buffer.substr(dropped) + std::string(xml.substr(handed, piece));
            std::fill(buffer.begin(), buffer.end(), '#');  // nothing may read the old bytes
            buffer.swap(moved);
            dropped_total += dropped;
            // Counts document bytes, not buffer bytes: with 16 handed, 5 dropped now and pieces of
            // 8, the buffer holds 11 + 8 = 19 and handed becomes 5 + 19 = 24.
            handed = dropped_total + buffer.size();
            // Must follow the swap, as the reader needs the buffer that now holds the bytes. The
            // last argument turns true with the final piece, after which an unclosed construct is
            // an error and no reason to ask for more.
            r.extend_after(dropped, buffer, handed == xml.size());
        }
    });
}

TEST(XmlReader, ADocumentInPiecesReadsAsTheWholeDocument) {
    const std::vector<std::string> documents{
        "<?xml version=\"1.0\"?>\n<a x=\"1\"><!--c--><b/>t&amp;<![CDATA[<raw>]]></a>",
        "<!DOCTYPE a [ <!ENTITY x \">\"> ]><ns:a><ns:b y='>'>  text  </ns:b>\n</ns:a>",
        "<a><b>x</b></a><?pi data?>trailing text",
        "<a>\n  <b>  hi there \n</b>\n</a>",
        "<a><b></b></a></c>",
        "<a></b>",
        "<a><b",
        "<a><!-- x",
        "<a><![CDATA[x",
        "<!DOCTYPE a [ <!ENTITY x \"y\">",
        "<!ELEMENT a>",
        "<a>1 < 2</a>",
        "<a></a",
        "",
    };
    for (const bool trim : {false, true}) {
        XmlOptions opt;
        opt.trim_text = trim;
        for (const auto& xml : documents) {
            XmlReader whole_reader(xml, opt);
            const Reading whole = read_all(whole_reader, [&] { return whole_reader.next(); });
            // Size 1 puts a cut at each byte, and 1000 exceeds the length of each document, so
            // that it arrives at once.
            for (const std::size_t piece : {1u, 2u, 3u, 5u, 8u, 13u, 1000u}) {
                SCOPED_TRACE(testing::Message() << xml << " in pieces of " << piece << (trim ? ", trimmed" : ""));
                std::size_t handed = 0;
                EXPECT_EQ(read_in_pieces(xml, piece, opt, handed), whole);
                // Equality covers begin, end and position, so these must stay document offsets
                // even after bytes have left the front of the buffer.
                EXPECT_EQ(read_in_pieces(xml, piece, opt, handed, true), whole) << "dropping what was read";
            }
        }
    }
}

// The head is 62 bytes and its bad end tag begins at byte 48, so the first 64-byte piece already
// holds the fault. The bound of 62 + 64 = 126 shows that the mebibyte of spaces was not read in.
TEST(XmlReader, ARefusedDocumentIsReadOnlyUpToItsFault) {
    const std::string head = "<?xml version=\"1.0\"?><ebuCoreMain><coreMetadata></ebuCoreMain>";
    const std::string xml = head + std::string(1 << 20, ' ') + "<a/>";
    std::size_t handed = 0;
    const Reading r = read_in_pieces(xml, 64, {}, handed);
    EXPECT_EQ(r.error, "mismatched end tag: expected </coreMetadata>, found </ebuCoreMain>");
    EXPECT_EQ(r.position, head.find("</ebuCoreMain>"));
    EXPECT_LE(handed, head.size() + 64);
}

// The limit is inclusive: with max_depth 64, 64 nested elements pass and the 65th fails. The
// 200000 open tags exceed the default of 1024 as well.
TEST(XmlReader, NestingIsBoundedWithoutRecursion) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    XmlOptions opt;
    opt.max_depth = 64;
    EXPECT_EQ(first_error(deep, opt), "elements nested deeper than 64 levels");
    EXPECT_EQ(first_error(deep), "elements nested deeper than 1024 levels");
    std::string ok;
    for (int i = 0; i < 64; ++i) ok += "<a>";
    for (int i = 0; i < 64; ++i) ok += "</a>";
    EXPECT_EQ(first_error(ok, opt), "");
}

// A '>' inside the bracketed subset must not end the DOCTYPE. xml_unescape() gets just the text
// and not the declarations, so it refuses even a declared entity, and nested entities cannot
// multiply the text.
TEST(XmlReader, DoctypeIsSkippedAndItsEntitiesNeverExpand) {
    const std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;\"> <!ELEMENT x (#PCDATA)>]><lolz>&lol2;</lolz>";
    XmlReader r(xml);
    std::string text;
    for (;;) {
        auto e = r.next();
        ASSERT_TRUE(e) << e.error().full();
        if (e->kind == K::eof) break;
        if (e->kind == K::doctype) {
            EXPECT_TRUE(e->content.starts_with(" lolz ["));
        }
        if (e->kind == K::text) text = std::string(e->content);
    }
    EXPECT_EQ(text, "&lol2;");
    auto u = xml_unescape(text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().full(), "undefined entity &lol2;");
}

// A value ends at the kind of quote that opened it, so the apostrophe in u is content. The slash
// that makes the tag empty is not.
TEST(XmlReader, QuotedGreaterThanStaysInsideTheTag) {
    const auto ev = events("<a t='x>y' u=\"'\"/>");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, K::empty);
    EXPECT_EQ(ev[0].content, " t='x>y' u=\"'\"");
}

// U+20AC becomes three UTF-8 bytes and 128512, which is U+1F600, four. Zero, surrogates and values
// above 0x10FFFF are refused. A long undefined name is cut to 40 characters in the message.
TEST(XmlUnescape, PredefinedAndNumericReferences) {
    EXPECT_EQ(*xml_unescape("a&lt;b&gt;c&amp;d&apos;e&quot;f"), "a<b>c&d'e\"f");
    EXPECT_EQ(*xml_unescape("&#65;&#x42;&#x20AC;&#128512;"), "AB\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(*xml_unescape("plain"), "plain");
    const std::vector<std::pair<std::string, std::string>> bad{
        {"a & b", "unterminated entity reference"},
        {"&nbsp;", "undefined entity &nbsp;"},
        {"&#0;", "invalid character reference &#0;"},
        {"&#xD800;", "invalid character reference &#xD800;"},
        {"&#x110000;", "invalid character reference &#x110000;"},
        {"&#12a;", "invalid character reference &#12a;"},
        {"&#;", "invalid character reference &#;"},
        {"&;", "undefined entity &;"},
        {"&" + std::string(100, 'x') + ";", "undefined entity &" + std::string(40, 'x') + "...;"},
    };
    for (const auto& [raw, msg] : bad) {
        auto u = xml_unescape(raw);
        ASSERT_FALSE(u) << raw;
        EXPECT_EQ(u.error().full(), msg);
    }
}

// A repeat is reported in its place but does not stop the iteration, so d is still reached.
TEST(XmlAttributes, ReadsInOrderAndReportsBadOnes) {
    XmlAttributes a(R"( a="1" b = '2'  c="x&amp;y" a="3" d)");
    std::vector<std::string> got;
    for (int i = 0; i < 10; ++i) {
        auto n = a.next();
        if (!n) {
            got.push_back("error: " + n.error().full());
            continue;
        }
        // The outer result tells an error; an empty inner optional marks the end of the
        // attributes.
        if (!*n) break;
        got.push_back(std::string((*n)->name) + "=" + std::string((*n)->raw_value));
    }
    const std::vector<std::string> want{"a=1", "b=2", "c=x&amp;y", "error: repeated attribute a",
                                        "error: attribute d has no value"};
    EXPECT_EQ(got, want);
}

// After a syntax error the next call gives the end and not the error again, unlike XmlReader,
// whose errors stick.
TEST(XmlAttributes, MalformedSyntax) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {" a=1", "value of attribute a is not quoted"},
        {" a=\"1", "unclosed value of attribute a"},
        {" a=\"1\"b=\"2\"", "no white space after attribute a"},
        {" =\"1\"", "attribute without a name"},
    };
    for (const auto& [s, msg] : cases) {
        XmlAttributes a(s);
        auto n = a.next();
        ASSERT_FALSE(n) << s;
        EXPECT_EQ(n.error().full(), msg);
        auto after = a.next();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
}

TEST(XmlAttributes, CountIsBoundedAndRepeatsFoundAmongMany) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "=\"\"";
    many += " a7=\"\"";
    XmlAttributes a(many, 64);
    int ok = 0;
    std::string err;
    for (;;) {
        auto n = a.next();
        if (!n) {
            err = n.error().full();
            continue;
        }
        if (!*n) break;
        ++ok;
    }
    EXPECT_EQ(ok, 40);
    EXPECT_EQ(err, "repeated attribute a7");

    // Ten attributes come out before the cap makes the eleventh call fail.
    XmlAttributes capped(many, 10);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(capped.next());
    auto n = capped.next();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().full(), "more than 10 attributes in one tag");
}

TEST(XmlAttributes, LenientAndStrictLookups) {
    // Lenient: local names, bad values passed over.
    EXPECT_EQ(xml_find_attribute(R"( adm:id="x" id="y")", "id"), "x");
    // The undefined entity makes the first match unusable, so the search goes on to the prefixed
    // one.
    EXPECT_EQ(xml_find_attribute(R"( id="&bad;" other:id="ok")", "id"), "ok");
    EXPECT_EQ(xml_find_attribute(R"( id="a" id="b")", "id"), "a");
    EXPECT_EQ(xml_find_attribute(R"( x="1")", "id"), std::nullopt);
    EXPECT_EQ(xml_find_attribute(R"( id="1" broken)", "other"), std::nullopt);
    // Strict: full names, errors surface.
    EXPECT_EQ(*xml_read_attribute(R"( adm:UID="x" UID=" y&lt; ")", "UID"), " y< ");
    EXPECT_EQ(*xml_read_attribute(R"( a="1")", "UID"), std::nullopt);
    auto rep = xml_read_attribute(R"( a="1" a="2" UID="u")", "UID");
    ASSERT_FALSE(rep);
    EXPECT_EQ(rep.error().full(), "repeated attribute a");
    // Without the repeat check the first of a repeated name counts; syntax still fails.
    EXPECT_EQ(*xml_read_attribute(R"( a="1" a="2" UID="u")", "UID", 1024, false), "u");
    EXPECT_EQ(*xml_read_attribute(R"( UID="1" UID="2")", "UID", 1024, false), "1");
    EXPECT_FALSE(xml_read_attribute(R"( a="1" b UID="u")", "UID", 1024, false));
    auto esc = xml_read_attribute(R"( UID="&x;")", "UID");
    ASSERT_FALSE(esc);
    EXPECT_EQ(esc.error().full(), "undefined entity &x;");
}

TEST(XmlNames, LocalNameAndTrim) {
    EXPECT_EQ(xml_local_name("adm:audioObject"), "audioObject");
    EXPECT_EQ(xml_local_name("a:b:c"), "c");
    EXPECT_EQ(xml_local_name("plain"), "plain");
    EXPECT_EQ(xml_trim(" \t\r\n x y \n"), "x y");
}

}  // namespace
}  // namespace tavik
