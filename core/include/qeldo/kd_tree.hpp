#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kd_tree {

// One search hit: the row of the point found and its squared distance to the query.
struct Neighbor {
    std::uint64_t index;
    double dist2;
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

private:
    struct TreeNode {
        std::uint64_t index = 0;
        std::uint64_t axis = 0;
        std::unique_ptr<TreeNode> left;   // points not greater on `axis`
        std::unique_ptr<TreeNode> right;  // points not less on `axis`
    };

    double get_value(std::uint64_t row, std::uint64_t col) const { return data[row * cols + col]; }

    std::vector<double> data;
    std::uint64_t rows, cols;
    std::unique_ptr<TreeNode> root;
};

}  // namespace kd_tree
