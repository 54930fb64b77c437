/*
 * Lists the masters lying directly in a folder, runs a caller-supplied analyzer over them and
 * turns each outcome into an entry for display or JSON. The listing settles by file type what may
 * be opened; skipped entries get an error result without reaching the analyzer. Each result is
 * then reduced to one standing, which indexes the key and word tables and the counts. Some
 * standings and user-facing reasons are recognised by the wording of the error, so those texts and
 * the prefixes compared here have to change together.
 */
#include "qc/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/names.hpp"
#include "core/text.hpp"
#include "measure/master_pass.hpp"
#include "qc/check_items.hpp"

namespace tavik {
namespace {

bool is_atmos_extension(const std::filesystem::path& p) { return has_extension(p, {".atmos"}); }

// Compared with an extension already lower-cased, so entries need lower case and their dot.
constexpr std::string_view kAnalyzableExtensions[] = {".wav", ".bwf", ".w64", ".mp4", ".m4a", ".iamf"};

}  // namespace

AtmosSiblingState atmos_sibling_state(std::string_view master_path) {
    // A trailing separator does not hide the last component; the root has no parent.
    while (master_path.size() > 1 && master_path.back() == '/') master_path.remove_suffix(1);
    const std::filesystem::path master{std::string(master_path)};
    // A bare "x.wav" has no parent path and gives Unreadable; the current directory is not
    // searched instead. The second test is for "/", whose parent path is "/" itself.
    if (!master.has_parent_path() || !master.has_relative_path()) return AtmosSiblingState::Unreadable;
    std::error_code ec;
    std::filesystem::directory_iterator it(master.parent_path(), ec);
    if (ec) return AtmosSiblingState::Unreadable;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_atmos_extension(it->path())) return AtmosSiblingState::Yes;
    }
    return AtmosSiblingState::No;
}

// ---- Folder batch ------------------------------------------------------------------------

bool is_analyzable_extension(const std::filesystem::path& path) {
    const std::string ext = lower_extension(path);
    return std::find(std::begin(kAnalyzableExtensions), std::end(kAnalyzableExtensions), ext) !=
           std::end(kAnalyzableExtensions);
}

namespace {

// What an entry with a master's name is, when it is no regular file. Links are followed,
// as a master is opened; only the entry's type is read, never its content.
ListedFile listed_entry(const std::filesystem::path& p) {
    // stat follows links, so a link to a regular file counts as that file.
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
        // Saved at once, because the lstat below may overwrite errno.
        const int err = errno;
        struct stat link{};
        // ENOENT alone could also mean that the entry vanished after it was listed. Only if lstat
        // still finds a link there is it a dangling one; a link loop fails with ELOOP and ends as
        // Unexaminable.
        if (err == ENOENT && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return {p, SkippedEntry::DanglingLink};
        return {p, SkippedEntry::Unexaminable, err};
    }
    if (S_ISREG(st.st_mode)) return {p, std::nullopt};
    if (S_ISDIR(st.st_mode)) return {p, SkippedEntry::Folder};
    if (S_ISFIFO(st.st_mode)) return {p, SkippedEntry::Fifo};
    if (S_ISSOCK(st.st_mode)) return {p, SkippedEntry::Socket};
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return {p, SkippedEntry::Device};
    return {p, SkippedEntry::Other};
}

// Both tables are indexed by the value of BatchStanding, so their order must follow the enum:
// index 5 is "unreadable" here and "could not be read" below. A new standing needs a line in each
// and a higher kBatchStandings; with too few lines the last entries would be empty text.
constexpr std::string_view kStandingKeys[kBatchStandings] = {"pass",       "warn",         "fail",
                                                             "incomplete", "no_target",    "unreadable",
                                                             "not_analysed", "not_a_file", "stopped"};
constexpr std::string_view kStandingWords[kBatchStandings] = {
        "pass",         "warn",       "fail",          "incomplete",    "without a target", "could not be read",
        "not analysed", "not a file", "left by a stop"};

}  // namespace

Result<std::vector<ListedFile>> list_batch_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec.value()));
    std::vector<ListedFile> files;
    // A failed increment leaves the iterator at the end, so the loop stops just as after a full
    // listing. Only `ec`, tested after the loop, tells the two apart.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (is_analyzable_extension(p)) files.push_back(listed_entry(p));
    }
    // A listing that breaks off would leave the rest of the folder out without a word.
    if (ec) return fail(io_error(ec.value()));
    // path's ordering compares component by component, each by its bytes.
    std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    return files;
}

Result<std::vector<std::filesystem::path>> list_analyzable_files(const std::filesystem::path& folder) {
    auto listed = list_batch_files(folder);
    if (!listed) return fail(listed.error());
    std::vector<std::filesystem::path> files;
    // Skipped entries drop out here without a trace; a caller that has to name them needs
    // list_batch_files. The paths can be moved because the listing is local.
    for (auto& f : *listed)
        if (!f.skipped) files.push_back(std::move(f.path));
    return files;
}

