#include "ship/ship_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/parallel.hpp"
#include "core/process.hpp"
#include "core/run_owner.hpp"
#include "core/sha256.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_scratch_counter{0};

ShipError io(const fs::path& path, std::string_view op, std::string text, int os = 0) {
    return ship_error::Io{path, std::move(text), std::string(op), os};
}
ShipError io(const fs::path& path, std::string_view op, const OsError& e) {
    return io(path, op, e.text(), e.code);
}
ShipError io(const fs::path& path, std::string_view op, const Error& e) { return io(path, op, e.message, e.os); }

// The longest head of UTF-8 text of at most `n` bytes that ends at a character's end.
std::string_view head_within(std::string_view text, std::size_t n) {
    if (text.size() <= n) return text;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// The longest file name the system takes.
constexpr std::size_t kNameMax = 255;

// The folder `p` names: below its output folder, or by its name when it is a path alone. Its
// descriptor, or the errno with `failed` set to the folder concerned.
// Below the output folder no link is followed: the run refuses a linked folder it finds there
// before it starts, and one put there meanwhile (by another account sharing the folder, say)
// must not lead its files elsewhere.
OsResult<Folder> open_folder_of(const DeliveryPath& p, bool make, fs::path* failed,
                                std::vector<MadeFolder>* made = nullptr) {
    return p.open(make, failed, false, made);
}

// The folder that holds `p`, as the user knows it ("." for a name alone).
fs::path shown_parent(const DeliveryPath& p) {
    fs::path shown = p.parent().shown();
    return shown.empty() ? fs::path(".") : shown;
}

ShipStatusResult poll(CancelCallback cancel, CancelStage stage, const fs::path& path) {
    if (auto c = poll_cancel(cancel, stage, path)) return std::unexpected(std::move(*c));
    return {};
}

}  // namespace

ShipStatusResult ScratchFile::finish() {
    if (auto done = file_.finish(); !done) return std::unexpected(io(path(), done.error().call, done.error()));
    return {};
}

ShipStatusResult ScratchFile::write_all(std::span<const std::uint8_t> bytes) {
    if (auto w = file_.write_all(bytes); !w) return std::unexpected(io(path(), "write", w.error()));
    return {};
}

std::string scratch_file_name(std::uint32_t pid, std::uint64_t counter, std::string_view target,
                              const Machine& machine) {
    // The machine the run is on beside its process, so that a sweep reads the number only
    // where it names the same process (core/run_owner).
    const std::string head = machine.key.empty()
                                 ? fmt::format("{}{}.{}.", kScratchPrefix, pid, counter)
                                 : fmt::format("{}{}.{}-{}@{}.", kScratchPrefix, pid, counter, machine.key, machine.host);
    // The whole target name wherever it fits, so that a claim pairs with its scratch file by
    // its full name; a name too long for that is cut at a character's end.
    return fmt::format("{}{}{}", head, head_within(target, kNameMax - head.size() - kScratchSuffix.size()),
                       kScratchSuffix);
}

ShipResult<ScratchFile> create_scratch_file(const DeliveryPath& dest) {
    auto folder = open_folder_of(dest.parent(), false, nullptr);
    if (!folder) return std::unexpected(io(shown_parent(dest), "create_new_scratch", folder.error()));
    const std::string name = dest.name.has_filename() ? path_text(dest.name.filename()) : "";
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const Machine machine = this_machine();
    for (int attempt = 0; attempt < kScratchNameTries; ++attempt) {
        const std::string scratch_name = scratch_file_name(pid, g_scratch_counter.fetch_add(1), name, machine);
        auto file = folder->create(scratch_name, Create::New, 0644);
        if (file) return ScratchFile(std::move(*file), LiveScratch(scratch_name));
        // EINTR: an interrupted create that may have made the file; a name of this process
        // that no run holds is a leftover, which a later sweep takes away.
        if (file.error().code == EEXIST || file.error().code == EINTR) continue;
        return std::unexpected(io(folder->shown(scratch_name), "create_new_scratch", file.error()));
    }
    return std::unexpected(io(shown_parent(dest), "create_new_scratch", "no unique scratch name available"));
}

