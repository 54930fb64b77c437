#pragma once
// Folders of masters: the `.atmos` sibling state of a master's folder, the listing of the
// analysable files of a folder, and the folder batch that analyses each of them.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "qc/analysis.hpp"
#include "qc/check_input.hpp"
#include "qc/spec.hpp"

namespace tavik {

// Whether the master's folder holds an entry (file or folder, any stem) whose extension,
// ASCII-lowercased, is "atmos". Unreadable when the path has no parent or the parent
// cannot be listed; entries that cannot be read are skipped.
AtmosSiblingState atmos_sibling_state(std::string_view master_path);

// ---- Folder batch ------------------------------------------------------------------------
// Every analysable file lying directly in one folder, analysed one after another against
// one target, in sorted path order. A file that fails is recorded and the batch goes on.

// One analysed file: its path as listed and its analysis or the error that ended it.
struct BatchFileResult {
    std::filesystem::path path;
    Result<FileAnalysis> outcome;
};

// Whether the extension of the last component (after its last dot; a name whose only dot
// is its first character has none), lower-cased in ASCII, is wav, bwf, w64, mp4, m4a or
// iamf.
bool is_analyzable_extension(const std::filesystem::path& path);

// Every entry directly in `folder` with an analysable extension, sorted component by
// component, each by its bytes (so "B.wav" < "a.wav" and "10.wav" < "9.wav"). A batch
// names each one: a master on an unmounted drive (a dangling link), a FIFO or a folder
// named like a master is listed as not checked, with why, and is never opened. Error: the
// system's text for a folder that cannot be listed, or whose listing breaks off.
struct ListedFile {
    std::filesystem::path path;
    std::optional<std::string> not_checked;  // "not checked: …"; none for a regular file (links followed)
};
Result<std::vector<ListedFile>> list_batch_files(const std::filesystem::path& folder);

// The regular files (links followed) of list_batch_files: what can be opened and read.
Result<std::vector<std::filesystem::path>> list_analyzable_files(const std::filesystem::path& folder);

// The result a batch gives an entry it does not check: the reason as its error.
BatchFileResult not_checked_result(const ListedFile& entry);

// The per-file analysis a batch runs (the pipeline's analyze_file): the path, the target
// (nullptr for none), what to measure and the file's `.atmos` sibling state.
using FileAnalyzer = std::function<Result<FileAnalysis>(const std::filesystem::path& path, const DeliverySpec* spec,
                                                        AnalysisRequest request, AtmosSiblingState atmos_sibling)>;

// One result per path, in the order given. The `.atmos` state is looked up afresh for
// every file. The analysis gets the path as listed, so that a name that is not valid
// UTF-8 still opens; the records carry its text with U+FFFD in place of invalid bytes.
std::vector<BatchFileResult> analyze_listed_files(std::span<const std::filesystem::path> paths,
                                                  const DeliverySpec* spec, AnalysisRequest request,
                                                  const FileAnalyzer& analyze);

// list_batch_files, then analyze_listed_files for the files it can check; the others
// are in the answer in their place, with their reason. Fails only when the folder cannot
// be listed; a folder without analysable files gives an empty list.
Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    AnalysisRequest request, const FileAnalyzer& analyze);

// One row of the batch answer; exactly one of analysis and error is present.
struct BatchEntry {
    std::string name;  // last component of the path (U+FFFD for invalid bytes), empty when none
    std::string path;  // the whole path, U+FFFD for invalid bytes
    std::optional<FileAnalysis> analysis;
    std::optional<std::string> error;  // the error's own message, without its causes
};

BatchEntry make_batch_entry(BatchFileResult result);

// {"name","path","analysis","error"}, absent values as null.
void serialize_batch_entry(json::Writer& w, const BatchEntry& e);

}  // namespace tavik
