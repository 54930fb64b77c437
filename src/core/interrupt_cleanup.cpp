#include "core/interrupt_cleanup.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace tavik {

namespace {

// Fixed storage: the handler may read it at any moment, so nothing here is ever freed
// or moved. A slot is claimed (Writing), filled, then published (Ready); the handler
// reads only Ready slots.
enum SlotState : int { Free = 0, Writing = 1, Ready = 2 };

struct Slot {
    std::atomic<int> state{Free};
    int dirfd = AT_FDCWD;
    std::array<char, kMaxGuardedPathBytes + 1> path{};
};

std::array<Slot, kMaxGuardedPaths> g_slots;
static_assert(std::atomic<int>::is_always_lock_free);
// The process groups to end; 0 in a free slot.
std::array<std::atomic<int>, kMaxGuardedPaths> g_groups{};

extern "C" void remove_guarded_and_die(int sig) {
    for (auto& g : g_groups)
        if (const int group = g.load(); group > 0) ::kill(-group, SIGKILL);
    for (auto& s : g_slots)
        if (s.state.load() == Ready) ::unlinkat(s.dirfd, s.path.data(), 0);
    // The handler was installed with SA_RESETHAND: the signal's own default now ends the
    // process once the handler returns, with the status the caller expects of it.
    ::raise(sig);
}

// Sets `handler` for `sig` unless the process has its own (or ignores it).
void take_if_default(int sig, void (*handler)(int), int flags) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    ::sigaction(sig, &sa, nullptr);
}

// Asked again by every guard: a signal that ended nothing yet keeps its handler, and one
// whose disposition went back to its default (a child process that reset it) gets it again.
void install_handlers() {
    static std::mutex mu;
    std::lock_guard lock(mu);
    for (const int sig : interrupt_cleanup_signals()) take_if_default(sig, remove_guarded_and_die, SA_RESETHAND);
    // A write past a file-size limit, or into a pipe nobody reads, then fails with EFBIG or
    // EPIPE instead of ending the process, and its caller cleans up.
    for (const int sig : {SIGPIPE, SIGXFSZ}) take_if_default(sig, SIG_IGN, 0);
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::filesystem::path& path) : RemoveOnInterrupt(AT_FDCWD, path.native()) {}

RemoveOnInterrupt::RemoveOnInterrupt(int dirfd, const std::string& text) {
    if (text.empty() || text.size() > kMaxGuardedPathBytes) return;
    install_handlers();
    for (std::size_t i = 0; i < g_slots.size(); ++i) {
        int expected = Free;
        if (!g_slots[i].state.compare_exchange_strong(expected, Writing)) continue;
        g_slots[i].dirfd = dirfd;
        std::memcpy(g_slots[i].path.data(), text.c_str(), text.size() + 1);
        g_slots[i].state.store(Ready);
        slot_ = static_cast<int>(i);
        return;
    }
}

RemoveOnInterrupt::RemoveOnInterrupt(RemoveOnInterrupt&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}

RemoveOnInterrupt& RemoveOnInterrupt::operator=(RemoveOnInterrupt&& o) noexcept {
    if (this != &o) {
        RemoveOnInterrupt gone(std::move(*this));
        slot_ = std::exchange(o.slot_, -1);
    }
    return *this;
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
    if (slot_ >= 0) g_slots[static_cast<std::size_t>(slot_)].state.store(Free);
}

EndGroupOnInterrupt::EndGroupOnInterrupt(int group) {
    if (group <= 0) return;
    install_handlers();
    for (std::size_t i = 0; i < g_groups.size(); ++i) {
        int expected = 0;
        if (g_groups[i].compare_exchange_strong(expected, group)) {
            slot_ = static_cast<int>(i);
            return;
        }
    }
}

EndGroupOnInterrupt::~EndGroupOnInterrupt() {
    if (slot_ >= 0) g_groups[static_cast<std::size_t>(slot_)].store(0);
}

std::vector<int> interrupt_cleanup_signals() {
    // Every signal whose default action ends the process, but SIGKILL and SIGSTOP (which
    // nothing catches) and SIGPIPE and SIGXFSZ (ignored instead, see install_handlers).
    std::vector<int> out = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,    SIGFPE,
                            SIGUSR1, SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,   SIGXCPU, SIGVTALRM, SIGPROF,
                            SIGIO,   SIGSYS};
#ifdef SIGSTKFLT
    out.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    out.push_back(SIGPWR);
#endif
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) out.push_back(sig);
    return out;
}

std::vector<std::string> interrupt_guarded_paths() {
    std::vector<std::string> out;
    for (const auto& s : g_slots)
        if (s.state.load() == Ready) out.emplace_back(s.path.data());
    return out;
}

}  // namespace tavik
