#include <cmath>
#include <optional>

#include "qeldo/search.hpp"

namespace qeldo {

std::vector<double> stored_points(const PointIndex& index, std::span<const std::uint64_t> positions) {
    const std::uint64_t cols = index.dims();
    std::vector<double> out(positions.size() * cols);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        index.copy_point(positions[i], std::span<double>(out).subspan(i * cols, cols));
    }
    return out;
}

std::uint64_t TreeSearch::block_rows() const { return kBlockSize; }

void TreeSearch::k_nearest(std::span<const double> queries, std::uint64_t count, std::uint64_t k, double r2,
                           std::vector<std::vector<PointIndex::Hit>>& nearest) const {
    const std::uint64_t cols = index.dims();
    nearest.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        index.k_nearest(queries.subspan(i * cols, cols), k, r2, nearest[i]);
    }
}

void TreeSearch::k_nearest_all(
    std::uint64_t k, double r2, StageProgress& progress,
    const std::function<void(std::uint64_t, const std::vector<PointIndex::Hit>&)>& keep) const {
    run_blocks(index.size(), progress, [&](std::uint64_t begin, std::uint64_t end) {
        std::vector<double> point(index.dims());
        std::vector<PointIndex::Hit> nearest;
        nearest.reserve(k);
        for (std::uint64_t p = begin; p < end; ++p) {
            index.copy_point(p, point);
            index.k_nearest(point, k, r2, nearest);
            keep(p, nearest);
        }
    });
}

void TreeSearch::min_reach(std::span<const double> queries, std::uint64_t count, double r2,
                           std::span<const double> start, std::span<double> reach) const {
    const std::uint64_t cols = index.dims();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::optional<double> from = std::isnan(start[i]) ? std::nullopt : std::optional(start[i]);
        reach[i] = index.min_reach_dist2(queries.subspan(i * cols, cols), r2, from);
    }
}

void TreeSearch::reach_sources(std::span<const double> queries, std::uint64_t count, std::span<const double> reach,
                               std::span<std::uint64_t> sources) const {
    const std::uint64_t cols = index.dims();
    for (std::uint64_t i = 0; i < count; ++i) {
        sources[i] = index.reach_source(queries.subspan(i * cols, cols), reach[i]);
    }
}

}  // namespace qeldo
