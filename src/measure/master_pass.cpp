#include "measure/master_pass.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/block_stream.hpp"
#include "core/heap.hpp"
#include "core/parallel.hpp"
#include "measure/loudness_bed51.hpp"
#include "measure/render.hpp"

namespace tavik {
namespace {

// Blocks in flight: one being read while the others are measured.
constexpr std::size_t kSlots = 6;
// A block's decoded samples and its 7.1.4 render take about this much together, whatever
// the channel count (8,192 frames of a 128-channel master): its frames are sized by these
// bytes, so a master of 128 channels keeps no more in flight than one of 12 and a narrow
// master's slot no more than a wide one's. Blocks stay whole multiples of the render's
// sub-block, so the sub-blocks fall where for_each_block's blocks put them.
constexpr std::size_t kBlockBytes = std::size_t{8192} * (128 + kRenderOutputs) * sizeof(float);
// Threads sharing the source peak meters.
constexpr std::size_t kPeakParts = 4;
// Bytes that a decoding stage reads at least at once (a sub-block of 1,024 frames of
// 128 channels is more; of two, far less).
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
// Threads sharing the channel levels.
constexpr std::size_t kLevelParts = 2;
// Below this many channels the per-channel meters (peaks, levels) are one part.
constexpr std::size_t kSplitFrom = 16;
// Frames that meters sharing a thread take in turn, so that the second finds them in cache.
constexpr std::size_t kStretchFrames = 256;
// From this many cores on, the meters of the source frames keep stages of their own.
constexpr unsigned kOwnThreadsFrom = 4;

std::size_t block_frames_for(std::size_t channels) {
    const std::size_t frames = kBlockBytes / ((channels + kRenderOutputs) * sizeof(float));
    return std::clamp<std::size_t>(frames / kRenderSubBlock * kRenderSubBlock, kRenderSubBlock, kBlockFrames);
}

// Threads reading, decoding and rendering a block (the producer only hands out the
// places to read), so that the copy out of the page cache keeps pace with the meters.
// Half the budget's cores: the other half measure.
std::size_t decode_parts(std::size_t channels, WorkBudget budget) {
    if (channels < kSplitFrom) return 1;
    return std::clamp<std::size_t>(budget.cores / 2, 1, 8);
}

// A buffer left uninitialised: every block is written before it is read, and zeroing
// a few tens of MB first only costs page faults and a pass over memory.
template <typename T>
struct Buffer {
    std::unique_ptr<T[]> ptr;
    std::size_t size = 0;
    void allocate(std::size_t n) {
        ptr = std::make_unique_for_overwrite<T[]>(n);
        size = n;
    }
    T* data() const { return ptr.get(); }
    operator std::span<T>() const { return {ptr.get(), size}; }
};

struct Slot {
    Buffer<std::byte> raw;  // the block as read
    Buffer<float> samples;
    Buffer<float> rendered;  // its 7.1.4 render
    // Its 5.1 render as the limiter conditioned it, span after span, for the 5.1 meters.
    std::vector<float> conditioned;
    std::vector<std::size_t> conditioned_spans;  // the samples of each span
};

SourcePeakMeters peak_meters(std::size_t channels, std::uint32_t rate) {
    return SourcePeakMeters(channels, rate, channels < kSplitFrom ? 1 : kPeakParts);
}

// Calls `f` with each plain-grid sub-block of a block: its rendered frames and source frames.
template <typename F>
void each_sub_block(const Slot& slot, std::size_t frames, std::size_t channels, F&& f) {
    for (std::size_t from = 0; from < frames; from += kRenderSubBlock) {
        const std::size_t m = std::min<std::size_t>(kRenderSubBlock, frames - from);
        f(std::span<const float>(slot.rendered.data() + from * kRenderOutputs, m * kRenderOutputs),
          std::span<const float>(slot.samples.data() + from * channels, m * channels));
    }
}

// Where the pass takes its metadata from: the opened master.
struct PlanSource {
    std::function<Result<std::optional<RenderPlan>>(bool keep_blocks)> plan;
    std::function<std::optional<Bed51Plan>(const RenderPlan&)> bed51;
    // The plan read when the master was opened, as `plan(true)` gives it; with the blocks
    // when `opened_with_blocks`, which `drop_blocks` lets go.
    const Result<std::optional<RenderPlan>>& opened;
    bool opened_with_blocks = false;
    std::function<void()> drop_blocks;
};

// What the meters of one pass share, chosen before a sample is read: the plans they render
// with and the sets of source peak meters the loudness reads. The meters and the stages
// point into it, so it stays in one place.
struct PassPlan {
    // The plan read for the pass without the blocks, when the master's own failed on them
    // (no plan until then).
    Result<std::optional<RenderPlan>> own_read = std::optional<RenderPlan>{};
    // The plan the up-mix test and the alignment read, as it was read (none when neither
    // nor the loudness is asked for).
    const Result<std::optional<RenderPlan>>* read = nullptr;
    const RenderPlan* render_plan = nullptr;  // the plan every render uses, when there is one
    std::vector<SourcePeakMeters> peaks;      // at most two sets
    // The channel levels, which ride with the first set of peak meters when the schedule
    // splits it.
    ChannelLevelsMeter* levels = nullptr;
};

class PassStages;

// One measurement of the pass, as a record: chosen from the request (a measurement that
// cannot run writes its error, or its empty answer, at once and has no record), it adds
// its stages to the stream after the decoding and writes its own result once the stream
// has ended. Its meters live in what its callables hold.
struct PassMeter {
    bool reads_samples = true;
    bool reads_raw = false;                   // each block's bytes as read, after the decoding
    const RenderPlan* renders_714 = nullptr;  // the plan of the 7.1.4 render it reads
    // The source frames, stretch by stretch, inside the one decoding stage while they are
    // in cache, when the schedule puts the source meters there; empty for a meter that
    // always keeps stages of its own.
    std::function<void(std::span<const float>)> in_decoding = {};
    std::function<void(PassStages&)> add_stages = [](PassStages&) {};
    std::function<void(const Status&, MasterPassResult&)> write = [](const Status&, MasterPassResult&) {};
};

// Every meter of one pass: the shared plan and the list of measurements.
struct PassMeters {
    PassPlan plan;
    std::vector<PassMeter> meters;

