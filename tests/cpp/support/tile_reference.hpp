#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qeldo::tiles {

// The core threshold of each of the first `own` rows of a tile's `points` (own rows
// first, then the halo), found by the fit's first pass alone: a reference for what
// fit_own settles in one search.
std::vector<double> tile_core_thresholds(std::span<const double> points, std::uint64_t rows, std::uint64_t cols,
                                         std::uint64_t own, double scale, std::uint64_t min_pts, double max_eps);

}  // namespace qeldo::tiles
