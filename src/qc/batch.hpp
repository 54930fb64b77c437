#pragma once
// Folder-level facts for the analysis of masters in a folder.
#include <string_view>

#include "qc/check.hpp"

namespace tavik {

// Whether the master's folder holds an entry (file or folder, any stem) whose extension,
// ASCII-lowercased, is "atmos". Unreadable when the path has no parent or the parent
// cannot be listed; entries that cannot be read are skipped.
AtmosSiblingState atmos_sibling_state(std::string_view master_path);

}  // namespace tavik