    // The plan of the 7.1.4 render, if a meter reads it: the first meter's that does (the
    // loudness render uses the plan read with blocks; it holds the same matrices).
    const RenderPlan* plan714() const {
        for (const PassMeter& m : meters)
            if (m.renders_714) return m.renders_714;
        return nullptr;
    }
    bool reads_samples() const {
        return std::any_of(meters.begin(), meters.end(), [](const PassMeter& m) { return m.reads_samples; });
    }
    bool reads_raw() const {
        return std::any_of(meters.begin(), meters.end(), [](const PassMeter& m) { return m.reads_raw; });
    }
};

// What every measurement is chosen from.
struct MeterChoice {
    const ReadFile& file;
    const WavInfo& info;
    const MasterPassRequest& request;
    const PlanSource& source;
    WorkBudget budget;
    PassPlan& plan;
    MasterPassResult& out;
    bool small() const { return info.data_size <= request.one_thread_up_to; }  // measured on this thread alone
};

// The stages of one pass as the schedule wires them, and what they keep beyond a block (the
// renderers, the decoding's read buffer), which lives here beside the stream that runs them.
// Every stage after the decoding takes a block once every decoding stage has finished it.
class PassStages {
public:
    PassStages(const WavInfo& info, PassMeters& pass, const PassSchedule& schedule, const DataChunkReader& reader,
               std::vector<Slot>& slots, BlockStream& stream)
        : info_(info),
          pass_(pass),
          schedule_(schedule),
          reader_(reader),
          slots_(slots),
          stream_(stream),
          channels_(info.channels),
          sample_bytes_(bytes_per_sample(info)),
          frame_bytes_(channels_ * sample_bytes_),
          plan714_(pass.plan714()) {
        if (schedule.in_decode) {
            peaks_in_decode_ = pass.plan.peaks.empty() ? nullptr : &pass.plan.peaks.front();
            for (const PassMeter& m : pass.meters)
                if (m.in_decoding) in_decoding_.push_back(&m.in_decoding);
        }
    }

    // Each decoding stage reads, decodes and (when a meter reads the 7.1.4 render) renders
    // its share of a block's sub-blocks, a few at a time, so that the copy out of the page
    // cache is shared out as well and each sub-block is decoded and rendered while it is
    // in cache. A sub-block's gains depend only on its place, so each stage's renderer gives
    // exactly what one renderer of the whole stream gives. A failed read is kept with its
    // place, so that the pass fails with the error of the first bytes a plain read would
    // have failed on.
    void add_decoding() {
        const std::size_t parts = schedule_.decode_parts;
        per_read_ = std::max<std::size_t>(1, kReadBytes / (kRenderSubBlock * frame_bytes_));
        if (plan714_) {
            renderers714_.reserve(parts);
            for (std::size_t k = 0; k < parts; ++k) renderers714_.emplace_back(*plan714_, info_, std::nullopt);
        }
        if (!schedule_.raw_in_slots)
            read_buffer_.allocate(std::min(reader_.block_bytes(), per_read_ * kRenderSubBlock * frame_bytes_));
        decoded_ = stream_.add_parts(
                parts,
                [this](std::size_t s, const StreamBlock& b, std::size_t k, std::size_t first, std::size_t last) {
                    return decode_share(slots_[s], b, k, first, last);
                },
                {}, kRenderSubBlock);
    }

    // Each meter's stages (a meter riding with the decoding has none).
    void add_meters() {
        for (PassMeter& m : pass_.meters)
            if (!(schedule_.in_decode && m.in_decoding)) m.add_stages(*this);
    }

