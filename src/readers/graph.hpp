#pragma once
// The loops of a graph of references (ADM objects naming sub-objects, packs naming packs,
// any element naming another): its strongly connected components, found in time linear in
// its size and with a stack of our own, so a chain of 100,000 references costs heap, not
// call stack.
#include <cstdint>
#include <vector>

namespace tavik {

// The component of every node of the graph whose node v leads to the nodes `edges[v]`:
// nodes that lead to one another share one. Components are numbered in the order they are
// completed, so an edge never leads to a component numbered above its own node's: folding
// the components in number order meets every component after all those it reaches.
std::vector<std::uint32_t> strongly_connected_components(const std::vector<std::vector<std::uint32_t>>& edges);

}  // namespace tavik
