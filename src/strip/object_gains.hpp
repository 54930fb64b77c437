#pragma once
// What the ADM metadata of an axml text can do to the level of a track: the largest gain of
// every audioChannelFormat and audioObject, and which objects and channel formats carry
// metadata beyond a plain gain (interaction, alternative values, divergence, channel lock
// and the like) or are diffuse. One streaming pass; no document tree.
//
// Element and attribute names here are compared by the text after their first ':'.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace tavik::strip {

struct ObjectGainScan {
    std::unordered_map<std::string, double> format_gains;  // channel format ID -> largest block gain (linear)
    std::unordered_map<std::string, double> object_gains;  // object ID -> largest gain (linear)
    std::unordered_set<std::string> complex_objects;       // objects beyond a plain gain
    std::unordered_set<std::string> complex_formats;       // channel formats beyond a plain gain
    std::unordered_set<std::string> diffuse_formats;       // channel formats with 0 < diffuse <= 1
    std::unordered_set<std::string> alternative_objects;   // objects holding an alternativeValueSet
};

// Scan an axml payload (a leading byte-order mark is skipped). Errors: "axml parse error: {}",
// the reader's own text for a bad escape or attribute, "non UTF-8 CDATA in axml", "unknown ADM
// gainUnit {}", "unreadable ADM gain {}", "unusable ADM gain {}", "empty ADM {} element".
Result<ObjectGainScan> read_object_gains(std::string_view axml);

// object ID -> IDs of the audioObjects that name it in an audioObjectIDRef, document order.
using ObjectReferrers = std::unordered_map<std::string, std::vector<std::string>>;
// object ID -> effective gain, shared by every call for one file.
using GainMemo = std::unordered_map<std::string, double>;

// The gain that reaches an object through the objects that refer to it: its own gain times
// the largest of 1.0 and each referrer's effective gain, memoised. A chain that reaches an
// object again fails with "audioObject reference cycle through {}". The walk uses its own
// stack, so a long chain costs heap, not call stack; `path` holds the IDs of the chain being
// walked and is empty again after a normal return.
Result<double> effective_object_gain(const std::string& id, const ObjectReferrers& referrers,
                                     const std::unordered_map<std::string, double>& object_gains, GainMemo& memo,
                                     std::vector<std::string>& path);

// Whether every attribute of an audioObject start tag (`content`: the text after the name)
// is one a plain object may carry: audioObjectID, audioObjectName, start, duration,
// dialogue, importance, disableDucking, and interact when it reads "false" or "0". A
// malformed or repeated attribute, or an interact value that cannot be unescaped, is the
// reader's error.
Result<bool> plain_object_attributes(std::string_view content);

// The normalised value of an attribute (the first of a repeated name), none when absent.
Result<std::optional<std::string>> read_normalised_id(std::string_view content, std::string_view name);

}  // namespace tavik::strip