    // The sets of source peak meters that keep stages of their own (the loudness reads them).
    void add_peak_sets() {
        PassPlan& plan = pass_.plan;
        // The channel levels ride with the first set of source peak meters when it is split:
        // each of its parts reads a stretch of its channels' frames for both meters while the
        // stretch is in cache, instead of every meter fetching the whole block from memory.
        for (auto& set : plan.peaks)
            for (std::size_t part = 0; part < set.parts() && &set != peaks_in_decode_; ++part) {
                ChannelLevelsMeter* levels =
                        schedule_.levels_with_peaks && &set == &plan.peaks.front() ? plan.levels : nullptr;
                after_decoding([this, &set, part, levels](std::size_t s, const StreamBlock& b) {
                    const std::span<const float> block = samples(s, b);
                    if (!levels) {
                        set.add_frames(part, block);
                        return;
                    }
                    const std::size_t first = set.first_channel(part), last = set.first_channel(part + 1);
                    const std::size_t step = kStretchFrames * channels_;
                    for (std::size_t from = 0; from < block.size(); from += step) {
                        const auto stretch = block.subspan(from, std::min(step, block.size() - from));
                        set.add_frames(part, stretch);
                        levels->add_channels(stretch, first, last);
                    }
                });
            }
    }

    // A stage of the meters. Once the stream has failed, a block may hold samples no decoding
    // part wrote, and the pass answers its failure whatever the meters saw: they take no
    // more blocks.
    std::size_t add_stage(BlockStream::Stage stage, std::vector<std::size_t> after) {
        return stream_.add_stage(
                [this, stage = std::move(stage)](std::size_t s, const StreamBlock& b) {
                    if (!stream_.failed()) stage(s, b);
                },
                std::move(after));
    }
    std::size_t after_decoding(BlockStream::Stage stage) { return add_stage(std::move(stage), decoded_); }

    // `take` gets each plain-grid sub-block of the 7.1.4 render with its source frames, in
    // one stage that every such meter shares.
    using SubBlockMeter = std::function<void(std::span<const float> rendered, std::span<const float> source)>;
    void each_714_sub_block(SubBlockMeter take) {
        if (sub_block_meters_.empty())
            after_decoding([this](std::size_t s, const StreamBlock& b) {
                each_sub_block(slots_[s], b.frames, channels_, [&](std::span<const float> r, std::span<const float> src) {
                    for (const SubBlockMeter& m : sub_block_meters_) m(r, src);
                });
            });
        sub_block_meters_.push_back(std::move(take));
    }

    const WavInfo& info() const { return info_; }
    const PassSchedule& schedule() const { return schedule_; }
    std::size_t channels() const { return channels_; }
    Slot& slot(std::size_t s) const { return slots_[s]; }
    std::span<const float> samples(std::size_t s, const StreamBlock& b) const {
        return {slots_[s].samples.data(), b.frames * channels_};
    }
    std::span<const float> rendered(std::size_t s, const StreamBlock& b) const {
        return {slots_[s].rendered.data(), b.frames * kRenderOutputs};
    }
    std::span<const std::byte> raw(std::size_t s, const StreamBlock& b) const { return {slots_[s].raw.data(), b.bytes}; }

private:
    // Decodes the bytes into `out`, stretch by stretch, each stretch measured by the meters
    // that ride with the decoding while it is in the cache.
    Status decode_and_measure(std::span<const std::byte> raw, std::span<float> out) {
        if (!schedule_.in_decode) return decode_samples(raw, info_, out);
        const std::size_t step = kStretchFrames * channels_;
        for (std::size_t from = 0; from < out.size(); from += step) {
            const auto stretch = out.subspan(from, std::min(step, out.size() - from));
            if (Status r = decode_samples(raw.subspan(from * sample_bytes_, stretch.size() * sample_bytes_), info_, stretch);
                !r)
                return r;
            if (peaks_in_decode_) peaks_in_decode_->add_frames(stretch);
            for (const auto* take : in_decoding_) (*take)(stretch);
        }
        return {};
    }

    // Decoding stage `k` on the frames [first, last) of a block: whole sub-blocks, the
    // block's last one perhaps shorter.
    PartStatus decode_share(Slot& slot, const StreamBlock& b, std::size_t k, std::size_t first, std::size_t last) {
        const std::size_t first_sub = first / kRenderSubBlock, end_sub = (last + kRenderSubBlock - 1) / kRenderSubBlock;
        for (std::size_t sub = first_sub; sub < end_sub; sub += per_read_) {
            const std::size_t subs_end = std::min(end_sub, sub + per_read_);
            const std::size_t from = sub * kRenderSubBlock, to = std::min(last, subs_end * kRenderSubBlock);
            const std::size_t bytes = (to - from) * frame_bytes_;
            const auto raw = schedule_.raw_in_slots ? std::span<std::byte>(slot.raw).subspan(from * frame_bytes_, bytes)
                                                    : std::span<std::byte>(read_buffer_).first(bytes);
            const auto out = std::span<float>(slot.samples).subspan(from * channels_, (to - from) * channels_);
            std::uint64_t unread = 0;
            if (Status r = reader_.read_at(b.offset + from * frame_bytes_, raw, &unread); !r)
                return std::unexpected(PartFailure(r.error(), unread));
            if (Status r = decode_and_measure(raw, out); !r) return std::unexpected(PartFailure(r.error()));
            if (plan714_)
                renderers714_[k].render_sub_blocks(std::span<const float>(slot.samples.data(), b.frames * channels_),
                                                   b.first_frame, sub, subs_end, slot.rendered);
        }
        return {};
    }

