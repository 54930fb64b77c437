// The true-peak meter's AVX2 form, compiled with the AVX2 flags (see true_peak_forms.hpp).
#include "measure/true_peak_forms.hpp"

#if TAVIK_WIDE_FORMS

namespace tavik::true_peak_forms {

void measure_stretch_avx2(const GroupStretch& g) { measure_stretch_body<PlainEstimate>(g); }

}  // namespace tavik::true_peak_forms

#endif
