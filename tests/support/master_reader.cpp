#include "support/master_reader.hpp"

namespace tavik::test {

Result<FileProbe> probe_master(const std::filesystem::path& path) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    return std::move(master->probe);
}

Result<MasterPassResult> measure_master_at(const std::filesystem::path& path, const MasterPassRequest& request,
                                           const std::function<void(Master&)>& adjust) {
    auto master = open_master(path);
    if (!master) return fail(master.error());
    if (adjust) adjust(*master);
    return measure_master(*master, request);
}

}  // namespace tavik::test
