#pragma once
// One capture: runs the capture tool for an encode run, hands each line it writes on
// standard error to the run's progress sink while it runs, stops it at once on
// cancellation or when it stays silent too long, and after it has exited decides whether
// the capture succeeded and where the tool left its sidecar file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "encode/encode_session.hpp"

namespace tavik::encode {

using ProgressSink = std::function<void(std::string_view line)>;

// The tool's standard-error lines are at most this long; a longer line ends the reading
// of standard error like a line that is not UTF-8.
inline constexpr std::size_t kMaxStderrLine = 1u << 20;
// At most this much of the tool's standard output is kept (a sidecar is a few hundred bytes).
inline constexpr std::size_t kMaxStdout = 16u << 20;

// Errors: the stops "capture cancelled before it started" and "capture cancelled" (of the
// code Cancelled), "spawn {}" (with the system's error), the silence text, "tavik-syscap exited {}: {}. See {}", the
// standard-output texts and "tavik-syscap wrote no sidecar next to {} (looked for {} and
// {})"; a failing wait for the tool is the system's error.
Result<std::filesystem::path> run_capture(const std::filesystem::path& tool, const std::string& encoded,
                                          const std::string& device, const std::filesystem::path& capture_path,
                                          std::uint32_t silence_timeout_s, CaptureJob& job, const ProgressSink& sink);

// The two places where the tool may leave the sidecar: the capture path with ".json"
// appended, then with its extension replaced by "json".
std::filesystem::path appended_sidecar_path(const std::filesystem::path& capture_path);
std::filesystem::path replaced_sidecar_path(const std::filesystem::path& capture_path);

}  // namespace tavik::encode
