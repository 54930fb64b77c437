#include "ship/ship_executor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/entry.hpp"
#include "core/function_ref.hpp"
#include "core/io.hpp"
#include "core/run_owner.hpp"
#include "core/sha256.hpp"
#include "ship/ship_atmos.hpp"
#include "ship/ship_paths.hpp"
#include "ship/ship_scratch.hpp"

namespace tavik::ship {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutputNames[] = {kManifestFileName, kSha256SumsFileName, kDeliveryNoteFileName};

bool exists_following_links(const DeliveryPath& p) { return p.stat(Follow::Yes).has_value(); }

std::string digest_of(std::string_view text) {
    return sha256_hex(sha256(text_bytes(text)));
}

template <typename T>
std::unexpected<ShipError> ship_failure(T e) {
    return std::unexpected(ShipError{std::move(e)});
}

// A run may go on when nothing blocks a ready plan, or when only QC failures block it and
// the caller allows shipping them.
ShipStatusResult gate(const DeliveryPlan& plan, const ExecuteOptions& options) {
    if (plan.blocked.empty() && plan.readiness == ShipReadiness::Ready) return {};
    if (options.allow_fail && plan_blocked_only_by_qc_fail(plan)) return {};
    return ship_failure(ship_error::NotShippable{plan.blocked});
}

// The folders of a run, each reached through the output folder's descriptor: every file the
// run looks at, reads, writes, renames or removes in the delivery is a name below it, so a
// folder whose full name is longer than the system's path limit takes the same road as any
// other, and a folder renamed meanwhile takes the rest of the run with it.
struct RunPaths {
    Folder out;  // claimed (held against other runs) until the run ends
    DeliveryPath root;
    DeliveryPath sidecar;
    fs::path recorded;  // the output folder as the manifest names it: as it was given
    // The delivery root (device and inode) as the run found it after its first entry: the
    // root is reached by name for each entry, so one moved, or replaced by another of its
    // name, between entries would split the delivery while the record names one folder.
    mutable std::optional<ObjectId> root_seen;
    // The roads the run's files took to their new names, for its record and answer.
    mutable NameRoads roads;
    // The run's record while it writes (a real run's only): what it has put in place so far.
    mutable std::optional<Manifest> progress;
    // The folders the run made, the output folder's own chain among them, each noted as it
    // was made: a run that fails takes away those of them it left empty.
    std::vector<MadeFolder>* made = nullptr;

    // The output folder as the user knows it, which the paths of errors and answers begin with.
    fs::path shown() const { return out.shown(); }
    DeliveryPath below(const fs::path& relative) const { return {out, relative}; }
};

// The sidecar folder, then (when it exists) the delivery root; the first folder that holds
// foreign files ends the check with them. A scratch file of this program among them, which
// the sweep left because its run is not known to have ended, is named for what it is.
ShipStatusResult check_foreign_files(const DeliveryPlan& plan, const RunPaths& paths) {
    for (const DeliveryPath& folder : {paths.sidecar, paths.root}) {
        auto foreign = collect_foreign_files(folder, plan.entries, paths.shown());
        if (!foreign) return std::unexpected(foreign.error());
        for (const fs::path& p : *foreign) {
            const std::string name = p.filename().native();
            if (const auto maker = scratch_maker(name))
                return ship_failure(
                    ship_error::LeftScratch{p, maker->pid, maker->host, scratch_state(*maker, name)});
        }
        if (!foreign->empty()) return ship_failure(ship_error::ForeignFiles{std::move(*foreign)});
    }
    return {};
}

// Two runs writing into one output folder at once would mix their files and both answer
// complete. A run holds the folder (a lock on it that the system drops when the process
// ends, however it ends) from before its first look at the tree until it returns; a second
// run meanwhile is refused. A file system without locks is written without one.
ShipResult<Folder> claim_output_folder(const fs::path& out_dir, std::vector<MadeFolder>* made) {
    auto folder = create_delivery_folders(out_dir, made);
    if (!folder) return folder;
    const fs::path& at = folder->shown();
    if (auto held = folder->lock(true, false); !held) {
        const int err = held.error().code;
        if (err == EWOULDBLOCK) return ship_failure(ship_error::DestinationBusy{at});
        if (err != ENOLCK && err != EOPNOTSUPP && err != EINVAL) return ship_failure(io_failure(at, "flock", err));
    }
    return folder;
}

ShipResult<RunPaths> prepare(const DeliveryPlan& plan, const fs::path& out_dir, const ExecuteOptions& options,
                             std::vector<MadeFolder>* made) {
    if (auto g = gate(plan, options); !g) return std::unexpected(g.error());
    if (auto s = recheck_sources(plan); !s) return std::unexpected(s.error());
    auto out = claim_output_folder(out_dir, made);
    if (!out) return std::unexpected(out.error());
    // The sidecar folder's name in the output folder: "<root stem>__ship".
    const fs::path sidecar = sidecar_dir_for(fs::path(), plan.root);
    return RunPaths{*out, {*out, plan.root}, {*out, sidecar}, out_dir, std::nullopt, {}, std::nullopt, made};
}

// The run is over without its result: the folders it made and left empty are taken away,
// the last made first, and nothing else (a folder that holds anything stays, as do one that was
// there before the run and one the user made at a name the run had made and removed).
void remove_empty_folders_made(const std::vector<MadeFolder>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)it->remove_if_empty();
}

std::unexpected<ShipError> refuse(const fs::path& path, RefusedDestination why) {
    return ship_failure(ship_error::DestinationRefused{path, why});
}

