/*
 * Keeps at most one fault in a global pointer and answers the write-side calls that reach
 * tavik_write_seam from it. The factories fill a State with the folder and the way to fail, and
 * the constructor puts it in place. The seam lets calls outside the folder pass, counts the others
 * under the State's mutex and returns 0 to go on or an errno to fail with. A sweep first runs with
 * counting(), passes its kinds() to write_fault_cases, and then injects the resulting cases one at
 * a time.
 */
#include "support/write_faults.hpp"

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace tavik {

namespace fs = std::filesystem;

struct InjectedWriteFault::State {
    std::string folder;  // absolute, with a trailing separator
    // The default is an index no run reaches, so a State that only counts never fires.
    std::uint64_t nth = std::numeric_limits<std::uint64_t>::max();
    int err = 0;
    bool short_write = false;
    std::optional<WriteCall> only;  // `first`: the kind of call to fail
    std::string name_part;
    std::vector<std::pair<WriteCall, int>> refused;  // `volume_without`, `meanwhile`
    std::function<void()> act;                       // `meanwhile`
    int act_err = 0;  // `meanwhile`: the errno the call fails with once `act` ran, 0 to go on
    // Guards the fields below, which the seam changes on whatever thread makes a call while the
    // test may read them through the accessors.
    std::mutex mu;
    std::uint64_t calls = 0;
    std::vector<WriteCall> kinds;
    bool fired = false;
    bool full = false;  // after a short write, every write fails
};

namespace {

std::atomic<InjectedWriteFault::State*> g_write_fault{nullptr};

// Resolves symlinks so that the key is spelled like the paths subject() returns. The trailing
// slash keeps /tmp/a from also matching files in /tmp/ab.
std::string folder_key(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) p = fs::absolute(folder);
    std::string s = p.string();
    if (!s.ends_with('/')) s += '/';
    return s;
}

// The file a call is about: the open file behind `fd`, `path` in the open folder `fd`, or
// `path` made absolute.
std::string subject(int fd, const char* path) {
    if (fd >= 0) {
        char buf[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink does not terminate the buffer, so the string is cut to n. If it fails, the name
        // stays empty and matches no folder below the root.
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        const std::string open = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
        return path && !open.empty() ? (fs::path(open) / path).lexically_normal().string() : open;
    }
    if (!path) return {};
    std::error_code ec;
    // The weak form accepts a file that does not exist yet, as is usual before an open or a
    // rename.
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : p.string();
}

std::unique_ptr<InjectedWriteFault::State> write_fault_for(const fs::path& folder) {
    auto s = std::make_unique<InjectedWriteFault::State>();
    s->folder = folder_key(folder);
    return s;
}

}  // namespace

InjectedWriteFault::InjectedWriteFault(std::unique_ptr<State> state) : state_(std::move(state)) {
    State* none = nullptr;
    // Swaps the State in only if no other is there. On a throw the destructor does not run, so the
    // fault already in place stays.
    if (!g_write_fault.compare_exchange_strong(none, state_.get()))
        throw std::runtime_error("InjectedWriteFault: one is in place already");
}

// Runs before state_ is freed, so later calls find no fault. A call already inside the seam still
// uses the State, so writers in the folder must have finished by then.
InjectedWriteFault::~InjectedWriteFault() { g_write_fault.store(nullptr, std::memory_order_release); }

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::counting(const fs::path& folder) {
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<InjectedWriteFault>(new InjectedWriteFault(write_fault_for(folder)));
}

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::nth_call(const fs::path& folder, std::uint64_t n, int err) {
    auto s = write_fault_for(folder);
    s->nth = n;
    s->err = err;
    return std::unique_ptr<InjectedWriteFault>(new InjectedWriteFault(std::move(s)));
}

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::short_write(const fs::path& folder, std::uint64_t n) {
    auto s = write_fault_for(folder);
    s->nth = n;
    s->err = ENOSPC;
    s->short_write = true;
    return std::unique_ptr<InjectedWriteFault>(new InjectedWriteFault(std::move(s)));
}

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::first(const fs::path& folder, WriteCall call,
                                                              const std::string& name_part, int err,
                                                              std::vector<std::pair<WriteCall, int>> refused) {
    auto s = write_fault_for(folder);
    s->only = call;
    s->name_part = name_part;
    s->err = err;
    s->refused = std::move(refused);
    return std::unique_ptr<InjectedWriteFault>(new InjectedWriteFault(std::move(s)));
}

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::volume_without(const fs::path& folder,
                                                                       std::vector<std::pair<WriteCall, int>> refused) {
    auto s = write_fault_for(folder);
    s->refused = std::move(refused);
    return std::unique_ptr<InjectedWriteFault>(new InjectedWriteFault(std::move(s)));
}

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::meanwhile(const fs::path& folder, WriteCall call,
                                                                  const std::string& name,
                                                                  std::function<void()> act,
                                                                  std::vector<std::pair<WriteCall, int>> refused) {
    auto s = write_fault_for(folder);
    s->only = call;
    // Once `act` is set, the seam compares this with the whole name, or with its ending after a
    // '*', and not as a substring as for first().
    s->name_part = name;
    s->act = std::move(act);
    s->refused = std::move(refused);
    return std::unique_ptr<InjectedWriteFault>(new InjectedWriteFault(std::move(s)));
}

std::unique_ptr<InjectedWriteFault> InjectedWriteFault::meanwhile_failing(const fs::path& folder, WriteCall call,
                                                                          const std::string& name,
                                                                          std::function<void()> act, int err,
                                                                          std::vector<std::pair<WriteCall, int>> refused) {
    auto fault = meanwhile(folder, call, name, std::move(act), std::move(refused));
    fault->state_->act_err = err;
    return fault;
}

std::uint64_t InjectedWriteFault::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

std::vector<WriteCall> InjectedWriteFault::kinds() const {
    std::lock_guard lock(state_->mu);
    return state_->kinds;
}

bool InjectedWriteFault::fired() const {
    std::lock_guard lock(state_->mu);
    return state_->fired;
}

// Reads like "call 3 (fsync): EIO". An errno other than EIO is shown as ENOSPC, since the sweep
// makes only these two.
std::string WriteFaultCase::name() const {
    return "call " + std::to_string(call) + " (" + write_call_name(kind) + "): " +
           (short_write ? std::string("short write") : err == EIO ? std::string("EIO") : std::string("ENOSPC"));
}

std::unique_ptr<InjectedWriteFault> WriteFaultCase::inject(const fs::path& folder) const {
    return short_write ? InjectedWriteFault::short_write(folder, call) : InjectedWriteFault::nth_call(folder, call, err);
}

// An open, a write and a removal give 2 + 3 = 5 cases, or 6 with removals. Skipped removals keep
// their index, so call numbers still match the counted run; the code under test must repeat the
// same calls in the same order.
std::vector<WriteFaultCase> write_fault_cases(const std::vector<WriteCall>& kinds, bool removals) {
    std::vector<WriteFaultCase> out;
    for (std::uint64_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] == WriteCall::Remove) {
            if (removals) out.push_back({i, kinds[i], EIO, false});
            continue;
        }
        out.push_back({i, kinds[i], EIO, false});
        out.push_back({i, kinds[i], ENOSPC, false});
        if (kinds[i] == WriteCall::Write) out.push_back({i, kinds[i], ENOSPC, true});
    }
    return out;
}

