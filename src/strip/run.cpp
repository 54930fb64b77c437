/*
 * Takes a strip from a source master and an output name to a published new master and its result
 * record. The task functions at the end wrap run_strip_with_registry, which opens the source once,
 * plans on it and hands the same StripSource to remove_object_tracks. That calls prepare_strip,
 * which checks the request and builds the rewritten chunks in memory, and only then makes the
 * scratch file, writes and verifies it, and publishes it. Each step returns its error at once, so
 * the order of the steps decides which refusal a caller sees and what is on the disk by then.
 */
#include "strip/run.hpp"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "readers/probe.hpp"
#include "strip/adm_graph.hpp"
#include "strip/axml_rewrite.hpp"
#include "strip/chna.hpp"
#include "strip/dbmd_rewrite.hpp"
#include "strip/layout.hpp"
#include "strip/publish.hpp"
#include "strip/scratch.hpp"
#include "strip/track_facts.hpp"
#include "strip/writer.hpp"

namespace tavik::strip {
namespace {

// Whether `output` would name the source itself, by canonical paths; false when either
// cannot be resolved.
bool output_is_source(const fs::path& source, const fs::path& output) {
    std::error_code ec;
    const fs::path src = fs::canonical(source, ec);
    if (ec) return false;
    // A path ending in a slash or in ".." names a folder, so it cannot be the source file.
    if (!output.has_filename() || output.filename() == "..") return false;
    fs::path folder = output.parent_path();
    // A bare "new.wav" has an empty parent, which canonical cannot resolve; "." stands for the
    // working folder.
    if (folder.empty()) folder = ".";
    const fs::path dir = fs::canonical(folder, ec);
    if (ec) return false;
    // Only the folder is resolved, because the output itself need not exist. For a source
    // /a/m.wav, the output /a/b/../m.wav resolves to the folder /a plus m.wav and compares equal.
    return dir / output.filename() == src;
}

// Reads a whole chunk payload into memory. It takes the one chunk that find_chunk returns, so
// prepare_strip refuses repeated ids before calling it.
Result<std::vector<std::byte>> payload_of(const ReadFile& source, std::span<const WavChunk> chunks, std::string_view id) {
    const WavChunk* c = find_chunk(chunks, id, ChunkIdMatch::exact);
    if (!c) return failf("missing {}", id);
    return read_file_range(source, c->offset, c->size);
}

}  // namespace

namespace {

// Whether anything bears the output's name, a dangling link included: looked at through its
// folder, however long the folder's full name. A folder that cannot be opened is told where
// the new master is made.
bool output_taken(const fs::path& output) {
    struct stat st {};
    const fs::path name = output.filename();
    // These paths have no last name to look up inside a folder, so the whole path is examined.
    // lstat does not follow a final link, which is why a dangling one still counts as taken.
    if (name.empty() || name == "." || name == "..") return ::lstat(output.c_str(), &st) == 0;
    const auto place = open_name_in_folder(output);
    if (!place) return false;
    const auto entry = place->entry();
    // An entry that cannot be examined counts as free here. This is an early answer only: the
    // publish step, which never replaces a file, is what finally guards the name.
    return entry && entry->stat();
}

// The output must be a free name, and not the source's.
Status check_output(const fs::path& source, const fs::path& output) {
    // The order decides the answer: an output that names the existing source is a taken name, so
    // it is normally told as OutputExists before the comparison with the source is reached.
    if (output_taken(output))
        return fail(Error(fmt::format("output already exists: {} (refusing to overwrite)", output.string()),
                          ErrorCode::OutputExists));
    if (output_is_source(source, output)) return fail("output must not be the source master");
    return {};
}

// The source at `path` opened for a run given its tracks: the output checked first, then
// the source found, then opened; a file that a look at the path and the opened handle do
// not agree on was replaced in between.
Result<std::shared_ptr<const StripSource>> open_named_source(const fs::path& source, const fs::path& output) {
    if (auto r = check_output(source, output); !r) return fail(r.error());
    auto named = source_identity(source);
    if (!named) return fail(named.error());
    auto opened = open_strip_source(source, WorkBudget::whole_process());
    if (!opened) return fail(opened.error());
    if ((*opened)->identity != *named)
        return fail(Error("the source master changed while it was being read; no new master was saved",
                          ErrorCode::SourceChanged));
    return opened;
}

}  // namespace

Result<PreparedStrip> prepare_strip(const fs::path& source, const fs::path& output,
                                    std::span<const std::uint32_t> removable) {
    // The output is checked here before the source is opened, and again in the overload below, so
    // a name taken during the open is refused as well.
    auto opened = open_named_source(source, output);
    if (!opened) return fail(opened.error());
    return prepare_strip(*opened, output, removable);
}

// Everything new is derived from one set of removed tracks: the kept tracks, their new numbers,
// the UID renames, then chna, axml and dbmd. Those chunks must agree with each other and with the
// samples the writer keeps, so a change to one derivation has to be carried through the others.
Result<PreparedStrip> prepare_strip(const std::shared_ptr<const StripSource>& source_master, const fs::path& output,
                                    std::span<const std::uint32_t> removable) {
    const Master& master = source_master->master;
    const fs::path& source = master.path;
    if (auto r = check_output(source, output); !r) return fail(r.error());
    auto layout = riff_layout_of(master);
    if (!layout) return fail(layout.error());
    const FileProbe* probe = &master.probe;
    if (!probe->has_chna || !probe->has_axml) return fail("not an ADM BWF (chna + axml required)");
    const WavInfo& info = layout->info;
    // Samples must fill whole bytes: 24 bits pass, 20 bits are refused, and so is a zero size.
    if (info.bits_per_sample == 0 || info.bits_per_sample % 8 != 0)
        return failf("unsupported sample size: {} bits", info.bits_per_sample);
    const TrackNumbers removal(removable.begin(), removable.end());
    if (removal.empty()) return fail("no tracks to remove");
    // Several objects may sit on one track, so their track numbers are gathered into a set before
    // each requested track is looked up.
    std::set<std::uint32_t> object_tracks;
    for (const auto& o : probe->objects) object_tracks.insert(o.track_index);
    for (std::uint32_t t : removal)
        if (!object_tracks.contains(t)) return failf("track {} is not an object track; only objects are removed (bed channels stay)", t);
    // A RIFF chunk id is exactly four bytes; a string of another length could not be written back
    // as the same header.
    for (const auto& c : info.chunks)
        if (c.id.size() != 4) return failf("chunk id {} is not plain ASCII; refusing to rewrite", c.id);
    // Each of these chunks is found by its id alone, so a second one would make it unclear which
    // was read and rewritten. Other ids may repeat.
    for (const char* id : {"fmt ", "data", "chna", "axml", "dbmd", "ds64"})
        if (std::count_if(info.chunks.begin(), info.chunks.end(), [&](const WavChunk& c) { return c.id == id; }) > 1)
            return failf("more than one {} chunk; refusing to rewrite", id);
    auto source_chna = payload_of(master.file, info.chunks, "chna");
    if (!source_chna) return fail(source_chna.error());
    auto source_axml = payload_of(master.file, info.chunks, "axml");
    if (!source_axml) return fail(source_axml.error());
    std::optional<std::vector<std::byte>> source_dbmd;
    // Unlike chna and axml, dbmd may be absent. It is looked for first, so that absence is not an
    // error while a failed read still is.
    if (find_chunk(info.chunks, "dbmd", ChunkIdMatch::exact)) {
        auto d = payload_of(master.file, info.chunks, "dbmd");
        if (!d) return fail(d.error());
        source_dbmd = std::move(*d);
    }

    auto entries = parse_chna_entries(*source_chna, info.channels);
    if (!entries) return fail(entries.error());
    // With 12 channels and track 11 removed, eleven tracks stay, and old track 12 must be called
    // 11, because a chna track number is a position among the file's channels.
    const auto kept = kept_track_numbers(info.channels, removal);
    if (kept.empty()) return fail("refusing to remove every channel");
    const auto renumber = renumber_track_map(kept, 0);
    // The same rename map goes into the chna entries and the axml rewrite. Applying it to only one
    // of them would leave references to UIDs the other no longer has.
    const UidRenameMap renames = uid_rename_map(*entries, renumber);
    const auto new_entries = rebuild_chna_entries(*entries, removal, renumber, renames);
    // The removed UIDs and the full UID list come from the source entries, before renaming, since
    // they are matched against the source's axml. The format references come from the new entries,
    // so they cover just what stays.
    auto rewrite = rewrite_axml(bytes_text(*source_axml), uids_of_tracks(*entries, removal), all_chna_uids(*entries),
                                chna_format_refs(new_entries), renames);
    if (!rewrite) return fail(rewrite.error());
    // The edits are positions in the source text, so they must be applied to the same unaltered
    // payload that the rewrite was given.
    const std::string new_axml = apply_byte_edits(rewrite->edits, bytes_text(*source_axml));
    const auto kept_channels = channel_indices(kept);
    std::optional<DbmdRewrite> dbmd;
    if (source_dbmd) {
        auto d = rewrite_dbmd_segment10(*source_dbmd, info.channels, kept_channels);
        if (!d) return fail(d.error());
        dbmd = std::move(*d);
    }
    // The model is read from the source master, so its gains and complex tracks go by the old
    // track numbers, not the renumbered ones.
    auto model = adm_model_of(master, *layout);
    if (!model) return fail(model.error());
    const ObjectTrackFacts& facts = model->facts;

    PreparedStrip out;
    MasterInputs& in = out.inputs;
    // Sharing ownership keeps the opened source alive for as long as the prepared inputs, which
    // outlive this call.
    in.source = source_master;
    in.layout = *layout;
    // The kept tracks are some of the source's own channels, whose count is a 16-bit field in a
    // WAV header, so the narrowing loses nothing.
    in.channels_after = static_cast<std::uint16_t>(kept.size());
    in.kept_channels = kept_channels;
    in.removed_tracks.assign(removal.begin(), removal.end());
    in.removed_channels = channel_indices(in.removed_tracks);
    in.new_chna = build_chna(new_entries);
    in.new_axml.resize(new_axml.size());
    std::transform(new_axml.begin(), new_axml.end(), in.new_axml.begin(), [](char c) { return static_cast<std::byte>(c); });
    if (dbmd) in.new_dbmd = dbmd->payload;
    in.track_gains = facts.track_gains;
    in.complex_tracks = facts.complex_tracks;
    in.identity = source_master->identity;
    in.source_probe = *probe;
    in.removed_object_count = rewrite->removed_object_ids.size();

    StripResult& r = out.result;
    r.input = source.string();
    r.output = output.string();
    r.removed_tracks = in.removed_tracks;
    r.removed_objects = rewrite->removed_object_labels;
    r.channels_before = info.channels;
    r.channels_after = in.channels_after;
    r.objects_before = probe->objects.size();
    // Objects are counted, not tracks: if two objects share removed track 11, the count drops by
    // two while the channel count drops by one.
    r.objects_after = static_cast<std::uint64_t>(std::count_if(
        probe->objects.begin(), probe->objects.end(), [&](const ProbeObject& o) { return !removal.contains(o.track_index); }));
    r.uids_renumbered = uids_follow_track_numbers(*entries);
    // False both when the source has no dbmd chunk and when the rewrite reports that it changed
    // nothing.
    r.dbmd_rewritten = dbmd && dbmd->rewritten;
    return out;
}

Result<StripResult> remove_object_tracks(const fs::path& source, const fs::path& output,
                                         std::span<const std::uint32_t> removable,
                                         const std::optional<fs::path>& registry) {
    auto opened = open_named_source(source, output);
    if (!opened) return fail(opened.error());
    return remove_object_tracks(*opened, output, removable, registry);
}

Result<StripResult> remove_object_tracks(const std::shared_ptr<const StripSource>& source_master, const fs::path& output,
                                         std::span<const std::uint32_t> removable,
                                         const std::optional<fs::path>& registry) {
    const fs::path& source = source_master->path();
    auto prepared = prepare_strip(source_master, output, removable);
    if (!prepared) return fail(prepared.error());
    MasterInputs& in = prepared->inputs;

    // Nothing is swept or created until preparation has succeeded, so a refused request leaves the
    // scratch files and the output folder as they were.
    sweep_stale_scratch(registry, source);
    // The output's folder, opened once: the new master is made, read back, published and,
    // on a failure, removed through it.
    const auto place = open_name_in_folder(output);
    if (!place) {
        const fs::path folder = output.parent_path();
        return fail(fmt::format("cannot create a file in {}", folder.string()), place.error().error());
    }
    // The probe comes before the long write, so a volume that cannot publish without risking an
    // overwrite is refused before a whole master has been copied to it.
    if (auto r = probe_publish_support(place->folder, registry); !r) return fail(r.error());
    auto partial = create_partial_output(*place, registry);
    if (!partial) return fail(partial.error());
    in.partial = {partial->file.folder(), partial->file.name()};

    auto written = write_and_verify_master(in, partial->file);
    if (!written) return fail(discard_partial_output(*partial, written.error()));
    // After a failed flush the publish may already have moved the scratch name away;
    // discard_partial_output takes a missing file as gone and returns the flush error unchanged.
    if (auto r = publish_without_replace(in.partial, *place); !r) return fail(discard_partial_output(*partial, r.error()));
    partial->file.keep();  // published: its name is the new master's

    StripResult result = std::move(prepared->result);
    std::error_code ec;
    result.bytes_before = fs::file_size(source, ec);
    if (ec) return fail(io_error(ec.value()));
    const auto entry = place->entry();
    if (!entry) return fail(entry.error().error());
    const auto published = entry->stat(Follow::Yes);
    if (!published) return fail(published.error().error());
    result.bytes_after = published->size;
    // Bytes past the RIFF end belong to no chunk, so they are reported as a line of text among the
    // dropped ones. This must precede the move of that list into the result.
    if (in.layout.trailing_bytes > 0)
        written->dropped_chunks.push_back(fmt::format("{} bytes after the RIFF end", in.layout.trailing_bytes));
    result.copied_chunks = std::move(written->copied_chunks);
    result.dropped_chunks = std::move(written->dropped_chunks);
    result.removed_peaks_dbfs = std::move(written->removed_peaks_dbfs);
    result.verified_render_plan = written->verified_render_plan;
    result.verified_binaural = written->verified_binaural;
    return result;  // the partial file's registration is released as `partial` goes
}

RunResult run_strip_with_registry(const fs::path& source, const fs::path& output, const std::optional<fs::path>& registry) {
    // One open of the source serves the plan, the copy and the verification. A strip run is
    // a job of its own: it takes every core the process has.
    auto opened = open_strip_source(source, WorkBudget::whole_process());
    if (!opened) return std::unexpected(opened.error());
    // Planning comes before the output name is checked, so a master with nothing to remove gets
    // that answer even when the output already exists.
    auto plan = plan_strip((*opened)->master);
    if (!plan) return std::unexpected(plan.error());
    // Tracks were flagged but each has a reason to stay. The plan itself succeeded, so it is
    // turned into NothingToRemove here, with every reason in the message.
    if (plan->removable.empty())
        return std::unexpected(NothingToRemove{fmt::format("none of the {} flagged objects can be removed safely ({})",
                                                           plan->kept.size(), fmt::join(format_kept_reason(plan->kept), "; "))});
    auto result = remove_object_tracks(*opened, output, plan->removable, registry);
    if (!result) return std::unexpected(result.error());
    result->kept_quiet_tracks.clear();
    for (const auto& k : plan->kept) result->kept_quiet_tracks.push_back(k.track);
    result->kept = plan->kept;
    return std::move(*result);
}

namespace {

// A failure whose text names none of the files it concerns (a disk that fills, a source
// that answers EIO, a header cut short) is told with the step and the path, as export and
// delivery errors are; one that names its file already, and a plan with nothing to remove,
// are told as they are.
std::string failure_text(const StripError& e, std::string_view step, std::initializer_list<std::string_view> paths) {
    std::string text = e.full();
    if (e.is_nothing_to_remove()) return text;
    // An empty path is skipped because find reports an empty string as present in any text, which
    // would suppress the step prefix.
    for (std::string_view p : paths)
        if (!p.empty() && text.find(p) != std::string::npos) return text;
    return fmt::format("{}: {}", step, text);
}

}  // namespace

std::expected<StripPlan, std::string> strip_plan_task(const std::string& path) {
    auto plan = plan_strip(path, WorkBudget::whole_process());
    if (plan) return std::move(*plan);
    // For a plan, nothing to remove is an ordinary answer: both lists come back empty. This
    // differs from flagged tracks that all stay, where the kept list is filled.
    if (plan.error().is_nothing_to_remove()) return StripPlan{};
    return std::unexpected(failure_text(plan.error(), fmt::format("plan the strip of {}", path), {path}));
}

std::expected<StripResult, Error> strip_silent_objects_task(const std::string& path, const std::string& out) {
    return strip_silent_objects_task(path, out, strip_scratch_dir());
}

std::expected<StripResult, Error> strip_silent_objects_task(const std::string& path, const std::string& out,
                                                            const std::optional<fs::path>& registry) {
    auto r = run_strip_with_registry(path, out, registry);
    if (!r) {
        // The message is rebuilt with the whole cause chain flattened into it, so the code and
        // system error number are carried over separately. NothingToRemove has neither and goes
        // out as ErrorCode::None with 0; only its text tells it apart.
        const auto* error = std::get_if<Error>(&r.error().value);
        return fail(Error(failure_text(r.error(), fmt::format("strip {} into {}", path, out), {path, out}),
                          error ? error->code : ErrorCode::None, error ? error->os : 0));
    }
    return std::move(*r);
}

// The keys are written in the order of these calls, and each is written whatever its value, so
// empty lists and false flags still appear.
void serialize_strip_result(json::Writer& w, const StripResult& r) {
    auto o = w.object();
    json::serialize_field_string(o, "input", r.input);
    json::serialize_field_string(o, "output", r.output);
    json::serialize_field_vec_u32(o, "removed_tracks", r.removed_tracks);
    json::serialize_field_vec_string(o, "removed_objects", r.removed_objects);
    json::serialize_field_u16(o, "channels_before", r.channels_before);
    json::serialize_field_u16(o, "channels_after", r.channels_after);
    json::serialize_field_u64(o, "objects_before", r.objects_before);
    json::serialize_field_u64(o, "objects_after", r.objects_after);
    json::serialize_field_u64(o, "bytes_before", r.bytes_before);
    json::serialize_field_u64(o, "bytes_after", r.bytes_after);
    json::serialize_field_bool(o, "uids_renumbered", r.uids_renumbered);
    json::serialize_field_bool(o, "dbmd_rewritten", r.dbmd_rewritten);
    json::serialize_field_vec_string(o, "copied_chunks", r.copied_chunks);
    json::serialize_field_vec_string(o, "dropped_chunks", r.dropped_chunks);
    json::serialize_field_vec_f64(o, "removed_peaks_dbfs", r.removed_peaks_dbfs);
    json::serialize_field_vec_u32(o, "kept_quiet_tracks", r.kept_quiet_tracks);
    serialize_field_vec_kept_track(o, "kept", r.kept);
    json::serialize_field_bool(o, "verified_render_plan", r.verified_render_plan);
    json::serialize_field_bool(o, "verified_binaural", r.verified_binaural);
}

std::string strip_result_json(const StripResult& r) {
    json::Writer w;
    // The text is taken only after this call has returned, when the object writer it holds is
    // gone.
    serialize_strip_result(w, r);
    return w.take();
}

}  // namespace tavik::strip
