#include "support/master_reader.hpp"

namespace tavik::test {

Result<FileProbe> probe_master(const std::filesystem::path& path) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    return std::move(master->probe);
}

}  // namespace tavik::test
