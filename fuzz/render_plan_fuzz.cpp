// The render plan of an ADM master whose chna and axml come from the input (framed as
// `write_adm_master_input` reads it).
#include "fuzz_support.hpp"
#include "readers/adm.hpp"
#include "readers/chna.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto master = fuzz::write_adm_master_input({data, size});
    (void)parse_render_plan(master.path, master.channels);
    (void)parse_render_plan_with_blocks(master.path, master.channels);
    (void)read_chna_table(master.chna);
    return 0;
}
