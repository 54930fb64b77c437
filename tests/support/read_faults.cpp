/*
 * Puts a fault under the reads of one file. A factory or constructor fills a State and publishes
 * it through one global pointer; the read seam loads that pointer on every call, compares the
 * descriptor's device and inode with it, and counts, fails, shortens or passes on the read. Reads
 * of other files go straight to the system. The guard's destructor takes the pointer away again.
 */
#include "support/read_faults.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "core/read_seam.hpp"

namespace tavik {

// The largest 64-bit value means "not asked for" in the positions and read numbers, so one State
// serves every kind of fault. The plain fields are set before the State is published; what changes
// during reads is atomic, as several threads may read at once.
struct InjectedReadFault::State {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t from = std::numeric_limits<std::uint64_t>::max();  // fail every read from this byte on
    std::uint64_t nth = std::numeric_limits<std::uint64_t>::max();   // fail this read alone
    std::uint64_t short_nth = std::numeric_limits<std::uint64_t>::max();  // cut the file at this read
    int err = 0;
    std::uint64_t size = 0;  // the file's length when the fault was put in place
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> ends_at{std::numeric_limits<std::uint64_t>::max()};  // where the cut file ends
    std::atomic<bool> withheld{false};
    std::uint64_t act_nth = std::numeric_limits<std::uint64_t>::max();  // `meanwhile`: act before this read
    std::function<void()> act;
};

namespace {

std::atomic<InjectedReadFault::State*> g_fault{nullptr};

// Device and inode name the file itself, so another path to it, or a handle opened earlier, meets
// the fault too. The file must exist already.
std::unique_ptr<InjectedReadFault::State> state_for(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("InjectedReadFault: no file " + path.string());
    auto s = std::make_unique<InjectedReadFault::State>();
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->size = static_cast<std::uint64_t>(st.st_size);
    return s;
}

}  // namespace

InjectedReadFault::InjectedReadFault(std::unique_ptr<State> state) : state_(std::move(state)) {
    State* none = nullptr;
    // When this throws, the object was never completed and its destructor does not run, so the
    // fault already in place stays.
    if (!g_fault.compare_exchange_strong(none, state_.get()))
        throw std::runtime_error("InjectedReadFault: one is in place already");
}

InjectedReadFault::InjectedReadFault(const std::filesystem::path& path, std::uint64_t from, int err)
    : InjectedReadFault([&] {
          // The State is filled in before the delegated constructor publishes it, so no read sees
          // it half set.
          auto s = state_for(path);
          s->from = from;
          s->err = err;
          return s;
      }()) {}

std::unique_ptr<InjectedReadFault> InjectedReadFault::nth_read(const std::filesystem::path& path, std::uint64_t n,
                                                               int err) {
    auto s = state_for(path);
    s->nth = n;
    s->err = err;
    return std::unique_ptr<InjectedReadFault>(new InjectedReadFault(std::move(s)));
}

std::unique_ptr<InjectedReadFault> InjectedReadFault::short_read(const std::filesystem::path& path, std::uint64_t n) {
    auto s = state_for(path);
    s->short_nth = n;
    return std::unique_ptr<InjectedReadFault>(new InjectedReadFault(std::move(s)));
}

std::unique_ptr<InjectedReadFault> InjectedReadFault::meanwhile(const std::filesystem::path& path, std::uint64_t n,
                                                                std::function<void()> act) {
    auto s = state_for(path);
    s->act_nth = n;
    s->act = std::move(act);
    return std::unique_ptr<InjectedReadFault>(new InjectedReadFault(std::move(s)));
}

std::unique_ptr<InjectedReadFault> InjectedReadFault::counting(const std::filesystem::path& path) {
    return std::unique_ptr<InjectedReadFault>(new InjectedReadFault(state_for(path)));
}

// The pointer goes before `state_` is freed. A read already in the seam may still be using the
// State, so reading threads must have finished by now.
InjectedReadFault::~InjectedReadFault() { g_fault.store(nullptr, std::memory_order_release); }

std::uint64_t InjectedReadFault::reads() const { return state_->reads.load(); }

bool InjectedReadFault::withheld_bytes() const { return state_->withheld.load(); }

}  // namespace tavik

// The tests' stand-in for the system's reads: the fault in place, when it names this file.
extern "C" ssize_t tavik_read_seam(int fd, std::byte* buf, std::size_t n, const std::uint64_t* at) {
    if (tavik::InjectedReadFault::State* fault = tavik::g_fault.load(std::memory_order_acquire)) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == fault->dev && st.st_ino == fault->ino) {
            // Each read gets its own number, even across threads. It is taken before `act` runs,
            // so reads that `act` makes of the file get later numbers and cannot start it again.
            const std::uint64_t index = fault->reads.fetch_add(1);
            if (index == fault->act_nth) fault->act();
            // Without `at`, the read goes from the descriptor's own offset, which a seek by 0
            // reports without moving.
            const off_t here = at ? static_cast<off_t>(*at) : ::lseek(fd, 0, SEEK_CUR);
            if (here < 0) return -1;
            const auto pos = static_cast<std::uint64_t>(here);
            // What the file holds from here on: a read past its end loses nothing.
            const std::uint64_t held = pos < fault->size ? fault->size - pos : 0;
            // No system read is made, so the offset stays put and a retry can still get the bytes.
            if (index == fault->nth) {
                if (n > 0 && held > 0) fault->withheld.store(true);
                errno = fault->err;
                return -1;
            }
            if (index == fault->short_nth && n > 0) {
                // A read of 4096 bytes at 8192 with 10000 held gives 2048, and the file then ends
                // at 10240. With one byte held, the half is 0.
                const std::uint64_t part = std::min<std::uint64_t>(n, held) / 2;
                if (held > 0) fault->withheld.store(true);
                std::uint64_t ends = fault->ends_at.load();
                // The end only moves down: a failed exchange reloads `ends`, and the loop stops
                // once the end is as low as this one.
                while (pos + part < ends && !fault->ends_at.compare_exchange_weak(ends, pos + part)) {
                }
            }
            // This shortens the cutting read itself as well as the later ones.
            if (const std::uint64_t ends = fault->ends_at.load(); ends != std::numeric_limits<std::uint64_t>::max()) {
                if (pos >= ends) return 0;
                n = static_cast<std::size_t>(std::min<std::uint64_t>(n, ends - pos));
            }
            if (pos >= fault->from && n > 0) {
                errno = fault->err;
                return -1;
            }
            // With `from` at 1000, a read of 4096 at 800 gets 200 bytes, and the next one, at
            // 1000, fails.
            if (fault->from > pos) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, fault->from - pos));
        }
    }
    return at ? ::pread(fd, buf, n, static_cast<off_t>(*at)) : ::read(fd, buf, n);
}
