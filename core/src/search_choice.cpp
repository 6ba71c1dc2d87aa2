#include <climits>
#include <cmath>
#include <stdexcept>

#include "qeldo/matrix_search.hpp"
#include "qeldo/search.hpp"

namespace qeldo {

namespace {

// Below this many coordinates the tree beats the products on every shape of data
// measured, and the automatic choice runs no trial.
constexpr std::uint64_t kMinProductDims = 8;

// The automatic choice asks the tree for the nearest kTrialNeighbours of
// kTrialQueries indexed points spread over the data, and keeps the tree when it
// looks at fewer than share / sqrt(d) of the points per query. The products look at
// every pair of blocks that may matter, and their cost per pair grows more slowly
// with d than the tree's per point. Measured on 20,000 points, one thread, at d = 8
// to 64 (blobs, clusters, sparse 0/1 columns, copies, one wide axis), with the
// products skipping the blocks of other clusters: the two broke even near 0.15 /
// sqrt(d) in a fit's all-pairs search, where each product serves both points of a
// pair, and near 0.3 / sqrt(d) for other queries. An error of 2x either way in the
// share costs at most 2x in time near the break-even point, and nothing far from it.
constexpr std::uint64_t kTrialQueries = 32;
constexpr std::uint64_t kTrialNeighbours = 10;
constexpr double kAllPairsTreeShare = 0.15;
constexpr double kQueriesTreeShare = 0.3;

// Whether the tree's search for a few indexed points' nearest neighbours looks at
// few enough points that it costs less than the products: clusters, copies, columns
// of a few values, one wide axis.
bool tree_prunes(const PointIndex& index, SearchKind kind, double r2, const std::function<void()>& check_stop) {
    const std::uint64_t rows = index.size();
    const std::uint64_t trials = std::min(rows, kTrialQueries);
    const double share = kind == SearchKind::all_pairs ? kAllPairsTreeShare : kQueriesTreeShare;
    const auto budget =
        static_cast<std::uint64_t>(static_cast<double>(rows) * share / std::sqrt(static_cast<double>(index.dims()))) +
        1;
    std::vector<double> point(index.dims());
    std::uint64_t looked = 0;
    for (std::uint64_t t = 0; t < trials; ++t) {
        if (check_stop) {  // a trial query looks at up to a sixth of the points
            check_stop();
        }
        index.copy_point((2 * t + 1) * rows / (2 * trials), point);
        looked += std::min(index.k_nearest_looks(point, kTrialNeighbours, r2, budget), budget);
    }
    return looked < trials * budget;
}

bool use_matrix_products(const SearchOptions& options, SearchKind kind, const PointIndex& index, double r2,
                         const std::function<void()>& check_stop) {
    if (!may_use_matrix_products(options, index.size(), index.dims())) {
        return false;
    }
    return options.algorithm == Algorithm::brute || !tree_prunes(index, kind, r2, check_stop);
}

}  // namespace

bool may_use_matrix_products(const SearchOptions& options, std::uint64_t rows, std::uint64_t cols) {
    if (options.algorithm == Algorithm::kd_tree) {
        return false;
    }
    if (options.algorithm == Algorithm::brute && options.dgemm == nullptr) {
        throw std::invalid_argument("`algorithm` \"brute\" needs a BLAS dgemm.");
    }
    // BLAS counts and strides are 32-bit.
    const bool fits = rows > 0 && rows <= INT_MAX && cols > 0 && cols <= INT_MAX / 2;
    if (options.algorithm == Algorithm::brute) {
        if (!fits) {
            throw std::invalid_argument("`algorithm` \"brute\" takes at most 2**31 - 1 points.");
        }
        return true;
    }
    return options.dgemm != nullptr && fits && cols >= kMinProductDims;
}

std::unique_ptr<Search> choose_search(const SearchOptions& options, SearchKind kind, const PointIndex& index, double r2,
                                      const std::function<void()>& check_stop) {
    if (use_matrix_products(options, kind, index, r2, check_stop)) {
        return std::make_unique<MatrixSearch>(index, options.dgemm, check_stop);
    }
    return std::make_unique<TreeSearch>(index);
}

}  // namespace qeldo
