#pragma once
// The analysis pipeline: the one road from a deliverable's path to its FileAnalysis. It
// probes the file, runs the measurements the caller asks for, checks the file against a
// delivery target, adds the silent-object advice to a capped "File size" row, aligns it
// against a stereo reference, and adopts a Dolby Atmos Renderer loudness report.
//
//   auto a = analyze_file(path, find_spec("umg-atmos"), {.measure = true, .authenticity = true},
//                         atmos_sibling_state(path));
//   auto b = run_file_qc(path, spec, {.measure = true}, sibling, stereo_ref);
//   if (report) if (auto s = import_renderer_reference(path, opened, *report, *b, spec, sibling); !s) ...
//
// A measurement that fails does not fail the analysis: it becomes one warning line
// ("warning: ...") on standard error, or wherever the caller's sink sends it, and the
// analysis goes on without it. A read of the samples that fails is no such measurement:
// the probe lists the data chunk as unreadable (with the byte and the error) and the check
// fails on it. Only a file that cannot be probed, an MP4/M4A without an IAMF track, a WAV
// header that a running step cannot open, or a stereo reference that cannot be opened or
// read fail the analysis.
//
// The analysis ends with the check rows and the strip planner, so this library links both
// (it lies downstream of strip); the commands call it and hand it to the folder batch as
// its per-file analyzer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "measure/abs_sample.hpp"
#include "measure/master_pass.hpp"
#include "readers/master.hpp"
#include "measure/renderer_reference.hpp"
#include "qc/analysis.hpp"
#include "qc/batch.hpp"
#include "qc/check.hpp"
#include "qc/spec.hpp"

namespace tavik {

// The refusal of a file that holds no bytes, whatever its kind.
inline constexpr std::string_view kEmptyFile = "the file is empty (0 bytes)";

// Receives one warning line at a time, without its line end.
using WarningSink = std::function<void(std::string_view line)>;

// Writes the line and a newline to standard error in one write.
void warn_to_stderr(std::string_view line);
// A warning of one file of a batch, naming it: "warning: Song.wav: loudness measurement failed: …".
std::string file_warning(std::string_view file_name, std::string_view line);

// The whole analysis of one file. `spec` is the delivery target or null; `request` says
// what is measured; `sibling` is handed to the check untouched. IAMF files are probed and
// checked only.
Result<FileAnalysis> analyze_file(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                  AtmosSiblingState sibling);
// `watch` follows the read of the samples and can stop the analysis, which then fails
// with check_cancelled() and warns of nothing.
Result<FileAnalysis> analyze_file(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                  AtmosSiblingState sibling, const WarningSink& warn, const PassWatch& watch = {});

// The folder batch (qc/batch.hpp) with analyze_file as its per-file analysis; warnings
// go to the sink, standard error by default.
Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    AnalysisRequest request, const WarningSink& warn = warn_to_stderr);

// The per-file analysis of a folder batch that hands its warning lines to a sink.
using SinkedFileAnalyzer =
        std::function<Result<FileAnalysis>(const std::filesystem::path& path, const DeliverySpec* spec,
                                           AnalysisRequest request, AtmosSiblingState sibling, const WarningSink& warn)>;

// The folder batch with `analyze` as its per-file analysis, spread over the request's
// budget: files of at most kSmallPassBytes side by side, one for each core and each with a
// budget of one core, then the larger ones two at a time, each with half the budget, so
// that the files' own threads do not add up to more than the batch was given; the memory
// one file frees is kept for the next. The answer and the warnings are what the one-by-one
// batch gives, in the same order: each file's warning lines reach `warn` together, once
// every file listed before it has given its own.
Result<std::vector<BatchFileResult>> analyze_folder(const std::filesystem::path& folder, const DeliverySpec* spec,
                                                    AnalysisRequest request, const SinkedFileAnalyzer& analyze,
                                                    const WarningSink& warn);

// The analysis `measured` (made by analyze_file of this path with some target or none)
// checked against `spec` instead, as analyze_file would check it, without reading the
// file. None when that check needs the samples again: the strip advice of a target that
// caps the file size below this file's.
std::optional<FileAnalysis> recheck_analysis(const FileAnalysis& measured, const std::filesystem::path& path,
                                             const DeliverySpec* spec, AtmosSiblingState sibling);

// recheck_analysis, and when that check needs the samples again, one read of the samples
// for the object tracks' exact peaks alone (on the cores of `budget`), which the strip
// advice plans with; nothing else is measured again. Errors: the master's, or
// check_cancelled() when `watch` stops that read. `opened`, when given, receives the master's
// open file when it was opened (it stays closed otherwise).
Result<FileAnalysis> recheck_file(const FileAnalysis& measured, const std::filesystem::path& path,
                                  const DeliverySpec* spec, AtmosSiblingState sibling, const PassWatch& watch = {},
                                  WorkBudget budget = {}, ReadFile* opened = nullptr);

// analyze_file, then (with a stereo reference) the alignment against it and the check
// rebuilt with its outcome. A reference that cannot be opened or read is an error ("the
// stereo reference cannot be read: ..."); one that cannot be compared is a warning, and
// both stereo rows warn with the reason.
Result<FileAnalysis> run_file_qc(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                 AtmosSiblingState sibling, const std::optional<std::filesystem::path>& stereo_ref);
// `opened`, when given, receives the master's open file once the analysis is made, for what
// is done with the master after it (a Renderer report's import); it stays closed for a
// stream that is no Broadcast Wave master.
Result<FileAnalysis> run_file_qc(const std::filesystem::path& path, const DeliverySpec* spec, AnalysisRequest request,
                                 AtmosSiblingState sibling, const std::optional<std::filesystem::path>& stereo_ref,
                                 const WarningSink& warn, const PassWatch& watch = {}, ReadFile* opened = nullptr);

// Replaces the note of the "File size" row of a freshly built report on the master the
// analysis opened with the silent-object advice, when the target caps the file size, the
// file is at least that large, levels are present and some object track is silent. Every
// failure (the planner's included) leaves the rows as they are. `object_peaks`: the exact
// peaks of its object tracks from the analysis' own read of the samples, so the planner
// reads nothing.
void attach_strip_savings(const Master& master, const DeliverySpec& spec, const std::optional<ChannelLevels>& levels,
                          std::vector<CheckItem>& items, const ExactPeaks* object_peaks);

// Adopts a Renderer loudness report into `analysis` (see adopt_renderer_report for the
// checks) and, with a target, re-runs the check: only the "True peak", "Loudness range",
// "Dialogue loudness", "Programme loudness" and "Integrated loudness" rows of the held
// report are replaced (by the first row of that name in the new report); every other row
// stays. An analysis without a report gets the new report whole. On error the analysis
// is unchanged. `opened` is the master as the analysis opened it: its bytes are read
// through it, never by the path again.
Status import_renderer_reference(const std::filesystem::path& master, const ReadFile& opened,
                                 const std::filesystem::path& report, FileAnalysis& analysis, const DeliverySpec* spec,
                                 AtmosSiblingState sibling);
Status import_renderer_reference(const std::filesystem::path& master, const ReadFile& opened,
                                 const std::filesystem::path& report, FileAnalysis& analysis, const DeliverySpec* spec,
                                 AtmosSiblingState sibling, const WallClock& now);

}  // namespace tavik