ShipStatusResult promote_scratch(ScratchFile scratch, const DeliveryPath& dest, bool replace, NameRoads* roads) {
    if (auto s = scratch.finish(); !s) return s;
    // The scratch file is taken from the folder it was made in, the destination's folder by its
    // name below the output folder now: a folder moved or replaced meanwhile receives nothing,
    // and its scratch file goes with the guard.
    const Folder& folder = scratch.file_.folder();
    auto into = open_folder_of(dest.parent(), false, nullptr);
    if (!into) return std::unexpected(io(dest.shown(), "rename", into.error()));
    const std::string from = scratch.file_.name(), to = dest.name.filename().native();
    // Without replacing, on a volume that offers neither a no-replace rename nor hard links
    // (a user-space file system such as a cloud drive's, a share), the name is claimed by an
    // exclusive create and the file renamed over its claim: a file that the share's other
    // side puts there meanwhile is refused or found, never replaced.
    OsStatus renamed;
    if (replace) {
        renamed = folder.rename_to(from, *into, to, RenameMode::Replace);
    } else if (const auto published = folder.rename_to_new(from, *into, to, {.rename_over_claim = true}); !published) {
        renamed = std::unexpected(published.error().error);
        // A claim that could not be taken away as this run's stays at the name (a create whose
        // answer a share lost, a look that failed or found nothing, a failed removal): the
        // scratch file, made for that very name, stays beside it, so that a later run, once
        // this one has ended, knows the claim for its own and takes both away
        // (sweep_dead_scratch). The answer is the failed call's, which a resume gets past.
        if (published.error().claim_left) scratch.file_.keep();
    } else if (roads) {
        roads->took(*published);
    }
    // The guard deletes the scratch. A name taken between the run's look and this rename is
    // another's file, left as it is.
    if (!renamed && !replace && renamed.error().code == EEXIST)
        return std::unexpected(ShipError{ship_error::NameTaken{dest.shown()}});
    if (!renamed) return std::unexpected(io(dest.shown(), "rename", renamed.error()));
    scratch.file_.keep();
    // The new name is on the disk only once the folder that holds it is.
    if (auto synced = into->sync(); !synced)
        return std::unexpected(io(shown_parent(dest), "fsync", synced.error()));
    return {};
}

ShipResult<Folder> create_delivery_folders(const DeliveryPath& folder, std::vector<MadeFolder>* made) {
    fs::path failed;
    auto opened = open_folder_of(folder, true, &failed, made);
    if (!opened) return std::unexpected(io(failed, "create_dir_all", opened.error()));
    return std::move(*opened);
}

ShipResult<std::string> hash_open_file(Result<ReadFile> file, const fs::path& path, CancelStage stage,
                                       const fs::path& shown, CancelCallback cancel) {
    if (!file) return std::unexpected(io(path, "open_ro", file.error()));
    Sha256 hash;
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kShipCopyBytes);
    while (true) {
        if (auto s = poll(cancel, stage, shown); !s) return std::unexpected(s.error());
        auto n = file->read_some(std::span<std::byte>(buf.get(), kShipCopyBytes));
        if (!n) return std::unexpected(io(path, "read", n.error()));
        // A file that ends before its length was cut while it was read: its end is a failure.
        if (*n == 0 && file->medium_failed()) return std::unexpected(io(path, "read", eof_error().message));
        if (*n == 0) break;
        hash.update(std::span<const std::byte>(buf.get(), *n));
    }
    return sha256_hex(hash.finish());
}

ShipResult<std::string> hash_file_cancellable(const fs::path& path, CancelStage stage, const fs::path& shown,
                                              CancelCallback cancel) {
    return hash_open_file(ReadFile::open(path), path, stage, shown, cancel);
}