std::string skipped_entry_text(SkippedEntry kind, int err) {
    // `err` matters for Unexaminable alone. Other leaves the switch for the general text at the
    // end.
    switch (kind) {
        case SkippedEntry::DanglingLink: return "a link whose target is missing";
        case SkippedEntry::Folder: return "a folder, not a file";
        case SkippedEntry::Fifo: return "a FIFO (named pipe), not a file";
        case SkippedEntry::Socket: return "a socket, not a file";
        case SkippedEntry::Device: return "a device, not a file";
        case SkippedEntry::Other: break;
        case SkippedEntry::Unexaminable: return io_error(err).message;
    }
    return "not a regular file";
}

std::optional<std::string> ListedFile::not_checked_text() const {
    if (!skipped) return std::nullopt;
    // batch_reason_text recognises this text by its head, kNotCheckedHead, and cuts it off, so the
    // two must stay the same.
    return fmt::format("not checked: {}", skipped_entry_text(*skipped, error));
}

BatchFileResult not_checked_result(const ListedFile& entry) {
    // The fallback text serves an entry that was not skipped, for which not_checked_text gives
    // nothing.
    return {entry.path, fail(entry.not_checked_text().value_or("not checked")), entry.skipped};
}

std::vector<BatchFileResult> analyze_listed_files(std::span<const std::filesystem::path> paths,
                                                  const DeliverySpec* spec, AnalysisRequest request,
                                                  const FileAnalyzer& analyze) {
    std::vector<BatchFileResult> results;
    results.reserve(paths.size());
    for (const auto& p : paths) {
        const AtmosSiblingState sibling = atmos_sibling_state(p.string());
        // An error is stored as the outcome like any analysis, so one failing file does not end
        // the loop.
        results.push_back({p, analyze(p, spec, request, sibling)});
    }
    return results;
}

Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    AnalysisRequest request, const FileAnalyzer& analyze) {
    auto listed = list_batch_files(folder);
    if (!listed) return fail(listed.error());
    std::vector<BatchFileResult> results;
    results.reserve(listed->size());
    for (const ListedFile& f : *listed) {
        // Skipped entries are added in the same pass, which keeps the sorted order of the listing.
        // A file goes through analyze_listed_files as a span of one path; that gives one result
        // per path, so front() exists.
        if (f.skipped) results.push_back(not_checked_result(f));
        else results.push_back(std::move(analyze_listed_files({&f.path, 1}, spec, request, analyze).front()));
    }
    return results;
}

std::string_view batch_standing_key(BatchStanding s) { return kStandingKeys[static_cast<std::size_t>(s)]; }

// The inverse of batch_standing_key. The match is exact, and an unknown key gives none.
std::optional<BatchStanding> batch_standing_of_key(std::string_view key) {
    for (std::size_t i = 0; i < kBatchStandings; ++i)
        if (kStandingKeys[i] == key) return static_cast<BatchStanding>(i);
    return std::nullopt;
}

std::string_view batch_standing_words(BatchStanding s) { return kStandingWords[static_cast<std::size_t>(s)]; }

BatchStanding batch_standing(const FileAnalysis& analysis) {
    // The report exists only when a target was given, so its absence means NoTarget and not a
    // failed check.
    if (!analysis.report) return BatchStanding::NoTarget;
    switch (spec_report_overall(*analysis.report)) {
        case CheckStatus::Pass: return BatchStanding::Pass;
        case CheckStatus::Warn: return BatchStanding::Warn;
        case CheckStatus::Fail: return BatchStanding::Fail;
        case CheckStatus::Skip: break;
    }
    return BatchStanding::Incomplete;
}

BatchStanding batch_standing(const BatchFileResult& result) {
    if (result.outcome) return batch_standing(*result.outcome);
    // The order of these tests matters: a skipped entry carries an error too, and would otherwise
    // be judged by that error and could end as Unreadable.
    if (result.skipped) return BatchStanding::NotAFile;
    if (result.outcome.error().code == ErrorCode::Cancelled) return BatchStanding::Stopped;
    const std::string error = result.outcome.error().full();
    // Only the start of the full text is compared. If a step name were put before the message, as
    // in "probe: MP4 / M4A ...", the file would count as Unreadable.
    if (error.starts_with(kMp4NotAnalysed)) return BatchStanding::NotAnalysed;
    return BatchStanding::Unreadable;
}

