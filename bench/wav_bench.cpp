// Sample decoding and block streaming: the per-sample loop every measurement pays for.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "readers/adm.hpp"
#include "readers/master.hpp"
#include "readers/wav.hpp"
#include "support/signals.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_writer.hpp"

namespace TAVIK_UNITY_ID {

using namespace tavik;

// Decodes one block of kBlockFrames frames of 12-channel noise over and over. The two benchmark
// arguments pick the encoding: the first is the WAV format tag, the second the bits per sample.
void BM_DecodeBlock(benchmark::State& state) {
    const auto tag = static_cast<std::uint16_t>(state.range(0));
    const auto bits = static_cast<std::uint16_t>(state.range(1));
    constexpr std::uint16_t channels = 12;
    const test::WavSpec spec{.channels = channels, .bits = bits, .format_tag = tag};
    // Encoded once, ahead of the timed loop, so that only decoding is measured. The spec used here
    // and the info below must agree on tag, channels and bits, or the bytes would be decoded as
    // another layout.
    const auto bytes = test::encode_samples(spec, test::white_noise(kBlockFrames * channels, -6, 7));
    const WavInfo info{.format_tag = tag, .channels = channels, .bits_per_sample = bits};
    std::vector<float> out(kBlockFrames * channels);
    for (auto _ : state) {
        auto s = decode_samples(bytes, info, out);
        benchmark::DoNotOptimize(s);
        // Nothing else reads the decoded samples, so without this the compiler could drop the work
        // that makes them.
        benchmark::DoNotOptimize(out.data());
    }
    // Items are decoded samples and bytes are the encoded input, so item rates compare across bit
    // depths while byte rates also grow with the sample width.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
// Tag 1 is integer PCM and tag 3 IEEE float, so {3, 64} decodes doubles into the float output.
BENCHMARK(BM_DecodeBlock)->Args({1, 16})->Args({1, 24})->Args({1, 32})->Args({3, 32})->Args({3, 64});

// 16 channels of 24-bit PCM, 10 s at 48 kHz (about 23 MB), streamed from the page cache.
void BM_StreamFile(benchmark::State& state) {
    test::TempDir dir;
    const auto path = dir / "stream.wav";
    constexpr std::uint16_t channels = 16;
    // 480000 frames x 16 channels x 3 bytes = 23,040,000 bytes of samples.
    test::write_pcm_wav(path, 48000, channels, test::white_noise(480000 * channels, -6, 3), 24);
    const auto info = open_wav(path);
    if (!info) {
        state.SkipWithError(info.error().full().c_str());
        return;
    }
    for (auto _ : state) {
        double sum = 0;
        // The file is opened again for each pass, so the open is part of the time, while the
        // header was parsed once above. Adding up one sample per block keeps the callback's own
        // cost small.
        auto s = for_each_block(ReadFile::open(path).value(), *info,
                                [&](std::span<const float> block) { sum += block[0]; });
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * info->data_size));
}
BENCHMARK(BM_StreamFile)->Unit(benchmark::kMillisecond);

// A hostile header: 1,000,000 empty chunks between fmt and data (8 MB). Both walks, the
// master reader's and the ADM chunks' of a path (the encoder's render plan), read it
// window by window.
void BM_WalkMillionEmptyChunks(benchmark::State& state) {
    test::TempDir dir;
    const auto path = dir / "chunks.wav";
    test::ByteBuilder b;
    b.raw("RIFF").u32(0).raw("WAVE");
    b.chunk("fmt ", test::fmt_payload({.channels = 2, .bits = 16}));
    // An empty chunk is just its 8-byte header, a four-letter id and a zero size, so a walk moves
    // on only 8 bytes per chunk.
    for (int i = 0; i < 1'000'000; ++i) b.raw("JUNK").u32(0);
    b.chunk("data", test::Bytes(400));
    test::write_file(path, b.bytes);
    for (auto _ : state) {
        auto master = open_master(path);
        // The plan is asked for only once the master has opened; otherwise the master's error
        // takes its place and the check below stops the run.
        auto plan = master ? master_render_plan(*master, false) : fail(master.error());
        if (!master || !plan) {
            state.SkipWithError("the walk failed");
            return;
        }
        benchmark::DoNotOptimize(master->info.chunks.size());
    }
}
BENCHMARK(BM_WalkMillionEmptyChunks)->Unit(benchmark::kMillisecond);

}  // namespace
