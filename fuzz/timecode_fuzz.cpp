// The programme timecode readers: the .atmos master text (from memory and as the file
// beside a master), and the programme start and frame rate of a master whose axml and
// dbmd come from the input, as the master reader reads them, matched against that file.
// Input: part axml payload, part dbmd payload (none when empty), rest .atmos master text.
#include "fuzz_support.hpp"
#include "readers/master.hpp"
#include "readers/timecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    fuzz::InputReader in({data, size});
    const auto axml = in.part();
    const auto dbmd = in.part();
    const auto atmos = in.rest();

    (void)parse_atmos_master_text(fuzz::as_text(atmos));
    (void)parse_programme_start(fuzz::as_text(axml));

    std::vector<fuzz::ChunkPayload> chunks{{"chna", {}}, {"axml", fuzz::as_bytes(axml)}};
    if (!dbmd.empty()) chunks.push_back({"dbmd", fuzz::as_bytes(dbmd)});
    const auto master = fuzz::write_input("m.wav", fuzz::master_with_chunks(2, 1, chunks));
    const auto beside = fuzz::write_input("m.atmos", atmos);
    (void)read_atmos_master(beside);
    if (const auto m = open_master(master)) (void)match_damf_offset_at(m->programme_start, beside);
    return 0;
}
