#include "measure/render_kernels.hpp"

#include <cstring>

#include "measure/render_kernels_forms.hpp"

namespace tavik::render_forms {

// The plain form; the wider tiers build the same body with their own flags, where wider
// vectors take the sixteen lanes in one or two registers: the lanes' arithmetic is the same,
// so is every output.
void render_frames_plain(const RenderFrames& fr) { render_frames_body<4>(fr); }

namespace {

// Vectors of four floats as every processor's vector unit has them (the compiler's own
// vectors, so that other architectures build this form too).
struct PlainRenderOps {
    using V = float __attribute__((vector_size(16)));
    static constexpr std::size_t N = 4;
    [[gnu::always_inline]] static V zero() { return V{}; }
    [[gnu::always_inline]] static V set1(float x) { return V{} + x; }
    [[gnu::always_inline]] static V load(const float* p) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    [[gnu::always_inline]] static void store(float* p, V v) { std::memcpy(p, &v, sizeof v); }
    [[gnu::always_inline]] static void store_first(float* p, V v, std::size_t) { store(p, v); }
    [[gnu::always_inline]] static V add(V a, V b) { return a + b; }
    [[gnu::always_inline]] static V mul(V a, V b) { return a * b; }
    // Four rows of four into four columns: pairs of rows interleaved, then pairs of pairs.
    [[gnu::always_inline]] static void transpose(const float* rows, std::size_t stride, V (&cols)[4]) {
        const V r0 = load(rows), r1 = load(rows + stride), r2 = load(rows + 2 * stride), r3 = load(rows + 3 * stride);
        const V t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
        const V t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
        const V t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const V t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        cols[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        cols[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        cols[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        cols[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
};

}  // namespace

// Twelve outputs of four frames make four vectors: one output at a time keeps eight chains of
// additions (thirty-two frames) in the sixteen registers such a unit has.
std::size_t render_terms_plain(const RenderFrames& fr, const RenderTerms& terms, float* columns) {
    return TermsWith<PlainRenderOps, 1>::render(fr, terms, columns);
}

}  // namespace tavik::render_forms

namespace tavik {

const RenderKernels& render_kernels(CpuTier tier) {
    using namespace render_forms;
    static constexpr RenderKernels kPlain{render_frames_plain, render_terms_plain};
#if TAVIK_WIDE_FORMS
    static constexpr RenderKernels kAvx2{render_frames_avx2, render_terms_avx2};
    static constexpr RenderKernels kAvx512{render_frames_avx512, render_terms_avx512};
    return *form_for_tier(tier, &kPlain, &kAvx2, &kAvx512);
#else
    (void)tier;
    return kPlain;
#endif
}

}  // namespace tavik