    const WavInfo& info_;
    PassMeters& pass_;
    const PassSchedule& schedule_;
    const DataChunkReader& reader_;
    std::vector<Slot>& slots_;
    BlockStream& stream_;
    const std::size_t channels_, sample_bytes_, frame_bytes_;
    const RenderPlan* plan714_;
    // The meters that ride with the one decoding stage, when the schedule puts them there.
    SourcePeakMeters* peaks_in_decode_ = nullptr;
    std::vector<const std::function<void(std::span<const float>)>*> in_decoding_;
    std::vector<std::size_t> decoded_;  // the decoding stages
    // Sub-blocks read at once: a read of at least kReadBytes, however narrow the frames.
    std::size_t per_read_ = 1;
    std::vector<BlockRenderer> renderers714_;  // one per decoding stage
    std::vector<SubBlockMeter> sub_block_meters_;  // the meters of the shared 7.1.4 stage
    Buffer<std::byte> read_buffer_;  // the decoding's reads when the slots keep no bytes
};

// ---------------------------------------------------------------------------------------
// The measurements, one record each

// Every channel's levels.
std::optional<PassMeter> channel_levels_meter(const MeterChoice& c) {
    if (!c.request.channel_levels) return std::nullopt;
    auto levels = std::make_shared<ChannelLevelsMeter>(c.info.channels);
    c.plan.levels = levels.get();
    PassMeter m;
    m.in_decoding = [levels](std::span<const float> stretch) { levels->add(stretch); };
    m.add_stages = [levels](PassStages& st) {
        if (st.schedule().levels_with_peaks) return;  // they ride with the first set of peak meters
        const std::size_t channels = st.channels();
        const std::size_t parts = channels < kSplitFrom ? 1 : kLevelParts;
        const std::size_t per = (channels + parts - 1) / parts;
        for (std::size_t first = 0; first < channels; first += per)
            st.after_decoding([&st, levels, first, per](std::size_t s, const StreamBlock& b) {
                levels->add_channels(st.samples(s, b), first, first + per);
            });
    };
    m.write = [levels](const Status& status, MasterPassResult& out) {
        out.channel_levels = status ? Result<ChannelLevels>(levels->finish()) : fail(status.error());
    };
    return m;
}

// The exact sample peaks of the tracks the strip's advice plans with, from the raw bytes.
std::optional<PassMeter> exact_peaks_meter(const MeterChoice& c) {
    const auto& tracks = c.request.exact_peak_tracks;
    if (tracks.empty()) return std::nullopt;
    const WavInfo& info = c.info;
    const auto in_range = std::all_of(tracks.begin(), tracks.end(),
                                      [&](std::uint32_t t) { return t != 0 && t <= info.channels; });
    const AbsSampleReader reader = abs_sample_reader(info.format_tag, info.bits_per_sample);
    if (!reader) {
        c.out.exact_peaks = fail(unsupported_pcm_format_message(info.format_tag, info.bits_per_sample));
        return std::nullopt;
    }
    if (!in_range) {
        c.out.exact_peaks = fail("a track asked for lies beyond the channels");
        return std::nullopt;
    }
    auto exact = std::make_shared<ExactPeakMeter>(info.channels, info.bits_per_sample, reader, tracks);
    PassMeter m;
    m.reads_raw = true;
    // The decoding stages read the raw bytes in.
    m.add_stages = [exact](PassStages& st) {
        st.after_decoding([&st, exact](std::size_t s, const StreamBlock& b) { exact->add_raw(st.raw(s, b)); });
    };
    m.write = [exact](const Status& status, MasterPassResult& out) {
        out.exact_peaks = status ? Result<ExactPeaks>(exact->finish()) : fail(status.error());
    };
    return m;
}

// The LFE band of the LFE channel.
std::optional<PassMeter> lfe_meter(const MeterChoice& c) {
    if (!c.request.lfe_channel) return std::nullopt;
    auto created = LfeBandMeter::create(c.info, *c.request.lfe_channel);
    if (!created) {
        c.out.lfe = fail(created.error());
        return std::nullopt;
    }
    auto lfe = std::make_shared<LfeBandMeter>(std::move(*created));
    PassMeter m;
    m.in_decoding = [lfe](std::span<const float> stretch) { lfe->add(stretch); };
    m.add_stages = [lfe](PassStages& st) {
        st.after_decoding([&st, lfe](std::size_t s, const StreamBlock& b) { lfe->add(st.samples(s, b)); });
    };
    m.write = [lfe](const Status& status, MasterPassResult& out) {
        out.lfe = status ? Result<LfeBandStats>(lfe->finish()) : fail(status.error());
    };
    return m;
}

// The loudness: the direct meter without a plan; otherwise 7.1.4, and 5.1 beside it.
struct LoudnessMeters {
    std::optional<SourceLoudnessMeter> direct;
    std::optional<std::string> unavailable;  // the plan's error text
    const RenderPlan* plan = nullptr;
    std::optional<Bed51Plan> bed51;
    std::optional<RenderedLoudnessInput> input51;
    std::optional<RenderedLoudnessMeter> loud51;
    std::optional<RenderedLoudnessMeter> loud714;
    std::optional<Error> loud714_error;
    bool loud714_later = false;  // measured by a second read if the 5.1 attempt fails
    std::size_t peaks51 = 0, peaks714 = 0, peaks_direct = 0;
    std::optional<BlockRenderer> renderer51;
};

// The 5.1 loudness: the render and its limiter go frame after frame on one thread; the
// meters of what the limiter gives each take a thread of their own after it.
void add_five_one_stages(PassStages& st, const std::shared_ptr<LoudnessMeters>& l) {
    l->renderer51.emplace(l->bed51->plan, st.info(), l->input51->motion);
    const std::size_t meters51 = l->loud51->separate_conditioned();
    const std::size_t conditioning = st.after_decoding([&st, l, meters51](std::size_t s, const StreamBlock& b) {
        Slot& slot = st.slot(s);
        RenderedLoudnessMeter& loud51 = *l->loud51;
        slot.conditioned.clear();
        slot.conditioned_spans.clear();
        if (loud51.failed()) return;
        // Room for the block's render at once (at most a frame out for each frame in), so
        // that no slot grows it span by span.
        if (meters51 > 0) slot.conditioned.reserve(b.frames * kRenderOutputs);
        l->renderer51->render(st.samples(s, b), [&](std::uint64_t, std::span<const float> r, std::span<const float> src) {
            if (meters51 == 0) return loud51.span(r, src);
            const std::size_t before = slot.conditioned.size();
            loud51.span(r, src, slot.conditioned);
            slot.conditioned_spans.push_back(slot.conditioned.size() - before);
        });
    });
    for (std::size_t meter = 0; meter < meters51; ++meter)
        st.add_stage(
                [&st, l, meter](std::size_t s, const StreamBlock&) {
                    const Slot& slot = st.slot(s);
                    std::size_t at = 0;
                    for (const std::size_t n : slot.conditioned_spans) {
                        l->loud51->conditioned_span(meter, std::span<const float>(slot.conditioned.data() + at, n));
                        at += n;
                    }
                },
                {conditioning});
}

// The 7.1.4 loudness over the render every decoding stage has made its share of: the
// meter's spans, its loudness in parts and its true peak beside it, each a stage.
void add_seven_one_four_stages(PassStages& st, const std::shared_ptr<LoudnessMeters>& l) {
    RenderedLoudnessMeter& loud714 = *l->loud714;
    st.each_714_sub_block([&loud714](std::span<const float> r, std::span<const float> src) { loud714.span(r, src); });
    for (std::size_t part = 0, n = loud714.separate_loudness(); part < n; ++part)
        st.after_decoding([&st, &loud714, part](std::size_t s, const StreamBlock& b) {
            loud714.loudness_span(part, st.rendered(s, b));
        });
    if (loud714.separate_true_peak())
        st.after_decoding([&st, &loud714](std::size_t s, const StreamBlock& b) {
            each_sub_block(st.slot(s), b.frames, st.channels(),
                           [&](std::span<const float> r, std::span<const float>) { loud714.true_peak_span(r); });
        });
}

std::optional<PassMeter> loudness_meter(const MeterChoice& c) {
    if (!c.request.loudness) return std::nullopt;
    const WavInfo& info = c.info;
    const std::size_t channels = info.channels;
    // The rendered loudness meters' parts are made on the pass's threads.
    const WorkBudget meters_budget = c.small() ? WorkBudget{} : c.budget;
    auto l = std::make_shared<LoudnessMeters>();
    PassPlan& plan = c.plan;
    const auto& lp = c.source.opened;
    if (!lp || !*lp) {
        if (!lp) l->unavailable = lp.error().full();
        auto m = SourceLoudnessMeter::create(info);
        if (!m) {
            c.out.loudness = fail(m.error());
            return std::nullopt;
        }
        l->direct.emplace(std::move(*m));
        l->peaks_direct = plan.peaks.size();
        plan.peaks.push_back(source_bed_peak_meters(channels, channels < kSplitFrom ? 1 : kPeakParts));
    } else {
        l->bed51 = c.source.bed51(**lp);
        // The objects' blocks were read for the 5.1 plan alone; the renders walk the
        // motion. Hours of automation make them tens of MB the pass has no use for.
        if (c.source.drop_blocks) c.source.drop_blocks();
        l->plan = &**lp;
        if (l->bed51) {
            l->input51 = five_one_input(info, *l->bed51);
            if (auto m = RenderedLoudnessMeter::create(info, *l->input51, meters_budget)) {
                l->loud51.emplace(std::move(*m));
                l->peaks51 = plan.peaks.size();
                plan.peaks.push_back(peak_meters(channels, l->loud51->source_peak_rate()));
            }
        }
        auto m = RenderedLoudnessMeter::create(info, RenderedLoudnessInput{}, meters_budget);
        if (!m) {
            l->loud714_error = m.error();
        } else if (l->loud51 && plan.peaks[l->peaks51].rate() != m->source_peak_rate()) {
            l->loud714_later = true;
        } else {
            l->loud714.emplace(std::move(*m));
            if (l->loud51) {
                l->peaks714 = l->peaks51;
            } else {
                l->peaks714 = plan.peaks.size();
                plan.peaks.push_back(peak_meters(channels, l->loud714->source_peak_rate()));
            }
        }
    }
    PassMeter m;
    m.reads_samples = l->direct || l->loud51 || l->loud714;
    m.renders_714 = l->loud714 ? l->plan : nullptr;
    m.add_stages = [l](PassStages& st) {
        st.add_peak_sets();
        if (l->direct)
            st.after_decoding([&st, l](std::size_t s, const StreamBlock& b) { l->direct->add(st.samples(s, b)); });
        if (l->loud51) add_five_one_stages(st, l);
        if (l->loud714) add_seven_one_four_stages(st, l);
    };
    m.write = [l, &plan, &file = c.file, &info = c.info, budget = c.budget](const Status& status, MasterPassResult& out) {
        if (l->direct) {
            auto r = l->direct->finish(status, plan.peaks[l->peaks_direct]);
            if (r && l->unavailable) {
                r->basis = LoudnessBasis::Unavailable;
                r->basis_error = *l->unavailable;
            }
            out.loudness = std::move(r);
            return;
        }
        if (l->loud51) {
            auto five_one = l->loud51->finish(status, plan.peaks[l->peaks51]);
            if (five_one) {
                out.loudness = std::move(five_one);
                return;
            }
        }
        if (l->loud714) {
            out.loudness = l->loud714->finish(status, plan.peaks[l->peaks714]);
        } else if (l->loud714_error) {
            out.loudness = fail(*l->loud714_error);
        } else if (l->loud714_later) {
            ++out.data_reads;
            auto handle = file.duplicate();
            if (!handle) {
                out.loudness = fail(handle.error());
            } else {
                // A read that fails here is the samples' read failing, as in the first read:
                // a data chunk that cannot be read, not a loudness that was not measured.
                ReadFailure unread;
                out.loudness = measure_rendered_loudness(std::move(*handle), info, *l->plan, RenderedLoudnessInput{},
                                                         budget, &unread);
                if (!unread.error.message.empty() && !out.read_failure) out.read_failure = std::move(unread);
            }
        }
    };
    return m;
}

// The up-mix test: the 7.1.4 render, or the source channels of a 10- or 12-channel master
// without a usable plan.
std::optional<PassMeter> authenticity_meter(const MeterChoice& c) {
    if (!c.request.authenticity) return std::nullopt;
    const WavInfo& info = c.info;
    auto analyzer = std::make_shared<AuthenticityAnalyzer>(info.sample_rate);
    PassMeter m;
    if (c.plan.render_plan) {
        m.renders_714 = c.plan.render_plan;
        m.add_stages = [analyzer](PassStages& st) {
            st.after_decoding([&st, analyzer](std::size_t s, const StreamBlock& b) {
                analyzer->push(st.rendered(s, b), kRenderOutputs, kAuthenticityOutputs);
            });
        };
    } else if (const auto columns = authenticity_source_columns(info.channels)) {
        m.add_stages = [analyzer, columns = *columns](PassStages& st) {
            st.after_decoding([&st, analyzer, columns](std::size_t s, const StreamBlock& b) {
                analyzer->push(st.samples(s, b), st.channels(), columns);
            });
        };
    } else {
        c.out.authenticity = AuthenticityNotMeasured{};
        return std::nullopt;
    }
    m.write = [analyzer, ratio = c.request.object_static_ratio](const Status& status, MasterPassResult& out) {
        if (status) out.authenticity = analyzer->finish(ratio);
        else out.authenticity = AuthenticityFailed{status.error().message};
    };
    return m;
}

// The alignment: the reference is checked before the master is read, and one that cannot
// be opened is told about whatever the master is.
std::optional<PassMeter> sync_meter(const MeterChoice& c) {
    if (!c.request.stereo_reference) return std::nullopt;
    const Result<std::optional<RenderPlan>>& plan = *c.plan.read;
    auto r = open_sync_reference(c.info, *c.request.stereo_reference);
    if (!r && r.error().code == ErrorCode::Unreadable) c.out.sync = SyncFailed{r.error().full(), true};
    else if (!plan) c.out.sync = SyncFailed{Error(plan.error()).context("parse_render_plan").full()};
    else if (!c.plan.render_plan) c.out.sync = SyncFailed{"no ADM render plan available"};
    else if (!r) c.out.sync = SyncFailed{r.error().full()};
    if (!r || !plan || !c.plan.render_plan) return std::nullopt;
    struct Sync {
        SyncReference reference;
        RmsEnvelope envelope;
    };
    auto sync = std::make_shared<Sync>(Sync{std::move(*r), make_rms_envelope(c.info.sample_rate)});
    PassMeter m;
    m.renders_714 = c.plan.render_plan;
    m.add_stages = [sync](PassStages& st) {
        st.each_714_sub_block(
                [sync](std::span<const float> rendered, std::span<const float>) { feed_rendered_sum(sync->envelope, rendered); });
    };
    m.write = [sync, &info = c.info](const Status& status, MasterPassResult& out) {
        out.sync = status ? sync_outcome(finish_sync(info, std::move(sync->reference), std::move(sync->envelope)))
                          : SyncOutcome(SyncFailed{status.error().full()});
    };
    return m;
}

// One plan for every render. The loudness reads it with the objects' blocks; the up-mix
// test and the alignment read it without them, which only differs when reading the blocks
// fails.
void choose_plan(PassPlan& plan, const MasterPassRequest& request, const PlanSource& source) {
    if (request.loudness) plan.read = &source.opened;
    if ((request.authenticity || request.stereo_reference) && (!plan.read || !*plan.read)) {
        // Read without the blocks, the plan the master was opened with is the same one.
        if (!source.opened_with_blocks) {
            plan.read = &source.opened;
        } else {
            plan.own_read = source.plan(false);
            plan.read = &plan.own_read;
        }
    }
    plan.render_plan = plan.read && *plan.read && **plan.read ? &***plan.read : nullptr;
}

// The meters for a request, in the order their stages are added. A measurement that cannot
// run gets its error (or its empty answer) in `choice.out` now and no meter.
std::vector<PassMeter> choose_meters(const MeterChoice& choice) {
    choose_plan(choice.plan, choice.request, choice.source);
    using Chooser = std::optional<PassMeter> (*)(const MeterChoice&);
    constexpr Chooser kMeasurements[] = {channel_levels_meter, exact_peaks_meter, lfe_meter,
                                         loudness_meter,       authenticity_meter, sync_meter};
    std::vector<PassMeter> meters;
    for (const Chooser choose : kMeasurements)
        if (auto m = choose(choice)) meters.push_back(std::move(*m));
    return meters;
}

// Streams the data chunk once through every chosen meter: each block is read and decoded
// by the decoding stages, then every meter's stage takes it, in file order.
Status stream_samples(const ReadFile& file, const WavInfo& info, PassMeters& pass, const MasterPassRequest& request,
                      WorkBudget budget, MasterPassResult& out) {
    const PassWatch& watch = request.watch;
    const std::size_t channels = info.channels;
    const PassSchedule schedule =
            choose_schedule(info, request.one_thread_up_to,
                            {.exact_peaks = pass.reads_raw(),
                             .levels = pass.plan.levels != nullptr,
                             .first_peak_parts = pass.plan.peaks.empty() ? 0 : pass.plan.peaks.front().parts()},
                            budget);
    // A second handle on the master's open file, not a second open of its path: what is
    // streamed is the file whose header was read.
    auto handle = file.duplicate();
    if (!handle) return fail(handle.error());
    const auto held = handle->size();
    auto reader = DataChunkReader::open(std::move(*handle), info, schedule.block_frames);
    if (!reader) {
        // The reader refuses a first block the file cannot supply: the file ends there.
        if (reader.error() == eof_error())
            out.read_failure = ReadFailure{held ? std::max<std::uint64_t>(*held, info.data_offset) : info.data_offset,
                                           reader.error()};
        return fail(reader.error());
    }
    ++out.data_reads;
    std::vector<Slot> slots(schedule.slots);
    const std::size_t block_samples = reader->block_samples();
    for (auto& s : slots) {
        if (schedule.raw_in_slots) s.raw.allocate(reader->block_bytes());
        s.samples.allocate(block_samples);
        if (pass.plan714()) s.rendered.allocate(block_samples / channels * kRenderOutputs);
    }
    const std::size_t frame_bytes = channels * bytes_per_sample(info);
    BlockStream stream({.data_offset = info.data_offset,
                        .frame_bytes = frame_bytes,
                        .frames = info.data_size / frame_bytes,
                        .block_frames = schedule.block_frames},
                       schedule.slots);
    PassStages stages(info, pass, schedule, *reader, slots, stream);
    stages.add_decoding();
    stages.add_meters();

    const StreamSpread spread = schedule.threads == 0 ? StreamSpread::caller() : StreamSpread::pooled(schedule.threads);
    StreamWatch stream_watch{.cancelled = watch.cancelled};
    if (watch.progress)
        stream_watch.progress = [&](std::uint64_t handed_out) {
            watch.progress(handed_out, std::max(handed_out, info.data_size));
        };
    Status status = stream.run(spread, stream_watch);
    if (stream.stopped()) {
        out.cancelled = true;
        return fail(check_cancelled());
    }
    if (!status)
        if (const auto unread = stream.first_unread()) out.read_failure = ReadFailure{*unread, status.error()};
    return status;
}

// The results, each as its own function would give it.
void unwrap_results(PassMeters& pass, const Status& status, MasterPassResult& out) {
    for (auto& set : pass.plan.peaks) set.flush();
    for (const PassMeter& m : pass.meters) m.write(status, out);
}

// What a small master's pass writes as soon as it starts: the loudness meters' 3-second
// windows of doubles (the 11 measured channels of the 7.1.4 render and the 5 of the 5.1
// render, more than a master measured directly has), and its one block of samples as read,
// decoded and rendered to 7.1.4, with room to spare for the plans and the meters' own state
// (room not written costs nothing).
std::size_t small_pass_bytes(const WavInfo& info, const MasterPassRequest& request) {
    constexpr std::uint64_t kWindowSeconds = 3, kMeteredChannels = kRenderOutputs - 1 + 5;
    constexpr std::uint64_t kOther = std::uint64_t{8} << 20;
    const std::uint64_t windows =
            request.loudness ? kWindowSeconds * info.sample_rate * sizeof(double) * kMeteredChannels : 0;
    const std::uint64_t frames =
            info.data_size / std::max<std::uint64_t>(1, std::uint64_t{info.channels} * bytes_per_sample(info));
    const std::uint64_t block = info.data_size + frames * (info.channels + kRenderOutputs) * sizeof(float);
    return static_cast<std::size_t>(std::min<std::uint64_t>(windows + block + kOther, kMaxHeapReserve));
}

MasterPassResult measure(const ReadFile& file, const WavInfo& info, const MasterPassRequest& request,
                         const PlanSource& source, WorkBudget budget) {
    MasterPassResult out;
    // A small master is measured on this thread alone, and most of what that costs is
    // memory written for the first time: the thread's heap gets it at once (a folder batch
    // keeps it for the next small master).
    std::optional<KeepFreedMemory> keep;
    if (info.data_size <= request.one_thread_up_to) {
        keep.emplace();
        reserve_thread_heap(small_pass_bytes(info, request));
    }
    PassMeters pass;
    pass.meters = choose_meters({file, info, request, source, budget, pass.plan, out});
    const Status status = pass.reads_samples() ? stream_samples(file, info, pass, request, budget, out) : Status{};
    // A stopped pass measures nothing more: no second read, no reference.
    if (!out.cancelled) unwrap_results(pass, status, out);
    return out;
}

}  // namespace

PassSchedule choose_schedule(const WavInfo& info, std::uint64_t one_thread_up_to, PassNeeds needs, WorkBudget budget) {
    const std::size_t channels = info.channels;
    PassSchedule s;
    // A small master is measured on this thread alone: starting a thread for each stage
    // costs more than its samples, and a batch runs many small masters side by side. One
    // slot then serves every block, so its buffers are touched once.
    s.small = info.data_size <= one_thread_up_to;
    // A master shorter than a block gets a block of its own length (in whole sub-blocks),
    // and no more slots than it has blocks: a small file pays for its own frames only.
    const std::uint64_t frames_in_file =
            info.data_size / std::max<std::uint64_t>(1, std::uint64_t{channels} * bytes_per_sample(info));
    s.block_frames = static_cast<std::size_t>(std::min<std::uint64_t>(
            block_frames_for(channels),
            std::max<std::uint64_t>(1, (frames_in_file + kRenderSubBlock - 1) / kRenderSubBlock) * kRenderSubBlock));
    s.slots = s.small ? 1 : BlockLayout{.frames = frames_in_file, .block_frames = s.block_frames}.slots(kSlots);
    s.decode_parts = decode_parts(channels, budget);
    // Only the exact peaks read a block's bytes after it is decoded, and only decoding
    // parts side by side need a block's bytes at once; otherwise each read lands in one
    // buffer of the decoding stage, which stays in the cache between reads.
    s.raw_in_slots = needs.exact_peaks || s.decode_parts > 1;
    // The channel levels ride with the first set of source peak meters when it is split.
    s.levels_with_peaks = needs.levels && needs.first_peak_parts > 1;
    // With one decoding stage (few cores, or a narrow master) the meters that read every
    // source frame take each stretch from that stage while it is still in the cache,
    // instead of each fetching the whole block from memory again on a thread of its own,
    // which on few cores costs more than their arithmetic. Each meter still sees every
    // frame in order, so what it gives is the same. On more cores the meters keep their
    // stages, which the decoding parts would otherwise wait on.
    s.in_decode = s.decode_parts == 1 && (s.small || budget.cores < kOwnThreadsFrom);
    // The budget's cores are the threads that run the stages: none beside the caller's for
    // one core; else as many as the cores, each taking whichever stage can go on, the
    // decoding stages first. On two cores the decoding stage, which carries the source
    // meters, is most of the work: it keeps a core instead of sharing one with whichever
    // meter the scheduler would put beside it, and a thread that would wait for it measures
    // instead.
    s.threads = s.small || budget.cores <= 1 ? 0 : budget.cores;
    return s;
}

MasterPassResult measure_master(Master& master, const MasterPassRequest& request) {
    // Only the 5.1 attempt reads the objects' blocks, and it needs the rate and the Dolby
    // metadata: without them the plan is read without its blocks, which an object moving
    // for hours makes tens of MB.
    const bool five_one = reads_object_blocks(master.info, master.probe.dbmd);
    return measure(master.file, master.info, request,
                   {[&](bool keep_blocks) { return master_render_plan(master, keep_blocks && five_one); },
                    [&](const RenderPlan& plan) -> std::optional<Bed51Plan> {
                        // The rate decides before the Dolby metadata is looked at.
                        if (!five_one) return std::nullopt;
                        return build_bed51_plan_with(master.info, plan, *master.probe.dbmd);
                    },
                    master.plan, five_one,
                    [&] {
                        if (master.plan && *master.plan)
                            for (PlanObject& o : (*master.plan)->objects) std::vector<AdmBlock>().swap(o.blocks);
                    }},
                   master.budget);
}

}  // namespace tavik
