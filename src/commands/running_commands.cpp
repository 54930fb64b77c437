/*
 * Holds the running commands in one list guarded by one mutex: enter adds an id and name and
 * returns the registration, whose destructor calls leave to erase that id.
 */
#include "commands/running_commands.hpp"

#include <algorithm>

namespace tavik {

std::optional<RunningCommands::Entry> RunningCommands::enter(std::string_view name, const std::atomic<bool>& install_flag) {
    std::lock_guard lock(mutex_);
    if (install_flag.load()) return std::nullopt;
    // The id tells runs apart, so two runs of one command leave separately.
    const std::uint64_t id = next_++;
    running_.emplace_back(id, std::string(name));
    return std::optional<Entry>(std::in_place, *this, id);
}

std::vector<std::string> RunningCommands::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, name] : running_) out.push_back(name);
    return out;
}

void RunningCommands::leave(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_, [id](const auto& r) { return r.first == id; });
}

}  // namespace tavik