// Every folder the run writes into, below the output folder the user chose, must be a real
// folder or not exist yet: a link there would carry the delivery (and its scratch files)
// out of the output folder. The output folder itself is the user's choice and may be one.
ShipStatusResult check_folders(const DeliveryPlan& plan, const RunPaths& paths) {
    const auto check_chain = [&](const fs::path& relative) -> ShipStatusResult {
        fs::path at;
        for (const auto& part : relative) {
            at /= part;
            const DeliveryPath folder = paths.below(at);
            const auto st = folder.stat();
            if (!st) return {};  // the rest is created by the run
            if (!st->folder()) return refuse(folder.shown(), RefusedDestination::LinkedFolder);
        }
        return {};
    };
    if (auto s = check_chain(paths.sidecar.name); !s) return s;
    for (const auto& entry : plan.entries)
        if (entry.dest.is_relative())
            if (auto s = check_chain(entry.dest.parent_path()); !s) return s;
    return {};
}

// The record in the sidecar folder before the run: none, one that cannot be read, or the
// manifest of an earlier run.
struct EarlierRecord {
    bool present = false;
    std::optional<Manifest> manifest;
};

EarlierRecord earlier_record(const DeliveryPath& sidecar) {
    const DeliveryPath path = sidecar / kManifestFileName;
    const auto st = path.stat();
    if (!st) return {};
    EarlierRecord out{true, std::nullopt};
    if (!st->regular()) return out;
    auto bytes = read_file_prefix(path, kManifestReadLimit + 1);
    if (!bytes || bytes->size() > kManifestReadLimit) return out;
    if (auto m = parse_manifest_json(*bytes)) out.manifest = std::move(*m);
    return out;
}

// The runs under way the earlier record stands for: its own, when it is the record of a run
// that did not finish, after those it names in turn (the latest few).
std::vector<std::string> runs_under_way(const EarlierRecord& earlier) {
    constexpr std::size_t kKept = 8;
    if (!earlier.manifest || earlier.manifest->status != ShipStatus::Incomplete) return {};
    std::vector<std::string> runs = earlier.manifest->earlier_runs;
    if (earlier.manifest->run_id) runs.push_back(*earlier.manifest->run_id);
    if (runs.size() > kKept) runs.erase(runs.begin(), runs.end() - kKept);
    return runs;
}

// A dry run writes its preview only over nothing or over another preview: the record of a
// delivery (complete, blocked or under way) is what verification and a resume go by.
bool dry_run_keeps(const EarlierRecord& earlier) {
    return earlier.present && (!earlier.manifest || earlier.manifest->status != ShipStatus::DryRun);
}

// The entry of the earlier record that says the delivery put a file at `dest` (as the record
// names it): a record of a run that wrote into the tree, and an entry with the digest of what
// was put there. A run under way records a destination only once its file is in place, so a
// name it meant to write but had not yet is nobody's.
struct RecordedDelivery {
    const ManifestEntry* entry = nullptr;
    const DeliveredFile* file = nullptr;  // none in an older record
};

RecordedDelivery recorded_delivery(const EarlierRecord& earlier, const fs::path& dest) {
    RecordedDelivery out;
    if (!earlier.manifest || earlier.manifest->status == ShipStatus::DryRun) return out;
    for (const auto& e : earlier.manifest->entries)
        if (!e.sha256.empty() && same_path(e.dest_path, dest)) out.entry = &e;
    for (const auto& f : earlier.manifest->delivered_files)
        if (same_path(f.dest_path, dest)) out.file = &f;
    return out;
}

// Whether the file `st` is still the one the record says the delivery put there: its size,
// and (where the record holds them) its device and inode; the digest is compared by the caller.
bool same_file_as_recorded(const EntryStat& st, const RecordedDelivery& rec) {
    const FileIdentity now = st.identity();
    if (!rec.file) return now.size == rec.entry->bytes;
    return now == FileIdentity{static_cast<dev_t>(rec.file->device), static_cast<ino_t>(rec.file->inode),
                               rec.entry->bytes};
}

// The digests the earlier record vouches for as one of its outputs: the one it wrote down (or,
// for a finished record of an older run that wrote none down, that of the text it implies),
// and, in the record of a run under way, that of the earlier delivery's output it took over.
// `written`: one of them is of an output a run put in place, not only one it was about to.
struct VouchedOutput {
    std::vector<std::string> digests;
    bool written = false;
};

VouchedOutput vouched_output(const EarlierRecord& earlier, std::string_view name, const DeliveryPath& sidecar) {
    VouchedOutput out;
    if (!earlier.manifest) return out;
    const Manifest& m = *earlier.manifest;
    // A run under way records the digests of its list and note before it puts them in place:
    // only a finished record says they were written.
    const bool finished = m.status != ShipStatus::Incomplete;
    const bool sums = name == kSha256SumsFileName;
    const auto& own = sums ? m.sha256sums_sha256 : m.delivery_note_sha256;
    if (own) out.digests.push_back(*own);
    else if (finished) out.digests.push_back(digest_of(sums ? sha256sums_lines(m, sidecar.shown()) : delivery_note_text(m)));
    out.written = finished && !out.digests.empty();
    if (const auto& taken_over = sums ? m.earlier_sha256sums_sha256 : m.earlier_delivery_note_sha256) {
        out.digests.push_back(*taken_over);
        out.written = true;
    }
    return out;
}

// The digest this run would deliver for an entry: the rewritten `.atmos` text's, or the
// source's.
ShipResult<std::string> delivered_digest(const PlanEntry& entry, CancelCallback cancel) {
    auto text = ship_damf_entry(entry, cancel);
    if (!text) return std::unexpected(text.error());
    if (*text) return digest_of(**text);
    return hash_file_cancellable(entry.source, CancelStage::HashingSource, entry.source, cancel);
}

// The length of what this run delivers for an entry, given its rewritten `.atmos` text.
std::uint64_t delivered_size(const PlanEntry& entry, const std::optional<std::string>& text) {
    return text ? text->size() : entry.bytes;
}

