/*
 * Finds the lines of a text that name sibling files and swaps just those names. Parsing walks the
 * text once and records each pointer's value with its byte range in the whole text; rewriting
 * checks the values against the expected old names and then splices the new names into those
 * ranges. The ranges are valid only for the very bytes that were parsed. Each check comes before
 * the output is built, so a failure returns an error and no partly rewritten text.
 */
#include "ship/ship_atmos.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik::ship {

namespace {

constexpr std::string_view kMetadataKey = "metadata:";
constexpr std::string_view kAudioKey = "audio:";

bool blank(char c) { return c == ' ' || c == '\t'; }

AtmosPointerError error(std::string message) { return AtmosPointerError{std::move(message)}; }

// Looks at one line (without its line ending) that starts at `offset` in the whole text.
void scan_line(std::string_view line, std::size_t offset, std::size_t number, std::vector<AtmosPointer>& out) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    // i cannot pass line.size(), so the subtraction does not wrap; at least two characters must
    // remain for line[i + 1] below to be in range.
    if (line.size() - i < 2) return;
    if (line[i] == '-' && line[i + 1] == ' ') {
        i += 2;
        while (i < line.size() && line[i] == ' ') ++i;
    }
    // The key must stand right here, in lower case: a key later in the line, or one behind a
    // second list marker, is no pointer.
    const std::string_view rest = line.substr(i);
    AtmosPointerKind kind;
    std::size_t key_len = 0;
    if (rest.starts_with(kMetadataKey)) {
        kind = AtmosPointerKind::Metadata;
        key_len = kMetadataKey.size();
    } else if (rest.starts_with(kAudioKey)) {
        kind = AtmosPointerKind::Audio;
        key_len = kAudioKey.size();
    } else {
        return;
    }
    // Trims the value and keeps its range. For "audio: a.b  " at offset 100 the key takes 6 bytes,
    // start moves to 7 and end back to 10, giving the range 107 to 110. A key with nothing after
    // it gives an empty value, since neither loop crosses the other bound.
    std::size_t start = i + key_len;
    std::size_t end = line.size();
    while (start < end && blank(line[start])) ++start;
    while (end > start && blank(line[end - 1])) --end;
    out.push_back({std::string(line.substr(start, end - start)), number, offset + start, offset + end, kind});
}

}  // namespace

std::string_view atmos_pointer_key(AtmosPointerKind k) { return k == AtmosPointerKind::Audio ? "audio" : "metadata"; }

AtmosResult<std::vector<AtmosPointer>> parse_atmos_pointers(std::string_view bytes) {
    if (const auto fault = utf8_first_fault(bytes))
        return std::unexpected(error(fmt::format(".atmos is not UTF-8: {}", utf8_fault_text(*fault))));
    std::vector<AtmosPointer> out;
    std::size_t pos = 0, number = 0;
    while (pos < bytes.size()) {
        ++number;
        std::size_t lf = bytes.find('\n', pos);
        const bool last = lf == std::string_view::npos;
        if (last) lf = bytes.size();
        std::string_view line = bytes.substr(pos, lf - pos);
        // A carriage return ends the line only right before its line feed, or as the
        // very last byte of the text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Empty lines are skipped only after number has been raised, so reported line numbers
        // still match the physical lines.
        if (!line.empty()) scan_line(line, pos, number, out);
        pos = last ? bytes.size() : lf + 1;
    }
    return out;
}

AtmosResult<std::string> rewrite_atmos_pointers(std::string_view bytes, const PointerRename& rename) {
    if (bytes.size() > kAtmosTextLimit)
        return std::unexpected(
            error(fmt::format(".atmos is {} bytes, over the {} byte limit", bytes.size(), kAtmosTextLimit)));
    auto pointers = parse_atmos_pointers(bytes);
    if (!pointers) return std::unexpected(pointers.error());

    // Goes through all pointers of one kind and stops at the first wrong name; found tells "names
    // something else" apart from "has no such line".
    const auto check = [&](AtmosPointerKind kind, const std::string& expected) -> AtmosResult<void> {
        bool found = false;
        for (const auto& p : *pointers) {
            if (p.kind != kind) continue;
            found = true;
            if (p.value != expected)
                return std::unexpected(error(fmt::format("line {}: `{}: {}` does not name the expected sibling `{}`",
                                                         p.line, atmos_pointer_key(kind), p.value, expected)));
        }
        if (!found) return std::unexpected(error(fmt::format("no `{}:` pointer line found", atmos_pointer_key(kind))));
        return {};
    };
    if (auto s = check(AtmosPointerKind::Metadata, rename.old_metadata); !s) return std::unexpected(s.error());
    if (auto s = check(AtmosPointerKind::Audio, rename.old_audio); !s) return std::unexpected(s.error());

    std::string out;
    out.reserve(bytes.size() + 64);
    std::size_t copied = 0;
    // Relies on the pointers being in text order without overlap, which holds because the parser
    // goes forward and takes at most one per line. For a range of 107 to 110 it copies up to 107,
    // adds the new name and resumes at 110.
    for (const auto& p : *pointers) {
        out.append(bytes.substr(copied, p.start - copied));
        out += p.kind == AtmosPointerKind::Metadata ? rename.new_metadata : rename.new_audio;
        copied = p.end;
    }
    out.append(bytes.substr(copied));
    return out;
}

}  // namespace tavik::ship
