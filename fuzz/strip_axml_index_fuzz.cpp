// The strip's byte-exact axml index, and the reference walk over what it indexed.
#include "fuzz_support.hpp"
#include "strip/adm_graph.hpp"
#include "strip/axml_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto index = strip::index_axml_elements(fuzz::as_text({data, size}));
    if (!index) return 0;
    const auto& elements = index->elements;
    const strip::IdMap ids = strip::element_position_map(elements, 0);
    std::vector<std::size_t> starts;
    for (std::size_t p = 0; p < elements.size() && p < 64; ++p) starts.push_back(p);
    (void)strip::reachable_elements(elements, ids, starts, {});
    return 0;
}