// Whether a file of `size` bytes may be one the run would read to tell whether it is its own:
// one of the length this delivery put there (as its record says) or of the length this run
// would put there. Any other is neither, and is not read: a sparse file of terabytes at a
// delivered name would keep the run reading before it refused it.
ShipResult<bool> worth_reading(std::uint64_t size, const PlanEntry& entry, const RecordedDelivery& rec,
                               CancelCallback cancel) {
    if (rec.entry && size == rec.entry->bytes) return true;
    if (size == entry.bytes && !entry.pointer_rename) return true;
    auto text = ship_damf_entry(entry, cancel);
    if (!text) return std::unexpected(text.error());
    return size == delivered_size(entry, *text);
}

// The same for an output: the length of the text the earlier record implies, where that text has
// a digest the record vouches for; where none has (an older program's text, or the output of
// the delivery a run under way took over), no longer than a record's text could be.
bool output_worth_reading(std::uint64_t size, const EarlierRecord& earlier, std::string_view name,
                          const DeliveryPath& sidecar, const VouchedOutput& vouched) {
    const Manifest& m = *earlier.manifest;
    const std::string implied =
        name == kSha256SumsFileName ? sha256sums_lines(m, sidecar.shown()) : delivery_note_text(m);
    const bool implied_vouched = std::ranges::find(vouched.digests, digest_of(implied)) != vouched.digests.end();
    if (implied_vouched && vouched.digests.size() == 1) return size == implied.size();
    return size <= kManifestReadLimit + implied.size();
}

// The checksum list and the note this run will write, as they read when every entry is
// delivered as planned (neither holds the moment of the run).
struct OutputTexts {
    std::string sums;
    std::string note;
};

ShipResult<OutputTexts> expected_output_texts(const DeliveryPlan& plan, const RunPaths& paths,
                                              const ExecuteOptions& options, CancelCallback cancel) {
    std::vector<ManifestEntry> entries;
    for (const auto& entry : plan.entries) {
        auto text = ship_damf_entry(entry, cancel);
        if (!text) return std::unexpected(text.error());
        auto digest = *text ? ShipResult<std::string>(digest_of(**text))
                            : hash_file_cancellable(entry.source, CancelStage::HashingSource, entry.source, cancel);
        if (!digest) return std::unexpected(digest.error());
        const std::uint64_t bytes = *text ? (*text)->size() : entry.bytes;
        entries.push_back(manifest_entry_for(plan, entry, std::move(*digest), bytes, paths.recorded));
    }
    const Manifest m = build_manifest(plan, std::move(entries), options);
    return OutputTexts{sha256sums_lines(m, paths.sidecar.shown()), delivery_note_text(m)};
}

// An empty file at a name the run would take is what a run of this program leaves when it is
// stopped between claiming a name and renaming its file over the claim (on a volume without
// no-replace renames or links). Where the run cannot tell it for its own dead claim (see
// sweep_dead_scratch), it says an empty file is in the way rather than call it another's.
std::unexpected<ShipError> refuse_other(const DeliveryPath& p, const EntryStat& st, bool recorded) {
    if (is_empty_claim(st)) return refuse(p.shown(), RefusedDestination::LeftClaim);
    return refuse(p.shown(), recorded ? RefusedDestination::Changed : RefusedDestination::NotOurs);
}

// The same for a file at one of the sidecar outputs' names that no record there vouches for:
// nothing tells whose it is, so the refusal says whose it may be and how to clear it.
std::unexpected<ShipError> refuse_other_output(const DeliveryPath& p, const EntryStat& st, bool recorded) {
    if (is_empty_claim(st) || recorded) return refuse_other(p, st, recorded);
    return refuse(p.shown(), RefusedDestination::UnknownOutput);
}

// What a run may write over, found before it writes: the destinations and outputs that hold
// what this delivery put there (as its record says) or already what it would put there; the
// digests it read of those files; and the record's entries of the delivered files it found
// unchanged, which the run's own record keeps until it has dealt with them.
struct Way {
    PathSet replaceable;
    std::map<std::string, std::string> digests;         // by the path shown
    std::map<std::string, ManifestEntry> kept_records;  // by the path shown
    std::vector<DeliveredFile> kept_files;
    // The digests of the list and the note found in place as the delivery's own, as the earlier
    // record vouched for them: the run's record keeps them until its own replace them.
    std::optional<std::string> kept_sums;
    std::optional<std::string> kept_note;
};

// The outputs in the sidecar folder that the run may write over: manifest.json where it is a
// record of this delivery (of any run, a dry run's too), a checksum list or a note whose
// digest the record vouches for (its own, or that of the delivery a run under way took over),
// or one that already reads exactly as this run's will. Any other file there, the user's own
// or an edit of the delivery's, is refused.
ShipStatusResult check_outputs(const DeliveryPlan& plan, const RunPaths& paths, const ExecuteOptions& options,
                               const EarlierRecord& earlier, CancelCallback cancel, Way& way) {
    std::optional<OutputTexts> expected;
    for (std::string_view name : kOutputNames) {
        const DeliveryPath p = paths.sidecar / name;
        const auto there_now = p.stat();
        if (!there_now) continue;
        const EntryStat& st = *there_now;
        if (name == kManifestFileName) {
            if (!earlier.manifest) return refuse_other_output(p, st, false);
            way.replaceable.add(p.shown());
            continue;
        }
        const VouchedOutput vouched = vouched_output(earlier, name, paths.sidecar);
        const auto size = st.size;
        if (!vouched.digests.empty() && output_worth_reading(size, earlier, name, paths.sidecar, vouched)) {
            auto there = hash_delivered_file(p, CancelStage::HashingExistingDest, p.shown(), cancel);
            if (!there && std::holds_alternative<ship_error::Cancelled>(there.error()))
                return std::unexpected(there.error());
            if (there && std::ranges::find(vouched.digests, *there) != vouched.digests.end()) {
                way.replaceable.add(p.shown());
                (name == kSha256SumsFileName ? way.kept_sums : way.kept_note) = *there;
                continue;
            }
        }
        if (!expected) {
            auto texts = expected_output_texts(plan, paths, options, cancel);
            if (!texts) return std::unexpected(texts.error());
            expected = std::move(*texts);
        }
        const std::string& want = name == kSha256SumsFileName ? expected->sums : expected->note;
        if (size != want.size()) return refuse_other_output(p, st, vouched.written);
        auto there = read_file_prefix(p, want.size() + 1);
        if (!there || *there != want) return refuse_other_output(p, st, vouched.written);
        way.replaceable.add(p.shown());
    }
    return {};
}

