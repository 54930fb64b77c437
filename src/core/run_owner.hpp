#pragma once
// Whose is a scratch file or a claim a run left beside its destination, and has the run that
// made it ended: the one place that answers it, for the sweeps and for the words of a refusal.
//
// A run's scratch file bears, in its name, the process that made it and the machine it ran
// on: the machine's key (its boot and its process namespace, so a process number is only
// ever read where it means the same process) and its host name (for the words). A process
// number is judged only under this machine's current key; a file of another machine, of an
// earlier boot, of another container, or of an earlier version (whose names carry no key)
// is never taken for a dead run's. The files this process has made and not yet released are
// listed here as well, so that a leftover of an earlier run of this same process is told from
// the file of a run still under way.
//
//   this_machine()              this machine's key and host name
//   make_run_id()               a new id for the record of one run
//   maker_stamp(pid, machine)   who made a scratch file, as its name carries it
//   scratch_state(maker)        Ended, Running, OtherBootOrContainer, OtherMachine or Unknown
//   LiveScratch                 a scratch name this process holds while it exists
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavik {

struct Machine {
    std::string key;   // 12 lower-case hex digits; empty where the machine cannot be told
    std::string host;  // the short host name, letters, digits and '-' only; may be empty
};

Machine this_machine();

// The key of a boot id and a process-namespace id (both as the system gives them).
std::string machine_key(std::string_view boot_id, std::string_view pid_namespace);
// The host name as a scratch name may hold it: up to its first dot, letters, digits and '-'
// kept, anything else '-', at most 32 characters (of the 64 the system allows).
std::string scratch_host(std::string_view host);

// An id for the record of one run, never the same twice (the machine, the process, the
// clock and a counter, hashed).
std::string make_run_id();

// Who made a scratch file, as its name says.
struct ScratchMaker {
    std::uint32_t pid = 0;
    std::string key;  // empty: a name of an earlier version, which says nothing of the machine
    std::string host;
    bool operator==(const ScratchMaker&) const = default;
};

// Who made a scratch file, as a name carries it after the name of the file it stands for:
// "{pid}-{key}@{host}", or "{pid}" alone where the machine's key cannot be read (a name whose
// maker no sweep can tell ended). None for a text of another form.
std::string maker_stamp(std::uint32_t pid, const Machine& machine);
std::optional<ScratchMaker> parse_maker_stamp(std::string_view stamp);

enum class MakerState : std::uint8_t {
    Ended,    // a run of this machine whose process has ended: its files are leftovers
    Running,  // its process number names a running process of this machine (the run, or a reuse)
    // This machine's host name under another key: this machine before it was started again, or
    // another of its containers. Cannot be told.
    OtherBootOrContainer,
    OtherMachine,  // another machine, or one whose name is not known: cannot be told
    Unknown,       // an earlier version's name: the machine cannot be told
};
MakerState scratch_state(const ScratchMaker& maker, std::string_view file_name);

// A scratch name this process holds: listed while the object lives, so that a sweep in this
// process never takes it for a leftover.
class LiveScratch {
public:
    LiveScratch() = default;
    explicit LiveScratch(std::string name);
    LiveScratch(LiveScratch&& o) noexcept : name_(std::exchange(o.name_, {})) {}
    LiveScratch& operator=(LiveScratch&& o) noexcept;
    LiveScratch(const LiveScratch&) = delete;
    LiveScratch& operator=(const LiveScratch&) = delete;
    ~LiveScratch();

private:
    void release() noexcept;  // unlists the name it holds, if any

    std::string name_;
};

}  // namespace tavik
