#pragma once
// Folders of masters: the `.atmos` sibling state of a master's folder, the listing of the
// analysable files of a folder, and the folder batch that analyses each of them.
#include <array>
#include <cstdint>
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

// What an entry named like a master is when it is no regular file (links followed): the
// listing names it, and nothing ever opens it.
enum class SkippedEntry : std::uint8_t {
    DanglingLink,  // a link whose target is missing (a master on an unmounted drive)
    Folder,
    Fifo,
    Socket,
    Device,
    Other,         // any other kind of entry
    Unexaminable,  // its type cannot be read (a link loop, ...)
};
// "a link whose target is missing", "a folder, not a file", "a FIFO (named pipe), not a
// file", "a socket, not a file", "a device, not a file", "not a regular file"; for
// Unexaminable the system's text of `err`.
std::string skipped_entry_text(SkippedEntry kind, int err = 0);

// One analysed file: its path as listed and its analysis or the error that ended it; for
// an entry the listing skipped, what it is.
struct BatchFileResult {
    std::filesystem::path path;
    Result<FileAnalysis> outcome;
    std::optional<SkippedEntry> skipped = std::nullopt;
};

// Whether the extension of the last component (after its last dot; a name whose only dot
// is its first character has none), lower-cased in ASCII, is wav, bwf, w64, mp4, m4a or
// iamf.
bool is_analyzable_extension(const std::filesystem::path& path);

// Every entry directly in `folder` with an analysable extension, sorted component by
// component, each by its bytes (so "B.wav" < "a.wav" and "10.wav" < "9.wav"). A batch
// names each one: a master on an unmounted drive (a dangling link), a FIFO or a folder
// named like a master is listed as skipped, with what it is, and is never opened. Error:
// the system's text for a folder that cannot be listed, or whose listing breaks off.
struct ListedFile {
    std::filesystem::path path;
    std::optional<SkippedEntry> skipped;  // none for a regular file (links followed)
    int error = 0;                        // the system's error, for Unexaminable
    // "not checked: " and what the entry is; none for a regular file.
    std::optional<std::string> not_checked_text() const;
};
Result<std::vector<ListedFile>> list_batch_files(const std::filesystem::path& folder);

// The regular files (links followed) of list_batch_files: what can be opened and read.
Result<std::vector<std::filesystem::path>> list_analyzable_files(const std::filesystem::path& folder);

// The result a batch gives an entry it skips: what it is, and the reason as its error.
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

// Where an entry of a batch stands: by the overall verdict of its check when it was
// checked against a target; else why not. The one vocabulary of the batch's answer, the
// count line of its table, its report and the page, so that each counts a batch alike.
enum class BatchStanding : std::uint8_t {
    Pass,
    Warn,
    Fail,
    Incomplete,  // checked, and the overall verdict is Skip: nothing was really judged
    NoTarget,    // analysed without a delivery target
    Unreadable,  // tried, and could not be read or analysed
    NotAnalysed,  // read, and of a kind this build does not analyse (an MP4 without IAMF)
    NotAFile,    // skipped by the listing (SkippedEntry), never opened
    Stopped,     // left by a stop before its analysis was done
};
inline constexpr std::size_t kBatchStandings = 9;

// "pass", "warn", "fail", "incomplete", "no_target", "unreadable", "not_analysed",
// "not_a_file", "stopped": the key in the batch answer.
std::string_view batch_standing_key(BatchStanding s);
std::optional<BatchStanding> batch_standing_of_key(std::string_view key);
// "pass", "warn", "fail", "incomplete", "without a target", "could not be read", "not
// analysed", "not a file", "left by a stop": the words of the count lines.
std::string_view batch_standing_words(BatchStanding s);

// Where an analysis stands; where an entry without one stands (a skipped entry, a stopped
// one, an MP4 this build does not analyse, else an unreadable one).
BatchStanding batch_standing(const FileAnalysis& analysis);
BatchStanding batch_standing(const BatchFileResult& result);

// Entries by standing, indexed by the enum's value.
using BatchCounts = std::array<std::size_t, kBatchStandings>;
// "12 files: 7 pass · 2 warn · 1 fail", then " · {n} {words}" for every other standing
// that some entry holds, in the enum's order.
std::string batch_count_text(const BatchCounts& counts);

// Why an entry was not checked, as the batch report and the command line's table say it to
// a user, in the page's English words: the listing's "not checked: a FIFO …" as "A FIFO …",
// a file that is no RIFF/RF64 WAVE file as "Not a WAV or RF64 file", a file that would not
// open as the system's reason alone ("Permission denied", without "(os error 13)"), an empty
// file as "The file is empty (0 bytes)", an MP4 without IAMF as what this build does with
// it, and an entry a stop left (its standing, whatever its text) as "The batch was stopped
// before this file". Any other error stays as the back end wrote it, less its error numbers.
std::string batch_reason_text(std::string_view error, BatchStanding standing);

// One row of the batch answer; exactly one of analysis and error is present.
struct BatchEntry {
    std::string name;  // last component of the path (distinct_name_text), empty when none
    std::string path;  // the whole path (distinct_path_text), which path_of_listed_text opens again
    std::optional<FileAnalysis> analysis;
    std::optional<std::string> error;  // the error with its causes ("step: cause: cause")
    // The error's kind (its FailureKind's word: "cancelled" for a file a stop left, ...);
    // empty for an error that is its sentence alone, and for an analysis.
    std::string kind;
    BatchStanding standing = BatchStanding::Unreadable;
};

BatchEntry make_batch_entry(BatchFileResult result);

// {"name","path","analysis","error","kind","standing"}, absent values as null, but for
// "kind", which is there only beside an error that has one.
void serialize_batch_entry(json::Writer& w, const BatchEntry& e);

}  // namespace tavik
