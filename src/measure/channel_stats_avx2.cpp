// The channel levels' AVX2 form, compiled with the AVX2 flags (see channel_stats_forms.hpp).
#include "measure/channel_stats_forms.hpp"

#if TAVIK_WIDE_FORMS

namespace tavik::level_forms {

void add_tile_avx2(const float* p, std::size_t frames, std::size_t stride, std::size_t groups, double* sum,
                   double* peak, std::uint64_t* count) {
    add_tile_body<4>(p, frames, stride, groups, sum, peak, count);
}

}  // namespace tavik::level_forms

#endif
