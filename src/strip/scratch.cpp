/*
 * Makes a partial file beside a chosen output and records its identity in a JSON entry, so that a
 * later run can delete it if its own run could not. create_partial_output sets the interrupt
 * guard, creates the file and then calls register_scratch, which needs the file to exist. Dropping
 * the registration runs release_scratch, which deletes the entry or rewrites it as finished.
 * sweep_stale_scratch reads the entries back and deletes a recorded file only when path_match
 * answers Same. Registration and sweep meet through the entry's file name, which LiveScratch holds
 * and scratch_state is asked about.
 */
#include "strip/scratch.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/io.hpp"
#include "core/json_writer.hpp"
#include "core/run_owner.hpp"
#include "core/text.hpp"
#include "core/user_dirs.hpp"
#include "core/write_file.hpp"

namespace tavik::strip {
namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;

// What stands at the file's name, a link not followed. Only a name of the folder's own is
// looked at: a recorded path whose last name is none ("..") leads to no file of its own.
OsResult<EntryStat> look(const NameInFolder& file) { return stat_of(file.entry(), Follow::No); }

// ENOTDIR counts too: when a parent in the path is now a plain file, nothing can stand at the
// name. Any other error, such as a refused permission, does not prove absence, and callers must
// not read it as such.
bool not_found(int err) { return err == ENOENT || err == ENOTDIR; }

// Resolves links and relative parts so that two spellings of one file compare equal; none when the
// path does not resolve, for example because nothing is there.
std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

Result<std::string> read_text(const fs::path& path) {
    auto file = ReadFile::open(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    // The limit is 1 << 20 = 1,048,576 bytes, checked before the buffer is allocated, so a huge
    // file in the registry folder cannot exhaust memory during a sweep.
    if (*size > (1u << 20)) return fail("registry entry too large");
    std::string text(static_cast<std::size_t>(*size), '\0');
    auto r = file->read_exact({reinterpret_cast<std::byte*>(text.data()), text.size()});
    if (!r) return fail(r.error());
    return text;
}

std::string hex_of(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Through unsigned char because a plain char may be negative, and shifting it would then
        // give a negative index. Byte 0xE9 is 233: 233 >> 4 = 14 gives 'e' and 233 & 15 = 9 gives
        // '9'.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// The inverse of hex_of, and as strict: capital digits, other characters and an odd length give
// none, while empty input gives an empty string.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

void remove_quietly(const fs::path& p) { (void)remove_path(p); }

// What a recorded name denotes now, looked at through the folder it names; the folder is
// given back for a removal that goes through it too.
PathMatch path_match(const ScratchEntry& entry, const fs::path& path, std::optional<NameInFolder>& place) {
    // Without the folder's creation text there is no identity to compare, and a bare name would be
    // looked up in whatever working folder this process happens to have.
    if (entry.folder_created_ns.empty() || !path.has_parent_path()) return PathMatch::Unverifiable;
    auto opened = open_name_in_folder(path);
    // A folder that is gone took its files with it: nothing is left to remove.
    if (!opened) return not_found(opened.error().code) ? PathMatch::Gone : PathMatch::Unverifiable;
    const auto folder = stat_of(opened->folder);
    if (!folder || !folder->folder()) return PathMatch::Unverifiable;
    const ObjectId recorded{static_cast<dev_t>(entry.folder_dev.value_or(0)), static_cast<ino_t>(entry.folder_ino)};
    // A recorded device decides the comparison, together with the inode; `recorded` is meaningful
    // only then, its device being 0 otherwise. Without one, the inode alone would not do, since
    // file systems reuse inode numbers, so the creation text must match as well.
    const bool same_folder = entry.folder_dev ? folder->object() == recorded
                                              : folder->inode == entry.folder_ino &&
                                                    created_ns_text(*folder) == entry.folder_created_ns;
    if (!same_folder) return PathMatch::Unverifiable;
    // With no creation text for the file, a reused inode number could pass for the recorded file,
    // so the answer stays undecided and nothing is deleted.
    if (entry.created_ns.empty()) return PathMatch::Unverifiable;
    if (!is_entry_name(opened->name)) return PathMatch::Gone;  // the folder itself, or one above
    const auto own = look(*opened);
    if (!own) return not_found(own.error().code) ? PathMatch::Gone : PathMatch::Unverifiable;
    if (own->folder() || own->link()) return PathMatch::Gone;
    // Something else now bears the name, so the recorded file is gone from it. Gone means "not
    // ours any more" here, not "nothing there", and callers must leave the name alone.
    if (own->inode != entry.ino || created_ns_text(*own) != entry.created_ns) return PathMatch::Gone;
    // Filled only on the way to Same; the sweep dereferences it after that answer and no other.
    place = std::move(*opened);
    return PathMatch::Same;
}

// Whether nothing bears the name, a link included; a name whose folder is gone is free.
bool name_free(const fs::path& path) {
    auto place = open_name_in_folder(path);
    if (!place) return not_found(place.error().code);
    if (!is_entry_name(place->name)) return false;  // a folder's own name, taken by the folder
    const auto own = look(*place);
    // Only a proven absence counts as free. A failed look for another reason answers false, which
    // makes the sweep keep the entry.
    return !own && not_found(own.error().code);
}

}  // namespace

fs::path folder_shown(const Folder& folder) { return folder.shown().empty() ? fs::path(".") : folder.shown(); }

OsResult<NameInFolder> open_name_in_folder(const fs::path& path) {
    NameInFolder out;
    // A path ending in a slash has an empty last name, which create_partial_output and
    // register_scratch both turn away.
    out.name = path.filename().native();
    if (!path.has_parent_path()) return out;
    auto folder = Folder::open(path.parent_path());
    if (!folder) return std::unexpected(folder.error());
    out.folder = std::move(*folder);
    return out;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::string created_ns_text(const EntryStat& st) {
    const std::int64_t ns = st.born_ns.value_or(st.changed_ns);
    // A time before 1970 becomes the empty text, which path_match takes as Unverifiable, so such a
    // file or folder never leads to a deletion.
    return ns < 0 ? std::string() : std::to_string(ns);
}

std::string serialize_scratch_entry(const ScratchEntry& e) {
    json::Writer w;
    {
        json::ObjectWriter o(w);
        serialize_field_u32(o, "pid", e.pid);
        o.key("paths");
        {
            json::ArrayWriter a(w);
            for (const auto& p : e.paths) a.next().string(utf8_lossy(p));
        }
        serialize_field_u64(o, "ino", e.ino);
        o.key("created_ns").string(e.created_ns);
        serialize_field_u64(o, "folder_ino", e.folder_ino);
        o.key("folder_created_ns").string(e.folder_created_ns);
        o.key("finished").boolean(e.finished);
        if (e.folder_dev) serialize_field_u64(o, "folder_dev", *e.folder_dev);
        // The key and the host go together: without a key neither is written, and both read back
        // empty.
        if (!e.machine.empty()) {
            o.key("machine").string(e.machine);
            o.key("host").string(e.host);
        }
        // A path need not be UTF-8 here, and an entry must stay readable JSON to be swept:
        // `paths` then shows such a path lossily and `path_bytes` keeps every path exactly.
        if (std::any_of(e.paths.begin(), e.paths.end(), [](const std::string& p) { return utf8_first_fault(p); })) {
            o.key("path_bytes");
            json::ArrayWriter a(w);
            // Valid paths are encoded here as well, because the reader pairs the two arrays by
            // index and refuses them when their lengths differ.
            for (const auto& p : e.paths) a.next().string(hex_of(p));
        }
    }
    return w.take();
}

// Works in two passes: the parse, which also watches for repeated keys, then the typed reading of
// each field. The helpers throw on a wrong type and the surrounding catch turns that into an
// ordinary error, so no exception for malformed text reaches the caller.
Result<ScratchEntry> deserialize_scratch_entry(std::string_view text) {
    using nlohmann::json;
    std::vector<std::string> keys;
    bool duplicate = false;
    json value;
    try {
        value = json::parse(text, [&](int depth, json::parse_event_t event, json& parsed) {
            // Depth 1 is the outermost object, so keys nested in an unknown field's value are not
            // compared. The check has to happen during the parse, because the finished value holds
            // each key just once and a repeat would no longer show.
            if (depth == 1 && event == json::parse_event_t::key) {
                const auto k = parsed.get<std::string>();
                if (std::find(keys.begin(), keys.end(), k) != keys.end()) duplicate = true;
                keys.push_back(k);
            }
            return true;
        });
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
    if (duplicate) return fail("duplicate field in registry entry");
    ScratchEntry out;
    try {
        const auto u64 = [](const json& v) {
            // Negative numbers and fractions are refused here; get() alone would convert them
            // silently into some other identity.
            if (!v.is_number_unsigned()) throw std::runtime_error("expected an unsigned integer");
            return v.get<std::uint64_t>();
        };
        const auto text_of = [](const json& v) {
            if (!v.is_string()) throw std::runtime_error("expected a string");
            return v.get<std::string>();
        };
        // Both accepted forms are brought into these seven slots, in the order of kKeys, so the
        // code below need not know which was read. A slot left null means the field was absent.
        std::vector<const json*> fields(7, nullptr);
        const json* exact_paths = nullptr;
        static constexpr const char* kKeys[] = {"pid", "paths", "ino", "created_ns", "folder_ino", "folder_created_ns", "finished"};
        if (value.is_object()) {
            for (std::size_t i = 0; i < 7; ++i)
                if (const auto it = value.find(kKeys[i]); it != value.end()) fields[i] = &*it;
            if (const auto it = value.find("path_bytes"); it != value.end()) exact_paths = &*it;
            if (const auto it = value.find("folder_dev"); it != value.end()) out.folder_dev = u64(*it);
            if (const auto it = value.find("machine"); it != value.end()) out.machine = text_of(*it);
            if (const auto it = value.find("host"); it != value.end()) out.host = text_of(*it);
        } else if (value.is_array() && value.size() >= 6 && value.size() <= 7) {
            // Values go by position. With six of them the last slot stays null and `finished`
            // keeps its default of false; the device, machine, host and exact path bytes cannot be
            // given in this form.
            for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
        } else {
            return fail("registry entry is neither an object nor an array of six or seven values");
        }
        // Stops at six because the seventh, `finished`, may be absent.
        for (std::size_t i = 0; i < 6; ++i)
            if (!fields[i]) return failf("missing field `{}`", kKeys[i]);
        const auto pid = u64(*fields[0]);
        // Checked before the narrowing: 4294967296 would otherwise become process 0 and be judged
        // as a different process.
        if (pid > 0xFFFFFFFFull) return fail("pid out of range");
        out.pid = static_cast<std::uint32_t>(pid);
        if (!fields[1]->is_array()) return fail("paths is not an array");
        for (const auto& p : *fields[1]) out.paths.push_back(text_of(p));
        if (exact_paths) {
            if (!exact_paths->is_array() || exact_paths->size() != out.paths.size())
                return fail("path_bytes does not match paths");
            // Each decoded path replaces the lossy one at the same index, so later lookups use the
            // name's real bytes instead of one with replacement characters.
            for (std::size_t i = 0; i < out.paths.size(); ++i) {
                auto bytes = bytes_of_hex(text_of((*exact_paths)[i]));
                if (!bytes) return fail("path_bytes is not hexadecimal");
                out.paths[i] = std::move(*bytes);
            }
        }
        out.ino = u64(*fields[2]);
        out.created_ns = text_of(*fields[3]);
        out.folder_ino = u64(*fields[4]);
        out.folder_created_ns = text_of(*fields[5]);
        if (fields[6]) {
            if (!fields[6]->is_boolean()) return fail("finished is not a boolean");
            out.finished = fields[6]->get<bool>();
        }
    } catch (const std::exception& e) {
        return fail(std::string(e.what()));
    }
    return out;
}

// The entry written whole under `entry_path` and finished; removed when dropped unless kept.
Result<WriteFile> written_scratch_entry(const fs::path& entry_path, const ScratchEntry& entry) {
    // Create::New refuses a name already taken, so a caller that reuses a name has to remove the
    // old file first, as release_scratch does with its temporary one.
    auto file = WriteFile::create(entry_path, Create::New);
    if (!file) return fail(file.error().error());
    if (auto w = file->write_all(serialize_scratch_entry(entry)); !w) return fail(w.error().error());
    if (auto r = file->finish(); !r) return fail(r.error().error());
    return std::move(*file);
}

Status write_scratch_entry(const fs::path& entry_path, const ScratchEntry& entry) {
    auto written = written_scratch_entry(entry_path, entry);
    if (!written) return fail(written.error());
    // Reached only after the whole entry was written and finished; on an earlier failure the
    // dropped file takes its partial text away.
    written->keep();
    return {};
}

// The path is exchanged for an empty one, not merely moved, because an empty path is what tells
// the source's destructor that it has nothing to release.
ScratchRegistration::ScratchRegistration(ScratchRegistration&& o) noexcept
    : entry_path(std::exchange(o.entry_path, {})), entry(std::move(o.entry)), live(std::move(o.live)) {}

ScratchRegistration& ScratchRegistration::operator=(ScratchRegistration&& o) noexcept {
    if (this != &o) {
        // The entry held so far is released first; overwriting its path would leave it on disk
        // unfinished, with nothing here left to release it.
        release_scratch(*this);
        entry_path = std::exchange(o.entry_path, {});
        entry = std::move(o.entry);
        live = std::move(o.live);
    }
    return *this;
}

ScratchRegistration::~ScratchRegistration() { release_scratch(*this); }

// The reading is cut down to a multiple of 100: 5 s and 123,456,789 ns make 5,123,456,789, which
// becomes 5,123,456,700. A clock set before 1970 gives 0 instead of wrapping round in the unsigned
// arithmetic.
std::string scratch_name() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // 100-nanosecond resolution, as the registry's other clock readings.
    const std::uint64_t ns =
        ts.tv_sec < 0 ? 0 : (static_cast<std::uint64_t>(ts.tv_sec) * kNsPerSecond + static_cast<std::uint64_t>(ts.tv_nsec)) / 100 * 100;
    return fmt::format(".tavik-strip-{}-{}", current_process_id(), ns);
}

std::optional<ScratchRegistration> register_scratch(const std::optional<fs::path>& registry, std::string_view name,
                                                    std::span<const fs::path> paths, const NameInFolder& file) {
    if (!registry || file.name.empty()) return std::nullopt;
    // The identity is read from the file itself, so it must already exist; a failure here, as at
    // each later step, only means that nothing is registered.
    const auto own = look(file);
    if (!own) return std::nullopt;
    const auto folder = stat_of(file.folder);
    if (!folder) return std::nullopt;
    std::error_code ec;
    ScratchEntry entry;
    entry.pid = current_process_id();
    const Machine machine = this_machine();
    entry.machine = machine.key;
    entry.host = machine.host;
    for (const auto& p : paths) {
        // Made absolute because a later sweep may run from another working folder, and because
        // path_match declines a bare name.
        const fs::path a = fs::absolute(p, ec);
        if (ec || p.empty()) return std::nullopt;
        entry.paths.push_back(a.string());
    }
    entry.ino = own->inode;
    entry.created_ns = created_ns_text(*own);
    entry.folder_ino = folder->inode;
    entry.folder_created_ns = created_ns_text(*folder);
    if (!folder->born_ns) entry.folder_dev = folder->device;
    if (!Folder::open_or_make(*registry)) return std::nullopt;
    // ".tavik-strip-12-500" loses its leading dot and becomes the entry "tavik-strip-12-500.json".
    // LiveScratch must hold exactly this name, extension included, since the sweep asks
    // scratch_state about the name as it finds it in the folder.
    std::string_view stripped = name;
    while (stripped.starts_with('.')) stripped.remove_prefix(1);
    const std::string entry_name = std::string(stripped) + ".json";
    // Held before the entry exists, so that no sweep of this process meets it unheld.
    LiveScratch live(entry_name);
    const fs::path entry_path = *registry / entry_name;
    if (!write_scratch_entry(entry_path, entry)) return std::nullopt;
    return ScratchRegistration(entry_path, std::move(entry), std::move(live));
}

// Taking the path out first makes a second call, or the destructor after an explicit call, return
// without effect. The entry is deleted only if every recorded name answers Gone, which is the case
// for a partial file that was moved to its output name.
void release_scratch(ScratchRegistration& registration) {
    const fs::path entry_path = std::exchange(registration.entry_path, {});
    // Let go of once the entry is rewritten or removed, whichever this comes to.
    const LiveScratch held = std::move(registration.live);
    if (entry_path.empty()) return;
    for (const auto& p : registration.entry.paths) {
        // Unverifiable is treated like Same: as long as the file may still be there, the entry
        // must survive for a sweep.
        if (scratch_path_matches(registration.entry, p) == PathMatch::Gone) continue;
        ScratchEntry finished = registration.entry;
        // Once finished, the entry can be swept without asking whether its process has ended.
        finished.finished = true;
        fs::path tmp = entry_path;
        // "x.json" becomes "x.json.tmp", whose extension is ".tmp", so a sweep running meanwhile
        // passes over it.
        tmp.replace_extension(".json.tmp");
        // A leftover of the same name would make the Create::New below fail.
        remove_quietly(tmp);
        // Written beside the entry and then renamed over it, so a reader finds the old text or the
        // new one, not a half-written mixture. If the writing fails, the unfinished entry is still
        // in place.
        if (auto written = written_scratch_entry(tmp, finished))
            (void)written->rename(entry_path.filename().native(), RenameMode::Replace);
        // One remaining name is enough: the rewritten entry carries all the paths, and the sweep
        // looks at each of them again.
        return;
    }
    remove_quietly(entry_path);
}

PathMatch scratch_path_matches(const ScratchEntry& entry, const fs::path& path) {
    std::optional<NameInFolder> place;
    return path_match(entry, path, place);
}

void sweep_stale_scratch(const std::optional<fs::path>& registry, const fs::path& source) {
    if (!registry) return;
    std::error_code ec;
    fs::directory_iterator it(*registry, ec);
    if (ec) return;
    const auto source_canonical = canonical_of(source);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path entry_file = it->path();
        // Entries that cannot be read or parsed are skipped just below and stay on disk, since
        // nothing can be learned about the files they name.
        if (entry_file.extension() != ".json" || entry_file.stem().empty()) continue;
        const auto text = read_text(entry_file);
        if (!text) continue;
        const auto entry = deserialize_scratch_entry(*text);
        if (!entry) continue;
        // Anything short of Ended leaves the entry alone, because its run may still be writing the
        // file.
        if (!entry->finished &&
            scratch_state({entry->pid, entry->machine, entry->host}, entry_file.filename().native()) !=
                MakerState::Ended)
            continue;
        // A finished run's entry whose every name is free has nothing left to remove, whatever
        // can be told of its folder.
        if (entry->finished && std::all_of(entry->paths.begin(), entry->paths.end(), [](const std::string& p) {
                return name_free(p);
            })) {
            remove_quietly(entry_file);
            continue;
        }
        // Stays true only if each path is Gone or was removed just now. Otherwise the entry is
        // kept and the next sweep tries again.
        bool all_clear = true;
        for (const auto& p : entry->paths) {
            std::optional<NameInFolder> place;
            const auto match = path_match(*entry, p, place);
            if (match == PathMatch::Gone) continue;
            if (match == PathMatch::Unverifiable) {
                all_clear = false;
                continue;
            }
            const auto own = canonical_of(p);
            // Spares the name when both paths resolve to the same file, and also when neither
            // resolves, since then nothing shows that they differ. If just one resolves they are
            // taken as different files and the removal goes ahead.
            if ((!own && !source_canonical) || (own && source_canonical && *own == *source_canonical)) {
                all_clear = false;
                continue;
            }
            // Goes through the folder descriptor that path_match checked, so a folder renamed or
            // replaced under the recorded path in the meantime does not redirect the removal.
            if (!place->folder.remove(place->name)) all_clear = false;
        }
        if (all_clear) remove_quietly(entry_file);
    }
}

std::optional<fs::path> strip_scratch_dir() {
    const auto base = user_data_base_dir();
    if (!base) return std::nullopt;
    return *base / "TAVIK" / "QC" / "strip-scratch";
}

Result<PartialOutput> create_partial_output(const NameInFolder& output, const std::optional<fs::path>& registry) {
    if (output.name.empty() || output.name == "." || output.name == "..") return fail("output has no file name");
    const std::string scratch = scratch_name();
    // Placed in the output's own folder, so that moving it onto the output name later stays within
    // one file system and needs no copying.
    const NameInFolder partial{output.folder, scratch + ".partial"};
    // Guarded before it exists: a hang-up the moment the file is made still takes it away.
    auto partial_entry = partial.entry();
    if (!partial_entry) return fail(fmt::format("create {}", partial.shown().string()), partial_entry.error().error());
    RemoveOnInterrupt guard = partial_entry->remove_on_interrupt();
    auto file = partial.folder.create(partial.name, Create::New);
    if (!file) return fail(fmt::format("create {}", partial.shown().string()), file.error().error());
    // The guard moves into the result along with the file, so the protection against signals lasts
    // beyond this function, for as long as the caller holds the output.
    PartialOutput out{partial.shown(), std::move(*file), std::nullopt, std::move(guard)};
    const fs::path paths[] = {out.path};
    // Comes after the creation because the entry records the new file's inode and times. An empty
    // registration is accepted: the partial file is still returned, only without an entry for
    // later sweeps.
    out.registration = register_scratch(registry, scratch, paths, partial);
    return out;
}

}  // namespace tavik::strip
