#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "qeldo/point_index.hpp"
#include "qeldo/product_blocks.hpp"
#include "qeldo/run_control.hpp"
#include "qeldo/search.hpp"

namespace qeldo {

// What a search by matrix products has learnt of one query's k nearest points so
// far: the k smallest upper bounds seen (a max-heap), whose largest bounds the k-th
// nearest distance from above, and the candidates, the points that may still be
// among the k nearest. A list grown long (copies of one point, or a cluster the
// bounds cannot split, all of whose lower bounds lie at or below the k-th upper
// bound) is settled by exact distances down to its first k in the order of
// (distance, position) that the results use; from then on a point joins only if it
// may come before the k-th of those. So each point offered costs a bounded amount
// of list work and at most one exact distance, however many tie.
class NearestSoFar {
public:
    struct Candidate {
        double lower;  // a lower bound on its exact squared distance; that distance once settled
        std::uint64_t position;
    };
    struct Terms {
        std::uint64_t k;
        double r2;
        std::size_t limit;  // candidates held before the list is pruned or settled
    };

    // Learns of the point at `position`, whose exact squared distance lies within
    // [lower, upper]. `bound` is min(r2, the k-th smallest upper bound, the k-th
    // settled distance), lowered here; exact(candidates) returns the candidates'
    // exact squared distances, in order.
    template <class Exact>
    void offer(const Terms& terms, double lower, double upper, std::uint64_t position, double& bound, Exact&& exact) {
        if (uppers.size() < terms.k) {
            uppers.push_back(upper);
            std::push_heap(uppers.begin(), uppers.end());
        } else if (upper < uppers.front()) {
            std::pop_heap(uppers.begin(), uppers.end());
            uppers.back() = upper;
            std::push_heap(uppers.begin(), uppers.end());
        }
        if (uppers.size() == terms.k) {
            bound = std::min(bound, uppers.front());
        }
        if (lower > bound || after_kth(lower, position)) {
            return;
        }
        list.push_back({lower, position});
        if (list.size() > terms.limit) {
            std::erase_if(list, [&](const Candidate& c) { return c.lower > bound || after_kth(c.lower, c.position); });
            if (list.size() > terms.limit / 2) {
                settle(terms, bound, exact(std::span<const Candidate>(list)));
            }
        }
    }

    std::span<const Candidate> candidates() const { return list; }

    // The first position from which no point can come before the k settled ones:
    // past the k-th, once those all lie at distance 0, below which no distance lies.
    std::uint64_t settled_from() const { return kth.position != kNone && kth.lower == 0.0 ? kth.position + 1 : kNone; }

private:
    static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

    // Whether a point whose distance is at least `lower` certainly comes after the
    // k-th settled point: an exact squared distance is never below 0.
    bool after_kth(double lower, std::uint64_t position) const {
        const double least = std::max(lower, 0.0);
        return kth.position != kNone && (least > kth.lower || (least == kth.lower && position > kth.position));
    }

    // Keeps the first k of the candidates within r2 by their exact distances.
    void settle(const Terms& terms, double& bound, const std::vector<double>& dist2) {
        std::size_t kept = 0;
        for (std::size_t c = 0; c < list.size(); ++c) {
            if (dist2[c] <= terms.r2) {
                list[kept++] = {dist2[c], list[c].position};
            }
        }
        list.resize(kept);
        if (kept < terms.k) {
            return;
        }
        const auto last = list.begin() + static_cast<std::ptrdiff_t>(terms.k - 1);
        std::nth_element(list.begin(), last, list.end(), [](const Candidate& a, const Candidate& b) {
            return a.lower < b.lower || (a.lower == b.lower && a.position < b.position);
        });
        kth = *last;
        list.resize(terms.k);
        bound = std::min(bound, kth.lower);
    }

    std::vector<double> uppers;
    std::vector<Candidate> list;
    Candidate kth{0.0, kNone};  // the k-th settled point, once k are
};

// Exact searches over a PointIndex's points by blocked matrix products, for data of
// many dimensions, where a tree prunes nothing. Squared distances from a block of
// queries to a block of points are first estimated as |q|^2 + |p|^2 - 2 q.p, with
// one BLAS product per pair of blocks, on coordinates centred on the mean of the
// block of points (points that lie close together), so that the
// estimate's rounding scales with the distances near that block, not with the
// data's extent: two tight clusters far apart are split by the products; a proven bound on the rounding of that
// estimate (see matrix_search.cpp) settles most points as certainly too far; every other one gets the exact
// axis-by-axis sum that the definition and the tree use, and that sum decides. Results are the tree's, bit for bit.
//
// Blocks of points whose every point lies too far from what a search still needs
// are skipped without a product: each block keeps a bound on its points' distance
// from its centre, so that a lower bound on every distance between two blocks, or
// between a query and a block, comes from their centres alone. Clusters that no
// radius joins then cost no products between them.
//
// Holds one centre and radius per block of points while it lives, and centres each
// block as it multiplies it: the searches' own scratch is a few MiB per block of
// queries.
class MatrixSearch final : public Search {
public:
    // Most points per block, each with a centre of its own: products
    // of 512 x 512 run near the BLAS's peak, and most blocks hold over half that.
    static constexpr std::uint64_t kBlock = 512;

