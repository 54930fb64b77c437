// The IAMF OBU reader on a raw stream made of the input, with the summaries and the JSON
// form built from what it read.
#include "core/json_writer.hpp"
#include "fuzz_support.hpp"
#include "readers/iamf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto path = fuzz::write_input("input.iamf", fuzz::Input(data, size));
    const auto probe = parse_iamf_raw(path);
    if (!probe) return 0;
    (void)iamf_file_summary(*probe);
    (void)describe_iamf(*probe);
    json::Writer w;
    serialize_iamf_probe(w, *probe);
    return 0;
}
