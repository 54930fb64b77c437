// The delivery manifest reader (manifest.json in its object or array form). A manifest it
// accepts is written again, and the written text must read back as the same record: the
// verifier reads what the executor wrote. The SHA256SUMS lines are made of it as well.
// Input: the manifest text.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "ship/ship_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    const auto manifest = ship::parse_manifest_json(fuzz::as_text({data, size}));
    if (!manifest) return 0;
    (void)ship::sha256sums_lines(*manifest, "/out/Release/sidecar");
    const auto text = ship::serialize_manifest(*manifest);
    if (!text) return 0;
    const auto again = ship::parse_manifest_json(*text);
    if (!again || *again != *manifest) std::abort();
    return 0;
}
