#pragma once
// Tests read a master by the one road the program takes: open_master, and what it read.
#include <filesystem>

#include "core/error.hpp"
#include "readers/master.hpp"
#include "readers/probe.hpp"

namespace tavik::test {

// The probe open_master reads of the master at `path`; open_master's error ("parse WAV
// container: ...") when it cannot be read.
Result<FileProbe> probe_master(const std::filesystem::path& path);

}  // namespace tavik::test
