// The render's AVX2 forms, compiled with the AVX2 flags (see render_kernels_forms.hpp).
#include "measure/render_kernels_forms.hpp"

#if TAVIK_WIDE_FORMS

namespace tavik::render_forms {

void render_frames_avx2(const RenderFrames& fr) { render_frames_body(fr); }

}  // namespace tavik::render_forms

#endif
