#pragma once

#include <cstdint>

namespace qeldo {

// The squared distance from `query` to the box [lo, hi] over `cols` axes, for
// pruning: per axis a gap no larger than the rounded difference to any point in
// the box, summed in the same order as a distance. By monotonic rounding the result
// never exceeds the computed squared distance of any point inside, so pruning on
// it is exact.
inline double box_gap_dist2(const double* lo, const double* hi, const double* query, std::uint64_t cols) {
    double sum = 0.0;
    for (std::uint64_t a = 0; a < cols; ++a) {
        double gap = 0.0;
        if (query[a] < lo[a]) {
            gap = lo[a] - query[a];
        } else if (query[a] > hi[a]) {
            gap = query[a] - hi[a];
        }
        sum += gap * gap;
    }
    return sum;
}

}  // namespace qeldo
