// The render plan of an ADM master whose chna and axml come from the input (framed as
// `write_adm_master_input` reads it), read as the master reader reads it: the reader's own
// (without the objects' blocks, as the input has no Dolby metadata), then once more with
// them.
#include "fuzz_support.hpp"
#include "readers/chna.hpp"
#include "readers/master.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto input = fuzz::write_adm_master_input({data, size});
    if (auto master = open_master(input.path)) (void)master_render_plan(*master, true);
    (void)read_chna_table(input.chna);
    return 0;
}
