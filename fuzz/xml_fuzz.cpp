// The XML pull reader, both ways it is used: trimmed with local-name lenient attribute
// lookup (the ADM model), and untrimmed with strict attribute reads (the axml index), here
// with small limits so that nesting and attribute caps are met often.
#include "core/xml.hpp"
#include "fuzz_support.hpp"

namespace {

void read_all(std::string_view text, tavik::XmlOptions options) {
    using namespace tavik;
    XmlReader reader(text, options);
    for (int events = 0; events < 100000; ++events) {
        auto e = reader.next();
        if (!e || e->kind == XmlEventKind::eof) return;
        (void)xml_local_name(e->name);
        switch (e->kind) {
            case XmlEventKind::start:
            case XmlEventKind::empty: {
                XmlAttributes attrs(e->content, options.max_attributes, !options.trim_text);
                for (int n = 0; n < 2000; ++n) {
                    auto a = attrs.next();
                    if (!a || !*a) break;
                    (void)xml_unescape((*a)->raw_value);
                }
                (void)xml_find_attribute(e->content, "audioObjectID", options.max_attributes);
                (void)xml_read_attribute(e->content, "start", options.max_attributes, !options.trim_text);
                break;
            }
            case XmlEventKind::text:
                (void)xml_unescape(xml_trim(e->content));
                break;
            default:
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text({data, size});
    read_all(text, {.trim_text = true});
    read_all(text, {.trim_text = false, .max_depth = 8, .max_attributes = 4});
    return 0;
}
