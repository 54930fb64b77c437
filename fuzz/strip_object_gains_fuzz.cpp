// The strip's ADM gain scan on an axml text, and the effective gain of every audioObject
// through the objects that refer to it (the facts of a file without chna entries).
#include "fuzz_support.hpp"
#include "strip/axml_index.hpp"
#include "strip/object_gains.hpp"
#include "strip/track_facts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const std::string_view axml = fuzz::as_text({data, size});
    const auto scan = strip::read_object_gains(axml);
    if (!scan) return 0;
    const auto index = strip::index_axml_elements(axml);
    if (!index) return 0;
    (void)strip::object_track_facts(axml, {}, index->elements, *scan);
    return 0;
}
