#pragma once
// Where an updatable copy of the program lives, and how a release is put there.
//
//   <prefix>/versions/1.0.14/bin/tavik-qc-cli      one unpacked release each
//   <prefix>/versions/1.0.15/bin/tavik-qc-cli
//   <prefix>/current -> versions/1.0.15            the release that runs
//
// The prefix belongs to the user. A release (a .tar.gz of the installed tree) is
// unpacked into a new folder beside the others and made current by one rename of a new
// `current` link over the old one, so a crash leaves either the old or the new release
// running, never a mix. A copy that runs from anywhere else (a system folder of the
// package manager, the build tree) cannot update itself.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace tavik::update {

// Caps on what one package may unpack to, against archives built to fill the disk.
inline constexpr std::uint64_t kMaxUnpackedBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;

struct InstallLayout {
    std::filesystem::path prefix;
    std::filesystem::path program;  // the program inside a release tree, "bin/tavik-qc-cli"
};

// The layout of the copy whose program is `running_program` (links resolved), when it
// sits in a release folder of a prefix with a `current` link, and the user may write to
// the prefix. Otherwise an error whose text names the "read-only file system" case.
Result<InstallLayout> locate_install(const std::filesystem::path& running_program);
// The same for this process.
Result<InstallLayout> locate_running_install();

// Unpacks a .tar.gz into `dest`, which must not exist yet. Refused: absolute names, ".."
// anywhere in a name, links whose target is absolute or holds "..", hard links, devices
// and pipes, and more than the caps. Permissions keep only the owner's and the read and
// execute bits of the others.
Status unpack_release(std::span<const std::uint8_t> tar_gz, const std::filesystem::path& dest);

// Unpacks the package into <prefix>/versions/<version_folder> and makes it current. The
// answer is the program to start: <prefix>/current/<program>. On failure nothing new is
// left in the prefix.
Result<std::filesystem::path> install_release(const InstallLayout& layout, std::string_view version_folder,
                                              std::span<const std::uint8_t> package);

}  // namespace tavik::update
