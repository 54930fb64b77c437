// The WAV/RF64 container reader on a file made of the input: the chunk table, the whole
// data chunk streamed in blocks, and every chunk's payload read up to 1 MiB and in part.
#include <cmath>

#include "fuzz_support.hpp"
#include "readers/wav.hpp"
#include "support/chunk_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto path = fuzz::write_input("input.wav", fuzz::Input(data, size));
    auto wav = open_wav_file(path);
    if (!wav) return 0;
    const WavInfo* info = &wav->info;
    double sum = 0.0;
    (void)for_each_block(std::move(wav->file), *info, [&](std::span<const float> block) {
        for (float v : block) sum += std::fabs(v);
    });
    (void)has_chunk(*info, "axml", ChunkIdMatch::trimmed);
    if (const WavChunk* chna = find_chunk(*info, "chna", ChunkIdMatch::trimmed))
        (void)test::read_chunk_prefix(path, *chna, 1 << 20);
    std::size_t read = 0;
    for (const auto& chunk : info->chunks) {
        if (++read > 16) break;  // a walk of a million one-byte chunks says nothing new
        (void)test::read_chunk_prefix(path, chunk, 1 << 20);
        (void)test::read_chunk_prefix(path, chunk, 4096);
    }
    return 0;
}
