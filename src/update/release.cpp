/*
 * Turns the JSON text that describes a release into a ReleaseDescription for one platform. Fields
 * are judged in a fixed order, version, notes, publication time, then the platform's package, and
 * the first bad one ends the parse with an error naming it. The package's signature is only
 * carried along as text; nothing is fetched or verified here.
 */
#include "update/release.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace tavik::update {

namespace {

// Tests the bounds itself, so a short text fails instead of being read past its end. After a false
// answer `out` may hold a partial number.
bool read_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool leap(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` indexes the table and must be 1 to 12; the caller tests the month earlier in the same
// condition.
int days_in_month(std::int32_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A missing key and a JSON null both give an empty optional; only a value of another type is an
// error.
Result<std::optional<std::string>> optional_text(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return failf("the release description's `{}` is not a text", key);
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<PublicationTime> parse_publication_time(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
    auto bad = [&] { return failf("the release description's `pub_date` is not a date and time with an offset: {}", s); };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The fixed part takes 19 characters and the shortest offset, "Z", one more, hence 20. That
    // size test stands before the single characters are indexed.
    if (!read_digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
        !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) ||
        s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec))
        return bad();
    std::size_t at = 19;
    // A fraction needs at least one digit but is then dropped: the result holds whole seconds.
    if (at < s.size() && s[at] == '.') {
        ++at;
        const std::size_t digits_from = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == digits_from) return bad();
    }
    int offset = 0;
    auto rest = s.substr(at);
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else {
        int oh = 0, om = 0;
        if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !read_digits(rest, 1, 2, oh) || rest[3] != ':' ||
            !read_digits(rest, 4, 2, om) || oh > 23 || om > 59)
            return bad();
        // Minutes east of UTC: "+02:30" gives 150 and "-05:00" gives -300.
        offset = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
    }
    // Second 60 is let through for leap seconds. 2023-02-29 is refused, 2024-02-29 is not. The
    // fields stay in the stated offset and are not converted to UTC.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 60) return bad();
    return PublicationTime{y,
                           static_cast<std::uint8_t>(mo),
                           static_cast<std::uint8_t>(d),
                           static_cast<std::uint8_t>(h),
                           static_cast<std::uint8_t>(mi),
                           static_cast<std::uint8_t>(sec),
                           offset};
}

std::string publication_date_text(const PublicationTime& t) {
    const std::int64_t y = t.year;
    // The sign is written apart so that the year keeps four digits: -5 becomes "-0005". The date
    // is the one at the stated offset.
    return fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? "-" : "", y < 0 ? -y : y, t.month, t.day);
}

Result<ReleaseDescription> parse_release_description(std::string_view json_text, std::string_view platform) {
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line turns into an error.
    auto doc = nlohmann::json::parse(json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail("the release description is not a JSON object");
    ReleaseDescription r;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return fail("the release description has no `version` text");
    r.version = version->get<std::string>();
    // Judged before anything is fetched: a version that cannot name a release folder is
    // refused here, and the message carries only a head of it.
    if (r.version.size() > kMaxVersionBytes)
        return failf("the release description's version {} is longer than {} bytes", quoted_head(r.version, 32),
                     kMaxVersionBytes);
    if (auto v = app_config::parse_release_version(r.version); !v)
        return failf("the release description's version {} is not a version", quoted_head(r.version, 32));
    auto notes = optional_text(doc, "notes");
    if (!notes) return std::unexpected(notes.error());
    r.notes = std::move(*notes);
    auto date = optional_text(doc, "pub_date");
    if (!date) return std::unexpected(date.error());
    // A missing date is accepted, but one that is present and malformed fails the whole
    // description.
    if (*date) {
        auto t = parse_publication_time(**date);
        if (!t) return std::unexpected(t.error());
        r.pub_date = *t;
    }
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return fail("the release description has no `platforms` object");
    // A platform that is not listed is no error: the description is returned without a package set
    // from it.
    auto entry = platforms->find(std::string(platform));
    if (entry != platforms->end()) {
        if (!entry->is_object()) return failf("the release description's entry for {} is not an object", platform);
        auto url = entry->find("url");
        auto sig = entry->find("signature");
        if (url == entry->end() || !url->is_string())
            return failf("the release description's entry for {} has no `url` text", platform);
        // A package without a signature is refused when it is installed, not here: the
        // check only tells that a release exists.
        std::string signature;
        if (sig != entry->end() && !sig->is_null()) {
            if (!sig->is_string()) return failf("the release description's entry for {} has a `signature` that is not a text", platform);
            signature = sig->get<std::string>();
        }
        r.package = PlatformPackage{url->get<std::string>(), std::move(signature)};
    }
    return r;
}

// Fixed when the program is compiled, by the target processor, not asked of the machine it runs
// on.
std::string_view current_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

}  // namespace tavik::update
