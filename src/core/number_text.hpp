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

// The value with the fewest decimals (1 to 3) whose text does not read back as the limit,
// so a measurement just beside a limit never prints as the limit: -59.96 against -60
// gives "-59.96". A value equal to the limit gives 1 decimal; when even 3 decimals read
// as the limit, 3 decimals (-0.99995 against -1 gives "-1.000").
std::string format_min_decimals(double value, double limit);

}  // namespace tavik
