#pragma once
// Verifying a freshly written new master before it is published: the partial file is read
// back with the system's own readers and compared with the source, check by check (format,
// ADM chunks, beds and kept objects, the axml's references and reach, the chna rows, the
// render plan, the dbmd binaural modes, the kept PCM bit for bit) and the source is checked
// to be unchanged. The first failed check ends it; nothing is written.
#include "core/error.hpp"
#include "strip/axml_index.hpp"
#include "strip/new_master.hpp"

namespace tavik::strip {

struct VerifiedFlags {
    bool render_plan = false;  // the source has a render plan, and the new file's parses
    bool binaural = false;     // both dbmd reports carry binaural modes, equal for the kept channels
};

// Failures of the checks come under "verification of the new file failed; no new master
// was saved"; the last check's "the source master changed during verification; no new
// master was saved" and its "stat {}" come alone.
Result<VerifiedFlags> verify_new_master(const MasterInputs& in);

// audioProgramme ID -> the audioObject IDs reachable from its contents.
std::unordered_map<std::string, std::unordered_set<std::string>> programme_reach_map(std::span<const AxmlElement> elements);

}  // namespace tavik::strip