// Decides, before anything is written, what the run may put its files over. A file at a
// destination may be replaced only when it is still the file this delivery put there (its
// record holds the file's device, inode, size and digest from that moment) or already holds
// exactly what would be delivered there; any other file there is refused, an edit of a
// delivered file too, and so is anything at a destination or sidecar output that is not a
// regular file. The outputs follow the same rule (check_outputs) where the run will write them.
ShipResult<Way> check_destinations(const DeliveryPlan& plan, const RunPaths& paths, const ExecuteOptions& options,
                                   const EarlierRecord& earlier, CancelCallback cancel) {
    for (std::string_view name : kOutputNames) {
        const DeliveryPath p = paths.sidecar / name;
        if (const auto st = p.stat(); st && !st->regular()) return refuse(p.shown(), RefusedDestination::NotAFile);
    }
    Way way;
    for (const auto& entry : plan.entries) {
        const DeliveryPath dest = paths.below(entry.dest);
        const fs::path shown = dest.shown();
        const auto there_now = dest.stat();
        if (!there_now) continue;
        const EntryStat& st = *there_now;
        if (!st.regular()) return refuse(shown, RefusedDestination::NotAFile);
        const RecordedDelivery rec = recorded_delivery(earlier, paths.recorded / entry.dest);
        const auto worth = worth_reading(st.size, entry, rec, cancel);
        if (!worth) return std::unexpected(worth.error());
        if (!*worth) return refuse_other(dest, st, rec.entry != nullptr);
        auto existing = hash_delivered_file(dest, CancelStage::HashingExistingDest, shown, cancel);
        if (!existing && std::holds_alternative<ship_error::Cancelled>(existing.error()))
            return std::unexpected(existing.error());
        const bool same_file = rec.entry && same_file_as_recorded(st, rec);
        // A file the run cannot read back is its own only where it is the very file it put
        // there; a resume then delivers it again.
        if (!existing && same_file && rec.file) {
            way.replaceable.add(shown);
            continue;
        }
        if (existing && same_file && *existing == rec.entry->sha256) {
            way.kept_records.emplace(shown.native(), *rec.entry);
            if (rec.file) way.kept_files.push_back(*rec.file);
        } else {
            auto wanted = delivered_digest(entry, cancel);
            if (!wanted) return std::unexpected(wanted.error());
            if (!existing || *existing != *wanted) return refuse_other(dest, st, rec.entry != nullptr);
        }
        way.digests.emplace(shown.native(), *existing);
        way.replaceable.add(shown);
    }
    // A dry run that leaves a delivery's record as it is writes no output at all.
    if (!(options.dry_run && dry_run_keeps(earlier)))
        if (auto s = check_outputs(plan, paths, options, earlier, cancel, way); !s) return std::unexpected(s.error());
    return way;
}

// Writes the run's record as it stands (Incomplete until the finished run's replaces it).
ShipStatusResult write_progress_record(const RunPaths& paths, bool replace) {
    const DeliveryPath path = paths.sidecar / kManifestFileName;
    const auto json = serialize_manifest(*paths.progress);
    if (!json) return ship_failure(ship_error::ManifestUnwritable{path.shown(), json.error().message});
    auto scratch = create_scratch_file(path);
    if (!scratch) return std::unexpected(scratch.error());
    if (auto s = scratch->write_all(text_bytes(*json)); !s) return s;
    return promote_scratch(std::move(*scratch), path, replace, &paths.roads);
}

// Before a run writes into the delivery tree it records, as an Incomplete manifest, what it
// is about to deliver; each destination counts as the run's own only once its file is in
// place and the record updated with it (note_delivered). Should the run be stopped, that
// record lets a later run or resume tell the files it wrote from anybody else's. The files of
// an earlier run found unchanged keep their entries until this run has dealt with them, and
// the earlier delivery's list and note found in place keep their digests, so that a run after
// a stopped re-delivery knows them as the delivery's own. The finished run's manifest
// replaces the record.
ShipStatusResult record_run_in_progress(const DeliveryPlan& plan, const RunPaths& paths,
                                        const ExecuteOptions& options, const EarlierRecord& earlier, const Way& way) {
    std::vector<ManifestEntry> entries;
    for (const auto& entry : plan.entries) {
        const auto kept = way.kept_records.find(paths.below(entry.dest).shown().native());
        if (kept != way.kept_records.end()) entries.push_back(kept->second);
        else entries.push_back(manifest_entry_for(plan, entry, "", entry.bytes, paths.recorded));
    }
    Manifest manifest = build_manifest(plan, std::move(entries), options);
    manifest.status = ShipStatus::Incomplete;
    manifest.delivered_files = way.kept_files;
    manifest.earlier_runs = runs_under_way(earlier);
    manifest.earlier_sha256sums_sha256 = way.kept_sums;
    manifest.earlier_delivery_note_sha256 = way.kept_note;
    paths.progress = std::move(manifest);
    if (auto s = create_delivery_folders(paths.sidecar, paths.made); !s) return std::unexpected(s.error());
    return write_progress_record(paths, way.replaceable.contains((paths.sidecar / kManifestFileName).shown()));
}