    // `index` must outlive this object and keep its values while it searches.
    // `check_stop` is called before each block's centre is found: it may throw to
    // abandon the construction, which reads the whole data once.
    MatrixSearch(const PointIndex& index, Dgemm dgemm, const std::function<void()>& check_stop = {});

    // Queries per block: matrix_block_rows of the index's shape.
    std::uint64_t block_rows() const override;
    // Each pair of blocks of the index is multiplied once, serving the points of both.
    void k_nearest_all(
        std::uint64_t k, double r2, StageProgress& progress,
        const std::function<void(std::uint64_t, const std::vector<PointIndex::Hit>&)>& keep) const override;
    void k_nearest(std::span<const double> queries, std::uint64_t count, std::uint64_t k, double r2,
                   std::vector<std::vector<PointIndex::Hit>>& nearest) const override;
    void min_reach(std::span<const double> queries, std::uint64_t count, double r2, std::span<const double> start,
                   std::span<double> reach) const override;
    void reach_sources(std::span<const double> queries, std::uint64_t count, std::span<const double> reach,
                       std::span<std::uint64_t> sources) const override;

private:
    class SelfJoin;  // the state of k_nearest_all, in matrix_self_search.cpp

    // Calls `visit(i, position, lower, upper)`, block by block, with bounds on the
    // exact squared distance, for every query i and point whose lower bound is at
    // most `bound[i]` (which `visit` may lower as it learns).
    template <class Visit>
    void for_each_estimate(std::span<const double> queries, std::uint64_t count, std::span<double> bound,
                           Visit&& visit) const;

    // The points of block `points` less the centre of block `block`, axis by axis
    // into out[a * stride + j] for the block's j-th point, and their squared norms
    // into norms[j].
    void centre_points(std::uint64_t block, std::uint64_t points, double* out, std::uint64_t stride,
                       double* norms) const;
    // The same for the queries `chosen` among those row-major in `queries`, into
    // out[a * chosen.size() + t] and norms[t].
    void centre_queries(std::uint64_t block, std::span<const double> queries, std::span<const std::uint32_t> chosen,
                        double* out, double* norms) const;

    // The queries among `count` whose lower bound on their distance to every point
    // of block `block` lies within their bound.
    std::vector<std::uint32_t> queries_near(std::uint64_t block, std::span<const double> queries, std::uint64_t count,
                                            std::span<const double> bound) const;

    // A lower bound on the squared distance, as the definition sums it, between
    // any two points whose distance is at least sqrt(d2) - within, where d2 was
    // summed as the definition sums it and `within` bounds true distances from
    // above: so for a block's points, of which `within` is the radius, and a point
    // at d2 from the block's centre. -infinity where no bound follows.
    double lower_beyond(double d2, double within) const;
    // At least the true root of the squared distance `d2` summed as the definition sums it.
    double upper_root(double d2) const;
    // lower_beyond for every point of block `a` and every point of block `b`.
    double blocks_apart(std::uint64_t a, std::uint64_t b) const;
    // An upper bound on the squared distance, as the definition sums it, between
    // any point of block `a` and any point of block `b`.
    double blocks_within(std::uint64_t a, std::uint64_t b) const;
    // The squared distance between the centres of blocks `a` and `b`, summed as the
    // definition sums it.
    double centre_dist2(std::uint64_t a, std::uint64_t b) const;

    const PointIndex& index;
    Dgemm dgemm;
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t blocks() const { return grouped.starts.size() - 1; }
    std::uint64_t block_begin(std::uint64_t block) const { return grouped.starts[block]; }
    std::uint64_t block_size(std::uint64_t block) const { return grouped.starts[block + 1] - grouped.starts[block]; }
    // The position of the block's j-th point, in increasing order of j.
    std::uint64_t position(std::uint64_t block, std::uint64_t j) const {
        return grouped.positions[block_begin(block) + j];
    }

    // Calls visit(begin, end, j) for each range [begin, end) of consecutive
    // positions of the block, j being the first's place among the block's points.
    template <class Visit>
    void for_each_range(std::uint64_t block, Visit&& visit) const {
        std::uint64_t j = 0;
        for (std::uint64_t r = grouped.range_starts[block]; r < grouped.range_starts[block + 1]; ++r) {
            visit(grouped.ranges[r].begin, grouped.ranges[r].end, j);
            j += grouped.ranges[r].end - grouped.ranges[r].begin;
        }
    }

    ProductBlocks grouped;       // blocks of at most kBlock points that lie close together
    std::vector<double> centre;  // per block, the mean of its points: centre[block * cols + a]
    std::vector<double> radius;  // per block, at least each of its points' true distance from its centre
    double slack;                // relative rounding bound, see matrix_search.cpp
    double tiny;                 // absolute rounding bound, a normal number: see matrix_search.cpp
};

// Queries per block for the products against `rows` points of `cols` coordinates:
// large enough to keep the BLAS near its peak, and otherwise small enough that a
// block takes a few tens of milliseconds, so that progress and Ctrl-C are seen in time.
std::uint64_t matrix_block_rows(std::uint64_t rows, std::uint64_t cols);

}  // namespace qeldo
