// The ADM XML document reader on an axml text, and the small parsers it uses on attribute
// and element texts. Like the render plan, it only ever sees UTF-8.
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "readers/adm_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const std::string_view text = fuzz::as_text({data, size});
    if (utf8_first_fault(text)) return 0;
    (void)read_adm_xml(text);
    (void)parse_adm_time(text.substr(0, 64));
    (void)adm_id_type_code(text.substr(0, 16), "AC_");
    (void)parse_zone_bounds(text.substr(0, 256));
    return 0;
}
