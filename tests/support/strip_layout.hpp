#pragma once
// The strip's container layout of a master, read as the strip opens a source: open_master
// with the reader's bare errors, then the layout checks on what it read. Header-only: only
// the strip's tests and fuzz targets, which link the strip, include it.
#include <filesystem>

#include "readers/master.hpp"
#include "strip/layout.hpp"

namespace tavik::test {

inline Result<strip::RiffLayout> riff_layout_at(const std::filesystem::path& path) {
    auto master = open_master(path, {.header_errors = HeaderErrors::bare});
    if (!master) return fail(master.error());
    return strip::riff_layout_of(*master);
}

}  // namespace tavik::test
