#include "strip/publish.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/interrupt_cleanup.hpp"
#include "core/io.hpp"
#include "core/write_file.hpp"

namespace tavik::strip {
namespace {

enum class FailureClass { exists, unsupported, not_found, other };

FailureClass classify(int err) {
    switch (err) {
        case EEXIST: return FailureClass::exists;
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
        case EPERM: return FailureClass::unsupported;
        case ENOENT:
        case ENOTDIR: return FailureClass::not_found;
        default: return FailureClass::other;
    }
}

// The folder of a name, by its descriptor: a name's own folder is reached however long its
// full name is.
OsResult<Folder> folder_of(const fs::path& p) { return Folder::open(p.parent_path()); }

int rename_noreplace_errno(const fs::path& from, const fs::path& to) {
    auto from_dir = folder_of(from);
    if (!from_dir) return from_dir.error().code;
    auto to_dir = folder_of(to);
    if (!to_dir) return to_dir.error().code;
    const auto r = from_dir->rename_to(from.filename().native(), *to_dir, to.filename().native(), RenameMode::NoReplace);
    return r ? 0 : r.error().code;
}

// A second name in the same folder.
int link_errno(const fs::path& existing, const fs::path& new_name) {
    auto folder = folder_of(new_name);
    if (!folder) return folder.error().code;
    const auto r = folder->link(existing.filename().native(), new_name.filename().native());
    return r ? 0 : r.error().code;
}

std::string io_text(int err) { return io_error(err).full(); }

// A link refused because the volume makes none: an unsupported operation, or the read-only
// answer user-space cloud drives give to a link in a folder that has just taken a new file.
bool links_refused(int link_err) { return classify(link_err) == FailureClass::unsupported || link_err == EROFS; }

// What a volume lacks when it can publish nothing without risking an overwrite, with the
// answers of the two calls it refused, and where the new master can go instead.
std::string lacks_both(int rename_err, int link_err) {
    return fmt::format("it offers neither a rename that refuses to replace a file (renameat2 with RENAME_NOREPLACE: "
                       "{}) nor hard links (link: {}); save the new master to a volume that offers either, such as "
                       "a local disk",
                       io_text(rename_err), io_text(link_err));
}

}  // namespace

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (from.empty() || to.empty()) return fail("cannot make an empty path absolute");
    if (const int err = rename_noreplace_errno(from, to)) return fail(io_error(err));
    return {};
}

Status probe_publish_support(const fs::path& folder, const std::optional<fs::path>& registry) {
    const std::string name = scratch_name();
    const fs::path probe = folder / (name + ".probe");
    const fs::path second = folder / (name + ".probe2");
    auto file = create_new_file(probe);
    if (!file) return fail(fmt::format("cannot create a file in {}", folder.string()), file.error());
    // A folder whose files fail at close (a full quota, a share that lost the write) is
    // no place for the new master either.
    if (auto closed = file->finish(); !closed)
        return fail(fmt::format("cannot create a file in {}", folder.string()), closed.error().error());
    enum { supported, refused, failed } outcome = supported;
    int err = 0;
    int rename_err = 0;
    {
        const fs::path paths[] = {probe, second};
        auto registration = register_scratch(registry, name, paths, probe);
        const RemoveOnInterrupt first_name(probe), second_name(second);
        err = rename_noreplace_errno(probe, second);
        if (err != 0 && classify(err) == FailureClass::unsupported) {
            rename_err = err;
            err = link_errno(probe, second);
            outcome = err == 0 ? supported : links_refused(err) ? refused : failed;
        } else if (err != 0) {
            outcome = failed;
        }
        std::error_code ec;
        fs::remove(probe, ec);
        fs::remove(second, ec);
    }  // the registration is released here, with both names gone
    switch (outcome) {
        case supported: return {};
        case refused:
            return failf("the volume holding {} cannot publish a new file without risking an overwrite: {}",
                         folder.string(), lacks_both(rename_err, err));
        case failed: return fail(fmt::format("cannot publish files in {}", folder.string()), io_error(err));
    }
    return {};
}

namespace {

// The new name is on the disk only once the folder holding it is. A folder that cannot be
// flushed takes the new master back off its name (when the name still holds the file this
// run published), so that no answer and no file there claims a master the disk may lose.
// A file system that cannot flush a folder at all says EINVAL, which counts as flushed.
Status flush_published(const fs::path& output, const struct stat& published) {
    fs::path folder = output.parent_path();
    if (folder.empty()) folder = ".";
    auto open = Folder::open(folder);
    const auto synced = open ? open->sync() : OsStatus(std::unexpected(open.error()));
    if (synced) return {};
    const int err = synced.error().code;
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0 && st.st_dev == published.st_dev && st.st_ino == published.st_ino)
        ::unlink(output.c_str());
    return fail(fmt::format("flush the folder {} after saving {} there; the new master is not kept", folder.string(),
                            output.filename().string()),
                io_error(err));
}

}  // namespace

Status publish_without_replace(const fs::path& partial, const fs::path& output) {
    struct stat published {};
    if (::lstat(partial.c_str(), &published) != 0)
        return fail(fmt::format("rename to {}", output.string()), io_error(errno));
    const int err = rename_noreplace_errno(partial, output);
    if (err == 0) return flush_published(output, published);
    const auto appeared = [&] {
        return failf("output appeared while writing: {} (refusing to overwrite)", output.string());
    };
    switch (classify(err)) {
        case FailureClass::exists: return appeared();
        case FailureClass::unsupported: {
            const int link_err = link_errno(partial, output);
            if (link_err == 0) {
                std::error_code ec;
                fs::remove(partial, ec);
                return flush_published(output, published);
            }
            if (classify(link_err) == FailureClass::exists) return appeared();
            if (!links_refused(link_err)) return fail(fmt::format("link to {}", output.string()), io_error(link_err));
            return failf("this volume cannot publish {} without risking an overwrite: {}", output.string(),
                         lacks_both(err, link_err));
        }
        default: return fail(fmt::format("rename to {}", output.string()), io_error(err));
    }
}

Error discard_partial_output(const PartialOutput& partial, Error error) {
    // Through the folder it was made in: a folder renamed meanwhile loses it all the same.
    const auto removed = partial.file.folder().remove(partial.file.name());
    if (removed) return error;
    const int err = removed.error().code;
    if (classify(err) == FailureClass::not_found) return error;
    return Error(fmt::format("the unfinished scratch file {} could not be removed ({}); the next run removes it",
                             partial.path.string(), io_text(err)),
                 error);
}

}  // namespace tavik::strip
