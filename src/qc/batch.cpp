#include "qc/batch.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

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

Result<std::vector<std::filesystem::path>> list_analyzable_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return fail(io_error(ec.value()));
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::filesystem::path& p = it->path();
        std::error_code stat_ec;
        if (!std::filesystem::is_regular_file(p, stat_ec) || stat_ec) continue;
        if (is_analyzable_extension(p)) files.push_back(p);
    }
    // path's ordering compares component by component, each by its bytes.
    std::sort(files.begin(), files.end());
    return files;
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
    auto files = list_analyzable_files(folder);
    if (!files) return fail(files.error());
    return analyze_listed_files(*files, spec, request, analyze);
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
