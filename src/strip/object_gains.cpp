/*
 * Reads the gains in an ADM document in one pass and works out how strongly an object is scaled
 * through the objects that refer to it. The scan keeps the open elements and the current object
 * and channel format, collects gain and diffuse text between their tags, and files the values
 * under normalised IDs. It also notes the objects and formats whose content goes beyond the plain
 * lists below. The effective gain is a separate step, which combines a map of object gains with
 * the reference chain and remembers results in a memo.
 */
#include "strip/object_gains.hpp"

#include <array>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/xml.hpp"
#include "strip/axml_index.hpp"

namespace tavik::strip {
namespace {

// The name after its first ':' (the whole name when it has none).
std::string_view local_name(std::string_view name) {
    // "adm:gain" gives "gain", so documents with and without a namespace prefix are treated alike.
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Direct children that leave a channel format plain. Any other child of a block puts the format
// among the complex ones.
constexpr std::array<std::string_view, 8> kPlainBlockChildren{"gain",   "width",    "depth",     "height",
                                                              "diffuse", "position", "cartesian", "jumpPosition"};
constexpr std::array<std::string_view, 6> kPlainObjectChildren{
    "gain", "mute", "headLocked", "audioTrackUIDRef", "audioObjectLabel", "audioPackFormatIDRef"};
// `interact` is left out because its value decides; plain_object_attributes tests it apart.
constexpr std::array<std::string_view, 7> kPlainObjectAttributes{
    "audioObjectID", "audioObjectName", "start", "duration", "dialogue", "importance", "disableDucking"};

// Larger of two values; a NaN operand yields the other one.
double larger(double a, double b) { return std::fmax(a, b); }

// Starting from 0.0 loses nothing, since the gains passed in are never negative. A gain of 0 still
// leaves an entry.
void raise_to(std::unordered_map<std::string, double>& map, const std::string& key, double value) {
    auto [it, fresh] = map.try_emplace(key, 0.0);
    it->second = larger(it->second, value);
}

enum class GainKind { gain, interaction_range };

// The unit is known at the start tag but the number only at the end tag, as its text may come in
// several text and CDATA runs.
struct GainBuffer {
    std::string text;
    bool db = false;
};

// State of a single pass; run moves the result out at the end, so a Scan serves one document. Only
// elements with an ID are recorded: while `object_` or `format_` is empty, values found there are
// dropped.
class Scan {
public:
    Result<ObjectGainScan> run(std::string_view text);

private:
    Status on_start(std::string_view local, std::string_view content);
    Status on_empty(std::string_view local);
    Status on_end(std::string_view local);
    Status on_gain_text(GainKind kind, std::string_view raw);
    void on_diffuse_text(std::string_view raw);
    void note_non_plain_child(std::string_view child);
    // Interaction ranges, interaction and alternative values make the current object complex.
    void note_object_marker(std::string_view local);
    Status open_gain_buffer(std::string_view content);
    bool block_open() const { return open_blocks_ > 0; }
    bool object_open() const { return open_objects_ > 0; }
    std::string_view parent() const { return open_.empty() ? std::string_view() : open_.back(); }
    void push(std::string_view local);
    void pop();

    ObjectGainScan out_;
    std::vector<std::string_view> open_;
    // Depths rather than the direct parent, so a gain nested deeper inside a block or object is
    // still seen as belonging to it.
    std::size_t open_blocks_ = 0;
    std::size_t open_objects_ = 0;
    std::optional<std::string> object_;
    // Largest gain seen in the current object outside its blocks, interaction ranges included.
    double object_max_ = 0.0;
    // Whether a gain element sat directly in the object; without one the implied gain of 1 applies
    // at the end tag.
    bool object_direct_gain_ = false;
    std::optional<std::string> format_;
    bool block_direct_gain_ = false;
    // Set only between the tags of a gain or gainInteractionRange inside a block or object.
    std::optional<GainBuffer> gain_;
    std::optional<std::string> diffuse_;
};

void Scan::push(std::string_view local) {
    open_.push_back(local);
    if (local == "audioBlockFormat") ++open_blocks_;
    if (local == "audioObject") ++open_objects_;
}

void Scan::pop() {
    // An end tag with nothing open is ignored, which keeps the two counters from dropping below
    // zero.
    if (open_.empty()) return;
    if (open_.back() == "audioBlockFormat") --open_blocks_;
    if (open_.back() == "audioObject") --open_objects_;
    open_.pop_back();
}

void Scan::note_non_plain_child(std::string_view child) {
    const std::string_view p = parent();
    if (p == "audioBlockFormat") {
        if (!is_one_of(child, kPlainBlockChildren) && format_) out_.complex_formats.insert(*format_);
    } else if (p == "audioObject") {
        if (!is_one_of(child, kPlainObjectChildren) && object_) out_.complex_objects.insert(*object_);
    }
}

Status Scan::open_gain_buffer(std::string_view content) {
    auto unit = attribute_value(content, "gainUnit");
    if (!unit) return fail(unit.error());
    GainBuffer buffer;
    // Without the attribute the value is linear. Spaces and letter case do not matter, so " dB "
    // is decibels, but an unknown unit is an error because the number could not be interpreted.
    if (*unit) {
        const std::string_view u = trim_unicode_space(**unit);
        const std::string lower = ascii_lower(u);
        if (lower == "db") buffer.db = true;
        else if (lower != "linear") return failf("unknown ADM gainUnit {}", u);
    }
    gain_ = std::move(buffer);
    return {};
}

Status Scan::on_start(std::string_view local, std::string_view content) {
    if (local == "audioObject") {
        auto id = read_normalised_id(content, "audioObjectID");
        if (!id) return fail(id.error());
        object_ = std::move(*id);
        if (object_) {
            object_max_ = 0.0;
            object_direct_gain_ = false;
            auto plain = plain_object_attributes(content);
            if (!plain) return fail(plain.error());
            if (!*plain) out_.complex_objects.insert(*object_);
        }
    } else if (local == "audioChannelFormat") {
        auto id = read_normalised_id(content, "audioChannelFormatID");
        if (!id) return fail(id.error());
        format_ = std::move(*id);
    } else if (local == "audioBlockFormat") {
        block_direct_gain_ = false;
    } else if (local == "diffuse") {
        // Only a diffuse directly in a block is collected; elsewhere its text is ignored.
        if (parent() == "audioBlockFormat") diffuse_ = std::string();
    } else if (local == "gain" || local == "gainInteractionRange") {
        note_object_marker(local);
        // A gain outside any block or object gets no buffer, and on_end then passes over it.
        if (block_open() || object_open()) return open_gain_buffer(content);
    } else {
        note_object_marker(local);
    }
    return {};
}

Status Scan::on_empty(std::string_view local) {
    note_object_marker(local);
    // A self-closing gain carries no number, so it is refused in the places where one would have
    // been read.
    if ((local == "gain" || local == "gainInteractionRange") && (block_open() || object_open()))
        return failf("empty ADM {} element", local);
    return {};
}

void Scan::note_object_marker(std::string_view local) {
    if (!object_) return;
    if (local == "gainInteractionRange" || local == "audioObjectInteraction" || local == "alternativeValueSet")
        out_.complex_objects.insert(*object_);
    // Such an object ends up in both sets, as complex and as having alternatives.
    if (local == "alternativeValueSet") out_.alternative_objects.insert(*object_);
}

Status Scan::on_gain_text(GainKind kind, std::string_view raw) {
    const std::string_view text = trim_unicode_space(raw);
    const auto parsed = parse_f64(text);
    if (!parsed) return failf("unreadable ADM gain {}", text);
    double v = *parsed;
    // -20 dB becomes 0.1 and 0 dB becomes 1.
    if (gain_->db) v = std::pow(10.0, v / 20.0);
    // Tested after the conversion, so a decibel value too large for a double is refused as well:
    // 7000 dB would be 10^350, which is infinite.
    if (!std::isfinite(v) || v < 0.0) return failf("unusable ADM gain {}", text);
    // An open block takes the value even when an object is open too. An interaction range raises
    // the maximum in either place but never counts as the direct gain.
    if (block_open()) {
        if (kind == GainKind::gain && parent() == "audioBlockFormat") block_direct_gain_ = true;
        if (format_) raise_to(out_.format_gains, *format_, v);
    } else if (object_) {
        object_max_ = larger(object_max_, v);
        if (kind == GainKind::gain && parent() == "audioObject") object_direct_gain_ = true;
    }
    return {};
}

void Scan::on_diffuse_text(std::string_view raw) {
    const auto v = parse_f64(trim_unicode_space(raw));
    // 0 leaves the format unmarked, and a value above 0 and up to 1 makes it diffuse. Anything
    // else, such as 1.5 or text that is not a number, makes it complex.
    if (v && *v == 0.0) return;
    if (v && *v > 0.0 && *v <= 1.0) out_.diffuse_formats.insert(*format_);
    else out_.complex_formats.insert(*format_);
}

Status Scan::on_end(std::string_view local) {
    // Popped first, so that parent() in on_gain_text names the element around the gain and not the
    // gain itself.
    pop();
    if (local == "gain" || local == "gainInteractionRange") {
        if (!gain_) return {};
        const auto kind = local == "gain" ? GainKind::gain : GainKind::interaction_range;
        auto status = on_gain_text(kind, gain_->text);
        gain_.reset();
        return status;
    }
    if (local == "diffuse") {
        if (diffuse_ && format_) on_diffuse_text(*diffuse_);
        diffuse_.reset();
    } else if (local == "audioObject") {
        // A direct gain allows a result below 1: 0.5 alone stays 0.5. Without one the object plays
        // at 1, so a range limit of 0.5 gives 1.0 and one of 2.0 gives 2.0.
        if (object_)
            out_.object_gains.insert_or_assign(*object_, object_direct_gain_ ? object_max_ : larger(object_max_, 1.0));
        object_.reset();
    } else if (local == "audioBlockFormat") {
        // A block without its own gain counts as 1.0, so a format with one block at 0.5 and one
        // without a gain ends at 1.0.
        if (format_ && !block_direct_gain_) raise_to(out_.format_gains, *format_, 1.0);
    } else if (local == "audioChannelFormat") {
        format_.reset();
    }
    return {};
}

Result<ObjectGainScan> Scan::run(std::string_view text) {
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Text is left untrimmed because a number may be split over several runs; the joined text is
    // trimmed when its element ends.
    XmlReader reader(text, XmlOptions{.trim_text = false});
    for (;;) {
        auto ev = reader.next();
        if (!ev) return fail("axml parse error: " + ev.error().full());
        Status status;
        switch (ev->kind) {
            case XmlEventKind::start: {
                const std::string_view local = local_name(ev->name);
                // Has to come before push, while parent() is still the element that holds this
                // one.
                note_non_plain_child(local);
                status = on_start(local, ev->content);
                push(local);
                break;
            }
            case XmlEventKind::empty: {
                const std::string_view local = local_name(ev->name);
                note_non_plain_child(local);
                status = on_empty(local);
                break;
            }
            case XmlEventKind::end:
                status = on_end(local_name(ev->name));
                break;
            case XmlEventKind::text: {
                // Every text run must decode and unescape, also where nothing collects it.
                if (auto fault = utf8_first_fault(ev->content))
                    return failf("invalid UTF-8 in text at byte {}", ev->begin + fault->offset);
                // With no buffer open and no '&' there is nothing to collect and nothing that
                // could fail to unescape.
                if (!gain_ && !diffuse_ && ev->content.find('&') == std::string_view::npos) break;
                auto unescaped = xml_unescape(ev->content);
                if (!unescaped) return fail(unescaped.error());
                if (gain_) gain_->text += *unescaped;
                if (diffuse_) *diffuse_ += *unescaped;
                break;
            }
            case XmlEventKind::cdata:
                if (utf8_first_fault(ev->content)) return fail("non UTF-8 CDATA in axml");
                if (gain_) gain_->text += ev->content;
                if (diffuse_) *diffuse_ += ev->content;
                break;
            case XmlEventKind::eof:
                return std::move(out_);
            default:
                break;
        }
        // The first error from a handler ends the scan, and the partial result is dropped with it.
        if (!status) return fail(status.error());
    }
}

}  // namespace

Result<std::optional<std::string>> read_normalised_id(std::string_view content, std::string_view name) {
    auto value = attribute_value(content, name);
    if (!value) return fail(value.error());
    // A missing attribute is an empty optional, not an error; only an attribute that cannot be
    // read fails.
    if (!*value) return std::optional<std::string>{};
    return std::optional<std::string>{normalise_id(**value)};
}

// Stops at the first attribute that is not plain, so a malformed one after it goes unreported.
// `interact` passes only as "false" or "0", in any letter case, and an element without attributes
// is plain.
Result<bool> plain_object_attributes(std::string_view content) {
    XmlAttributes attrs(content);
    for (;;) {
        auto a = attrs.next();
        if (!a) return fail(a.error());
        if (!*a) return true;
        const std::string_view local = local_name((*a)->name);
        if (is_one_of(local, kPlainObjectAttributes)) continue;
        if (local != "interact") return false;
        auto value = xml_unescape((*a)->raw_value);
        if (!value) return fail(value.error());
        const std::string v = ascii_lower(trim_unicode_space(*value));
        if (v != "false" && v != "0") return false;
    }
}

Result<ObjectGainScan> read_object_gains(std::string_view axml) { return Scan().run(axml); }

// The result is the object's own gain times the largest effective gain among its referrers, which
// counts as at least 1. If A at 0.5 and B at 2.0, themselves without referrers, both refer to C at
// 0.5, C gets 2.0 * 0.5 = 1.0; with A alone it gets 1.0 * 0.5 = 0.5. The walk uses its own stack,
// so a long chain of references cannot exhaust the call stack.
Result<double> effective_object_gain(const std::string& id, const ObjectReferrers& referrers,
                                     const std::unordered_map<std::string, double>& object_gains, GainMemo& memo,
                                     std::vector<std::string>& path) {
    if (const auto it = memo.find(id); it != memo.end()) return it->second;
    // The IDs on the chain, for the cycle test; the caller's path may already hold some.
    std::unordered_set<std::string> on_path(path.begin(), path.end());
    if (on_path.contains(id)) return failf("audioObject reference cycle through {}", id);

    // One object on the chain and how far its referrers are done. The pointers lead to the
    // caller's `id` and into `referrers`, not into the stack, so they stay valid when the stack
    // grows.
    struct Frame {
        const std::string* id;
        const std::vector<std::string>* referrers;
        std::size_t next = 0;
        double inherited = 1.0;
    };
    // Gives objects without referrers a list to point at that outlives every frame.
    static const std::vector<std::string> kNone;
    auto frame_for = [&](const std::string& object) {
        const auto it = referrers.find(object);
        return Frame{&object, it == referrers.end() ? &kNone : &it->second};
    };
    const std::size_t base = path.size();
    std::vector<Frame> stack{frame_for(id)};
    path.push_back(id);
    on_path.insert(id);
    for (;;) {
        Frame& top = stack.back();
        if (top.next < top.referrers->size()) {
            // The index moves on before a child frame is pushed, since the push may relocate
            // `top`. The frame later resumes at its next referrer.
            const std::string& r = (*top.referrers)[top.next++];
            // A referrer shared by several objects is worked out once and then taken from here.
            if (const auto it = memo.find(r); it != memo.end()) {
                top.inherited = larger(top.inherited, it->second);
                continue;
            }
            // The referrer is still being worked out further down the stack, so its gain would
            // depend on itself.
            if (on_path.contains(r)) return failf("audioObject reference cycle through {}", r);
            stack.push_back(frame_for(r));
            path.push_back(r);
            on_path.insert(r);
            continue;
        }
        // All referrers are done. An object without a recorded gain passes the inherited value on
        // unchanged.
        double gain = top.inherited;
        if (const auto it = object_gains.find(*top.id); it != object_gains.end()) gain *= it->second;
        // Stored before the pops, because `top` refers to the frame that is about to go.
        memo.insert_or_assign(*top.id, gain);
        on_path.erase(*top.id);
        path.pop_back();
        stack.pop_back();
        if (stack.empty()) {
            path.resize(base);
            return gain;
        }
        // Hands the finished gain down to the object that was waiting for this referrer.
        stack.back().inherited = larger(stack.back().inherited, gain);
    }
}

}  // namespace tavik::strip
