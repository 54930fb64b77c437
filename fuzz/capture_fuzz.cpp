// What the encode check reads of the capture tool's output: the sidecar record (from
// memory and as the file beside a capture), the raw float capture file and its mapping
// into bus order, the device listing and the progress lines of its standard output. The
// channel-map reader takes the sidecar text too: it is the same kind of strict record.
// Input: part sidecar text, part device listing, rest capture file bytes.
#include "encode/capture.hpp"
#include "encode/syscap.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    fuzz::InputReader in({data, size});
    const auto sidecar = in.part();
    const auto listing = fuzz::as_text(in.part());
    const auto capture = in.rest();

    (void)encode::parse_capture_sidecar(fuzz::as_text(sidecar));
    (void)encode::parse_channel_map(fuzz::as_text(sidecar));
    (void)encode::parse_device_lines(listing);
    for (std::size_t pos = 0; pos <= listing.size();) {
        const auto lf = listing.find('\n', pos);
        const auto end = lf == std::string_view::npos ? listing.size() : lf;
        (void)encode::parse_progress_line(listing.substr(pos, end - pos));
        pos = end + 1;
    }

    fuzz::write_input("capture.json", sidecar);
    const auto path = fuzz::write_input("capture.f32", capture);
    auto loaded = encode::load_capture(path);
    if (!loaded) return 0;
    (void)encode::map_capture_channels(std::move(*loaded));
    return 0;
}
