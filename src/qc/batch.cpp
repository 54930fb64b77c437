#include "qc/batch.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace tavik {
namespace {

bool is_atmos_extension(const std::filesystem::path& p) {
    // A name whose only dot is its first character has no extension.
    return ascii_lower(p.filename().extension().string()) == ".atmos";
}

}  // namespace

AtmosSiblingState atmos_sibling_state(std::string_view master_path) {
    // A trailing separator does not hide the last component; the root has no parent.
    while (master_path.size() > 1 && master_path.back() == '/') master_path.remove_suffix(1);
    const std::filesystem::path master{std::string(master_path)};
    if (!master.has_parent_path() || !master.has_relative_path()) return AtmosSiblingState::Unreadable;
    std::error_code ec;
    std::filesystem::directory_iterator it(master.parent_path(), ec);
    if (ec) return AtmosSiblingState::Unreadable;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        if (is_atmos_extension(it->path())) return AtmosSiblingState::Yes;
    }
    return AtmosSiblingState::No;
}

}  // namespace tavik
