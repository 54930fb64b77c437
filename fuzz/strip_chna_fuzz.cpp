// The strip's chna parser, and the payload it would write back for what it read.
// Input: u16 channel count of the file, rest chna payload.
#include "fuzz_support.hpp"
#include "strip/chna.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    fuzz::InputReader in({data, size});
    const std::uint16_t channels = in.u16();
    const auto entries = strip::parse_chna_entries(fuzz::as_bytes(in.rest()), channels);
    if (!entries) return 0;
    const auto rebuilt = strip::build_chna(*entries);
    (void)strip::parse_chna_entries(rebuilt, channels);
    return 0;
}