// The file at `dest` as the record names it (`recorded`): its device and inode now that it is
// in place, in place of what an earlier run recorded there. An error where it cannot be looked
// at: a file the run cannot name is not recorded as its own.
ShipStatusResult note_delivered(const DeliveryPath& dest, const fs::path& recorded, std::vector<DeliveredFile>& files) {
    const auto now = stat_of(Entry::below(dest.folder, dest.name, Follow::No));
    if (!now) return std::unexpected(io_failure(dest.shown(), "metadata", now.error().error()));
    const FileIdentity id = now->identity();
    std::erase_if(files, [&](const DeliveredFile& f) { return same_path(f.dest_path, recorded); });
    files.push_back({recorded, static_cast<std::uint64_t>(id.device), static_cast<std::uint64_t>(id.inode)});
    return {};
}

const ManifestEntry* master_entry(const Manifest& m) {
    const auto it = std::find_if(m.entries.begin(), m.entries.end(),
                                 [](const ManifestEntry& e) { return e.role == entry_role_text(EntryRole::Admbwf); });
    return it == m.entries.end() ? nullptr : &*it;
}

// Files this plan does not deliver, found in the tree, of which one is the master the earlier
// record says its run put there, and still the very file it put there (its device, inode and
// size as recorded): that delivery under other names, a field such as the track title having
// changed since. Refused as the earlier delivery's rather than as a stranger's file.
ShipError earlier_delivery_or(ShipError foreign, const RunPaths& paths, const EarlierRecord& earlier) {
    const auto* found = std::get_if<ship_error::ForeignFiles>(&foreign);
    if (!found || !earlier.manifest) return foreign;
    const ManifestEntry* master = master_entry(*earlier.manifest);
    if (!master) return foreign;
    for (const fs::path& p : found->paths) {
        const fs::path relative = p.lexically_relative(paths.shown());
        if (relative.empty() || !same_path(paths.recorded / relative, master->dest_path)) continue;
        const RecordedDelivery rec = recorded_delivery(earlier, master->dest_path);
        const auto st = paths.below(relative).stat();
        if (rec.entry && rec.file && st && st->regular() && same_file_as_recorded(*st, rec))
            return ship_error::EarlierDelivery{p, (paths.sidecar / kManifestFileName).shown()};
    }
    return foreign;
}

// Everything a run checks and records before it writes into the delivery tree; the
// destinations and outputs it may replace.
ShipResult<Way> make_way(const DeliveryPlan& plan, const RunPaths& paths, const ExecuteOptions& options,
                         const EarlierRecord& earlier, CancelCallback cancel) {
    if (auto s = check_foreign_files(plan, paths); !s)
        return std::unexpected(earlier_delivery_or(std::move(s.error()), paths, earlier));
    auto way = check_destinations(plan, paths, options, earlier, cancel);
    if (!way) return way;
    if (!options.dry_run) {
        if (auto s = record_run_in_progress(plan, paths, options, earlier, *way); !s)
            return std::unexpected(s.error());
        way->replaceable.add((paths.sidecar / kManifestFileName).shown());  // the record just written
    }
    return way;
}

// The root is still the folder the run's first entry went into (or there is none yet, as in
// a dry run); a root first seen here is taken as the run's.
ShipStatusResult check_root(const RunPaths& paths) {
    std::optional<ObjectId> now;
    if (const auto st = paths.root.stat()) now = st->object();
    else if (st.error().code != ENOENT) return std::unexpected(io_failure(paths.root.shown(), "metadata", st.error().code));
    if (!paths.root_seen) {
        paths.root_seen = now;
        return {};
    }
    if (now != paths.root_seen) return ship_failure(ship_error::FolderMoved{paths.root.shown(), false});
    return {};
}

// The record names every file under the output folder's name and the root's: it is written
// only where those names still lead to the folders the run wrote into.
ShipStatusResult check_run_folders(const RunPaths& paths) {
    const auto named = paths.out.still_named();
    if (!named) return std::unexpected(io_failure(paths.out.shown(), "open_dir", named.error().code));
    if (!*named) return ship_failure(ship_error::FolderMoved{paths.out.shown(), true});
    return check_root(paths);
}

ShipResult<ExecuteOutcome> finish(const DeliveryPlan& plan, std::vector<ManifestEntry> entries,
                                  const ExecuteOptions& options, const RunPaths& paths,
                                  const EarlierRecord& earlier, const PathSet& replaceable, CancelCallback cancel) {
    const DeliveryPath& sidecar = paths.sidecar;
    Manifest manifest = build_manifest(plan, std::move(entries), options);
    if (paths.progress) manifest.delivered_files = paths.progress->delivered_files;
    manifest.earlier_runs = paths.progress ? paths.progress->earlier_runs : runs_under_way(earlier);
    if (options.dry_run && dry_run_keeps(earlier)) {
        ExecuteOutcome outcome{manifest, {}, {}, {}};
        outcome.note = fmt::format("dry run: nothing written; {} holds the record of a delivery, which a dry run "
                                   "leaves as it is",
                                   path_text(sidecar.shown() / kManifestFileName));
        outcome.note_kind = ship_note::kDryRunKeptRecord;
        return outcome;
    }
    if (auto s = check_run_folders(paths); !s) return std::unexpected(s.error());
    if (paths.progress) {
        // The list and the note count as the delivery's own once in place: their digests are
        // recorded before they are put there.
        paths.progress->sha256sums_sha256 = digest_of(sha256sums_lines(manifest, sidecar.shown()));
        paths.progress->delivery_note_sha256 = digest_of(delivery_note_text(manifest));
        if (auto s = write_progress_record(paths, true); !s) return std::unexpected(s.error());
    }
    auto outcome = write_delivery_outputs(manifest, sidecar, cancel, replaceable, paths.roads, paths.made);
    if (!outcome || options.dry_run || !earlier.manifest || earlier.manifest->status != ShipStatus::Complete)
        return outcome;
    const ManifestEntry* was = master_entry(*earlier.manifest);
    const ManifestEntry* now = master_entry(outcome->manifest);
    if (was && now && was->sha256 != now->sha256)
        outcome->note = fmt::format("replaced the complete delivery of another master ({}, sha256 {})",
                                    path_text(was->source_path), was->sha256);
    if (outcome->note) outcome->note_kind = ship_note::kReplacedDelivery;
    return outcome;
}

