/*
 * Parses a JSON text into a tree of Nodes that remember their position, and reads records and
 * scalars out of it with errors that name line and column. read_document runs the library's event
 * parser over a counting iterator; the iterator writes the bytes consumed into a counter that
 * TreeBuilder reads to place each node. TreeBuilder assembles containers on a stack and hands a
 * finished one to its parent, ending with the root. read_record then matches a node's members or
 * items against a table of fields, whose readers can be the read_ functions at the end. Positions
 * are fixed during the parse, so the readers need the tree but not the text.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace tavik::json {

Node::Node() = default;

namespace {

// A character iterator that records how far the parser has read, so that every SAX
// event can be given the position at which it was raised.
struct CountingIter {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char* base = nullptr;
    // The parser copies its iterators, so the count lives outside them and the copies share it.
    // Null in the end iterator, which must not count.
    std::size_t* consumed = nullptr;

    reference operator*() const { return *p; }
    CountingIter& operator++() {
        ++p;
        if (consumed) *consumed = static_cast<std::size_t>(p - base);
        return *this;
    }
    // Goes through the prefix form so that this step is counted as well.
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    // Compares the place alone: the begin and end iterators differ in `consumed` and still have to
    // meet.
    bool operator==(const CountingIter& o) const { return p == o.p; }
};

// Moves `pos` over text[from, to).
void count_on(std::string_view text, std::size_t from, std::size_t to, TextPos& pos) {
    // Columns count bytes, not characters: a two-byte UTF-8 letter moves the column by 2. A
    // newline sets the column to 0, so the first byte after it is column 1.
    for (std::size_t k = from; k < to; ++k) {
        if (text[k] == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
}

// Counts from the start of the text on each call, which is acceptable because it is used only when
// an error is about to be returned.
TextPos pos_of(std::string_view text, std::size_t offset) {
    TextPos pos;
    count_on(text, 0, std::min(offset, text.size()), pos);
    return pos;
}

// Receives the parser's events and builds the tree bottom-up. An open container sits by value on
// stack_ and moves into its parent when it closes; a scalar goes straight to put. A handler that
// returns false ends the parse.
class TreeBuilder {
public:
    using json = nlohmann::json;
    TreeBuilder(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

    bool null() { return put(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.b = v;
        return put(std::move(n));
    }
    bool number_integer(json::number_integer_t v) {
        Node n;
        // Keeps the rule that Int holds negative numbers only, whatever event delivered them: -0
        // arrives here as a signed 0 and is stored as Uint. read_u64, read_u32 and read_i64 choose
        // their errors and range checks by this.
        if (v < 0) {
            n.kind = Node::Kind::Int;
            n.i = v;
        } else {
            n.kind = Node::Kind::Uint;
            n.u = static_cast<std::uint64_t>(v);
        }
        return put(std::move(n));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::Uint;
        n.u = v;
        return put(std::move(n));
    }
    bool number_float(json::number_float_t v, const json::string_t& raw) {
        Node n;
        n.kind = Node::Kind::Float;
        n.f = v;
        // The number as written is kept for messages, so 1.50 is described as `1.50`. An integer
        // too large for 64 bits also arrives as a float, and its digits survive here.
        n.s = raw;
        return put(std::move(n));
    }
    bool string(json::string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.s = std::move(v);
        return put(std::move(n));
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (!deeper()) return false;
        Node n;
        n.kind = Node::Kind::Object;
        stack_.push_back(std::move(n));
        return true;
    }
    bool key(json::string_t& k) {
        keys_.push_back(std::move(k));
        // Recorded now, when the closing quote of the key has just been read. Every key is
        // followed by one value, so key_pos[m] belongs to members[m].
        stack_.back().key_pos.push_back(here());
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        Node n;
        n.kind = Node::Kind::Array;
        stack_.push_back(std::move(n));
        return true;
    }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its sentence,
        // which already names the line and column.
        if (auto at = what.find("] "); !what.empty() && what[0] == '[' && at != std::string::npos) what.erase(0, at + 2);
        // The library quotes the bytes it read last, which may stop inside a character.
        error_ = Error(utf8_lossy(what));
        return false;
    }

    std::optional<Node>& root() { return root_; }
    std::optional<Error>& error() { return error_; }

private:
    // Nesting deeper than a request may nest is refused: the tree is built and freed
    // recursively, so hostile input could otherwise exhaust the stack.
    bool deeper() {
        // Tested before the push: 128 open containers are allowed and the 129th is refused. The
        // error is stored here because stopping the parser from a handler does not raise
        // parse_error.
        if (stack_.size() < kMaxRequestDepth) return true;
        error_ = error_at("recursion limit exceeded", here());
        return false;
    }

    // The parser only reads forward: each position is counted on from the one before, so
    // that a long document costs one pass, not one pass per value.
    TextPos here() {
        const std::size_t offset = std::min(consumed_, text_.size());
        // Counting can only go forward, so an offset behind the last one starts again from the
        // beginning.
        if (offset < counted_) {
            counted_ = 0;
            pos_ = {};
        }
        // If the last event was at offset 5 and this one is at 12, only bytes 5 to 11 are looked
        // at.
        count_on(text_, counted_, offset, pos_);
        counted_ = offset;
        return pos_;
    }
    bool close() {
        // The node must leave the stack before put runs, because put takes stack_.back() as the
        // parent.
        Node n = std::move(stack_.back());
        stack_.pop_back();
        return put(std::move(n));
    }
    bool put(Node n) {
        // For a container this is the moment it closes, so its position is that of the closing
        // bracket, and errors about the record as a whole point there.
        n.pos = here();
        if (stack_.empty()) {
            root_ = std::move(n);
        } else if (stack_.back().kind == Node::Kind::Array) {
            stack_.back().items.push_back(std::move(n));
        } else {
            // Members are appended, not looked up, so repeated keys stay in the list in document
            // order for read_record to find.
            stack_.back().members.emplace_back(std::move(keys_.back()), std::move(n));
            keys_.pop_back();
        }
        return true;
    }

    std::string_view text_;
    // Refers to the counter in read_document, which the iterators update during the parse; it must
    // outlive the builder.
    const std::size_t& consumed_;
    std::vector<Node> stack_;
    // Keys whose value is not complete yet, innermost last. In {"a":{"b":1}} it holds a and b
    // until the 1 takes b; closing the inner object takes a.
    std::vector<std::string> keys_;
    std::optional<Node> root_;
    std::optional<Error> error_;
    std::size_t counted_ = 0;  // how far pos_ has counted
    TextPos pos_;
};

// The four whitespace characters JSON allows; isspace would also accept vertical tab and form
// feed.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kind_word(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return "boolean";
        case Node::Kind::Int:
        case Node::Kind::Uint: return "integer";
        case Node::Kind::Float: return "floating point";
        case Node::Kind::String: return "string";
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

// For a node of the wrong kind; invalid_value below is for the right kind with a number out of
// range.
std::unexpected<Error> invalid_type(const Node& n, std::string_view expected) {
    return std::unexpected(error_at(fmt::format("invalid type: {}, expected {}", describe(n), expected), n.pos));
}
std::unexpected<Error> invalid_value(const Node& n, std::string_view expected) {
    return std::unexpected(error_at(fmt::format("invalid value: {}, expected {}", describe(n), expected), n.pos));
}

}  // namespace

Error error_at(std::string_view message, TextPos pos) {
    return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return fmt::format("boolean `{}`", n.b ? "true" : "false");
        case Node::Kind::Int: return fmt::format("integer `{}`", n.i);
        case Node::Kind::Uint: return fmt::format("integer `{}`", n.u);
        case Node::Kind::Float: return fmt::format("floating point `{}`", n.s);
        case Node::Kind::String: return fmt::format("string \"{}\"", n.s);
        default: return std::string(kind_word(n));
    }
}

Result<Node> read_document(std::string_view text) {
    std::size_t consumed = 0;
    TreeBuilder builder(text, consumed);
    CountingIter first{text.data(), text.data(), &consumed};
    CountingIter last{text.data() + text.size(), text.data(), nullptr};
    // The last argument turns off the library's own check for the end of input, so the parser
    // stops after one value and the rest of the text is examined below.
    const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, false);
    if (!ok || !builder.root()) {
        // A text stored by parse_error or the depth check takes precedence; the general message
        // serves when neither left one.
        if (builder.error()) return std::unexpected(*builder.error());
        return std::unexpected(error_at("EOF while parsing a value", pos_of(text, consumed)));
    }
    Node root = std::move(*builder.root());
    // A number at the top level is only known to have ended once the next character
    // was read: look at that character again.
    std::size_t rest = consumed;
    if ((root.kind == Node::Kind::Int || root.kind == Node::Kind::Uint || root.kind == Node::Kind::Float) && rest > 0 &&
        rest <= text.size()) {
        const char c = text[rest - 1];
        const bool numeric = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!numeric) --rest;
    }
    for (std::size_t k = rest; k < text.size(); ++k) {
        // k + 1 counts the offending byte itself, so the position lands on it: for `{} x` the x is
        // at index 3 and four bytes are counted.
        if (!is_json_space(text[k])) return std::unexpected(error_at("trailing characters", pos_of(text, k + 1)));
    }
    return root;
}

Status read_record(const Node& n, std::string_view record_name, std::span<RecordField> fields) {
    if (n.kind == Node::Kind::Object) {
        // One flag per field, set before its reader runs. Keys that match no field are skipped,
        // even when repeated.
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t m = 0; m < n.members.size(); ++m) {
            const auto& [key, value] = n.members[m];
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (fields[f].name != key) continue;
                // In {"a":1,"a":2} the first value is read and the second key fails at its own
                // position. A bad first value would be reported before the duplicate is reached.
                if (seen[f]) return std::unexpected(error_at(fmt::format("duplicate field `{}`", key), n.key_pos[m]));
                seen[f] = true;
                if (auto st = fields[f].read(value); !st) return st;
                break;
            }
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!seen[f] && fields[f].required)
                return std::unexpected(error_at(fmt::format("missing field `{}`", fields[f].name), n.pos));
        }
        return {};
    }
    if (n.kind == Node::Kind::Array) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f >= n.items.size()) {
                // An array may stop short only where the remaining fields are optional: with three
                // fields and the last one optional, two items pass, while one item fails with
                // "invalid length 1".
                if (fields[f].required)
                    return std::unexpected(error_at(fmt::format("invalid length {}, expected {} with {} elements",
                                                                n.items.size(), record_name, fields.size()),
                                                    n.pos));
                continue;
            }
            if (auto st = fields[f].read(n.items[f]); !st) return st;
        }
        // Checked after the items were read, so a wrong item is reported before a surplus one.
        if (n.items.size() > fields.size())
            return std::unexpected(
                error_at(fmt::format("invalid length {}, expected fewer elements in array", n.items.size()), n.pos));
        return {};
    }
    return invalid_type(n, record_name);
}

Result<std::uint64_t> read_u64(const Node& n) {
    if (n.kind == Node::Kind::Uint) return n.u;
    // An Int node is negative, so it can never fit; it is still an integer, hence a value error
    // and not a type error.
    if (n.kind == Node::Kind::Int) return invalid_value(n, "u64");
    return invalid_type(n, "u64");
}

Result<std::uint32_t> read_u32(const Node& n) {
    if (n.kind == Node::Kind::Uint) {
        if (n.u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(n, "u32");
        return static_cast<std::uint32_t>(n.u);
    }
    if (n.kind == Node::Kind::Int) return invalid_value(n, "u32");
    return invalid_type(n, "u32");
}

Result<std::int64_t> read_i64(const Node& n) {
    if (n.kind == Node::Kind::Int) return n.i;
    if (n.kind == Node::Kind::Uint) {
        // 9223372036854775807 is the largest accepted; one more fits Uint but would not survive
        // the cast.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(n, "i64");
        return static_cast<std::int64_t>(n.u);
    }
    return invalid_type(n, "i64");
}

Result<double> read_f64(const Node& n) {
    if (n.kind == Node::Kind::Float) return n.f;
    // Integers are accepted as well. Beyond 2^53 the nearest double is returned: 9007199254740993
    // becomes 9007199254740992.
    if (n.kind == Node::Kind::Int) return static_cast<double>(n.i);
    if (n.kind == Node::Kind::Uint) return static_cast<double>(n.u);
    return invalid_type(n, "f64");
}

Result<bool> read_bool(const Node& n) {
    if (n.kind == Node::Kind::Bool) return n.b;
    return invalid_type(n, "a boolean");
}

Result<std::string> read_string(const Node& n) {
    if (n.kind == Node::Kind::String) return n.s;
    return invalid_type(n, "a string");
}

}  // namespace tavik::json
