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

// The strip reads a refusal more widely than the write layer does: EPERM from the rename flag
// and EINVAL from a link also mean the volume lacks the call. It never renames plainly.
constexpr int kStripRenameFlagRefusals[] = {EINVAL, ENOSYS, EOPNOTSUPP, EPERM};
constexpr int kStripLinkRefusals[] = {EINVAL, ENOSYS, EOPNOTSUPP, EPERM, EROFS};

// `from` published as `to` without replacing a file, by a no-replace rename or a hard link.
std::expected<NewNameRoad, NewNameError> publish_new(const NameInFolder& from, const NameInFolder& to) {
    return from.folder.rename_to_new(from.name, to.folder, to.name,
                                     {.rename_flag_refusals = kStripRenameFlagRefusals,
                                      .link_refusals = kStripLinkRefusals});
}

std::string io_text(int err) { return io_error(err).full(); }

// What a volume lacks when it can publish nothing without risking an overwrite, with the
// answers of the two calls it refused, and where the new master can go instead. The answers
// are named as refusals of the call: the read-only answer some user-space drives give a link
// comes from a volume that has just taken the scratch file's writes, not from a read-only disk.
std::string lacks_both(int rename_err, int link_err) {
    return fmt::format("it offers neither a rename that refuses to replace a file (renameat2 with RENAME_NOREPLACE: "
                       "refused (os error {})) nor hard links (link: refused (os error {})); save the new "
                       "master to a volume that offers either, such as a local disk",
                       rename_err, link_err);
}

}  // namespace

Status rename_no_replace(const fs::path& from, const fs::path& to) {
    if (from.empty() || to.empty()) return fail("cannot make an empty path absolute");
    if (auto r = rename_path(from, to, RenameMode::NoReplace); !r) return fail(io_error(r.error().code));
    return {};
}

Status probe_publish_support(const Folder& folder, const std::optional<fs::path>& registry) {
    const std::string name = scratch_name();
    const NameInFolder probe{folder, name + ".probe"};
    const NameInFolder second{folder, name + ".probe2"};
    const fs::path shown = folder_shown(folder);
    auto file = folder.create(probe.name, Create::New);
    if (!file) return fail(fmt::format("cannot create a file in {}", shown.string()), file.error().error());
    // A folder whose files fail at close (a full quota, a share that lost the write) is
    // no place for the new master either.
    if (auto closed = file->finish(); !closed)
        return fail(fmt::format("cannot create a file in {}", shown.string()), closed.error().error());
    std::expected<NewNameRoad, NewNameError> published;
    {
        const fs::path paths[] = {probe.shown(), second.shown()};
        auto registration = register_scratch(registry, name, paths, probe);
        // The probe's own name is guarded by its file; the second name is the publish's.
        const auto second_entry = second.entry();
        const RemoveOnInterrupt second_name =
            second_entry ? second_entry->remove_on_interrupt() : RemoveOnInterrupt();
        published = publish_new(probe, second);
        (void)folder.remove(probe.name);
        (void)folder.remove(second.name);
    }  // the registration is released here, with both names gone
    if (published) return {};
    const NewNameError& e = published.error();
    if (e.refused_both())
        return fail(Error(fmt::format("the volume holding {} cannot publish a new file without risking an overwrite: {}",
                                      shown.string(), lacks_both(e.rename_flag_refused, e.link_refused)),
                          ErrorCode::NoSafeRename));
    return fail(fmt::format("cannot publish files in {}", shown.string()), io_error(e.error.code));
}

namespace {

// The new name is on the disk only once the folder holding it is. A folder that cannot be
// flushed takes the new master back off its name (when the name still holds the file this
// run published), so that no answer and no file there claims a master the disk may lose.
// A file system that cannot flush a folder at all says EINVAL, which counts as flushed.
Status flush_published(const NameInFolder& output, const EntryStat& published) {
    const auto synced = output.folder.sync();
    if (synced) return {};
    const int err = synced.error().code;
    const auto entry = output.entry();
    if (entry && entry->same_as(published.identity()).value_or(false)) (void)output.folder.remove(output.name);
    return fail(fmt::format("flush the folder {} after saving {} there; the new master is not kept",
                            folder_shown(output.folder).string(), output.name),
                io_error(err));
}

}  // namespace

namespace {

// The new master goes into the folder the run opened. One moved or replaced by another since
// would take it under a name the user did not give, while the answer names the one given.
Status still_named(const Folder& folder) {
    const auto named = folder.still_named();
    if (!named) return fail(fmt::format("open {}", folder.shown().string()), named.error().error());
    if (!*named)
        return fail(Error(fmt::format("the output folder {} was moved or replaced while the new master was written; "
                                      "no new master was saved",
                                      folder.shown().string()),
                          ErrorCode::FolderMoved));
    return {};
}

}  // namespace

Status publish_without_replace(const NameInFolder& partial, const NameInFolder& output_place) {
    const fs::path output = output_place.shown();
    if (auto r = still_named(output_place.folder); !r) return r;
    const auto published_stat = stat_of(partial.entry());
    if (!published_stat) return fail(fmt::format("rename to {}", output.string()), published_stat.error().error());
    const auto published = publish_new(partial, output_place);
    if (published) return flush_published(output_place, *published_stat);
    const NewNameError& e = published.error();
    if (e.error.code == EEXIST)
        return fail(Error(fmt::format("output appeared while writing: {} (refusing to overwrite)", output.string()),
                          ErrorCode::OutputExists));
    if (e.refused_both())
        return fail(Error(fmt::format("this volume cannot publish {} without risking an overwrite: {}", output.string(),
                                      lacks_both(e.rename_flag_refused, e.link_refused)),
                          ErrorCode::NoSafeRename));
    const char* call = e.road == NewNameRoad::Link ? "link" : "rename";
    return fail(fmt::format("{} to {}", call, output.string()), io_error(e.error.code));
}

Error discard_partial_output(const PartialOutput& partial, Error error) {
    // Through the folder it was made in: a folder renamed meanwhile loses it all the same.
    const auto removed = partial.file.folder().remove(partial.file.name());
    if (removed) return error;
    const int err = removed.error().code;
    if (err == ENOENT || err == ENOTDIR) return error;  // gone already
    return Error(fmt::format("the unfinished scratch file {} could not be removed ({}); the next run removes it",
                             partial.path.string(), io_text(err)),
                 error);
}

}  // namespace tavik::strip