// What a run does with one entry: given its destination and, for a DAMF `.atmos` text, the
// rewritten text, it delivers (or hashes) the entry and returns the digest to record.
using EntryStep = FunctionRef<ShipResult<std::string>(const PlanEntry&, const DeliveryPath& dest,
                                                      const std::optional<std::string>& text)>;

// Every entry in plan order: the between-entries poll, the `.atmos` rewrite, the step, and
// the manifest entry (a rewritten text recorded with its own length).
ShipResult<std::vector<ManifestEntry>> handle_entries(const DeliveryPlan& plan, const RunPaths& paths,
                                                      CancelCallback cancel, EntryStep step) {
    std::vector<ManifestEntry> out;
    for (const auto& entry : plan.entries) {
        const DeliveryPath dest = paths.below(entry.dest);
        if (auto c = poll_cancel(cancel, CancelStage::BetweenEntries, dest.shown()))
            return std::unexpected(std::move(*c));
        auto text = ship_damf_entry(entry, cancel);
        if (!text) return std::unexpected(text.error());
        auto digest = step(entry, dest, *text);
        if (!digest) return std::unexpected(digest.error());
        if (auto s = check_root(paths); !s) return std::unexpected(s.error());
        const std::uint64_t bytes = *text ? (*text)->size() : entry.bytes;
        out.push_back(manifest_entry_for(plan, entry, std::move(*digest), bytes, paths.recorded));
        if (paths.progress) {
            // The file is in place: from now on it is the delivery's own, as the record says.
            if (auto s = note_delivered(dest, out.back().dest_path, paths.progress->delivered_files); !s)
                return std::unexpected(s.error());
            paths.progress->entries[out.size() - 1] = out.back();
            if (auto s = write_progress_record(paths, true); !s) return std::unexpected(s.error());
        }
    }
    return out;
}

// The stamp of the master as it was checked, for the master's entry; none for the others.
std::optional<FileStamp> checked_stamp(const PlanEntry& entry, const ExecuteOptions& options) {
    return entry.role == EntryRole::Admbwf ? options.master_stamp : std::nullopt;
}

// A source hashed where it lies (a dry run, a resume that finds it delivered): the digest
// stands for the master only while the master is still the file that was checked.
ShipResult<std::string> hash_source(const PlanEntry& entry, const ExecuteOptions& options, CancelCallback cancel) {
    const auto want = checked_stamp(entry, options);
    const bool began_as_checked = !want || file_stamp(entry.source) == want;
    auto digest = hash_file_cancellable(entry.source, CancelStage::HashingSource, entry.source, cancel);
    if (!digest || !want) return digest;
    if (!began_as_checked) return ship_failure(ship_error::ChangedWhileDelivered{entry.source, true});
    auto same = still_the_bytes_copied(entry.source, *want, *digest, cancel);
    if (!same) return std::unexpected(same.error());
    if (!*same) return std::unexpected(not_as_copied(entry.source, true));
    return digest;
}

// Fresh run and dry run: every entry copied (or only hashed, in a dry run).
ShipResult<std::vector<ManifestEntry>> fresh_entries(const DeliveryPlan& plan, const RunPaths& paths,
                                                     const ExecuteOptions& options, const Way& way,
                                                     CancelCallback cancel) {
    const PathSet& replaceable = way.replaceable;
    const bool dry_run = options.dry_run;
    auto step = [&](const PlanEntry& entry, const DeliveryPath& dest,
                    const std::optional<std::string>& text) -> ShipResult<std::string> {
        const bool replace = replaceable.contains(dest.shown());
        if (text) {
            std::string digest = digest_of(*text);
            if (!dry_run) {
                if (auto s = write_bytes_via_scratch(text_bytes(*text), digest, entry.source, dest, cancel, replace,
                                                     &paths.roads, paths.made);
                    !s)
                    return std::unexpected(s.error());
            }
            return digest;
        }
        if (dry_run) return hash_source(entry, options, cancel);
        return copy_file_via_scratch(entry.source, dest, cancel, replace, checked_stamp(entry, options), &paths.roads,
                                     paths.made);
    };
    return handle_entries(plan, paths, cancel, step);
}

