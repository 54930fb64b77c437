// The strip's container layout check on a file made of the input, and, for a layout it
// accepts, the per-track ADM facts read through it.
#include <algorithm>

#include "fuzz_support.hpp"
#include "support/strip_layout.hpp"
#include "strip/track_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto path = fuzz::write_input("input.wav", fuzz::Input(data, size));
    const auto layout = test::riff_layout_at(path);
    if (!layout) return 0;
    if (const auto* data_chunk = find_chunk(layout->info.chunks, "data", ChunkIdMatch::exact))
        (void)test::read_file_range(path, data_chunk->offset, std::min<std::uint64_t>(data_chunk->size, 4096));
    (void)test::collect_object_track_facts(path, *layout);
    return 0;
}
