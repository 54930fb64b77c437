#pragma once
// The commands of this process that run beside its caller: what an update install asks
// before it restarts the process, which would end them unanswered (a strip would leave
// its partial file behind). The order is the one the install keeps with a packaging
// operation: the install claims its flag first and then asks here; a command registers
// here only while the flag is clear, under the same lock. So either the install sees the
// command and answers "update:busy", or the command is refused.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik {

class RunningCommands {
public:
    // Registers `name` as running, unless an install holds `install_flag`.
    class Entry;
    std::optional<Entry> enter(std::string_view name, const std::atomic<bool>& install_flag);
    // The names of the commands that run, in the order they came.
    std::vector<std::string> names() const;

private:
    void leave(std::uint64_t id);
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::string>> running_;
    std::uint64_t next_ = 0;
};

// One running command's registration; dropped when its work is done.
class RunningCommands::Entry {
public:
    Entry(RunningCommands& owner, std::uint64_t id) : owner_(&owner), id_(id) {}
    Entry(Entry&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        if (owner_) owner_->leave(id_);
    }

private:
    RunningCommands* owner_;
    std::uint64_t id_;
};

}  // namespace tavik