// A resume: what already matches at its destination stays; the rest is delivered, over
// what is there only where the run may replace it. Its records say it continued a delivery
// ("resumed_from") only where that delivery's record lies in this folder: asked to resume
// where there is none (another destination, the record lost) or only a dry run's, it is a
// fresh delivery and names no run it did not take over.
ShipResult<ExecuteOutcome> ship_entries(const DeliveryPlan& plan, const RunPaths& paths, const ExecuteOptions& asked,
                                        CancelCallback cancel) {
    const EarlierRecord earlier = earlier_record(paths.sidecar);
    ExecuteOptions options = asked;
    options.resume = earlier.manifest && earlier.manifest->status != ShipStatus::DryRun;
    auto way = make_way(plan, paths, options, earlier, cancel);
    if (!way) return std::unexpected(way.error());
    auto step = [&](const PlanEntry& entry, const DeliveryPath& dest,
                    const std::optional<std::string>& text) -> ShipResult<std::string> {
        // A file the run looked at before it wrote anything was read then.
        const auto read = way->digests.find(dest.shown().native());
        auto existing = read != way->digests.end() ? ShipResult<std::optional<std::string>>(read->second)
                                                   : hash_existing_destination(dest, cancel, delivered_size(entry, text));
        if (!existing) return std::unexpected(existing.error());
        const bool replace = way->replaceable.contains(dest.shown());
        if (text) {
            std::string digest = digest_of(*text);
            if (*existing != digest && !options.dry_run) {
                if (auto s = write_bytes_via_scratch(text_bytes(*text), digest, entry.source, dest, cancel, replace,
                                                     &paths.roads, paths.made);
                    !s)
                    return std::unexpected(s.error());
            }
            return digest;
        }
        if (*existing) {
            auto src = hash_source(entry, options, cancel);
            if (!src || *src == **existing) return src;
        }
        if (options.dry_run) return hash_source(entry, options, cancel);
        return copy_file_via_scratch(entry.source, dest, cancel, replace, checked_stamp(entry, options), &paths.roads,
                                     paths.made);
    };
    auto entries = handle_entries(plan, paths, cancel, step);
    if (!entries) return std::unexpected(entries.error());
    return finish(plan, std::move(*entries), options, paths, earlier, way->replaceable, cancel);
}

// A fresh run, a dry run, or a resume when asked.
ShipResult<ExecuteOutcome> run_delivery(const DeliveryPlan& plan, const RunPaths& paths,
                                        const ExecuteOptions& options, CancelCallback cancel, bool resume) {
    if (auto s = check_folders(plan, paths); !s) return std::unexpected(s.error());
    // A copy that died with its process left a scratch file (and, where it was taking its
    // name, the claim of that name) that nothing else removes; gone before the run looks at
    // what the folders hold.
    sweep_dead_scratch(paths.sidecar);
    sweep_dead_scratch(paths.root);
    if (resume) return ship_entries(plan, paths, options, cancel);
    const EarlierRecord earlier = earlier_record(paths.sidecar);
    auto way = make_way(plan, paths, options, earlier, cancel);
    if (!way) return std::unexpected(way.error());
    auto entries = fresh_entries(plan, paths, options, *way, cancel);
    if (!entries) return std::unexpected(entries.error());
    return finish(plan, std::move(*entries), options, paths, earlier, way->replaceable, cancel);
}

ShipResult<ExecuteOutcome> run_and_tidy(const DeliveryPlan& plan, const fs::path& out_dir,
                                        const ExecuteOptions& given, CancelCallback cancel, bool resume) {
    ExecuteOptions options = given;
    if (options.run_id.empty()) options.run_id = make_run_id();
    std::vector<MadeFolder> made;
    auto paths = prepare(plan, out_dir, options, &made);
    auto outcome = paths ? run_delivery(plan, *paths, options, cancel, resume)
                         : ShipResult<ExecuteOutcome>(std::unexpected(paths.error()));
    if (!outcome) remove_empty_folders_made(made);
    return outcome;
}

}  // namespace

