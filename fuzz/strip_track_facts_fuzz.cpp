// The strip's per-track ADM facts of a master whose chna and axml come from the input
// (framed as `write_adm_master_input` reads it).
#include "fuzz_support.hpp"
#include "support/strip_layout.hpp"
#include "strip/track_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto master = fuzz::write_adm_master_input({data, size});
    const auto layout = test::riff_layout_at(master.path);
    if (!layout) return 0;
    (void)test::collect_object_track_facts(master.path, *layout);
    return 0;
}
