/*
 * Turns a dropped URI list into local paths and builds the JSON that tells the page about a drag.
 * paths_from_uri_list filters the lines and passes the rest to percent_decode, which gives up the
 * whole path on one bad escape. Paths stay raw bytes until drop_paths_payload makes them valid
 * UTF-8, because dump() throws on broken text.
 */
#include "app/drop.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/lines.hpp"
#include "core/text.hpp"

namespace tavik::app {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must be there: in "a%2" the sign is at 1, and 1 + 2 reaches the size 3, so
        // the text is rejected.
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_value(s[i + 1]);
        const int lo = hex_value(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;  // no path holds a NUL
        out += c;
        i += 2;
    }
    return out;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view list) {
    std::vector<std::string> out;
    for (std::string_view line : split_lines(list)) {
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        constexpr std::string_view scheme = "file://";
        if (line.size() < scheme.size() || ascii_lower(line.substr(0, scheme.size())) != scheme) continue;
        std::string_view rest = line.substr(scheme.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        const auto host = ascii_lower(rest.substr(0, slash));
        if (!host.empty() && host != "localhost") continue;
        // The slash that ends the host also begins the path, so it is kept: "localhost/a%20b"
        // gives "/a b".
        auto path = percent_decode(rest.substr(slash));
        if (path) out.push_back(std::move(*path));
    }
    return out;
}

std::string drop_paths_payload(const std::vector<std::string>& paths) {
    nlohmann::json j = nlohmann::json::object();
    j["paths"] = nlohmann::json::array();
    for (const auto& p : paths) j["paths"].push_back(utf8_lossy(p));
    return j.dump();
}

std::string drag_position_payload(double x, double y) {
    nlohmann::json j;
    j["position"] = {{"x", x}, {"y", y}};
    return j.dump();
}

}  // namespace tavik::app
