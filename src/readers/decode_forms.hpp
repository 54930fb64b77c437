#pragma once
// The 24-bit decode's faster forms, one file per processor tier compiled with that tier's
// flags (decode_avx2.cpp, decode_avx512.cpp); decode.cpp chooses among them. Each decodes
// the leading samples of `count` from the bytes at `p` (`bytes` of them) exactly as the
// plain form does, and returns how many it did; the plain form does the rest.
#include <cstddef>

#include "core/cpu.hpp"

namespace tavik::decode_forms {

std::size_t decode_24_avx2(const std::byte* p, std::size_t bytes, float* out, std::size_t count);
std::size_t decode_24_avx512(const std::byte* p, std::size_t bytes, float* out, std::size_t count);

}  // namespace tavik::decode_forms
