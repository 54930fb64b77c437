#pragma once
// A small but complete ADM master for demonstrations and end-to-end tests: a 7.1.2 bed
// with programme material on every channel, a static and a moving object with sound, and
// two silent objects, 24-bit 48 kHz, with Dolby metadata (dialnorm, downmix, binaural
// render modes).
#include <cstddef>
#include <filesystem>
#include <string>

namespace tavik::test {

struct ExampleMasterSpec {
    double seconds = 12.0;
    double level_dbfs = -26.0;  // pink noise per bed channel
    std::string vocal_name = "Vocal";  // the first object's name, as written into the axml
    // Segment 10 of dbmd with one binaural entry per channel, the layout the silent-object
    // strip edits (so the example's two silent objects can be stripped), instead of one for
    // the bed and one per object.
    bool binaural_per_channel = true;
};

void write_example_master(const std::filesystem::path& path, const ExampleMasterSpec& spec = {});

}  // namespace tavik::test
