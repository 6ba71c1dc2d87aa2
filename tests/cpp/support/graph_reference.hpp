#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qeldo/qeldo.hpp"

namespace qeldo {

// The neighbour-graph pipeline that fit and predict replaced: every neighbour list
// at the largest radius, sorted, then the detector's own two graph steps (core
// thresholds, then the sweep radius by radius). Its memory grows with the number of
// pairs, so the detector does without it; here it is the reference the detector's
// fit and predict are checked against.
struct GraphReference {
    // Fits `detector` on `data` that way and returns its scores.
    static std::vector<double> fit(QELDO& detector, std::span<const double> data, std::uint64_t rows,
                                   std::uint64_t cols);
    // Scores new points against a detector fitted either way.
    static std::vector<double> predict(const QELDO& detector, std::span<const double> data, std::uint64_t rows,
                                       std::uint64_t cols);
};

}  // namespace qeldo