const char* write_call_name(WriteCall call) {
    switch (call) {
        case WriteCall::Open: return "open";
        case WriteCall::Write: return "write";
        case WriteCall::Fsync: return "fsync";
        case WriteCall::Close: return "close";
        case WriteCall::Rename: return "rename";
        case WriteCall::Link: return "link";
        case WriteCall::Mkdir: return "mkdir";
        case WriteCall::RenameWithFlags: return "rename_flags";
        case WriteCall::Remove: return "remove";
        case WriteCall::ClaimLook: return "claim_look";
        case WriteCall::ClaimStat: return "claim_stat";
        case WriteCall::SetMode: return "set_mode";
    }
    // Reached by a value outside the cases, which the seam's cast from a plain int can produce.
    return "?";
}

}  // namespace tavik

namespace {

// The answer of a volume that lacks the calls `fault` lists, to a call of kind `kind`.
int refused_by(const tavik::InjectedWriteFault::State& fault, tavik::WriteCall kind) {
    // The first entry for a kind wins, and 0 means that the volume offers the call.
    for (const auto& [refused, err] : fault.refused)
        if (refused == kind) return err;
    return 0;
}

}  // namespace

// The tests' stand-in for the system's write-side calls: the fault in place, when the call
// is about a file in its folder.
extern "C" int tavik_write_seam(int call, int fd, const char* path, std::size_t* n) {
    using tavik::WriteCall;
    // Acquire pairs with the exchange that installed the State, so the fields filled in before it
    // are visible here.
    tavik::InjectedWriteFault::State* fault = tavik::g_write_fault.load(std::memory_order_acquire);
    if (!fault) return 0;
    const std::string about = tavik::subject(fd, path);
    // The second comparison takes in calls on the folder itself, whose path lacks the trailing
    // slash.
    if (!about.starts_with(fault->folder) && about + "/" != fault->folder) return 0;
    const auto kind = static_cast<WriteCall>(call);
    std::unique_lock lock(fault->mu);
    // Counted and recorded before any answer is chosen, so failed calls are included and
    // kinds()[i] is the kind of call i.
    const std::uint64_t index = fault->calls++;
    fault->kinds.push_back(kind);
    // Only writes find the disk full; a later close, rename or removal still goes through.
    if (fault->full && kind == WriteCall::Write) return ENOSPC;
    // Every path in this block returns, so the rules further down never apply to a fault with an
    // action.
    if (fault->act) {
        const std::string name = std::filesystem::path(about).filename().string();
        // For example, "*.tmp" matches a.tmp, while "a.tmp" matches only that exact name.
        const bool named = fault->name_part.starts_with('*') ? name.ends_with(fault->name_part.substr(1))
                                                             : name == fault->name_part;
        if (fault->fired || kind != *fault->only || !named) return refused_by(*fault, kind);
        // Set before the action runs, so that writes made by the action cannot start it again.
        fault->fired = true;
        const auto act = fault->act;
        // The action's own writes come back into this function and take the same mutex, which is
        // not recursive: holding it here would deadlock.
        lock.unlock();
        act();
        lock.lock();
        return fault->act_err != 0 ? fault->act_err : refused_by(*fault, kind);
    }
    // Looked at before `only`, so a kind that is both refused and awaited gets the volume's errno,
    // and the awaited fault does not fire.
    for (const auto& [refused, err] : fault->refused) {
        if (refused != kind) continue;
        // On a volume that lacks the call, `first` still waits for its own call.
        if (!fault->only) fault->fired = true;
        return err;
    }
    if (fault->only) {
        // The name is matched as a substring here, so an empty name_part matches any file. Only
        // the first match fails; later ones pass.
        if (fault->fired || kind != *fault->only ||
            std::filesystem::path(about).filename().string().find(fault->name_part) == std::string::npos)
            return 0;
        fault->fired = true;
        return fault->err;
    }
    if (index != fault->nth) return 0;
    fault->fired = true;
    if (fault->short_write) {
        // From here on the disk counts as full, even when this call itself is refused below.
        fault->full = true;
        // Half of one byte would be an empty write, so that case fails outright, as does a call
        // that is not a write. Otherwise 5000 bytes become 2500, handed back through n with a 0 to
        // go on.
        if (kind != WriteCall::Write || !n || *n < 2) return ENOSPC;
        *n /= 2;
        return 0;
    }
    return fault->err;
}