std::expected<std::string, PrefixReadError> read_file_prefix(const DeliveryPath& at, std::size_t limit) {
    auto file = at.open_read(Follow::Yes);
    if (!file) return std::unexpected(PrefixReadError{"open_ro", file.error()});
    std::string out;
    std::vector<std::byte> buf(kShipBufferBytes);
    while (out.size() < limit) {
        const std::size_t want = std::min(buf.size(), limit - out.size());
        auto n = file->read_some(std::span<std::byte>(buf.data(), want));
        if (!n) return std::unexpected(PrefixReadError{"read", n.error()});
        if (*n == 0 && file->medium_failed()) return std::unexpected(PrefixReadError{"read", eof_error()});
        if (*n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return out;
}

namespace {

// Whether a record's destinations are this plan's, below the output folder: another run reaches
// the folder under a name of its own (a share mounted elsewhere on another machine, a link to
// the folder), and its record names the files under it. Each recorded path must end with its
// entry's destination, below one folder name common to all of them; a destination the plan
// gives as a whole path is compared whole.
bool same_destinations_below_output_folder(std::span<const PlanEntry> entries, std::span<const fs::path> recorded) {
    // Components as same_path counts them: no empty or "." ones.
    const auto counted = [](const fs::path& p) {
        std::vector<fs::path> out;
        for (const fs::path& c : p)
            if (!c.empty() && c != ".") out.push_back(c);
        return out;
    };
    if (entries.size() != recorded.size()) return false;
    std::optional<fs::path> folder;  // the other run's name for the output folder
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const fs::path& planned = entries[i].dest;
        if (planned.is_absolute()) {
            if (!same_path(planned, recorded[i])) return false;
            continue;
        }
        const std::vector<fs::path> parts = counted(recorded[i]);
        const std::size_t depth = counted(planned).size();
        if (depth == 0 || parts.size() <= depth) return false;
        fs::path head, tail;
        for (std::size_t k = 0; k < parts.size(); ++k) (k < parts.size() - depth ? head : tail) /= parts[k];
        if (!same_path(tail, planned)) return false;
        if (folder && !same_path(*folder, head)) return false;
        folder = std::move(head);
    }
    return true;
}

}  // namespace

std::optional<ExecuteOutcome> completed_by_another_run(const DeliveryPlan& plan, const fs::path& out_dir,
                                                       std::string_view run_id, CancelCallback cancel) {
    if (run_id.empty()) return std::nullopt;
    auto out = Folder::open(out_dir);
    if (!out) return std::nullopt;
    const DeliveryPath sidecar(*out, sidecar_dir_for(fs::path(), plan.root));
    const DeliveryPath manifest_file = sidecar / kManifestFileName;
    const auto bytes = read_file_prefix(manifest_file, kManifestReadLimit + 1);
    if (!bytes || bytes->size() > kManifestReadLimit) return std::nullopt;
    const auto manifest = parse_manifest_json(*bytes);
    if (!manifest || manifest->status != ShipStatus::Complete) return std::nullopt;
    // Written by another run that found this one's record in its place: after this run had
    // begun, whatever the clocks of this machine and of the volume say.
    if (manifest->run_id == run_id || std::ranges::find(manifest->earlier_runs, run_id) == manifest->earlier_runs.end())
        return std::nullopt;
    // And a delivery of this plan: its files where this plan puts them, and its master the
    // master this run was to deliver.
    if (!same_destinations_below_output_folder(plan.entries, manifest_destination_paths(*manifest)))
        return std::nullopt;
    const auto master = std::ranges::find(plan.entries, EntryRole::Admbwf, &PlanEntry::role);
    const ManifestEntry* delivered = master_entry(*manifest);
    if (master == plan.entries.end() || !delivered) return std::nullopt;
    const auto digest = hash_file_cancellable(master->source, CancelStage::HashingSource, master->source, cancel);
    if (!digest || *digest != delivered->sha256) return std::nullopt;
    ExecuteOutcome outcome{*manifest, manifest_file.shown(), (sidecar / kSha256SumsFileName).shown(),
                           (sidecar / kDeliveryNoteFileName).shown()};
    outcome.note = fmt::format("the delivery is complete: another run wrote it to the end while this one was writing ({})",
                               path_text(outcome.manifest_path));
    outcome.note_kind = ship_note::kCompletedByAnotherRun;
    return outcome;
}

ShipStatusResult recheck_sources(const DeliveryPlan& plan) {
    if (plan.entries.empty()) return ship_failure(ship_error::NoEntries{});
    for (const auto& e : plan.entries) {
        const auto now = read_fingerprint(e.source);
        if (!now) return ship_failure(ship_error::SourceMissing{e.source});
        const bool master = e.role == EntryRole::Admbwf;
        const std::uint64_t was_bytes = master ? plan.fingerprint.bytes : e.bytes;
        const std::uint64_t was_mtime = master ? plan.fingerprint.mtime_secs : 0;
        if (now->bytes != was_bytes || (was_mtime != 0 && was_mtime != now->mtime_secs))
            return ship_failure(ship_error::SourceChanged{e.source, was_bytes, static_cast<std::int64_t>(was_mtime),
                                                  now->bytes, static_cast<std::int64_t>(now->mtime_secs)});
    }
    return {};
}

bool is_sidecar_output_name(const fs::path& p) {
    const std::string name = p.filename().native();
    return std::find(std::begin(kOutputNames), std::end(kOutputNames), name) != std::end(kOutputNames);
}

ShipStatusResult scan_destination_tree(const DeliveryPath& folder, std::span<const fs::path> expected,
                                       std::vector<fs::path>& foreign) {
    auto go_on = [](const fs::path&) { return false; };
    auto check = [&](const fs::path& path) {
        if (!is_sidecar_output_name(path) && !contains_path(expected, path)) foreign.push_back(path);
    };
    if (auto stop = walk_tree(folder, go_on, check))
        return ship_failure(io_failure(stop->path, stop->operation, stop->err));
    return {};
}

ShipResult<std::vector<fs::path>> collect_foreign_files(const DeliveryPath& folder, std::span<const PlanEntry> entries,
                                                        const fs::path& out_dir) {
    std::vector<fs::path> foreign;
    if (!exists_following_links(folder)) return foreign;
    const auto expected = planned_destinations(entries, out_dir);
    if (auto s = scan_destination_tree(folder, expected, foreign); !s) return std::unexpected(s.error());
    return foreign;
}

ShipResult<std::optional<std::string>> ship_damf_entry(const PlanEntry& entry, CancelCallback cancel) {
    if (!entry.pointer_rename) return std::optional<std::string>();
    if (!exists_following_links(entry.source)) return ship_failure(ship_error::SourceMissing{entry.source});
    if (auto c = poll_cancel(cancel, CancelStage::HashingSource, entry.source)) return std::unexpected(std::move(*c));
    // One byte over the limit, so that an oversized text fails the rewrite's size test.
    auto text = read_file_prefix(entry.source, kAtmosTextLimit + 1);
    if (!text) return ship_failure(io_failure(entry.source, text.error().operation, text.error().error));
    auto rewritten = rewrite_atmos_pointers(*text, *entry.pointer_rename);
    if (!rewritten) return ship_failure(ship_error::DamfPointer{entry.source, rewritten.error().message});
    return std::optional<std::string>(std::move(*rewritten));
}

ManifestEntry manifest_entry_for(const DeliveryPlan& plan, const PlanEntry& entry, std::string digest,
                                 std::uint64_t bytes, const fs::path& out_dir) {
    const bool master = entry.role == EntryRole::Admbwf;
    return ManifestEntry{std::string(entry_role_text(entry.role)),
                         entry.source,
                         out_dir / entry.dest,
                         bytes,
                         std::move(digest),
                         master ? plan.qc : std::nullopt,
                         entry.pairing,
                         master ? plan.stereo : std::nullopt};
}

ShipResult<ExecuteOutcome> execute_delivery(const DeliveryPlan& plan, const fs::path& out_dir,
                                            const ExecuteOptions& options, CancelCallback cancel) {
    return run_and_tidy(plan, out_dir, options, cancel, options.resume);
}

ShipResult<ExecuteOutcome> resume_delivery(const DeliveryPlan& plan, const fs::path& out_dir,
                                           const ExecuteOptions& options, CancelCallback cancel) {
    return run_and_tidy(plan, out_dir, options, cancel, true);
}

}  // namespace tavik::ship
