#pragma once
// One encode check from end to end, as it runs on its worker: render the ADM master to
// 7.1.4, have the capture tool play the encoded rendition and record the device, compare
// the recording with the render, and store the Encode section for the report export.
// While the tool runs, its progress and log lines go out as "encode-progress" and
// "encode-log" events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "encode/encode_report.hpp"
#include "encode/encode_session.hpp"
#include "encode/frames.hpp"
#include "encode/syscap.hpp"
#include "measure/render.hpp"

namespace tavik::encode {

// Receives one event: its name and the JSON text of its payload. Failures are ignored.
using EncodeEventSink = std::function<void(std::string_view event, std::string_view payload)>;

// The capture file of one run, "tavik-encode-{run id}.f32" in `temp_dir`. Characters a
// file name cannot carry ('/', '\', control characters) are replaced by '_', so a run id
// never names a file outside the folder.
std::filesystem::path capture_temp_path(std::string_view run_id, const std::filesystem::path& temp_dir);

// Where a run keeps the master render beside its capture: the capture path with the
// extension "master.f32".
std::filesystem::path master_render_path(const std::filesystem::path& capture_path);

// Owns the capture path of one run: removes the capture, both sidecar places and the
// master render when created (a stale sidecar of an interrupted run must not pass for
// this run's) and when dropped, ignoring every error.
class CaptureTempFiles {
public:
    explicit CaptureTempFiles(std::filesystem::path capture_path);
    ~CaptureTempFiles();
    CaptureTempFiles(const CaptureTempFiles&) = delete;
    CaptureTempFiles& operator=(const CaptureTempFiles&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    void remove_all() const;
    std::filesystem::path path_;
};

// The master rendered to 12-channel 7.1.4, written to `out` (raw float32 frames) and
// opened there to be read piece by piece; none when it has no ADM render plan. The cancel
// test is asked before each source block is rendered and before each piece is read.
// Errors: "open master {}" and "render master {}" with their causes (the file system's
// error among them), "parse_render_plan({}): {}" for a plan that cannot be read, and
// the stop, capture_cancelled(), once the cancel test said so (nothing is rendered or read
// after that).
Result<std::optional<BusFrames>> render_master_to_file(const std::string& adm, const std::filesystem::path& out,
                                                       const CancelTest& cancelled);

using CompareOutcome = std::variant<EncodeReport, EncodeBlock>;
// Error: "read capture {}" with the loader's or a failed read's error; the stop,
// capture_cancelled(), once the cancel test says so (asked between the pieces read).
Result<CompareOutcome> compare_capture(const BusFrames& master, const std::filesystem::path& capture_path,
                                       const std::filesystem::path& sidecar_path, const CancelTest& cancelled);
EncodeReport skipped_encode_report(EncodeBlock block);

nlohmann::json no_render_plan_result(std::string_view adm);
std::string no_render_plan_html(std::string_view adm);

// Each standard-error line of the tool: a progress line becomes "encode-progress"
// {run_id, done_seconds, total_seconds}, any other line "encode-log" {run_id, line}.
void encode_progress_sink(const EncodeEventSink& events, std::string_view run_id, std::string_view line);

// What a run needs besides its arguments; tests replace the lookup and the time-out.
struct EncodeRunEnv {
    EncodeEventSink events = {};
    std::filesystem::path temp_dir = {};
    std::optional<SyscapLookup> syscap_lookup = std::nullopt;  // none: this process's
    std::uint32_t silence_timeout_s = 30;
};

struct EncodeRunAnswer {
    nlohmann::json report;
    bool blocked = false;
};

// The body of `encode_run` on its worker. It takes over the run's guard (created when
// the run began) and drops it last, whatever the outcome.
std::expected<EncodeRunAnswer, Error> encode_run_blocking(EncodeRunGuard guard, const std::string& run_id,
                                                          const std::string& adm, const std::string& encoded,
                                                          const std::string& device, const EncodeRunEnv& env);

// {"report": ..., "blocked": ...}
std::string serialize_encode_run_answer(const EncodeRunAnswer& answer);

}  // namespace tavik::encode
