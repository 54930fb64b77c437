/*
 * Keeps a bounded table from the lossy form of a broken text to its original bytes, and puts those
 * bytes back into JSON values. Texts enter singly or through a scan of raw JSON, which unescapes
 * string literals byte by byte so that invalid bytes survive. The map and the queue hold the same
 * keys, which lets the oldest entry be dropped from both.
 */
#include "app/raw_texts.hpp"

#include <cstdint>

#include "core/text.hpp"

namespace tavik::app {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit(s[at + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

void RawTexts::remember(std::string_view raw) {
    if (!utf8_first_fault(raw)) return;
    std::string shown = utf8_lossy(raw);
    auto [it, added] = raw_by_shown_.insert_or_assign(shown, std::string(raw));
    (void)it;
    // A known form takes the new bytes but keeps its place in the queue; queued twice, it would be
    // erased too early.
    if (!added) return;
    order_.push_back(std::move(shown));
    if (order_.size() > kLimit) {
        raw_by_shown_.erase(order_.front());
        order_.pop_front();
    }
}

void RawTexts::remember_strings_of(std::string_view text) {
    // Almost every answer is valid as it stands, and then holds nothing to keep.
    if (!utf8_first_fault(text)) return;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            ++i;
            continue;
        }
        std::string raw;
        bool broken = false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            const char c = text[i];
            // Only marks a candidate: `remember` still drops the string if its bytes are valid
            // UTF-8.
            if (static_cast<unsigned char>(c) >= 0x80) broken = true;
            if (c != '\\' || i + 1 >= text.size()) {
                raw += c;
                continue;
            }
            const char e = text[++i];
            switch (e) {
                case 'b': raw += '\b'; break;
                case 'f': raw += '\f'; break;
                case 'n': raw += '\n'; break;
                case 'r': raw += '\r'; break;
                case 't': raw += '\t'; break;
                case 'u': {
                    long cp = hex4(text, i + 1);
                    if (cp < 0) {
                        raw += e;
                        break;
                    }
                    // Leaves `i` on the last hex digit; the loop's own step moves past it.
                    i += 4;
                    if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < text.size() && text[i + 1] == '\\' &&
                        text[i + 2] == 'u') {
                        const long low = hex4(text, i + 3);
                        if (low >= 0xDC00 && low < 0xE000) {
                            // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                            // = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            i += 6;
                        }
                    }
                    append_code_point(raw, static_cast<char32_t>(cp));
                    break;
                }
                default: raw += e;  // \" \\ \/
            }
        }
        ++i;  // the closing quote
        if (broken) remember(raw);
    }
}

void RawTexts::restore(nlohmann::json& value) const {
    if (raw_by_shown_.empty()) return;
    if (value.is_string()) {
        if (auto it = raw_by_shown_.find(value.get_ref<const std::string&>()); it != raw_by_shown_.end())
            value = it->second;
    } else if (value.is_structured()) {
        // Iterating an object yields its values, so keys stay in the page's form.
        for (auto& v : value) restore(v);
    }
}

}  // namespace tavik::app
