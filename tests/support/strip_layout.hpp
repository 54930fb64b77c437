#pragma once
// The strip's container layout of a master, read as the strip opens a source: open_master
// with the reader's bare errors, then the layout checks on what it read; and the strip's
// readers of a file by its path, which the strip itself never calls (it reads through the
// handle open_master opened). Header-only: only the strip's tests and fuzz targets, which
// link the strip, include it.
#include <filesystem>

#include "readers/master.hpp"
#include "strip/layout.hpp"
#include "strip/track_facts.hpp"

namespace tavik::test {

inline Result<strip::RiffLayout> riff_layout_at(const std::filesystem::path& path) {
    auto master = open_master(path, {.header_errors = HeaderErrors::bare});
    if (!master) return fail(master.error());
    return strip::riff_layout_of(*master);
}

// strip::read_file_range of the file at `path`: an open failure is the bare I/O error.
inline Result<std::vector<std::byte>> read_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                                      std::uint64_t length) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    return strip::read_file_range(*file, offset, length);
}

// strip::collect_object_track_facts of the file at `path`, through one open for both
// payloads.
inline Result<strip::ObjectTrackFacts> collect_object_track_facts(const std::filesystem::path& path,
                                                                  const strip::RiffLayout& layout) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    return strip::collect_object_track_facts(*file, layout);
}

}  // namespace tavik::test
