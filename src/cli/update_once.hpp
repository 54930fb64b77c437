#pragma once
// `tavik-qc-cli update_install --version X` from a shell. A one-shot process has checked
// for no release and has nothing to restart into: it checks first, installs X when that is
// what the update server offers, and leaves the new release to the program's next start,
// which is its trial (update/trial.hpp).
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"

namespace tavik::cli {

// The answer: "installed X; the next start is a trial of it: if it does not start, Y is
// current again" (Y: the release that was current), or the error of the check or the
// install. When the server offers no X: "the update server offers no release X (it offers
// Y)" or "(… there is nothing newer than CURRENT)".
CommandAnswer install_update_once(CommandContext ctx, const nlohmann::json& args);

// `tavik-qc-cli install PREFIX`, run from an unpacked release archive: installs this
// release into PREFIX (update/first_install.hpp). The answer says where it went and how to
// start it; or the error.
CommandAnswer install_this_release(std::string_view prefix);

}  // namespace tavik::cli
