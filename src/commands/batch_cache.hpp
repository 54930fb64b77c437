#pragma once
// The folder batch of the command layer, from what the analysis cache already knows. The
// page checks a folder, then checks it again against another target or exports it: a
// file still the one a batch measured (the same path text and file stamp, measured the
// same way) is checked again from the analysis in hand, without reading its samples, and
// its warning lines are given again as they were; every other file is measured, or, for
// the report of a stopped batch, stands as left by the stop (check_cancelled()) unless the
// batch tried it and could not analyse it, when it keeps that error.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <vector>

#include "commands/state.hpp"
#include "core/error.hpp"
#include "pipeline/analysis.hpp"
#include "qc/batch.hpp"
#include "qc/spec.hpp"

namespace tavik {

// Told of each file once its analysis (or its failure) is in hand, from the worker that
// made it; several at once.
using FileDone = std::function<void(const std::filesystem::path& path)>;

// Told, from the worker that reads it, how far the audio of a file measured afresh has been
// read: the bytes of its data chunk handed out so far and the chunk's size.
using FileReading = std::function<void(const std::filesystem::path& path, std::uint64_t done_bytes,
                                       std::uint64_t total_bytes)>;

// What a batch does with a file the cache holds no analysis of.
enum class Uncached {
    MeasureAndKeep,  // measured, and stored (or its failure) under its entry's path text with its stamp
    Measure,         // measured only
    Skip,            // not read: it fails with the failure stored for it, else as left by a stop
};

// What analyze_folder gives, files spread over the cores; a file measured afresh is
// stamped as it was when its measurement began; warnings go to `warn`. Once `watch` says
// stop, the files in hand stop at their next block and no further file starts: each fails
// with check_cancelled(). `reading` follows the read of each file measured afresh.
Result<std::vector<BatchFileResult>> batch_from_cache(AnalysisCache& cache, const std::filesystem::path& folder,
                                                      const DeliverySpec* spec, AnalysisRequest request, Uncached uncached,
                                                      const WarningSink& warn = warn_to_stderr,
                                                      const FileDone& file_done = {}, const PassWatch& watch = {},
                                                      const FileReading& reading = {});

}  // namespace tavik
