// tavik-make-example [--object-name NAME] [--binaural-per-channel] [--seconds S] PATH: writes the example
// ADM master that `scripts/run` checks when it is given no master of its own, with dbmd
// segment 10 holding one entry per channel, the layout the silent-object strip edits (so a
// newcomer can strip its two silent objects; --binaural-per-channel says so again, as the
// page's tests do). --object-name replaces the first object's name (the page's tests give
// it markup that must show as text); --seconds makes it that long (a large master to
// deliver by hand).
// tavik-make-example --render-f32 MASTER OUT: writes MASTER's 12-channel 7.1.4 render as
// interleaved 32-bit float, what a capture tool records from a faithful endpoint (the page's
// encode tests hand it to a stand-in capture tool).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <fstream>
#include <string_view>

#include "support/example_master.hpp"
#include "support/master_reader.hpp"

namespace {

int write_render(const char* master, const char* out_path) {
    auto pcm = tavik::test::render_pcm_at(master);
    if (!pcm || !*pcm) {
        std::fprintf(stderr, "tavik-make-example: %s\n", pcm ? "the master has no render plan" : pcm.error().full().c_str());
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>((*pcm)->samples.data()),
              static_cast<std::streamsize>((*pcm)->samples.size() * sizeof(float)));
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--render-f32") return write_render(argv[2], argv[3]);
    tavik::test::ExampleMasterSpec spec;
    int at = 1;
    for (; at < argc - 1; ++at) {
        const std::string_view opt = argv[at];
        if (opt == "--object-name" && at + 2 < argc) spec.vocal_name = argv[++at];
        else if (opt == "--binaural-per-channel") spec.binaural_per_channel = true;
        else if (opt == "--seconds" && at + 2 < argc) spec.seconds = std::stod(argv[++at]);
        else break;
    }
    if (argc != at + 1) {
        std::fprintf(stderr,
                     "usage: tavik-make-example [--object-name NAME] [--binaural-per-channel] [--seconds S] PATH\n"
                     "       tavik-make-example --render-f32 MASTER OUT\n");
        return 2;
    }
    try {
        const std::filesystem::path path = argv[at];
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        tavik::test::write_example_master(path, spec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik-make-example: %s\n", e.what());
        return 1;
    }
    return 0;
}
