#pragma once
// `.atmos` master texts as the Atmos tools write them: a short YAML-like document whose
// indented "offset:" and "fps:" lines give the programme offset in seconds and the frame
// rate. Values are written as given (text), so tests can put in anything.
#include <optional>
#include <string>
#include <string_view>

namespace tavik::test {

struct AtmosMasterSpec {
    std::optional<std::string> offset = "0.0";  // none: no offset line
    std::optional<std::string> fps = "24";      // none: no fps line
    std::string offset_key = "offset";          // e.g. "Offset" to test the exact-case rule
    bool crlf = false;                          // Windows line ends
};

std::string atmos_master_text(const AtmosMasterSpec& spec = {});

}  // namespace tavik::test
