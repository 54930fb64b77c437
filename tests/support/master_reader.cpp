/*
 * Gives tests one-call forms of the steps over a master: open it, optionally change what was read,
 * then plan, render or measure. The forms that go through open_master open the file afresh, so a
 * change made by `adjust` lasts for that call only. Errors from a step are handed on as they are.
 */
#include "support/master_reader.hpp"

#include <gtest/gtest.h>

namespace tavik::test {

Result<FileProbe> probe_master(const std::filesystem::path& path) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    return std::move(master->probe);
}

Result<MasterPassResult> measure_master_at(const std::filesystem::path& path, const MasterPassRequest& request,
                                           const std::function<void(Master&)>& adjust) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    // An empty function tests false; calling it would throw. The change has to come before the
    // pass, which works from the master's fields.
    if (adjust) adjust(*master);
    return measure_master(*master, request);
}

Result<std::optional<RenderPlan>> plan_at(const std::filesystem::path& path, bool keep_blocks,
                                          const std::function<void(Master&)>& adjust) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    if (adjust) adjust(*master);
    return master_render_plan(*master, keep_blocks);
}

Result<std::optional<RenderedPcm>> render_pcm_at(const std::filesystem::path& path,
                                                 const std::function<void(Master&)>& adjust) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    if (adjust) adjust(*master);
    auto plan = master_render_plan(*master, false);
    if (!plan) return fail(plan.error());
    // No plan is a success that holds an empty optional, so callers must check both layers.
    if (!*plan) return std::optional<RenderedPcm>();
    // The handle is given away here, so nothing after this may read through `master`.
    auto pcm = render_to_pcm(std::move(master->file), master->info, **plan);
    if (!pcm) return fail(pcm.error());
    return std::optional<RenderedPcm>(std::move(*pcm));
}

Result<ChannelLevels> channel_levels_alone(const std::filesystem::path& path, const WavInfo& info) {
    ChannelLevelsMeter meter(info.channels);
    // An error in the stream returns before finish(), so levels from part of a file never get out.
    if (auto s = for_each_block(read_handle(path), info, [&](std::span<const float> block) { meter.add(block); }); !s)
        return fail(s.error());
    return meter.finish();
}

ReadFile read_handle(const std::filesystem::path& path) {
    auto file = ReadFile::open(path);
    if (!file) {
        // ADD_FAILURE marks the test failed without ending it, so a handle still has to be
        // returned.
        ADD_FAILURE() << "open " << path << ": " << file.error().full();
        return ReadFile();
    }
    return std::move(*file);
}

}  // namespace tavik::test
