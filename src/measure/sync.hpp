#pragma once
// Alignment of an immersive master against its stereo reference. The record below is
// what the analysis stores and the check rows read; the alignment itself sits behind it.
#include <string>

namespace tavik {

struct SyncResult {
    double offset_ms = 0.0;          // lag of the master behind the reference, a multiple of 5
    double peak_correlation = 0.0;   // normalised correlation at that lag, at least 0.5
    double duration_delta_ms = 0.0;  // master duration minus reference duration
    std::string ref_path;            // the reference path exactly as given

    bool operator==(const SyncResult&) const = default;
};

}  // namespace tavik
