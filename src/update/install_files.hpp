#pragma once
// The files and folders an install writes into an install folder, with the modes it means
// whatever the umask, and the mark that tells a release folder an install made from a
// folder of the user's.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/owned_fd.hpp"
#include "core/write_file.hpp"

namespace tavik::update {

// A complete file at a scratch name beside `p`, flushed, then renamed over `p`: a reader
// sees the old file or the new one, never a part. Its mode is `mode` whatever the umask.
Status write_whole_file(const std::filesystem::path& p, std::string_view text, mode_t mode);
// Removes what a writer of `name` killed between writing and renaming left in `folder`: the
// scratch files ".NAME.{maker}" write_whole_file makes there (core/run_owner's stamp), each
// only when it is this user's plain file, its maker is a process of this machine known ended,
// and nobody holds the lock its writer holds on it while it writes (which a network share
// passes on to other machines).
void sweep_scratch_files(const std::filesystem::path& folder, std::string_view name);
// The one such file `file` of `folder`, whose name carries `stamp` after the file it stands
// for, removed by the same rule.
void remove_ended_scratch(const Folder& folder, const std::string& file, std::string_view stamp);
// The name the system knows account `uid` by; none where it knows none.
std::optional<std::string> account_name(uid_t uid);
// Makes `folder` and the folders above it that are missing, each with `mode` whatever the
// umask. Each one made is added to `made` as it is made, outermost first, held open: a caller
// whose work did not come about takes away those (MadeFolder::remove_if_empty, deepest
// first) and no folder made at their names since.
Status make_folders(const std::filesystem::path& folder, mode_t mode, std::vector<MadeFolder>& made);
// Who besides its owner may write into a folder by its mode (whoever could would swap
// `current` or a launcher under the user): others (every account), or the group `group`
// names. A group only this user can be in counts as nobody, as ssh counts it
// ("group-writable provided that the group in question contains only the user"): under
// the user-private-group layout a umask of 002 opens folders to a group of one. `st` is
// the folder's status, links followed.
struct OtherWriters {
    bool others = false;
    std::string group;  // the group's name (its number when it has none); empty: no group
    // Where the system also takes that group's members from, when not only from its own
    // files ("ldap"): no listing shows them all, so the group is never the user's alone.
    std::string elsewhere;
    bool any() const { return others || !group.empty(); }
    // "others", or "the group NAME".
    std::string words() const;
};
OtherWriters other_writers(const std::filesystem::path& folder, const struct stat& st);
// Whether only this user can be in the group `gid`: no entry of that number (the system
// grants every one of them, `groupadd -o` makes a second) lists anybody else, no other
// account has it as its own group, and this user is in it (a group of nobody is what a
// set-group-id program keeps for itself).
struct GroupOfOne {
    bool alone = false;
    std::string shared_as;  // the name of an entry of that number that lists another account
    std::string elsewhere;  // the sources besides the system's files accounts come from
};
GroupOfOne group_of_one(gid_t gid);
bool group_of_user_alone(gid_t gid);
// Where the system may take accounts or the members of groups from besides its own files
// (and systemd's records, which it lists whole), so that no listing shows every member of a
// group: the sources /etc/nsswitch.conf names for passwd, group and initgroups (the groups an
// account is given as it logs in), and pam_group where the PAM configuration calls it with a
// rule in /etc/security/group.conf: "ldap, sss, pam_group at login (/etc/pam.d/login)"; empty
// when there are none.
std::string account_sources_elsewhere();
// The same for the folder at `folder` (whose status is `st`), its access ACL read as the
// system applies it: a named user's or a named group's entry that lets write (as far as
// the mask allows) counts as others, and the owning group is judged by its own entry, not
// by the group bits, which show the mask (and, with an ACL, never as the user's alone).
OtherWriters folder_writers(const struct stat& st, const std::filesystem::path& folder);
// Whether the default ACL of `folder` (links followed) gives an account other than this user
// the right to write into what this user makes in it, as the system applies it: another named
// user's, the owning group's and a named group's entries as far as its mask allows, and
// others' entry. `chmod go-w` leaves these entries in place; a shell's ">" follows them
// whatever its umask.
bool default_acl_lets_others_write(const std::filesystem::path& folder);
// Every release folder an install makes carries this file, naming its release: only a
// folder with it is one of ours, which pruning may remove and an install may replace.
inline constexpr std::string_view kReleaseMark = ".tavik-qc-release";
// Writes the mark into `folder` (a release tree of `version`), flushed.
Status mark_release(const std::filesystem::path& folder, std::string_view version);
// Whether `folder` (not followed when a link) is a release folder an install made.
bool is_marked_release(const std::filesystem::path& folder);

// The locks of an install folder are taken on files only this user may open (0600, never
// reached through a link), which the system releases when the holder ends however it ends:
// a folder any account may open would let that account hold the lock, and block every
// update, for as long as it likes.
//
//   <prefix>/.lock                 one install, repair or rollback at a time
//   <prefix>/versions/X/.in-use    held (shared) by every program running from release X
inline constexpr std::string_view kInstallLock = ".lock";
inline constexpr std::string_view kInUseLock = ".in-use";

// The lock file `name` in `folder` taken, shared or exclusive: its descriptor, which holds
// it. One at that name that is not this user's plain file closed to others is replaced by
// one that is first (whoever held the old one holds nothing). Error: EWOULDBLOCK when
// another process holds it (without `wait`), or what the system answered.
OsResult<OwnedFd> take_lock_file(const Folder& folder, std::string_view name, bool exclusive, bool wait = false);
// What holds the lock file `name` in `folder`, in words that name it only when it is
// known: "another install into PREFIX is running" for a TAVIK QC program, else
// "PREFIX is locked by another process".
std::string lock_holder(const Folder& folder, std::string_view name, const std::filesystem::path& prefix);

// How long a start waits for an install's repair or a pruning that holds its release alone.
inline constexpr std::chrono::milliseconds kReleaseWaitLimit{60'000};
// Every program started from a release folder holds a shared lock on it for as long as it
// runs: a release a window still runs from is never pruned under it, however many updates
// the command line makes meanwhile. Takes it for this process (one release at a time; a
// second call moves it). While a repair or a pruning holds the release alone, waits for it,
// at most `limit`, calling `waiting` once when it begins to; the folder then held is the one
// at that name (a repair puts a new one there). Whether it holds the release; its descriptor,
// when `held` is given.
bool hold_release(const std::filesystem::path& folder, std::chrono::milliseconds limit = kReleaseWaitLimit,
                  const std::function<void()>& waiting = {}, int* held = nullptr);
// The environment variable by which a process that starts its release's program in its own
// place hands the release's lock over: the number of the descriptor it leaves open, which the
// new program's hold_release lets go once it holds the release itself.
inline constexpr const char* kHeldReleaseVariable = "TAVIK_QC_HELD_RELEASE";
// The version a release folder's mark names, when it bears one.
std::optional<std::string> marked_release_version(const std::filesystem::path& folder);
// The release folder `folder` (of release `version`) held alone, as pruning holds it, for as
// long as the descriptor answered lives: no program runs from it meanwhile, and none that
// starts takes it. Error: "install: release V still runs from FOLDER; close it and try
// again" while a program holds it.
Result<OwnedFd> hold_release_alone(const std::filesystem::path& folder, std::string_view version);
// Removes the release folder `folder` with everything in it, unless a program runs from it
// (it holds the release's lock); under an exclusive lock, so no start takes it meanwhile.
// Whether it is gone.
bool remove_release_unless_running(const std::filesystem::path& folder);

}  // namespace tavik::update
