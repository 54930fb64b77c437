#pragma once
// Publishing a new master under the user's output name without ever replacing a file: a
// rename that fails when the target exists (renameat2 with RENAME_NOREPLACE), falling back
// to a hard link plus unlink where the file system lacks that rename; where neither exists
// (a user-space file system such as a cloud drive's) the strip refuses: no other call
// creates a name holding a whole file and fails, rather than replace, when the name is
// taken. The output folder is probed with a throwaway file before anything is
// written, and a failed run's partial file is deleted. Every name is made, moved and
// removed through the descriptor of the folder it is in, so a folder whose full name is
// longer than the path limit takes the new master too; the texts name the folder and the
// files as the user gave them.
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "strip/scratch.hpp"

namespace tavik::strip {

// Move `from` onto `to`, failing (never replacing) when `to` exists. Error: the bare I/O error.
Status rename_no_replace(const fs::path& from, const fs::path& to);

// Create, move and delete a probe file in `folder` (shown as "." when it is the working
// folder given as nothing). Errors: "cannot create a file in {}"
// over the I/O error; "cannot publish files in {}" over the move error; "the volume holding
// {} cannot publish a new file without risking an overwrite: it offers neither a rename that
// refuses to replace a file (renameat2 with RENAME_NOREPLACE: {}) nor hard links (link: {});
// save the new master to a volume that offers either, such as a local disk" (a link that
// failed otherwise is "cannot publish files in {}" over its error).
Status probe_publish_support(const Folder& folder, const std::optional<fs::path>& registry);

// Errors: "the output folder {} was moved or replaced while the new master was written; no
// new master was saved" when the output's folder no longer bears its name;
// "output appeared while writing: {} (refusing to overwrite)"; "this volume cannot
// publish {} without risking an overwrite: it offers neither …" as the probe's refusal;
// "link to {}" over a link error of another kind;
// "rename to {}" over the move error; "flush the folder {} after saving {} there; the new
// master is not kept" over the flush error, the published file then taken off its name. The
// output name is never replaced.
Status publish_without_replace(const NameInFolder& partial, const NameInFolder& output);

// Delete the partial file after a failed run; returns the error to report: `error` itself,
// or, when the file stays, "the unfinished scratch file {} could not be removed ({}); the
// next run removes it" over it.
Error discard_partial_output(const PartialOutput& partial, Error error);

}  // namespace tavik::strip
