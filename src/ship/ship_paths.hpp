#pragma once
// Path identity and order shared by planning, writing and verifying a delivery. Paths are
// compared by their components: "/" and "\" both separate, repeated and trailing
// separators and interior "." components make no difference, ".." stays, a drive letter
// matches in either case and every other component compares byte for byte.
//
//   same_path(a, b)                    one path written two ways
//   path_less(a, b)                    component order, a leading part first
//   PathSet                            a set under that identity
//   contains_path / sort_unique_paths  list helpers
//   sidecar_folder_path(out, root)     "<out>/<root stem>__ship"
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavik::ship {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool same_path_text(std::string_view a, std::string_view b);

// Strict weak order: component by component, bytes within a component, a path that is a
// leading part of another before it. Same paths are equivalent.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

class PathSet {
public:
    // True when no same path was in the set yet.
    bool add(const std::filesystem::path& p);
    bool contains(const std::filesystem::path& p) const;
    std::size_t size() const { return keys_.size(); }

private:
    std::unordered_set<std::string> keys_;
};

bool contains_path(std::span<const std::filesystem::path> list, const std::filesystem::path& p);

// Sorted by path_less; of two same paths the one that came first stays.
void sort_unique_paths(std::vector<std::filesystem::path>& list);

// The rest of `p` after the components of `base` (its last `base_up` components left off,
// so 1 means its parent), joined by "/"; none when `p` does not lie inside, or when `base`
// has no such ancestor.
std::optional<std::string> path_inside(const std::filesystem::path& p, const std::filesystem::path& base,
                                       std::size_t base_up = 0);

// The output folder joined with the stem of the delivery root's last component followed by
// "__ship" (".masters" and ".." keep their whole text, "Mix." loses its dot).
std::filesystem::path sidecar_folder_path(const std::filesystem::path& out_dir, const std::filesystem::path& root);

}  // namespace tavik::ship
