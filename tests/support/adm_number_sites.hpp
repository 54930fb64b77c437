#pragma once
// Where in an axml text the values stand that the ADM reader reads as numbers or flags
// (its kAdmNumberSites): found by walking the document's elements and attributes, so a
// value the reader is given to read is found wherever the builder put it.
//
//   for (const AdmNumberPlace& p : adm_number_places(axml))
//       axml.replace(p.at, p.size, "NaN");   // one at a time
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/adm_builder.hpp"

namespace tavik::test {

// An ADM whose blocks give a value at every site: a 7.1.2 bed (Dolby labels) with a gain
// on its first channel, an object "Lead" in Cartesian coordinates with a gain, an extent, a
// jump with its interpolation length, a divergence with its range, a channel lock with its
// distance and an excluded zone, and an object "Pad" in polar coordinates with a gain in
// dB. The bed takes tracks 1-10, Lead 11 and Pad 12.
AdmSpec every_number_adm();
// Its axml: what the builder writes, with the extent and the bed gain it does not write.
std::string every_number_axml(const AdmSpec& adm);

struct AdmNumberPlace {
    std::string channel;    // the audioChannelFormatName of the channel it is in
    bool bed = false;       // a DirectSpeakers channel
    std::size_t site = 0;   // its index in kAdmNumberSites
    std::string what;       // the attribute, else the element; a position's with its coordinate ("position X")
    std::size_t at = 0;     // the value's bytes in the text (between the quotes, or the element's text)
    std::size_t size = 0;
};

// Every place inside an audioChannelFormat, in document order. Throws on a text that does
// not read as XML.
std::vector<AdmNumberPlace> adm_number_places(std::string_view axml);

}  // namespace tavik::test