ShipResult<std::string> hash_delivered_file(const DeliveryPath& file, CancelStage stage, const fs::path& shown,
                                            CancelCallback cancel) {
    return hash_open_file(file.open_read(), file.shown(), stage, shown, cancel);
}

ShipResult<std::optional<std::string>> hash_existing_destination(const DeliveryPath& dest, CancelCallback cancel,
                                                                 std::optional<std::uint64_t> size) {
    // Only a regular file at the destination itself is a delivered file: a link there may
    // point at the source master, and a pipe or device would block the open or never end.
    // One of another length than the file delivered is not it, and is not read.
    if (const auto st = dest.stat(); !st || !st->regular() || (size && st->size != *size))
        return std::optional<std::string>();
    auto digest = hash_delivered_file(dest, CancelStage::HashingExistingDest, dest.shown(), cancel);
    if (digest) return std::optional<std::string>(std::move(*digest));
    if (std::holds_alternative<ship_error::Cancelled>(digest.error())) return std::unexpected(digest.error());
    return std::optional<std::string>();
}

namespace {

// A file of at most one read: read, hashed and written in turn on the caller's thread.
// Returns the source's digest as it was read.
ShipResult<Sha256Digest> copy_in_turn(ReadFile& src, const fs::path& source, ScratchFile& scratch,
                                       const fs::path& dest, CancelCallback cancel) {
    Sha256 copied;
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kShipCopyBytes);
    while (true) {
        if (auto s = poll(cancel, CancelStage::Copying, dest); !s) return std::unexpected(s.error());
        auto n = src.read_some(std::span<std::byte>(buf.get(), kShipCopyBytes));
        if (!n) return std::unexpected(io(source, "read", n.error()));
        if (*n == 0 && src.medium_failed()) return std::unexpected(io(source, "read", eof_error().message));
        if (*n == 0) break;
        const auto* data = reinterpret_cast<const std::uint8_t*>(buf.get());
        copied.update(std::span<const std::uint8_t>(data, *n));
        if (auto s = scratch.write_all({data, *n}); !s) return std::unexpected(s.error());
    }
    return copied.finish();
}

// A larger file: the reads (on the caller's thread, which alone polls `cancel`), the
// source's hash and the writes each go on a thread of their own over a few blocks in
// flight. Returns the source's digest as it was read.
ShipResult<Sha256Digest> copy_side_by_side(ReadFile& src, const fs::path& source, ScratchFile& scratch,
                                           const fs::path& dest, CancelCallback cancel) {
    constexpr std::size_t kSlots = 4;
    std::array<std::unique_ptr<std::byte[]>, kSlots> blocks;
    for (auto& b : blocks) b = std::make_unique_for_overwrite<std::byte[]>(kShipCopyBytes);
    std::array<std::size_t, kSlots> lengths{};

    std::mutex error_mu;
    std::optional<ShipError> error;
    std::atomic<bool> failed{false};
    const auto fail_with = [&](ShipError e) {
        std::lock_guard lock(error_mu);
        if (!error) error = std::move(e);
        failed = true;
    };
    const auto block = [&](std::size_t slot) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(blocks[slot].get()), lengths[slot]);
    };

    Sha256 source_hash;
    StagePipeline pipe(kSlots);
    pipe.add_stage([&](std::size_t slot, std::uint64_t) {
        if (!failed) source_hash.update(block(slot));
    });
    pipe.add_stage([&](std::size_t slot, std::uint64_t) {
        if (failed) return;
        if (auto s = scratch.write_all(block(slot)); !s) fail_with(s.error());
    });
    pipe.run([&](std::size_t slot, std::uint64_t) {
        if (failed) return false;
        if (auto c = poll_cancel(cancel, CancelStage::Copying, dest)) {
            fail_with(std::move(*c));
            return false;
        }
        auto n = src.read_some(std::span<std::byte>(blocks[slot].get(), kShipCopyBytes));
        if (!n || (*n == 0 && src.medium_failed())) {
            fail_with(n ? io(source, "read", eof_error().message) : io(source, "read", n.error()));
            return false;
        }
        lengths[slot] = *n;
        return *n != 0;
    });
    if (error) return std::unexpected(std::move(*error));
    return source_hash.finish();
}

}  // namespace

