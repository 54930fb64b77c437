#pragma once
// Numbers as the row texts, notes and findings write them (not the JSON forms):
//   plain form      shortest text that reads back as the same value, never an exponent,
//                   no fraction when whole: 1.0 -> "1", 0.1 -> "0.1", 41.7 -> "41.7"
//   {:.N}           N fixed decimals of the exact binary value, exact ties to even
//   {:+.N}          the same with a plus sign before positive values
// Non-finite values read "inf", "-inf" and "NaN" in every form ("+inf" with a sign).
#include <string>

namespace tavik {

std::string plain_number(double v);
// A single-precision value in its own shortest digits (0.1f -> "0.1"), never widened.
std::string plain_number_f32(float v);

std::string fixed_decimals(double v, int decimals);
std::string signed_fixed_decimals(double v, int decimals);

}  // namespace tavik
