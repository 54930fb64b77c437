#pragma once
// Tests read and measure a master by the one road the program takes: open_master, what it
// read, and measure_master over it.
#include <filesystem>
#include <functional>

#include "core/error.hpp"
#include "measure/master_pass.hpp"
#include "readers/master.hpp"
#include "readers/probe.hpp"

namespace tavik::test {

// The probe open_master reads of the master at `path`; open_master's error ("parse WAV
// container: ...") when it cannot be read.
Result<FileProbe> probe_master(const std::filesystem::path& path);

// measure_master over the master at `path` as open_master reads it, asked for `request`.
// `adjust`, when given, changes what was read before the pass (a header that lies, a rate
// the file does not have). open_master's error when the master cannot be read.
Result<MasterPassResult> measure_master_at(const std::filesystem::path& path, const MasterPassRequest& request,
                                           const std::function<void(Master&)>& adjust = {});

}  // namespace tavik::test
