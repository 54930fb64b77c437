// The MP4 box walk on a file made of the input: the IAMF sample entry search, the IAMF
// description of the track, and the deliverable test by extension.
#include "fuzz_support.hpp"
#include "readers/iamf.hpp"
#include "readers/mp4.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto path = fuzz::write_input("input.mp4", fuzz::Input(data, size));
    (void)find_iamf_sample_entry(path);
    (void)parse_iamf_mp4(path);
    (void)is_iamf_file(path);
    return 0;
}
