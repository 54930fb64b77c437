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

namespace tavik {
namespace {

bool is_atmos_extension(const std::filesystem::path& p) { return has_extension(p, {".atmos"}); }

constexpr std::string_view kAnalyzableExtensions[] = {".wav", ".bwf", ".w64", ".mp4", ".m4a", ".iamf"};

}  // namespace

AtmosSiblingState atmos_sibling_state(std::string_view master_path) {
    // A trailing separator does not hide the last component; the root has no parent.
    while (master_path.size() > 1 && master_path.back() == '/') master_path.remove_suffix(1);
    const std::filesystem::path master{std::string(master_path)};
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

// Why an entry with a master's name is not checked; none for a regular file. Links are
// followed, as a master is opened; only the entry's type is read, never its content.
std::optional<std::string> not_checked_reason(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) {
        const int err = errno;
        struct stat link{};
        if (err == ENOENT && ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "not checked: a link whose target is missing";
        return fmt::format("not checked: {}", io_error(err).message);
    }
    if (S_ISREG(st.st_mode)) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return "not checked: a folder, not a file";
    if (S_ISFIFO(st.st_mode)) return "not checked: a FIFO (named pipe), not a file";
    if (S_ISSOCK(st.st_mode)) return "not checked: a socket, not a file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "not checked: a device, not a file";
    return "not checked: not a regular file";
}

}  // namespace

Result<std::vector<ListedFile>> list_batch_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec.value()));
    std::vector<ListedFile> files;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        const std::filesystem::path& p = it->path();
        if (is_analyzable_extension(p)) files.push_back({p, not_checked_reason(p)});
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
    for (auto& f : *listed)
        if (!f.not_checked) files.push_back(std::move(f.path));
    return files;
}

BatchFileResult not_checked_result(const ListedFile& entry) {
    return {entry.path, fail(entry.not_checked.value_or("not checked"))};
}

std::vector<BatchFileResult> analyze_listed_files(std::span<const std::filesystem::path> paths,
                                                  const DeliverySpec* spec, AnalysisRequest request,
                                                  const FileAnalyzer& analyze) {
    std::vector<BatchFileResult> results;
    results.reserve(paths.size());
    for (const auto& p : paths) {
        const AtmosSiblingState sibling = atmos_sibling_state(p.string());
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
        if (f.not_checked) results.push_back(not_checked_result(f));
        else results.push_back(std::move(analyze_listed_files({&f.path, 1}, spec, request, analyze).front()));
    }
    return results;
}

BatchEntry make_batch_entry(BatchFileResult result) {
    BatchEntry e;
    e.name = utf8_lossy(result.path.filename().string());
    e.path = utf8_lossy(result.path.string());
    if (result.outcome) e.analysis = std::move(*result.outcome);
    else e.error = std::move(result.outcome.error().message);
    return e;
}

void serialize_batch_entry(json::Writer& w, const BatchEntry& e) {
    auto o = w.object();
    json::serialize_field_string(o, "name", e.name);
    json::serialize_field_string(o, "path", e.path);
    serialize_field_opt_file_analysis(o, "analysis", e.analysis);
    json::serialize_field_opt_string(o, "error", e.error);
}

}  // namespace tavik
