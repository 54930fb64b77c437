// The name keys of album files, and how folder paths read in the album's texts.
#include "qc/album.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "core/text.hpp"

namespace tavik {

namespace {

// Built into a new string rather than with std::string::replace, whose inlined copy GCC 12
// at -O3 warns about (-Wrestrict) although the ranges never overlap.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern is found at every position without moving on, so the loop below would never
    // end.
    if (from.empty()) return;
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    // The search resumes behind each match in the old text, so inserted text is never searched
    // again.
    for (; at != std::string::npos; at = text.find(from, done)) {
        out.append(text, done, at - done);
        out.append(to);
        done = at + from.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
}

// Full Unicode lower-casing (root locale: no Turkish or Lithuanian rules).
std::string unicode_lower(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    if (U_FAILURE(status)) return ascii_lower(utf8);
    const std::string src = utf8_lossy(utf8);
    // Lower-casing can lengthen UTF-8: U+0130 takes two bytes and becomes three. The spare bytes
    // cover a few such characters before a second attempt is needed.
    std::string out(src.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions do nothing when handed a failed status, so the overflow of the first
        // attempt must be cleared before the second.
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                               static_cast<int32_t>(src.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the full length needed, so the second attempt has exactly
            // enough room. The missing terminator is then only a warning, which U_FAILURE does not
            // count.
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return ascii_lower(src);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return ascii_lower(src);
}

// Words of valid UTF-8 text split at Unicode white space, empty pieces dropped.
std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::int32_t word_start = 0;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        // A malformed sequence gives a negative c and stays part of its word.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (at > word_start) words.push_back(text.substr(static_cast<std::size_t>(word_start),
                                                             static_cast<std::size_t>(at - word_start)));
            // U8_NEXT has already moved i past the white space, so the next word starts behind it
            // even when that character takes several bytes.
            word_start = i;
        }
    }
    if (n > word_start) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
    return words;
}

// Compares whole, already lower-cased words: "st" is dropped while "stone" stays.
bool is_dropped_word(std::string_view w) {
    static constexpr std::string_view kDropped[] = {"st", "lr", "2ch", "adm", "bwf", "714", "712", "atmos", "stereo"};
    return std::find(std::begin(kDropped), std::end(kDropped), w) != std::end(kDropped);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Letters and digits of any script, and the characters that continue a file name.
bool continues_a_name(char32_t c) {
    return c == '-' || c == '.' || c == '/' || c == '\\' || c == '_' || is_unicode_alphanumeric(c);
}

}  // namespace

std::string normalise_track_name(std::string_view stem) {
    std::string text = unicode_lower(stem);
    // The dotted tags must go before the dots become spaces; otherwise "7.1.4" would fall apart
    // into the words 7, 1 and 4 and stay in the key.
    replace_all(text, "7.1.4", " ");
    replace_all(text, "7.1.2", " ");
    replace_all(text, "2.0", " ");
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '-' || c == '.' || c == '_'; }, ' ');
    std::string out;
    for (const std::string_view word : split_unicode_white_space(text)) {
        // A stem made only of dropped words ends as the empty key, so "Atmos" and "Stereo" share
        // one key.
        if (is_dropped_word(word)) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

std::optional<std::uint32_t> leading_track_number(std::string_view stem) {
    std::size_t digits = 0;
    while (digits < stem.size() && stem[digits] >= '0' && stem[digits] <= '9') ++digits;
    // A year such as "2024" is therefore no track number. The limit of three digits also keeps the
    // value at 999 or below, far from overflowing.
    if (digits == 0 || digits > 3) return std::nullopt;
    std::uint32_t value = 0;
    // Leading zeros vanish, so "01" and "1" both give 1 and fall into the same number group.
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint32_t>(stem[i] - '0');
    return value;
}

std::optional<std::string> album_folder_name(std::string_view folder) {
    // Backslashes separate too, so that a Windows path reads the same everywhere.
    while (!folder.empty() && is_separator(folder.back())) folder.remove_suffix(1);
    const auto last = folder.find_last_of("/\\");
    const std::string_view name = last == std::string_view::npos ? folder : folder.substr(last + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return utf8_lossy(name);
}

std::string relative_to_album_folder(std::string_view reason, std::string_view folder) {
    std::string_view f = folder;
    while (!f.empty() && is_separator(f.back())) f.remove_suffix(1);
    // A folder of separators only leaves nothing to search for, and an empty f would keep the loop
    // below from advancing.
    if (f.empty()) return std::string(reason);
    std::string text(reason);
    // Paths inside the folder are shortened first: with the folder "D:/Music/Album",
    // "D:/Music/Album/CD1/a.wav" becomes "CD1/a.wav". What the loop below still finds is the
    // folder without a separator behind it.
    replace_all(text, std::string(f) + "/", "");
    replace_all(text, std::string(f) + "\\", "");

    // The name the bare folder is shown by.
    const auto last = f.find_last_of("/\\");
    // album_folder_name gives none for "." and "..", so a folder ending in one of these is shown
    // by that component itself.
    const std::string name =
        album_folder_name(f).value_or(utf8_lossy(last == std::string_view::npos ? f : f.substr(last + 1)));

    // The result is built apart from the text searched, because the name can itself contain f: for
    // the relative folder "Album" the two are equal.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (true) {
        const std::size_t at = text.find(f, i);
        if (at == std::string::npos) break;
        const std::size_t end = at + f.size();
        out.append(text, i, at - i);
        // At the end of the text there is no following character to decode, so the folder stands
        // alone there.
        bool replace = end == text.size();
        if (!replace) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
            auto pos = static_cast<std::int32_t>(end);
            UChar32 c = 0;
            U8_NEXT(p, pos, static_cast<std::int32_t>(text.size()), c);
            // In "D:/Music/Album: denied" the colon ends the name and the folder becomes "Album";
            // in "D:/Music/Album2" the digit continues it. A malformed byte counts as an end too.
            replace = c < 0 || !continues_a_name(static_cast<char32_t>(c));
        }
        out.append(replace ? std::string_view(name) : f);
        // Moves past the match whether it was replaced or kept, so every round makes progress.
        i = end;
    }
    out.append(text, i);
    return out;
}

}  // namespace tavik
