#pragma once
// The capture tool `tavik-syscap`: a separate program of the same maker that plays an
// encoded rendition on an output device and records what the device renders. This is
// the one place that states what passes to and from it:
//
//   listing:  tavik-syscap --list-devices
//             stdout: one device a line, "<uid>\t<name>\tout=<channels>"; exit 0
//   capture:  tavik-syscap <encoded> --device <uid> --out <capture.f32> --volume 0
//             stderr: "PROGRESS <done>/<total>" lines and log lines, at least one line
//                     every 30 s; stdout: one sidecar JSON document; files: the capture
//                     and its sidecar beside it ("<capture>.json" or "<stem>.json")
//
// and how the program finds the tool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace tavik::encode {

inline constexpr std::string_view kSyscapName = "tavik-syscap";
inline constexpr std::string_view kSyscapExeName = "tavik-syscap.exe";
inline constexpr std::string_view kSyscapEnv = "TAVIK_SYSCAP";
inline constexpr std::string_view kSyscapHint =
    "docs/ENCODE-SPEC.md section 6 (tavik-syscap): build tools/tavik-syscap in its release configuration, then "
    "put tavik-syscap next to the tavik-qc command-line program or set TAVIK_SYSCAP";
inline constexpr std::string_view kSyscapUnavailable =
    "Encode live capture (tavik-syscap) is currently available on macOS only (requires CoreAudio Process Tap; "
    "Windows capture is pending). Offline comparison with --capture <file.f32> --sidecar <json> is supported on "
    "Windows.";

// What a capture's exit code means, as the system shows it.
std::string_view syscap_exit_meaning(int code);

// Whether `p` names a regular file (links followed); an error reading it counts as no.
bool regular_file(const std::filesystem::path& p);

// The seven arguments of a capture, in order.
std::vector<std::string> capture_arguments(const std::string& encoded, const std::string& device,
                                           const std::filesystem::path& capture_path);

// Where the lookup looks: the folder of the running program and the two environment
// variables (absent when not set or not valid UTF-8).
struct SyscapLookup {
    std::optional<std::filesystem::path> program_dir;
    std::optional<std::string> syscap_env;
    std::optional<std::string> path_env;
};
SyscapLookup syscap_lookup_of_process();

// Beside the program "tavik-syscap", then "tavik-syscap.exe"; then TAVIK_SYSCAP (which,
// when set, must name a regular file: "TAVIK_SYSCAP is set to {}, which is not an
// executable file. See {}"); only when it is not set, each PATH folder joined with
// "tavik-syscap.exe". Nothing found: the unavailable text.
std::expected<std::filesystem::path, std::string> locate_syscap(const SyscapLookup& where);
std::expected<std::filesystem::path, std::string> locate_syscap();
// The lookup after its first candidate.
Result<std::filesystem::path> find_syscap(const SyscapLookup& where);

struct CaptureDevice {
    std::string uid;
    std::string name;
    std::uint64_t out_channels = 0;
    bool operator==(const CaptureDevice&) const = default;
};
void serialize_capture_device(json::Writer& w, const CaptureDevice& d);
void serialize_capture_devices(json::Writer& w, const std::vector<CaptureDevice>& devices);

// The devices of a listing's standard output, in line order; malformed lines are passed
// over without a message.
std::vector<CaptureDevice> parse_device_lines(std::string_view text);

// How long a listing may take before the tool is stopped: it runs on the thread that
// answers the front end, which must not hang on a tool that never exits.
inline constexpr std::chrono::milliseconds kListingTimeLimit{20'000};

// Errors: "run {} --list-devices" caused by the system's error; "tavik-syscap
// --list-devices exited {}: {}" with the trimmed standard error; "tavik-syscap
// --list-devices did not exit within {} s and was stopped".
Result<std::vector<CaptureDevice>> list_capture_devices(const std::filesystem::path& tool,
                                                        std::chrono::milliseconds limit = kListingTimeLimit);
// Lookup, then listing; errors as their full text.
std::expected<std::vector<CaptureDevice>, std::string> run_encode_devices(const SyscapLookup& where);
std::expected<std::vector<CaptureDevice>, std::string> run_encode_devices();

// "PROGRESS <done>/<total>" -> (done, total); anything else is a log line.
std::optional<std::pair<double, double>> parse_progress_line(std::string_view line);

}  // namespace tavik::encode
