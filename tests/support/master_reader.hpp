#pragma once
// Tests read and measure a master by the one road the program takes: open_master, what it
// read, and measure_master over it.
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "measure/master_pass.hpp"
#include "measure/channel_stats.hpp"
#include "measure/render.hpp"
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

// The render plan open_master reads of the master at `path` (master_render_plan, with
// every object's blocks when `keep_blocks`); `adjust`, when given, changes what was read
// first (a channel count the file does not have). open_master's error when the master
// cannot be read.
Result<std::optional<RenderPlan>> plan_at(const std::filesystem::path& path, bool keep_blocks = false,
                                          const std::function<void(Master&)>& adjust = {});

// The master at `path` rendered to 12-channel 7.1.4 by render_to_pcm through the handle
// open_master opened, with its render plan; none when it has no plan. `adjust` as above
// (a header that lies).
Result<std::optional<RenderedPcm>> render_pcm_at(const std::filesystem::path& path,
                                                 const std::function<void(Master&)>& adjust = {});

// The levels of every channel from a plain stream of the samples that measures nothing
// else (ChannelLevelsMeter fed each block of for_each_block), the reference the pass's
// levels are held against. `info` may lie, to meet the stream's errors.
Result<ChannelLevels> channel_levels_alone(const std::filesystem::path& path, const WavInfo& info);

// The file at `path` open for reading, for the render's forms that take the handle of a
// master already opened; a test failure (and a handle that reads nothing) when it cannot
// be opened.
ReadFile read_handle(const std::filesystem::path& path);

}  // namespace tavik::test
