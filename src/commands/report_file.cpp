#include "commands/report_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/entry.hpp"
#include "core/io.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "core/write_file.hpp"

namespace tavik {

namespace {

constexpr std::string_view kWriteReport = "write report";

Error write_error(Error cause) { return cause.context(std::string(kWriteReport)); }

// "{what} {path}: {system's text}", so that a failure names the file and the step. A
// temporary folder taken from TMPDIR is named as such, as the user may not know it is set.
Error at_step(std::string_view what, const std::filesystem::path& path, int err) {
    std::string step = fmt::format("{} {}", what, path.string());
    std::error_code ec;
    if (const char* t = std::getenv("TMPDIR"); t && *t) {
        const auto base = std::filesystem::absolute(t, ec);
        if (!ec && path.string().starts_with(base.string())) step += fmt::format(" (TMPDIR is {})", t);
    }
    return io_error(err).context(std::move(step));
}

// Opens the private folder, making it when absent, and checks that it is ours.
Result<Folder> open_private_folder(const std::filesystem::path& dir) {
    auto parent = Folder::open(dir.parent_path());
    if (!parent) return fail(at_step("make the folder", dir, parent.error().code));
    if (auto made = parent->mkdir(dir.filename().native(), 0700); !made && made.error().code != EEXIST)
        return fail(at_step("make the folder", dir, made.error().code));
    // Not through a link: the folder must be the one just made or found, not another's.
    auto folder = parent->open_below(dir.filename(), false, nullptr, false);
    if (!folder) {
        const int err = folder.error().code;
        if (err == ELOOP || err == ENOTDIR)
            return failf("{} is not a folder (a link or another kind of file stands there)", dir.string());
        return fail(at_step("open the folder", dir, err));
    }
    const auto st = stat_of(*folder);
    if (!st) return fail(at_step("look at the folder", dir, st.error().code));
    if (!st->folder()) return failf("{} is not a folder", dir.string());
    if (st->owner != ::geteuid()) return failf("{} belongs to another user", dir.string());
    // Ours but opened up to others (by hand, or made under another umask): close it again.
    if ((st->mode & 077) != 0)
        if (auto closed = folder->set_mode(0700); !closed) return fail(at_step("make private the folder", dir, closed.error().code));
    return std::move(*folder);
}

}  // namespace

std::filesystem::path system_temp_dir() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
    return "/tmp";
}

std::filesystem::path report_folder_path(const std::optional<std::filesystem::path>& temp_dir) {
    // Absolute, so that the answer is the report's full path even for a relative TMPDIR.
    std::error_code ec;
    std::filesystem::path base = temp_dir ? *temp_dir : system_temp_dir();
    if (auto abs = std::filesystem::absolute(base, ec); !ec) base = abs;
    return base / fmt::format("tavik-qc-{}", ::geteuid());
}

Result<std::filesystem::path> private_temp_folder(const std::optional<std::filesystem::path>& temp_dir) {
    const std::filesystem::path dir = report_folder_path(temp_dir);
    auto folder = open_private_folder(dir);
    if (!folder) return fail(folder.error());
    return dir;
}

Result<std::filesystem::path> write_report(const std::optional<std::filesystem::path>& temp_dir,
                                           std::string_view file_name, std::string_view document) {
    const std::filesystem::path dir = report_folder_path(temp_dir);
    auto folder = open_private_folder(dir);
    if (!folder) return fail(write_error(folder.error()));
    const std::string name(file_name);

    // What stands at the name is never opened: the report is written to a new file and
    // renamed over it, so a planted link (symbolic, or a second name of another file)
    // can lead no write elsewhere. Such a link is refused rather than quietly replaced.
    const auto entry = Entry::in(*folder, name);
    if (!entry) return fail(write_error(at_step("look at", dir / name, entry.error().code)));
    if (const auto st = entry->stat()) {
        if (st->link() || (st->regular() && st->names > 1))
            return fail(write_error(Error(fmt::format("a link is in the way at {}", (dir / name).string()))));
        if (!st->regular()) return fail(write_error(Error(fmt::format("{} is not a regular file", name))));
    } else if (st.error().code != ENOENT) {
        return fail(write_error(at_step("look at", dir / name, st.error().code)));
    }

    // The new file is removed whenever the report does not reach its name.
    std::string temp;
    OsResult<WriteFile> file = std::unexpected(OsError{EEXIST});
    for (unsigned attempt = 0; !file; ++attempt) {
        temp = fmt::format(".{}.{}-{}.part", name, ::getpid(), attempt);
        file = folder->create(temp, Create::New, 0600);
        if (!file && (file.error().code != EEXIST || attempt >= 100))
            return fail(write_error(at_step("create", dir / temp, file.error().code)));
    }
    if (auto w = file->write_all(document); !w)
        return fail(write_error(w.error().error().context(fmt::format("write {}", (dir / temp).string()))));
    if (auto s = file->finish(); !s) return fail(write_error(at_step("write", dir / temp, s.error().code)));
    if (auto s = file->rename(name, RenameMode::Replace); !s)
        return fail(write_error(at_step(fmt::format("rename {} to", temp), dir / name, s.error().code)));
    return dir / name;
}

namespace {

// The last component's bytes, trailing separators and "." components ignored; none for a
// root or a path ending in "..".
std::optional<std::string> last_component_bytes(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    for (;;) {
        std::string s = p.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        std::filesystem::path q{s};
        if (q.filename() == "." && q.has_parent_path()) {
            p = q.parent_path();
            continue;
        }
        p = q;
        break;
    }
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> path_last_component(std::string_view path) {
    auto name = last_component_bytes(path);
    if (!name) return std::nullopt;
    return distinct_name_text(*name);
}

std::optional<std::string> path_stem(std::string_view path) {
    auto name = last_component_bytes(path);
    if (!name) return std::nullopt;
    std::size_t dot = name->rfind('.');
    if (dot != std::string::npos && dot != 0) name->resize(dot);
    return distinct_name_text(*name);
}

std::string report_file_name(std::string_view prefix, std::string_view slot) {
    constexpr std::string_view kExtension = ".html";
    if (prefix.size() + slot.size() + kExtension.size() <= kMaxReportNameBytes)
        return fmt::format("{}{}{}", prefix, slot, kExtension);
    // Too long for the file system once the scratch name's additions are counted: the head
    // of the slot, cut on a character's boundary, and a digest of the whole slot, so that
    // two long names that share their head still name two reports.
    const std::string tail = name_digest(slot);
    std::size_t keep = kMaxReportNameBytes - prefix.size() - kExtension.size() - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(slot[keep]) & 0xC0) == 0x80) --keep;
    return fmt::format("{}{}{}{}", prefix, slot.substr(0, keep), tail, kExtension);
}

std::string report_file_name_for_file(std::string_view prefix, std::string_view path, std::string_view fallback) {
    auto stem = path_stem(path);
    return report_file_name(prefix, stem ? std::string_view(*stem) : fallback);
}

std::string report_file_name_for_folder(std::string_view prefix, std::string_view folder, std::string_view fallback) {
    auto name = path_last_component(folder);
    return report_file_name(prefix, name ? std::string_view(*name) : fallback);
}

std::string checked_path_text(std::string_view path) {
    const std::filesystem::path given = path_of_listed_text(path);
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(given, ec);
    if (ec) return distinct_path_text(given);
    // A folder given with a trailing separator is named without it.
    std::filesystem::path normal = whole.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return distinct_path_text(normal);
}

}  // namespace tavik
