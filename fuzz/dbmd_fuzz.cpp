// The Dolby metadata chunk: parsed from memory, and read from a master whose dbmd chunk is
// the input (the 64 KiB read limit and the declared size apply there), with its JSON form
// and the frame rate that the timecode reader takes from segment 9.
#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "readers/dbmd.hpp"
#include "readers/timecode.hpp"
#include "readers/wav.hpp"
#include "support/chunk_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const fuzz::Input bytes(data, size);
    const DbmdReport direct = parse_dbmd(bytes, size);
    json::Writer w;
    serialize_dbmd_report(w, direct);
    (void)dbmd_frame_rate(bytes);

    const fuzz::ChunkPayload chunks[] = {{"dbmd", fuzz::as_bytes(bytes)}};
    const auto path = fuzz::write_input("master.wav", fuzz::master_with_chunks(2, 1, chunks));
    if (const auto info = open_wav(path)) (void)test::read_dbmd_dd_plus(path, *info);
    return 0;
}
