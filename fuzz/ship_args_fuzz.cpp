// The packaging commands' `args` records as the front end sends them (object or array
// form, read from a JSON document by the request reader that keeps repeated keys
// visible), and what the commands make of the fields: the profile id, and every naming
// field normalised for the profile.
// Input: u8 which record (even: ship args, odd: normalise args), rest JSON text.
#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "commands/ship_commands.hpp"
#include "fuzz_support.hpp"
#include "ship/ship_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavik;
    fuzz::InputReader in({data, size});
    const bool normalise = in.u8() & 1;
    const auto parsed = parse_request_json(fuzz::as_text(in.rest()));
    if (!parsed) return 0;
    const nlohmann::json& doc = *parsed;
    if (normalise) {
        const auto args = read_normalise_args(doc);
        if (!args) return 0;
        if (const auto id = ship::parse_profile_id(args->profile)) (void)ship::normalise_field(*id, args->value);
        return 0;
    }
    const auto args = read_ship_args(doc);
    if (!args) return 0;
    (void)ship::parse_ship_profile(*args);
    (void)ship::normalise_ship_args(*args);
    return 0;
}
