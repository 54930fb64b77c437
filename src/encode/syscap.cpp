/*
 * Finds the external capture program on disk, builds its command line, runs its device listing and
 * turns its text output into values. A listing flows one way: the process's surroundings become a
 * SyscapLookup, the lookup yields a path, the path is run under an output cap and a time limit,
 * and the collected text is parsed line by line. Errors travel as Result inside and become plain
 * text in the functions that return std::expected with a string. No result is kept between calls,
 * so each listing searches the file system afresh.
 */
#include "encode/syscap.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/lines.hpp"
#include "core/text.hpp"
#include "core/process.hpp"

namespace tavik::encode {

namespace fs = std::filesystem;

// Codes without a case, 1 and 5 among them, read as "unknown failure". The views point at string
// literals, so they stay valid for the whole run.
std::string_view syscap_exit_meaning(int code) {
    switch (code) {
        case 0: return "success";
        case 2: return "usage";
        case 3: return "device not found, or it is not an output endpoint";
        case 4: return "the tap never prepared (the endpoint is not rendering)";
        case 6: return "capture failed mid-file";
        default: return "unknown failure";
    }
}

// Each flag and its value are separate elements, so a uid or path with spaces stays one argument.
std::vector<std::string> capture_arguments(const std::string& encoded, const std::string& device,
                                           const fs::path& capture_path) {
    return {encoded, "--device", device, "--out", capture_path.string(), "--volume", "0"};
}

namespace {

std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // With broken UTF-8 in TAVIK_SYSCAP the search therefore goes on to PATH instead of ending in
    // the error about a wrong setting.
    if (utf8_first_fault(s)) return std::nullopt;  // counts as not set
    return s;
}

}  // namespace

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing. It has to run
    // before ec is tested, which the left-to-right order of && ensures.
    return fs::is_regular_file(p, ec) && !ec;  // links followed
}

SyscapLookup syscap_lookup_of_process() {
    SyscapLookup where;
    std::error_code ec;
    // The link exists on Linux; where it cannot be read, ec is set, program_dir stays empty and
    // the lookup starts with the environment.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) where.program_dir = exe.parent_path();
    where.syscap_env = utf8_env(std::string(kSyscapEnv).c_str());
    where.path_env = utf8_env("PATH");
    return where;
}