bool only_metadata_moved(const FileStamp& want, const std::optional<FileStamp>& now) {
    return now && now->device == want.device && now->inode == want.inode && now->size == want.size &&
           now->mtime_ns == want.mtime_ns && now->ctime_ns != want.ctime_ns;
}

ShipResult<bool> still_the_bytes_copied(const fs::path& source, const FileStamp& want, std::string_view digest,
                                        CancelCallback cancel) {
    const auto now = file_stamp(source);
    if (now == want) return true;
    if (!only_metadata_moved(want, now)) return false;
    // Only the change time moved: a link made to the file (a link-based backup), a chmod, an
    // ACL or an extended attribute (an indexer) touch no byte, and are told from a write whose
    // modification time was put back by reading the file again.
    auto again = hash_file_cancellable(source, CancelStage::HashingSource, source, cancel);
    if (!again) return std::unexpected(again.error());
    return *again == digest && only_metadata_moved(want, file_stamp(source));
}

ShipError not_as_copied(const fs::path& source, bool master) {
    if (!file_stamp(source)) return ship_error::SourceMissing{source};
    return ship_error::ChangedWhileDelivered{source, master};
}

ShipResult<std::string> copy_file_via_scratch(const fs::path& source, const DeliveryPath& to, CancelCallback cancel,
                                              bool replace, const std::optional<FileStamp>& expected,
                                              NameRoads* roads, std::vector<MadeFolder>* made) {
    const fs::path dest = to.shown();
    struct stat st{};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(ship_error::SourceMissing{source});
    if (auto s = poll(cancel, CancelStage::BeforeScratch, dest); !s) return std::unexpected(s.error());
    if (auto s = create_delivery_folders(to.parent(), made); !s) return std::unexpected(s.error());
    auto src = ReadFile::open(source);
    if (!src) return std::unexpected(io(source, "open_ro", src.error()));
    ::posix_fadvise(src->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The file the copy reads, and what it must still be at the end: the file that was
    // checked when the caller knows it, else the file as the copy found it.
    const auto began = file_stamp_of(src->fd());
    if (!began) return std::unexpected(io(source, "stat", io_error(errno)));
    const FileStamp want = expected.value_or(*began);
    if (*began != want) return std::unexpected(ship_error::ChangedWhileDelivered{source, expected.has_value()});
    auto scratch = create_scratch_file(to);
    if (!scratch) return std::unexpected(scratch.error());

    // The source is hashed as it is copied, so it is read once; large reads and writes
    // keep the system calls few.
    auto copied = want.size > kShipCopyBytes ? copy_side_by_side(*src, source, *scratch, dest, cancel)
                                             : copy_in_turn(*src, source, *scratch, dest, cancel);
    if (!copied) return std::unexpected(copied.error());
    if (auto s = scratch->finish(); !s) return std::unexpected(s.error());
    if (auto s = poll(cancel, CancelStage::HashingSource, source); !s) return std::unexpected(s.error());
    // A source written to, cut, grown or replaced while it was copied (a render still
    // running, a sync client) has another stamp now: what was copied may be any mix of its
    // old and new bytes, and is not the master that was checked.
    std::string src_digest = sha256_hex(*copied);
    if (auto same = still_the_bytes_copied(source, want, src_digest, cancel); !same) return std::unexpected(same.error());
    else if (!*same) return std::unexpected(not_as_copied(source, expected.has_value()));
    // What is delivered is what reads back from the closed file, not what the writes were
    // handed: a share that dropped a write shows it here, whatever the file's size.
    auto scratch_digest = hash_delivered_file(scratch->where(), CancelStage::HashingScratch, dest, cancel);
    if (!scratch_digest) return std::unexpected(scratch_digest.error());
    if (src_digest != *scratch_digest)
        return std::unexpected(ship_error::ShaMismatch{source, dest, src_digest, *scratch_digest});
    if (auto s = poll(cancel, CancelStage::BeforePromote, dest); !s) return std::unexpected(s.error());
    if (auto s = promote_scratch(std::move(*scratch), to, replace, roads); !s) return std::unexpected(s.error());
    return src_digest;
}

ShipStatusResult write_bytes_via_scratch(std::span<const std::uint8_t> bytes, std::string_view expected_digest,
                                         const fs::path& source, const DeliveryPath& to, CancelCallback cancel,
                                         bool replace, NameRoads* roads, std::vector<MadeFolder>* made) {
    const fs::path dest = to.shown();
    if (auto s = poll(cancel, CancelStage::BeforeScratch, dest); !s) return s;
    if (auto s = create_delivery_folders(to.parent(), made); !s) return std::unexpected(s.error());
    auto scratch = create_scratch_file(to);
    if (!scratch) return std::unexpected(scratch.error());
    if (auto s = poll(cancel, CancelStage::Copying, dest); !s) return s;
    if (auto s = scratch->write_all(bytes); !s) return s;
    if (auto s = scratch->finish(); !s) return s;
    auto digest = hash_delivered_file(scratch->where(), CancelStage::HashingScratch, dest, cancel);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != expected_digest)
        return std::unexpected(ship_error::ShaMismatch{source, dest, std::string(expected_digest), *digest});
    if (auto s = poll(cancel, CancelStage::BeforePromote, dest); !s) return s;
    return promote_scratch(std::move(*scratch), to, replace, roads);
}