std::string batch_count_text(const BatchCounts& counts) {
    std::size_t total = 0;
    for (const std::size_t n : counts) total += n;
    // The first three standings appear even at zero, the others only when held. One pass and two
    // entries that are no files give "3 files: 1 pass · 0 warn · 0 fail · 2 not a file".
    std::string line = fmt::format("{} {}: {} pass · {} warn · {} fail", total, total == 1 ? "file" : "files",
                                   counts[0], counts[1], counts[2]);
    for (std::size_t i = 3; i < kBatchStandings; ++i)
        if (counts[i] > 0) line += fmt::format(" · {} {}", counts[i], kStandingWords[i]);
    return line;
}

namespace {

constexpr std::string_view kNotCheckedHead = "not checked: ";
constexpr std::string_view kContainerStep = "parse WAV container";

// " (os error 13)" and the like: a number for a developer, not a reason for a user.
std::string without_error_numbers(std::string_view text) {
    // Copies the text between the matches: "Permission denied (os error 13): x" becomes
    // "Permission denied: x". A match without a closing bracket is kept with all that follows it.
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t open = text.find(" (os error ", at);
        if (open == std::string_view::npos) return out.append(text.substr(at));
        const std::size_t close = text.find(')', open);
        if (close == std::string_view::npos) return out.append(text.substr(at));
        out.append(text.substr(at, open - at));
        at = close + 1;
    }
}

// A reason a user meets whatever step met it ("read_wav: the file is empty (0 bytes)"): the
// last cause alone.
std::optional<std::string> known_reason(std::string_view error) {
    // Takes what follows the last ": ", or the whole text if there is none. The number is removed
    // before comparing, so "open: Permission denied (os error 13)" is recognised as well. With no
    // match the caller keeps its longer text, so no causes are lost.
    const std::size_t colon = error.rfind(": ");
    const std::string last = without_error_numbers(colon == std::string_view::npos ? error : error.substr(colon + 2));
    if (last == "the file is empty (0 bytes)") return "The file is empty (0 bytes)";
    if (last == "Permission denied") return last;
    return std::nullopt;
}

std::string sentence_case(std::string text) {
    // Changes an ASCII letter only; a first byte of a multi-byte character stays as it is.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
    return text;
}

}  // namespace

std::string batch_reason_text(std::string_view error, BatchStanding standing) {
    // Tested first, since a stopped entry gets this sentence whatever its error says.
    if (standing == BatchStanding::Stopped) return "The batch was stopped before this file";
    if (error.starts_with(kMp4NotAnalysed))
        return "This build checks an MP4 or M4A file only when it holds an IAMF stream. This one holds none (coded "
               "Atmos, say), which this build does not analyse: check its ADM BWF master instead.";
    if (error.starts_with(kNotCheckedHead)) return sentence_case(without_error_numbers(error.substr(kNotCheckedHead.size())));
    if (error == kContainerStep) return "Not a WAV or RF64 file";
    // Requiring ": " after the step name keeps out a longer name that merely begins with the same
    // words.
    if (error.starts_with(kContainerStep) && error.substr(kContainerStep.size()).starts_with(": ")) {
        const std::string_view why = error.substr(kContainerStep.size() + 2);
        if (why.starts_with("not a RIFF/RF64 file") || why.starts_with("not a WAVE file")) return "Not a WAV or RF64 file";
        // "open PATH: REASON": the path is the file's own; the system's reason holds no ": "
        // of its own, while a path may.
        if (why.starts_with("open ")) return without_error_numbers(why.substr(why.rfind(": ") + 2));
        // An unrecognised cause is shown without the step name but with its own inner causes.
        return known_reason(why).value_or(without_error_numbers(why));
    }
    return known_reason(error).value_or(without_error_numbers(error));
}

BatchEntry make_batch_entry(BatchFileResult result) {
    BatchEntry e;
    // Two names that differ only in bytes that are not UTF-8 stay two, and the path names the
    // file again when a command is given it back (path_of_listed_text).
    e.name = distinct_name_text(result.path.filename().string());
    e.path = distinct_path_text(result.path);
    // Has to come before the analysis is moved out below, because the standing is read from the
    // report inside it.
    e.standing = batch_standing(result);
    if (result.outcome) {
        e.analysis = std::move(*result.outcome);
    } else {
        // With its causes: "parse WAV container" alone does not say that the file was not
        // readable for this user.
        e.error = result.outcome.error().full();
        e.kind = error_kind_word(result.outcome.error());
    }
    return e;
}

void serialize_batch_entry(json::Writer& w, const BatchEntry& e) {
    auto o = w.object();
    json::serialize_field_string(o, "name", e.name);
    json::serialize_field_string(o, "path", e.path);
    serialize_field_opt_file_analysis(o, "analysis", e.analysis);
    json::serialize_field_opt_string(o, "error", e.error);
    if (!e.kind.empty()) json::serialize_field_string(o, "kind", e.kind);
    // Written as the stable key, which batch_standing_of_key can turn back into the enum, and not
    // as the display words.
    json::serialize_field_static_str(o, "standing", batch_standing_key(e.standing));
}

}  // namespace tavik
