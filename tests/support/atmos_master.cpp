/*
 * Builds the text line by line with one line end, chosen first, used throughout. An unset offset
 * or fps drops its whole line, and offset_key replaces only the key, leaving the indentation as it
 * is.
 */
#include "support/atmos_master.hpp"

namespace tavik::test {

std::string atmos_master_text(const AtmosMasterSpec& spec) {
    const std::string eol = spec.crlf ? "\r\n" : "\n";
    std::string t;
    t += "version: 0.5.1" + eol;
    t += "presentations:" + eol;
    t += "  - type: home" + eol;
    t += "    simplified: false" + eol;
    t += "    metadata: master.atmos.metadata" + eol;
    t += "    audio: master.atmos.audio" + eol;
    if (spec.offset) t += "    " + spec.offset_key + ": " + *spec.offset + eol;
    if (spec.fps) t += "    fps: " + *spec.fps + eol;
    t += "    scBedConfiguration: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]" + eol;
    t += "    creationTool: TAVIK test" + eol;
    return t;
}

}  // namespace tavik::test