ShipResult<ScratchFile> stage_output_file(std::span<const std::uint8_t> bytes, const DeliveryPath& dest,
                                          CancelCallback cancel) {
    if (auto s = poll(cancel, CancelStage::BeforeScratch, dest.shown()); !s) return std::unexpected(s.error());
    auto scratch = create_scratch_file(dest);
    if (!scratch) return scratch;
    if (auto s = scratch->write_all(bytes); !s) return std::unexpected(s.error());
    if (auto s = scratch->finish(); !s) return std::unexpected(s.error());
    return scratch;
}

namespace {

// The maker and the target name of a scratch name:
// ".tavik-ship.{pid}.{counter}[-{key}@{host}].{name}.part".
struct ScratchName {
    ScratchMaker maker;
    std::string_view target;
};

std::optional<ScratchName> parse_scratch_name(std::string_view name) {
    if (!name.starts_with(kScratchPrefix) || !name.ends_with(kScratchSuffix)) return std::nullopt;
    name.remove_prefix(kScratchPrefix.size());
    const auto digits = [&](auto& value, std::string_view ends) {
        const auto r = std::from_chars(name.data(), name.data() + name.size(), value);
        if (r.ec != std::errc() || r.ptr == name.data() || r.ptr == name.data() + name.size() ||
            ends.find(*r.ptr) == std::string_view::npos)
            return false;
        name.remove_prefix(static_cast<std::size_t>(r.ptr - name.data()));
        return true;
    };
    ScratchName out;
    std::uint64_t counter = 0;
    if (!digits(out.maker.pid, ".") || (name.remove_prefix(1), !digits(counter, ".-"))) return std::nullopt;
    if (name.front() == '-') {
        const auto at = name.find('@'), dot = name.find('.');
        if (at == std::string_view::npos || dot == std::string_view::npos || at > dot || at == 1) return std::nullopt;
        out.maker.key = std::string(name.substr(1, at - 1));
        out.maker.host = std::string(name.substr(at + 1, dot - at - 1));
        name.remove_prefix(dot);
    }
    name.remove_prefix(1);  // the dot before the target name
    if (!name.ends_with(kScratchSuffix)) return std::nullopt;
    name.remove_suffix(kScratchSuffix.size());
    out.target = name;
    return out;
}

}  // namespace

