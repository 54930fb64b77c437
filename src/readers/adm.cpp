#include "readers/adm.hpp"

namespace tavik {

std::span<const float> keyframe_matrix(const RenderPlan& plan, std::size_t k) {
    const std::size_t n = static_cast<std::size_t>(plan.source_channels) * kPlanOutputs;
    return std::span<const float>(plan.keyframe_matrices).subspan(k * n, n);
}

Result<std::optional<RenderPlan>> parse_render_plan(const std::filesystem::path& path,
                                                    std::uint32_t source_channels) {
    return parse_adm_chunks(path, source_channels, false);
}

Result<std::optional<RenderPlan>> parse_render_plan_with_blocks(const std::filesystem::path& path,
                                                                std::uint32_t source_channels) {
    return parse_adm_chunks(path, source_channels, true);
}

Result<std::optional<RenderPlan>> parse_adm_chunks(const std::filesystem::path&, std::uint32_t, bool) {
    return fail("ADM render plan: not built yet");
}

std::optional<GainList> map_speaker_label(std::string_view) { return std::nullopt; }

Result<AdmChunks> read_adm_chunks(const std::filesystem::path&, bool) {
    return fail("ADM chunk walk: not built yet");
}

std::optional<AxmlAndDbmd> read_axml_and_dbmd(const std::filesystem::path&) { return std::nullopt; }

Result<std::vector<ChnaEntry>> read_chna_table(std::span<const std::byte>) {
    return fail("chna chunk is too small");
}

}  // namespace tavik
