// What a scratch file's name tells: that it is this program's, which process on which
// machine made it, and the name it was made for. Apart from the scratch copy itself, so that
// the failure words can name the file a scratch file was to become.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/run_owner.hpp"

namespace tavik::ship {

// Whether a file name is a scratch name of this program, and the id of the process that
// made it; the process and its machine; the name it was made for.
std::optional<std::uint32_t> scratch_name_pid(std::string_view file_name);
std::optional<ScratchMaker> scratch_maker(std::string_view file_name);
std::optional<std::string_view> scratch_target_name(std::string_view file_name);

}  // namespace tavik::ship
