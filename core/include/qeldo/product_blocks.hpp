#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qeldo/point_index.hpp"

namespace qeldo {

// The matrix products' own grouping of an index's points into blocks of at most
// `most` points that lie close together, without moving the points: the tree's
// median splits suit its own search but cut clusters anywhere, so that its nodes
// mix pieces of several and the products could skip few pairs of them.
struct ProductBlocks {
    // The points' positions, block by block, in order of position within a block.
    std::vector<std::uint32_t> positions;
    // Where each block begins in `positions`, then the number of points.
    std::vector<std::uint64_t> starts;
    // The same points as ranges [begin, end) of consecutive positions, block by
    // block, which the products read fast; and where each block's ranges begin in
    // `ranges`, then their number.
    struct Range {
        std::uint64_t begin;
        std::uint64_t end;
    };
    std::vector<Range> ranges;
    std::vector<std::uint64_t> range_starts;
};

// The index's compact nodes, those that hold pieces of several clusters taken
// apart, grouped by cutting along the line between two far centres of a group, at
// the widest gap near its middle, until each group holds at most `most` points and
// lies within a few nodes' width: so that a cluster is seldom cut. Takes at most
// 2^32 - 1 points. `check_stop` is called between groups and may throw.
ProductBlocks product_blocks(const PointIndex& index, std::uint64_t most, const std::function<void()>& check_stop);

}  // namespace qeldo
