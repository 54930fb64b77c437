/*
 * Turns a ShipError into what a caller shows or decides by: its text, its kind of failure and the
 * one path it is about. Those three functions each visit the variant with one lambda for each
 * alternative and no catch-all, so a new alternative does not compile until all three answer for
 * it. The errno that io_failure stores in an Io error later decides both its kind and whether it
 * names a path, so it must be kept along with the text. poll_cancel makes the error for a run its
 * caller stops.
 */
#include "ship/ship_errors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/overloaded.hpp"

#include "core/io.hpp"
#include "ship/ship_scratch_name.hpp"

namespace tavik::ship {

// The names are found by the enum's number, so they must stand in the order of CancelStage:
// Verifying is 8 and takes the ninth name, "verifying". A number past the end gives
// "between_entries" instead of reading outside the array.
std::string_view cancel_stage_name(CancelStage s) {
    static constexpr std::string_view kNames[] = {
        "between_entries", "before_scratch",        "copying",        "hashing_source", "hashing_scratch",
        "hashing_existing_dest", "before_promote", "before_manifest", "verifying",
    };
    const auto i = static_cast<std::size_t>(s);
    return i < std::size(kNames) ? kNames[i] : "between_entries";
}

namespace {

// Whose the scratch file is, as far as this machine can tell, and how to clear it.
std::string left_scratch_text(const ship_error::LeftScratch& l) {
    // The shared advice is conditional because removing a scratch file that is still being written
    // would break the other delivery. The Running text words its own, since there a writer is a
    // real possibility.
    constexpr std::string_view kClear = "if no delivery is writing there, remove it, then ship again";
    const std::string path = path_text(l.path);
    // The switch has no default, so a compiler that warns about unhandled enum values can point
    // out a new state. Unknown leaves the switch for the text below it, as would a value outside
    // the enum.
    switch (l.state) {
        case MakerState::Ended:
            return fmt::format("{} is the scratch file of a stopped delivery (process {} of this computer), which "
                               "could not be removed; {}",
                               path, l.pid, kClear);
        case MakerState::Running:
            // The number may be that delivery's, still writing, as well as another program's.
            return fmt::format("{} is a scratch file of process {} of this computer, which is running and may be "
                               "the delivery writing that file; once no delivery is writing there, remove it, "
                               "then ship again",
                               path, l.pid);
        case MakerState::OtherBootOrContainer:
            return fmt::format("{} is the scratch file of a delivery on {} before it was started again, or in "
                               "another of its containers (process {}), and this computer cannot tell whether "
                               "that delivery has ended; {}",
                               path, l.host, l.pid, kClear);
        case MakerState::OtherMachine:
            // Without a host name the sentence would have a gap where the computer is named, so it
            // says "another computer" instead.
            if (l.host.empty())
                return fmt::format("{} is the scratch file of a delivery on another computer (process {}), and "
                                   "this computer cannot tell whether that delivery has ended; {}",
                                   path, l.pid, kClear);
            return fmt::format("{} is the scratch file of a delivery on {} (process {}), and this computer cannot "
                               "tell whether that delivery has ended; {}",
                               path, l.host, l.pid, kClear);
        case MakerState::Unknown: break;
    }
    return fmt::format("{} is the scratch file of a stopped delivery of an earlier version (process {}), which does "
                       "not say what computer it ran on; {}",
                       path, l.pid, kClear);
}

}  // namespace

// std::visit needs the same return type from each lambda, here std::string, which is why the fixed
// texts are wrapped in one. Paths go through path_text before they are put into a message.
std::string fmt_ship_error(const ShipError& e) {
    using namespace ship_error;
    return std::visit(
        Overloaded{
            [](const ForeignFiles& f) {
                // The first path tells the user where to look; the count alone does not.
                return fmt::format("destination tree has {} foreign file(s), first {}; refusing to ship",
                                   f.paths.size(), f.paths.empty() ? std::string() : path_text(f.paths.front()));
            },
            [](const Cancelled& c) {
                // The stage appears by its name, not its number: a stop at CancelStage::Copying,
                // which is 2, reads "at stage copying".
                return fmt::format("cancelled by caller at stage {} on {}", cancel_stage_name(c.stage),
                                   path_text(c.path));
            },
            [](const SourceChanged& c) {
                // Size and time are both shown because either may be the only difference: a file
                // rewritten at the same length has equal byte counts and differs in mtime alone.
                return fmt::format(
                    "source changed between plan and ship: {} (was {} bytes / mtime {}, now {} bytes / mtime {})",
                    path_text(c.path), c.was_bytes, c.was_mtime, c.now_bytes, c.now_mtime);
            },
            [](const SourceMissing& m) { return fmt::format("source missing: {}", path_text(m.path)); },
            [](const NotShippable& n) {
                // The separator goes in only once there is text before it, so two reasons with
                // texts A and B read "plan not shippable (2): A; B". The number counts the block
                // reasons, while the texts come from profile_block_texts.
                std::string texts;
                for (const auto& t : profile_block_texts(n.blocked)) {
                    if (!texts.empty()) texts += "; ";
                    texts += t;
                }
                return fmt::format("plan not shippable ({}): {}", n.blocked.size(), texts);
            },
            [](const NoEntries&) { return std::string("plan has no entries: nothing to ship"); },
            [](const ShaMismatch& m) {
                // The expected and actual digests stay in the error and are left out of the text,
                // which names the two files.
                return fmt::format("SHA-256 mismatch after copy: src={} dest={}", path_text(m.source),
                                   path_text(m.dest));
            },
            [](const Io& io) { return fmt::format("io error on {} ({}): {}", path_text(io.path), io.operation, io.error); },
            [](const DamfPointer& d) {
                return fmt::format("refusing to ship DAMF: cannot point {} at the renamed siblings: {}",
                                   path_text(d.atmos_source), d.error);
            },
            [](const DestinationRefused& d) {
                // The reasons that need advice of their own return here. NotOurs breaks out to the
                // plain sentence after the switch, which also keeps the lambda returning a string
                // for a value outside the enum.
                switch (d.why) {
                    case RefusedDestination::LinkedFolder:
                        return fmt::format("{} is a link or not a folder; refusing to ship into it", path_text(d.path));
                    case RefusedDestination::NotAFile:
                        return fmt::format("{} is not a regular file; refusing to ship over it", path_text(d.path));
                    case RefusedDestination::Changed:
                        return fmt::format("{} is not as this delivery wrote it: it was changed since; refusing to "
                                           "replace it",
                                           path_text(d.path));
                    case RefusedDestination::LeftClaim:
                        return fmt::format("{} is an empty file of the kind a delivery leaves when it is stopped "
                                           "while taking that name; if no delivery is writing there, remove it, then "
                                           "ship again",
                                           path_text(d.path));
                    case RefusedDestination::UnknownOutput:
                        return fmt::format("{} was not written by this delivery: the user, another program or a "
                                           "delivery whose record is gone may have put it there; move it away or "
                                           "remove it, then ship again",
                                           path_text(d.path));
                    case RefusedDestination::NotOurs: break;
                }
                return fmt::format("{} was not written by this delivery; refusing to replace it", path_text(d.path));
            },
            [](const ChangedWhileDelivered& c) {
                // For the master the fixed text is used and the path is left out; any other source
                // is named, since a delivery can have several.
                if (c.master) return std::string(kMasterChangedText);
                return fmt::format("{} changed while it was delivered", path_text(c.path));
            },
            [](const DestinationBusy& b) {
                return fmt::format("another delivery is writing into {}; try again once it has ended",
                                   path_text(b.path));
            },
            [](const FolderMoved& m) {
                // The flag only chooses the words; the path is the folder concerned in both cases.
                return fmt::format("the {} {} was moved or replaced while the delivery was written",
                                   m.output_folder ? "output folder" : "delivery folder", path_text(m.path));
            },
            [](const NameTaken& n) {
                return fmt::format("another file took the name {} while the delivery was written; it was left as "
                                   "it is, and this delivery's file was not put in its place",
                                   path_text(n.path));
            },
            [](const ManifestUnwritable& m) {
                // Worded in the same pattern as an Io error, with the JSON step standing where the
                // operation would be, although no errno is involved.
                return fmt::format("io error on {} ({}): {}", path_text(m.path), kManifestJsonStep, m.error);
            },
            [](const LeftScratch& l) { return left_scratch_text(l); },
            [](const EarlierDelivery& d) {
                return fmt::format("{} is the master of an earlier delivery into this folder, as its manifest {} "
                                   "records, under a name this delivery does not give it; choose another output "
                                   "folder, or move the earlier delivery away, then ship again",
                                   path_text(d.path), path_text(d.manifest));
            },
        },
        e);
}

// The errno is kept beside its message because ship_failure_kind and ship_error_subject sort the
// error by number, never by text. The operation is copied into a string, so the caller's view need
// not outlive the call.
ShipError io_failure(const std::filesystem::path& path, std::string_view operation, int err) {
    return ship_error::Io{path, io_error(err).message, std::string(operation), err};
}

// Keeps the message core already made instead of building one from the errno, which may be 0 when
// no system call was behind the error.
ShipError io_failure(const std::filesystem::path& path, std::string_view operation, const Error& error) {
    return ship_error::Io{path, error.message, std::string(operation), error.os};
}

// Returns a reference to a constant that lasts as long as the program, so callers may keep it.
// Each lambda states Row as its return type for that reason: left to deduction it would return a
// copy, and the reference handed out would point at a temporary.
const FailureKind& ship_failure_kind(const ShipError& e) {
    using namespace ship_error;
    using namespace ship_kind;
    using Row = const FailureKind&;
    return std::visit(
        Overloaded{
            [](const ForeignFiles&) -> Row { return kNotOurs; },
            [](const Cancelled&) -> Row { return kCancelled; },
            [](const SourceChanged&) -> Row { return failure_kind::kSourceChanged; },
            [](const ChangedWhileDelivered&) -> Row { return failure_kind::kSourceChanged; },
            [](const SourceMissing&) -> Row { return kSourceMissing; },
            [](const NotShippable& n) -> Row {
                // One missing source is enough, whatever else blocks the plan: reasons of which
                // only the third is SourceMissing still give kSourceGone. With no reasons at all
                // the answer is kRefused.
                const bool gone = std::any_of(n.blocked.begin(), n.blocked.end(), [](const ProfileBlock& b) {
                    return std::holds_alternative<block::SourceMissing>(b.reason);
                });
                return gone ? kSourceGone : kRefused;
            },
            [](const NoEntries&) -> Row { return kRefused; },
            [](const ShaMismatch&) -> Row { return kCopyMismatch; },
            [](const Io& io) -> Row { return failure_kind_of(ErrorCode::Os, io.os); },
            [](const DamfPointer&) -> Row { return kDamfPointer; },
            [](const DestinationRefused& d) -> Row {
                // Only an empty claim and a file changed since have kinds of their own. The other
                // reasons share kNotOurs and differ in their text alone.
                switch (d.why) {
                    case RefusedDestination::LeftClaim: return kLeftClaim;
                    case RefusedDestination::Changed: return kChangedSince;
                    case RefusedDestination::LinkedFolder:
                    case RefusedDestination::NotAFile:
                    case RefusedDestination::UnknownOutput:
                    case RefusedDestination::NotOurs: break;
                }
                return kNotOurs;
            },
            [](const DestinationBusy&) -> Row { return kDestinationBusy; },
            [](const FolderMoved&) -> Row { return failure_kind::kFolderMoved; },
            [](const NameTaken&) -> Row { return kNameTaken; },
            [](const ManifestUnwritable&) -> Row { return kManifestUnwritable; },
            [](const LeftScratch&) -> Row { return kLeftScratch; },
            [](const EarlierDelivery&) -> Row { return kEarlierDelivery; },
        },
        e);
}

// The list is kept by hand: a kind newly returned by ship_failure_kind must be added here too, as
// nothing checks the two against each other. Words repeat among the rows, for example
// "source_missing" for both kSourceMissing and kSourceGone, so a word does not identify one row.
std::span<const FailureKind> ship_failure_kinds() {
    using namespace ship_kind;
    namespace fk = failure_kind;
    // Static, because the span returned only points at the array and would dangle over an ordinary
    // local. The rows are copies, so compare them by value and not by address with what
    // ship_failure_kind returns.
    static constexpr FailureKind kRows[] = {
        fk::kDiskFull,  fk::kReadOnly,       fk::kPermission,      fk::kIo,        kManifestUnwritable,
        fk::kSourceChanged, kSourceMissing, fk::kFolderMoved,    kNameTaken,     kNotOurs,
        kEarlierDelivery, kChangedSince,  kLeftClaim,         kLeftScratch,         kDestinationBusy,     kCopyMismatch,  kCancelled,     kRefused,
        kDamfPointer,   kSourceGone,
    };
    return kRows;
}

// The answers here have to agree with the names_subject flag of the row ship_failure_kind gives,
// so a change to one calls for a look at the other.
std::optional<std::filesystem::path> ship_error_subject(const ShipError& e) {
    using namespace ship_error;
    using Subject = std::optional<std::filesystem::path>;
    return std::visit(Overloaded{
                          [](const ForeignFiles& f) -> Subject {
                              // An empty list has no first path to take, so it gives none.
                              return f.paths.empty() ? Subject() : Subject(f.paths.front());
                          },
                          // A plan refused because its source is gone names that source.
                          [](const NotShippable& n) -> Subject {
                              // Takes the first missing source in the order of the reasons. It is
                              // the same test by which ship_failure_kind chooses kSourceGone, so a
                              // path comes back exactly when that kind does.
                              for (const ProfileBlock& b : n.blocked)
                                  if (const auto* gone = std::get_if<block::SourceMissing>(&b.reason)) return gone->path;
                              return std::nullopt;
                          },
                          [](const DestinationRefused& d) -> Subject { return d.path; },
                          [](const LeftScratch& l) -> Subject { return l.path; },
                          [](const SourceMissing& m) -> Subject { return m.path; },
                          [](const SourceChanged& c) -> Subject { return c.path; },
                          [](const ChangedWhileDelivered& c) -> Subject { return c.path; },
                          [](const FolderMoved& m) -> Subject { return m.path; },
                          [](const DestinationBusy& b) -> Subject { return b.path; },
                          [](const NameTaken& n) -> Subject { return n.path; },
                          [](const EarlierDelivery& d) -> Subject { return d.path; },
                          [](const ShaMismatch& m) -> Subject { return m.dest; },
                          // A full or read-only volume is about the volume, not the file written; a
                          // scratch file, gone with the failure, by the file it was to become.
                          [](const Io& io) -> Subject {
                              // Reads the flag from the same row ship_failure_kind gives for this
                              // errno, so the kind and the subject cannot disagree.
                              if (!failure_kind_of(ErrorCode::Os, io.os).names_subject) return std::nullopt;
                              // A copy, since filename() returns a temporary path and native() a
                              // reference into it, which would dangle after this line.
                              const std::string name = io.path.filename().native();
                              // The target is looked for in the scratch file's own folder: a
                              // scratch file in out/ that was to become a.wav gives out/a.wav. A
                              // name that yields no target, or an empty one, leaves the path as it
                              // was.
                              if (const auto target = scratch_target_name(name); target && !target->empty())
                                  return io.path.parent_path() / std::string(*target);
                              return io.path;
                          },
                          [](const ManifestUnwritable& m) -> Subject { return m.path; },
                          [](const DamfPointer& d) -> Subject { return d.atmos_source; },
                          [](const Cancelled&) -> Subject { return std::nullopt; },
                          [](const NoEntries&) -> Subject { return std::nullopt; },
                      },
                      e);
}

// Asks the callback once and does no more than report: the run stops only if the caller returns
// the error it gets. The path is copied into the error, so it stays valid after the caller's own
// is gone.
std::optional<ShipError> poll_cancel(CancelCallback cancel, CancelStage stage, const std::filesystem::path& path) {
    if (cancel(stage, path)) return ShipError{ship_error::Cancelled{stage, path}};
    return std::nullopt;
}

}  // namespace tavik::ship
