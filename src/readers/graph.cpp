/*
 * Numbers the strongly connected components of a directed graph in one depth-first walk, with heap
 * vectors in place of recursion. Every edge target must be a valid index into edges.
 */
#include "readers/graph.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace tavik {

// Tarjan's algorithm, its recursion kept as frames on a vector.
std::vector<std::uint32_t> strongly_connected_components(const std::vector<std::vector<std::uint32_t>>& edges) {
    // Marks a node not yet visited.
    constexpr std::uint32_t kUnset = std::numeric_limits<std::uint32_t>::max();
    const auto n = static_cast<std::uint32_t>(edges.size());
    std::vector<std::uint32_t> index(n, kUnset), low(n, 0), component(n, kUnset);
    std::vector<std::uint32_t> stack;
    std::vector<bool> on_stack(n, false);
    struct Frame {
        std::uint32_t node;
        // The next edge to follow, so a frame resumes where it stopped.
        std::size_t next = 0;
    };
    std::vector<Frame> calls;
    std::uint32_t counter = 0, components = 0;
    const auto enter = [&](std::uint32_t v) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        on_stack[v] = true;
        calls.push_back({v});
    };
    for (std::uint32_t root = 0; root < n; ++root) {
        if (index[root] != kUnset) continue;
        enter(root);
        while (!calls.empty()) {
            Frame& f = calls.back();
            const std::uint32_t v = f.node;
            if (f.next < edges[v].size()) {
                // The position must advance before enter runs: its push_back may move the frames
                // and leave f dangling.
                const std::uint32_t w = edges[v][f.next++];
                if (index[w] == kUnset) enter(w);
                else if (on_stack[w]) low[v] = std::min(low[v], index[w]);
                continue;
            }
            calls.pop_back();
            // Does what a recursive call would do on return: hands the child's low to its parent.
            if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[v]);
            if (low[v] != index[v]) continue;
            // v roots a component; every component it reaches is complete already.
            for (;;) {
                const std::uint32_t m = stack.back();
                stack.pop_back();
                on_stack[m] = false;
                component[m] = components;
                if (m == v) break;
            }
            // With edges 0->1, 1->0 and 1->2, node 2 completes first as component 0, then 0 and 1
            // share component 1.
            ++components;
        }
    }
    return component;
}

}  // namespace tavik
