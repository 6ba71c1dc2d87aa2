#include "qeldo/fit_passes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace qeldo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Up to this many entries per point; beyond, the second pass searches instead.
constexpr std::uint64_t kMaxListed = 64;

// The smallest max(threshold, distance) over the listed points within `r2`, and
// the point's own threshold.
double reach_from_list(const PointIndex& index, std::uint64_t position, std::span<const double> point,
                       std::span<const std::uint32_t> list, double r2) {
    double best = index.value_at(position);
    for (const std::uint32_t q : list) {
        if (q == NeighbourLists::kNone) {
            break;
        }
        const double threshold = index.value_at(q);
        if (std::isnan(threshold) || !(std::isnan(best) || threshold < best)) {
            continue;
        }
        const double d2 = index.dist2_to(point, q);
        if (d2 <= r2) {
            const double reach = std::max(threshold, d2);
            if (std::isnan(best) || reach < best) {
                best = reach;
            }
        }
    }
    return best;
}

}  // namespace

bool NeighbourLists::worth_keeping(std::uint64_t min_pts, std::uint64_t rows) {
    return min_pts < kMaxListed && rows < kNone;
}

std::vector<double> core_thresholds(const PointIndex& index, std::uint64_t min_pts, double r2,
                                    StageProgress& progress, NeighbourLists* lists, std::uint64_t wanted_rows) {
    const std::uint64_t rows = index.size();
    std::vector<double> threshold(rows, kNaN);
    if (min_pts >= rows) {  // never enough other points; also keeps min_pts + 1 from wrapping
        // Through run_blocks all the same, which honours a stop request.
        run_blocks(rows, progress, [](std::uint64_t, std::uint64_t) {});
        return threshold;
    }
    const std::uint64_t k = min_pts + 1;
    if (lists != nullptr) {
        lists->k = k;
        lists->entries.assign(rows * k, NeighbourLists::kNone);
    }
    run_blocks(rows, progress, [&](std::uint64_t begin, std::uint64_t end) {
        std::vector<double> point(index.dims());
        std::vector<PointIndex::Hit> nearest;
        nearest.reserve(k);
        for (std::uint64_t p = begin; p < end; ++p) {
            if (index.row_at(p) >= wanted_rows) {
                continue;
            }
            index.copy_point(p, point);
            index.k_nearest(point, k, r2, nearest);
            if (nearest.size() == k) {
                threshold[p] = nearest.back().dist2;
            }
            if (lists != nullptr) {
                for (std::uint64_t i = 0; i < nearest.size(); ++i) {
                    lists->entries[p * k + i] = static_cast<std::uint32_t>(nearest[i].position);
                }
            }
        }
    });
    return threshold;
}

std::vector<double> reach_values(const PointIndex& index, double r2, const NeighbourLists& lists,
                                 StageProgress& progress, std::uint64_t wanted_rows) {
    std::vector<double> reach(index.size(), kNaN);
    run_blocks(index.size(), progress, [&](std::uint64_t begin, std::uint64_t end) {
        std::vector<double> point(index.dims());
        for (std::uint64_t p = begin; p < end; ++p) {
            if (index.row_at(p) >= wanted_rows) {
                continue;
            }
            index.copy_point(p, point);
            if (lists.k > 0) {
                reach[p] = reach_from_list(index, p, point, lists.of(p), r2);
            } else {
                const double own = index.value_at(p);
                reach[p] = index.min_reach_dist2(point, r2, std::isnan(own) ? std::nullopt : std::optional(own));
            }
        }
    });
    return reach;
}

}  // namespace qeldo
