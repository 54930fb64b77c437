#include "measure/render_kernels.hpp"


#include "measure/render_kernels_forms.hpp"

namespace tavik::render_forms {

// The plain form; the wider tiers build the same body with their own flags, where wider
// vectors take the sixteen lanes in one or two registers: the lanes' arithmetic is the same,
// so is every output.
void render_frames_plain(const RenderFrames& fr) { render_frames_body(fr); }

}  // namespace tavik::render_forms

namespace tavik {

const RenderKernels& render_kernels(CpuTier tier) {
    using namespace render_forms;
    static constexpr RenderKernels kPlain{render_frames_plain, nullptr};
#if TAVIK_WIDE_FORMS
    static constexpr RenderKernels kAvx2{render_frames_avx2, nullptr};
    static constexpr RenderKernels kAvx512{render_frames_avx512, render_terms_avx512};
    return *form_for_tier(tier, &kPlain, &kAvx2, &kAvx512);
#else
    (void)tier;
    return kPlain;
#endif
}

}  // namespace tavik
