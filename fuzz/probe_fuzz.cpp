// The file probe end to end on a file made of the input: container, render plan, Dolby
// metadata, programme start and binaural counts, then the JSON form of the probe.
#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "readers/master.hpp"
#include "readers/probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto path = fuzz::write_input("input.wav", fuzz::Input(data, size));
    const auto master = open_master(path);
    if (!master) return 0;
    json::Writer w;
    serialize_file_probe(w, master->probe);
    return 0;
}
