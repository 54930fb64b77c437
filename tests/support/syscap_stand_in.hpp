#pragma once
// A stand-in for the capture tool: a small script, written by the test, that behaves as
// the tool's command-line contract says (or breaks it on purpose). It is started like the
// real tool, from an argument vector; the capture arguments arrive as $1 (encoded file),
// $3 (device uid) and $5 (capture path).
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tavik::test {

// Writes `#!/bin/sh` and `body` to `path` and makes it executable.
inline std::filesystem::path write_stand_in_tool(const std::filesystem::path& path, std::string_view body) {
    {
        std::ofstream out(path, std::ios::binary);
        out << "#!/bin/sh\n" << body << "\n";
    }
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    return path;
}

// A sidecar record for a 12-channel capture at `rate`.
inline std::string stand_in_sidecar(unsigned rate = 48000) {
    return "{\"channels\":12,\"sample_rate\":" + std::to_string(rate) + ",\"dropouts\":0}";
}

}  // namespace tavik::test
