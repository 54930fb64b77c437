// The pointer lines of a DAMF .atmos text, and the copy of the text that names renamed
// siblings. The renames' old names are those of the first pointer lines found, so that
// most texts with pointers are rewritten; a rewritten text must have its pointers where
// the reader finds them again.
// Input: part new metadata name, part new audio name, rest .atmos text.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "ship/ship_atmos.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    using ship::AtmosPointerKind;
    fuzz::InputReader in({data, size});
    const auto new_metadata = fuzz::as_text(in.part());
    const auto new_audio = fuzz::as_text(in.part());
    const auto text = fuzz::as_text(in.rest());

    const auto pointers = ship::parse_atmos_pointers(text);
    if (!pointers) return 0;
    ship::PointerRename rename{"x.atmos.metadata", std::string(new_metadata), "x.atmos.audio", std::string(new_audio)};
    bool seen_metadata = false, seen_audio = false;
    for (const auto& p : *pointers) {
        if (p.start > p.end || p.end > text.size() || text.substr(p.start, p.end - p.start) != p.value) std::abort();
        bool& seen = p.kind == AtmosPointerKind::Metadata ? seen_metadata : seen_audio;
        if (seen) continue;
        seen = true;
        (p.kind == AtmosPointerKind::Metadata ? rename.old_metadata : rename.old_audio) = p.value;
    }
    const auto rewritten = ship::rewrite_atmos_pointers(text, rename);
    if (!rewritten) return 0;
    // Names without line breaks, blanks at their ends or invalid UTF-8 are found again.
    const auto plain = [](std::string_view name) {
        return name.find_first_of("\r\n") == std::string_view::npos && !name.empty() && name.front() != ' ' &&
               name.front() != '\t' && name.back() != ' ' && name.back() != '\t';
    };
    const auto again = ship::parse_atmos_pointers(*rewritten);
    if (!plain(new_metadata) || !plain(new_audio) || !again) return 0;
    if (again->size() != pointers->size()) std::abort();
    for (const auto& p : *again)
        if (p.value != (p.kind == AtmosPointerKind::Metadata ? rename.new_metadata : rename.new_audio)) std::abort();
    return 0;
}
