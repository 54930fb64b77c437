#pragma once
// The end of an update the user stopped: an error of the code Cancelled, by which the
// session keeps its offer and the page tells a stop from a failure. Made where the stop is
// seen (before or during the download, at a step of the install, or a Cancel answered after
// the install's last look at it); its text names what stopped, for a person.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tavik::update {

// "update:cancelled: the {download|install} of {version} was cancelled"
inline Error update_cancelled(std::string_view what, std::string_view version) {
    return Error(fmt::format("update:cancelled: the {} of {} was cancelled", what, version), ErrorCode::Cancelled);
}

}  // namespace tavik::update
