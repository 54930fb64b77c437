#pragma once
// Which object a name or a descriptor leads to, whatever its size and times: its device and
// inode. The test for "the same folder", "the file this descriptor holds" and "the file still
// at that name"; a folder's size changes as names come and go, so a test that also compares
// sizes (FileIdentity) would tell a folder from itself.
#include <sys/stat.h>
#include <sys/types.h>

#include <compare>

namespace tavik {

struct ObjectId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const ObjectId&) const = default;
};

// The object a stat the system gave names (a look made through one of core's own calls).
inline ObjectId object_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace tavik
