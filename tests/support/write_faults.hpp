#pragma once
// A failing disk for tests, below every writer: the write-side calls (open for writing,
// write, fsync, close of a written file, rename, link, mkdir, remove) on files in one folder are
// counted in the order the code makes them, and one of them fails as a full disk, a quota
// or a share with a write-back cache answers it. One at a time; the program itself links
// none of this (core/write_seam.hpp).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/write_seam.hpp"

namespace tavik {

class InjectedWriteFault {
public:
    // No call fails; calls() counts those on files in `folder` (and below it).
    static std::unique_ptr<InjectedWriteFault> counting(const std::filesystem::path& folder);
    // The `n`-th call there (counting from 0) fails with `err`.
    static std::unique_ptr<InjectedWriteFault> nth_call(const std::filesystem::path& folder, std::uint64_t n, int err);
    // The `n`-th call there, a write, writes only half its bytes, and every later write fails
    // with ENOSPC: a disk that fills up mid-write.
    static std::unique_ptr<InjectedWriteFault> short_write(const std::filesystem::path& folder, std::uint64_t n);
    // The first call of kind `call` there on a file whose name holds `name_part` fails with `err`;
    // with `refused`, on a volume that also lacks those calls, as below.
    static std::unique_ptr<InjectedWriteFault> first(const std::filesystem::path& folder, WriteCall call,
                                                     const std::string& name_part, int err,
                                                     std::vector<std::pair<WriteCall, int>> refused = {});
    // A volume that does not offer some calls (as a user-space file system answers a rename
    // flag or a hard link it lacks): every call there of a kind listed fails with its errno.
    static std::unique_ptr<InjectedWriteFault> volume_without(const std::filesystem::path& folder,
                                                              std::vector<std::pair<WriteCall, int>> refused);
    // The other side of a share at work: `act` runs once, just before the first call of kind
    // `call` there on a file named `name` (or, for a `name` that begins with '*', whose name
    // ends with the rest: a scratch name), and the call then goes on as asked.
    // It runs outside the seam's lock, so it may write (its own calls are counted, never
    // acted on again); with `refused` the volume also lacks those calls, as above.
    static std::unique_ptr<InjectedWriteFault> meanwhile(const std::filesystem::path& folder, WriteCall call,
                                                         const std::string& name, std::function<void()> act,
                                                         std::vector<std::pair<WriteCall, int>> refused = {});
    // The same, and then that call fails with `err`: a share that made a file and lost its
    // answer (EIO, ETIMEDOUT), or a create a signal interrupted after the volume made the file
    // (EINTR, which the caller's retry then meets).
    static std::unique_ptr<InjectedWriteFault> meanwhile_failing(const std::filesystem::path& folder, WriteCall call,
                                                                 const std::string& name, std::function<void()> act,
                                                                 int err,
                                                                 std::vector<std::pair<WriteCall, int>> refused = {});
    ~InjectedWriteFault();
    InjectedWriteFault(const InjectedWriteFault&) = delete;
    InjectedWriteFault& operator=(const InjectedWriteFault&) = delete;

    // The calls counted so far, the failed one included.
    std::uint64_t calls() const;
    // The kind of each counted call, in order.
    std::vector<WriteCall> kinds() const;
    // Whether the fault was met.
    bool fired() const;

    struct State;

private:
    explicit InjectedWriteFault(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// "open", "write", "fsync", "close", "rename", "link", "mkdir", "rename_flags", "remove",
// "claim_look", "claim_stat", "set_mode".
const char* write_call_name(WriteCall call);

// One fault of a sweep over counted calls: the call, and how it fails.
struct WriteFaultCase {
    std::uint64_t call = 0;
    WriteCall kind = WriteCall::Open;
    int err = 0;               // EIO or ENOSPC
    bool short_write = false;  // half written, then no space left
    std::string name() const;
    std::unique_ptr<InjectedWriteFault> inject(const std::filesystem::path& folder) const;
};

// Every call of `kinds` (as a counting fault saw them) failed with EIO, with ENOSPC and,
// for a write, cut short; a removal, where `removals` asks for them, with EIO (a removal
// takes no room). A sweep that asks for removals expects what a failed one leaves.
std::vector<WriteFaultCase> write_fault_cases(const std::vector<WriteCall>& kinds, bool removals = false);

}  // namespace tavik