std::optional<std::uint32_t> scratch_name_pid(std::string_view name) {
    const auto parsed = parse_scratch_name(name);
    return parsed ? std::optional(parsed->maker.pid) : std::nullopt;
}

std::optional<ScratchMaker> scratch_maker(std::string_view name) {
    const auto parsed = parse_scratch_name(name);
    return parsed ? std::optional(parsed->maker) : std::nullopt;
}

std::optional<std::string_view> scratch_target_name(std::string_view name) {
    const auto parsed = parse_scratch_name(name);
    return parsed ? std::optional(parsed->target) : std::nullopt;
}

bool is_empty_claim(const EntryStat& st) { return st.regular() && st.size == 0; }

namespace {

// Whether the empty file `claim` at the name a dead run's scratch file (`scratch`, in `folder`) was
// made for is that run's claim, which the run made 0600. A volume that keeps modes shows that
// mode; where the claim shows another, it is the run's only on a volume that shows one mode for
// every file, which the scratch file itself tells: shown as the claim is, and set to 0600 before
// it goes, it does not show the new mode there. Never while the scratch file of a run not known
// to have ended, made for the same name, lies beside it: the claim may be that run's, live.
bool dead_runs_claim(const Folder& folder, std::string_view scratch, std::string_view target,
                     const EntryStat& claim) {
    if (!is_empty_claim(claim)) return false;
    const auto names = folder.list();
    if (!names) return false;
    for (const std::string& other : *names) {
        if (other == scratch) continue;
        const auto parsed = parse_scratch_name(other);
        if (parsed && parsed->target == target && scratch_state(parsed->maker, other) != MakerState::Ended)
            return false;
    }
    constexpr mode_t kClaimMode = 0600;
    const auto bits = [](const EntryStat& st) { return st.mode & 07777; };
    if (bits(claim) == kClaimMode) return true;
    const auto file = Entry::in(folder, scratch);
    const auto before = stat_of(file);
    if (!before || bits(*before) != bits(claim)) return false;
    if (const auto set = folder.set_file_mode(scratch, kClaimMode); !set)
        return set.error().code == EPERM || set.error().code == EOPNOTSUPP;
    const auto after = stat_of(file);
    return after && bits(*after) == bits(claim);
}

}  // namespace

void sweep_dead_scratch(const DeliveryPath& folder) {
    const auto remove_dead = [](const DeliveryPath& entry) {
        if (const auto st = entry.stat(); !st || !st->regular()) return;
        // The name's own text, kept while its parts, views into it, are read.
        const std::string name = entry.name.filename().native();
        const auto parsed = parse_scratch_name(name);
        // Only a file whose run is known to have ended goes: one of another machine, of an
        // earlier boot or container, of an earlier version, or of a number in use now, stays
        // for the foreign-file check to name.
        if (!parsed || scratch_state(parsed->maker, name) != MakerState::Ended) return;
        // A process stopped between claiming its file's name and renaming the file over the
        // claim (on a volume without no-replace renames or links) left both: an empty file at
        // the very name the scratch file was made for goes first, with the file, where it can
        // be tied to that run. Any other stays, for the run to name.
        if (!parsed->target.empty()) {
            const std::string target(parsed->target);
            const DeliveryPath claim = entry.parent() / target;
            if (const auto at = claim.stat(); at && dead_runs_claim(entry.folder, name, target, *at))
                (void)claim.folder.remove(claim.name.native());
        }
        (void)entry.folder.remove(entry.name.native());
    };
    (void)walk_entries(folder, [](const fs::path&) { return false; }, remove_dead, [](const DeliveryPath&) {});
}

}  // namespace tavik::ship
