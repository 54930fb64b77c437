/*
 * Walks the input once, left to right, and builds a copy whose controls show as text. ASCII bytes
 * are mapped one at a time; a byte from 0x80 up is first measured as a UTF-8 sequence, which
 * decides whether it is copied or escaped.
 */
#include "cli/terminal_text.hpp"

#include <fmt/format.h>

namespace tavik::cli {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(at);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        // E0 80 80 would be an overlong form and ED A0 80 a surrogate; the narrowed second byte
        // refuses both.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The size test must stay first: it keeps the reads of later bytes inside the text.
    if (at + n > s.size() || b(at + 1) < lo || b(at + 1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((b(at + i) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const std::size_t n = utf8_length(text, at);
            if (n == 0) {
                out += fmt::format("\\x{:02x}", c);
                // Only the bad byte is passed, so in E2 41 the letter A survives.
                ++at;
            } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[at + 1]));
                at += 2;
            } else {
                out.append(text.substr(at, n));
                at += n;
            }
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case 0x1b: out += "\\e"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out.push_back(static_cast<char>(c));
        }
        ++at;
    }
    return out;
}

}  // namespace tavik::cli
