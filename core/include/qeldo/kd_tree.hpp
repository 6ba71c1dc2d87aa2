#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kd_tree {

// One search hit: the row of the point found and its squared distance to the query.
struct Neighbor {
    std::uint64_t index;
    double dist2;
};

class KDTree;

// One value per stored row of a tree, laid out for KDTree::min_reach_dist2 together
// with the smallest value below every node, so that the search can skip subtrees
// whose values are all too large. Rows whose value is NaN take no part.
class RowValues {
public:
    RowValues(const KDTree& tree, std::span<const double> values);

private:
    friend class KDTree;
    std::vector<double> by_position;  // the value of the row stored at each position
    std::vector<double> cell_min;     // per cell; NaN when no row of the cell takes part
};

// A balanced k-d tree over its own row-major copy of a point matrix. Built once,
// then only read.
class KDTree {
public:
    // Throws std::invalid_argument when `cols_` is 0 while `rows_` is not, or when
    // `data_` holds fewer than `rows_` * `cols_` values. Every coordinate is stored
    // multiplied by `scale`; a power of two keeps that exact (see QELDO::fit).
    KDTree(const std::span<const double>& data_, std::uint64_t rows_, std::uint64_t cols_, double scale = 1.0);

    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    // Every stored point within `r` of `query` (boundary included), in visiting
    // order: each node before its subtrees, the far side of a node before its near
    // side. Throws std::invalid_argument "Query dimensionality mismatch" when
    // `query` does not have `cols` values.
    std::vector<Neighbor> query_radius(const std::span<const double>& query, double r) const;

    // query_radius for every stored row, in row order, with one progress step per row.
    std::vector<std::vector<Neighbor>> radius_neighborhood_graph(double r) const;

    // The k-th smallest squared distance from `query` among the stored points within
    // `r` of it (k >= 1), or nothing when fewer than k lie within `r`. The same value
    // as position k - 1 of query_radius's hits sorted by distance.
    std::optional<double> kth_nearest_dist2(const std::span<const double>& query, std::uint64_t k,
                                            double r) const;

    // The smallest max(values[j], dist2(query, j)) over the stored rows j within `r`
    // of `query` that take part in `values`, and `start` if that is smaller; nothing
    // when there is neither a start nor such a row. Squared distances are summed
    // exactly as query_radius sums them.
    std::optional<double> min_reach_dist2(const std::span<const double>& query, double r,
                                          const RowValues& values, std::optional<double> start) const;

    // Every stored row once, in the order of a depth-first walk of the tree:
    // consecutive rows lie close together, which keeps repeated searches cache-friendly.
    std::span<const std::uint64_t> row_order() const { return order; }

    std::uint64_t dims() const { return cols; }
    // The stored coordinates, row-major in the rows' own order.
    std::span<const double> stored_data() const { return data; }

    // The stored coordinates of row_order()[position].
    std::span<const double> point_at(std::uint64_t position) const {
        return {points.data() + position * cols, cols};
    }

private:
    friend class RowValues;

    struct TreeNode {
        std::uint64_t index = 0;
        std::uint64_t axis = 0;
        std::unique_ptr<TreeNode> left;   // points not greater on `axis`
        std::unique_ptr<TreeNode> right;  // points not less on `axis`
    };

    // The same tree seen as nested ranges of `order`: the node of range [begin, end)
    // stores the row at the middle position, its subtrees the two halves. Ranges of
    // at most kLeafSize rows are leaves, scanned whole by the bounded searches.
    struct Cell {
        std::uint64_t begin;
        std::uint64_t end;
        std::uint64_t right;  // the cell of the upper half; the lower half is the next cell
    };
    static constexpr std::uint64_t kLeafSize = 32;  // measured best in 2 to 8 dimensions
    static_assert(kLeafSize >= 2, "a node must have two non-empty halves");

    double get_value(std::uint64_t row, std::uint64_t col) const { return data[row * cols + col]; }
    std::uint64_t build_cells(std::uint64_t begin, std::uint64_t end);
    double box_dist2(std::uint64_t cell, const double* query) const;
    double position_dist2(std::uint64_t position, const double* query) const;
    // Depth-first over the cells, nearer half first: offer(position) for every row
    // reached, skipping each cell for which pruned(cell, box_dist2(cell)) holds.
    template <class Offer, class Pruned>
    void walk(const double* query, Offer&& offer, Pruned&& pruned) const;

    std::vector<double> data;
    std::uint64_t rows, cols;
    std::unique_ptr<TreeNode> root;

    std::vector<std::uint64_t> order;  // row numbers in the tree's in-order layout
    std::vector<double> points;        // coordinates, position by position
    std::vector<Cell> cells;           // in depth-first order, the root first
    std::vector<double> cell_lo;       // bounding box of each cell's rows
    std::vector<double> cell_hi;
};

}  // namespace kd_tree