Result<fs::path> find_syscap(const SyscapLookup& where) {
    if (where.program_dir) {
        fs::path beside = *where.program_dir / kSyscapExeName;
        if (regular_file(beside)) return beside;
    }
    // A set variable settles the search either way: its file is returned or the error is, and PATH
    // is not consulted.
    if (where.syscap_env) {
        fs::path named(*where.syscap_env);
        if (regular_file(named)) return named;
        return failf("TAVIK_SYSCAP is set to {}, which is not an executable file. See {}", *where.syscap_env,
                     kSyscapHint);
    }
    if (where.path_env) {
        std::string_view rest = *where.path_env;
        while (true) {
            const auto colon = rest.find(':');
            // Without a further colon, substr(0, npos) takes the whole remainder. "/a::/b" gives
            // "/a", an empty entry that is skipped, then "/b".
            const std::string_view dir = rest.substr(0, colon);
            // An empty entry would mean the current folder; a tool is never taken from there.
            if (!dir.empty()) {
                fs::path candidate = fs::path(std::string(dir)) / kSyscapExeName;
                if (regular_file(candidate)) return candidate;
            }
            // Tested after the candidate, so that the last entry, which has no colon behind it, is
            // still searched.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return fail(std::string(kSyscapUnavailable));
}

std::expected<fs::path, std::string> locate_syscap(const SyscapLookup& where) {
    if (where.program_dir) {
        // The bare name is tried only here, beside the program; find_syscap uses the .exe name
        // there and in the PATH folders.
        fs::path beside = *where.program_dir / kSyscapName;
        if (regular_file(beside)) return beside;
    }
    auto found = find_syscap(where);
    if (!found) return std::unexpected(found.error().full());
    return *found;
}

std::expected<fs::path, std::string> locate_syscap() { return locate_syscap(syscap_lookup_of_process()); }

void serialize_capture_device(json::Writer& w, const CaptureDevice& d) {
    auto o = w.object();
    json::serialize_field_string(o, "uid", d.uid);
    json::serialize_field_string(o, "name", d.name);
    json::serialize_field_u64(o, "out_channels", d.out_channels);
}

void serialize_capture_devices(json::Writer& w, const std::vector<CaptureDevice>& devices) {
    auto a = w.array();
    for (const auto& d : devices) serialize_capture_device(a.next(), d);
}

namespace {

// At least one digit, an optional leading "+", nothing else, below 2^64.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    // std::from_chars rejects a leading "+", so one is removed first; "++8" still fails on the
    // second.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Stopping short of the end rejects text such as "8ch", and a value of 2^64 or more comes back
    // as an error code.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::vector<CaptureDevice> parse_device_lines(std::string_view text) {
    std::vector<CaptureDevice> devices;
    for (std::string_view line : split_lines(text)) {
        std::string_view fields[3];
        std::size_t n = 0;
        std::string_view rest = line;
        // Cuts at most three fields, and anything after a third tab is dropped:
        // "A1\tDesk\tout=8\tx" gives "A1", "Desk" and "out=8".
        while (n < 3) {
            const auto tab = rest.find('\t');
            fields[n++] = rest.substr(0, tab);
            if (tab == std::string_view::npos) break;
            rest.remove_prefix(tab + 1);
        }
        // A line needs two tabs to reach n == 3. An empty name is accepted, an empty uid is not.
        if (n < 3 || fields[0].empty() || !fields[2].starts_with("out=")) continue;
        const auto channels = parse_unsigned(fields[2].substr(4));
        if (!channels) continue;
        devices.push_back({std::string(fields[0]), std::string(fields[1]), *channels});
    }
    return devices;
}

Result<std::vector<CaptureDevice>> list_capture_devices(const fs::path& tool, std::chrono::milliseconds limit) {
    const std::string args[] = {"--list-devices"};
    const std::string step = fmt::format("run {} --list-devices", utf8_lossy(tool.string()));
    auto child = spawn_with_pipes(tool, args, ChildInput::None);
    if (!child) return fail(step, child.error());
    // A device list is a few lines; a tool that writes without end gets cut off.
    constexpr std::size_t kCap = 4u << 20;
    // The child is moved in, so it must not be used after this call. Three outcomes are told apart
    // below: an error, an empty optional when the time limit ran out, and a finished run.
    auto collected = collect_child(std::move(*child), kCap, limit);
    if (!collected) return fail(step, collected.error());
    if (!*collected)
        return failf("tavik-syscap --list-devices did not exit within {} s and was stopped",
                     std::chrono::duration<double>(limit).count());
    const CollectedRun& run = **collected;
    if (run.exit_code != 0)
        return failf("tavik-syscap --list-devices exited {}: {}", run.exit_code,
                     trim_unicode_space(utf8_lossy(run.err)));
    // The parser copies the fields it keeps, so the decoded text need only last for this call.
    return parse_device_lines(utf8_lossy(run.out));
}

std::expected<std::vector<CaptureDevice>, std::string> run_encode_devices(const SyscapLookup& where) {
    auto tool = locate_syscap(where);
    if (!tool) return std::unexpected(tool.error());
    auto devices = list_capture_devices(*tool);
    if (!devices) return std::unexpected(devices.error().full());
    return std::move(*devices);
}

std::expected<std::vector<CaptureDevice>, std::string> run_encode_devices() {
    return run_encode_devices(syscap_lookup_of_process());
}

std::optional<std::pair<double, double>> parse_progress_line(std::string_view line) {
    // The size test comes first because it makes line[8] a valid index. "PROGRESS 3.5/20" leaves
    // "3.5/20", which splits at the slash into 3.5 and 20.
    if (line.size() <= 8 || !line.starts_with("PROGRESS") || line[8] != ' ') return std::nullopt;
    const std::string_view rest = line.substr(9);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto done = parse_f64(trim_unicode_space(rest.substr(0, slash)));
    const auto total = parse_f64(trim_unicode_space(rest.substr(slash + 1)));
    if (!done || !total) return std::nullopt;
    // The two numbers are not checked against each other, so a caller that divides by the total
    // has to rule out zero itself.
    return std::pair{*done, *total};
}

}  // namespace tavik::encode
