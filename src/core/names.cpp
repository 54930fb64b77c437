/*
 * Makes names and texts from files fit to show, and finds a file again from its shown form. A path
 * that is not UTF-8 is rewritten component by component. The way back is a search:
 * path_of_listed_text walks the text from the left and looks in the folder of each doubtful
 * component for the entry that gives the same shown text.
 */
#include "core/names.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tavik {
namespace {

// Whether a component may be a distinct_name_text of a name that is not UTF-8: a U+FFFD and
// a "~" with 16 lower-case hexadecimal digits at its end.
bool may_be_distinct_name(std::string_view component) {
    // The size test wants at least one byte before the "~". A real name may look like this too, so
    // the caller also checks whether the component exists as written.
    constexpr std::size_t kTail = 17;  // "~" and 16 digits
    if (component.size() <= kTail || component[component.size() - kTail] != '~') return false;
    for (const char c : component.substr(component.size() - kTail + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return component.find("\xEF\xBF\xBD") != std::string_view::npos;
}

bool something_at(const std::string& path) {
    // lstat does not follow links, so a dangling symlink counts as something there; a failed call
    // counts as nothing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The entry of `folder` whose distinct_name_text is `shown`, if any.
std::optional<std::string> listed_name(const std::string& folder, std::string_view shown) {
    std::error_code ec;
    // An empty folder comes from a relative path, whose first component lies in the working
    // directory.
    std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder), ec);
    if (ec) return std::nullopt;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if (distinct_name_text(name) == shown) return name;
    }
    return std::nullopt;
}

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The C1 controls, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string lower_extension(const std::filesystem::path& path) {
    return ascii_lower(path.filename().extension().string());
}

bool has_extension(const std::filesystem::path& path, std::initializer_list<std::string_view> lower_exts) {
    const std::string ext = lower_extension(path);
    for (std::string_view e : lower_exts)
        if (ext == e) return true;
    return false;
}

std::string distinct_path_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (!utf8_first_fault(bytes)) return bytes;
    std::string out;
    std::size_t from = 0;
    for (;;) {
        // Each slash is put back by the loop itself, so a leading or doubled one survives; npos as
        // the length takes the rest of the path.
        const std::size_t slash = bytes.find('/', from);
        out += distinct_name_text(std::string_view(bytes).substr(from, slash == std::string::npos ? slash : slash - from));
        if (slash == std::string::npos) return out;
        out += '/';
        from = slash + 1;
    }
}

std::filesystem::path path_of_listed_text(std::string_view text) {
    const std::string whole(text);
    // A text that exists as written wins, and one without a "~" is returned with no file system
    // access.
    if (text.find('~') == std::string_view::npos || something_at(whole)) return whole;
    std::string out;
    bool changed = false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = text.find('/', from);
        const std::string_view component = text.substr(from, slash == std::string_view::npos ? slash : slash - from);
        std::string name(component);
        // The text built so far already holds the real names of replaced folders, so a component
        // below one is looked up in the right place. With no match the component stays as written.
        if (may_be_distinct_name(component) && !something_at(out + name)) {
            // The folder this component lies in: what is built so far, less its last slash.
            const std::string folder = out.empty() ? std::string() : (out == "/" ? out : out.substr(0, out.size() - 1));
            if (auto listed = listed_name(folder, component)) {
                name = std::move(*listed);
                changed = true;
            }
        }
        out += name;
        if (slash == std::string_view::npos) break;
        out += '/';
        from = slash + 1;
    }
    return changed ? out : whole;
}

}  // namespace tavik
