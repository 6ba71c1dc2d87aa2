#pragma once

#include <cstdint>

namespace qeldo {

// The squared distance from `query` to the box [lo, hi] over `cols` axes, for
// pruning: per axis a gap no larger than the rounded difference to any point in
// the box, summed in the same order as a distance. By monotonic rounding the result
// never exceeds the computed squared distance of any point inside, so pruning on
// it is exact.
// A box's sides may be floats: each is read as the double it equals.
template <class Side>
double box_gap_dist2(const Side* lo, const Side* hi, const double* query, std::uint64_t cols) {
    double sum = 0.0;
    for (std::uint64_t a = 0; a < cols; ++a) {
        const double low = static_cast<double>(lo[a]);
        const double high = static_cast<double>(hi[a]);
        double gap = 0.0;
        if (query[a] < low) {
            gap = low - query[a];
        } else if (query[a] > high) {
            gap = query[a] - high;
        }
        sum += gap * gap;
    }
    return sum;
}

}  // namespace qeldo
