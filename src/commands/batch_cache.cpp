#include "commands/batch_cache.hpp"

#include <memory>
#include <string>
#include <utility>

#include "core/names.hpp"
#include "core/text.hpp"

namespace tavik {

Result<std::vector<BatchFileResult>> batch_from_cache(AnalysisCache& cache, const std::filesystem::path& folder,
                                                      const DeliverySpec* spec, AnalysisRequest request, Uncached uncached,
                                                      const WarningSink& warn, const FileDone& file_done,
                                                      const PassWatch& watch, const FileReading& reading) {
    const auto analyse = [&cache, uncached, &watch, &reading](const std::filesystem::path& path, const DeliverySpec* target,
                                                AnalysisRequest what, AtmosSiblingState sibling,
                                                const WarningSink& sink) -> Result<FileAnalysis> {
        // A stopped batch takes no further file, not even one it could check from the cache.
        if (watch.cancelled && watch.cancelled()) return fail(check_cancelled());
        // The key the batch answer names the file by: two names that differ only in bytes
        // that are not UTF-8 are two keys.
        const std::string key = distinct_path_text(path);
        // Taken before the file is read, so that an edit during the measurement also
        // makes the stored analysis stale.
        const auto stamp = file_stamp(path.string());
        if (const auto known = get_batch_analysis(cache, key, what, stamp)) {
            if (auto again = recheck_analysis(*known->analysis, path, target, sibling)) {
                for (const std::string& line : known->batch->warnings) sink(line);
                return std::move(*again);
            }
        }
        if (uncached == Uncached::Skip) {
            // A file the batch tried and could not analyse is named with its error, not
            // passed off as one the stop left.
            if (auto failed = get_batch_failure(cache, key, what, stamp)) return std::unexpected(std::move(*failed));
            return fail(check_cancelled());
        }
        auto measured = std::make_shared<BatchMeasurement>(BatchMeasurement{what, {}});
        PassWatch file_watch = watch;
        if (reading) file_watch.progress = [&](std::uint64_t done, std::uint64_t total) { reading(path, done, total); };
        auto analysis = analyze_file(path, target, what, sibling, [&](std::string_view line) {
            measured->warnings.emplace_back(line);
            sink(line);
        }, file_watch);
        if (uncached == Uncached::MeasureAndKeep) {
            if (analysis)
                cache_batch_analysis(cache, key, std::make_shared<const FileAnalysis>(*analysis), stamp,
                                     std::move(measured));
            else if (analysis.error().code != ErrorCode::Cancelled)
                cache_batch_failure(cache, key, stamp, what, analysis.error());
        }
        return analysis;
    };
    return analyze_folder(
            folder, spec, request,
            [&](const std::filesystem::path& path, const DeliverySpec* target, AnalysisRequest what,
                AtmosSiblingState sibling, const WarningSink& sink) {
                auto analysis = analyse(path, target, what, sibling, sink);
                if (file_done) file_done(path);
                return analysis;
            },
            warn);
}

}  // namespace tavik
