#include "graph_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "qeldo/kd_tree.hpp"
#include "qeldo/scaling.hpp"

namespace qeldo {

namespace {

constexpr double kNever = std::numeric_limits<double>::quiet_NaN();

// A true division per score, as the detector divides.
void normalise(std::vector<double>& counts, std::uint64_t m) {
    for (double& count : counts) {
        count /= static_cast<double>(m);
    }
}

}  // namespace

std::vector<double> GraphReference::fit(QELDO& detector, std::span<const double> data, std::uint64_t rows,
                                        std::uint64_t cols) {
    detector.check_fit_input(data, rows, cols);
    QELDO staged(detector.eps_space, detector.min_pts);
    staged.build_index(data, rows, cols, 1);
    const kd_tree::KDTree tree(data, rows, cols, staged.scale);
    std::vector<std::vector<kd_tree::Neighbor>> neighbors = tree.radius_neighborhood_graph(staged.max_eps);
    for (auto& list : neighbors) {
        std::sort(list.begin(), list.end(),
                  [](const kd_tree::Neighbor& a, const kd_tree::Neighbor& b) { return a.dist2 < b.dist2; });
    }
    const std::vector<double> core_threshold = staged.compute_core_threshold(neighbors);
    staged.outlierness_score = staged.compute_outlierness_score(neighbors, core_threshold);
    normalise(staged.outlierness_score, staged.eps_space.size());
    staged.index->set_values(staged.index->to_positions(core_threshold));
    detector = std::move(staged);
    return detector.outlierness_score;
}

std::vector<double> GraphReference::predict(const QELDO& detector, std::span<const double> data, std::uint64_t rows,
                                            std::uint64_t cols) {
    detector.check_predict_input(data, rows, cols);
    const std::vector<double> points = detector.points_by_row<double>();
    const kd_tree::KDTree tree(points, detector.index->size(), detector.index->dims());
    const std::vector<double> core_threshold = detector.thresholds_by_row();

    std::vector<double> result(rows, 0.0);
    std::vector<double> query(cols);
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            query[c] = data[i * cols + c] * detector.scale;
        }
        double min_nonoutlier_eps2 = kNever;
        for (const kd_tree::Neighbor& nb : tree.query_radius(query, detector.max_eps)) {
            const double threshold = core_threshold[nb.index];
            if (!std::isnan(threshold)) {
                const double reach = std::max(nb.dist2, threshold);
                min_nonoutlier_eps2 = std::isnan(min_nonoutlier_eps2) ? reach : std::min(min_nonoutlier_eps2, reach);
            }
        }
        result[i] = static_cast<double>(count_radii_below(detector.eps_space, detector.scale, min_nonoutlier_eps2));
    }
    normalise(result, detector.eps_space.size());
    return result;
}

}  // namespace qeldo
