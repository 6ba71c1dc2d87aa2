/*
 * Builds a k-d tree over a scaled copy of row-major points and answers fixed-radius searches on
 * it. The constructor checks the shape, copies the values, then splits row indices at the median,
 * cycling through the axes by depth; the nodes hold row indices, so the coordinates stay in
 * `data`. A search walks the tree from the root and skips subtrees that the splitting plane puts
 * out of reach. The neighbourhood graph runs that search once per stored row.
 */
#include "qeldo/kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "qeldo/messages.hpp"
#include "qeldo/pbar.hpp"

namespace kd_tree {

KDTree::KDTree(const std::span<const double>& data_, std::uint64_t rows_, std::uint64_t cols_, double scale)
    : data(), rows(rows_), cols(cols_), root() {
    // Must come before the division below and the `depth % cols` in the build, both of which need
    // a non-zero divisor.
    if (rows_ > 0 && cols_ == 0) {
        throw std::invalid_argument("KDTree: `cols_` must be positive when `rows_` is.");
    }
    // Written as a division so that a huge rows_ * cols_ cannot wrap around.
    if (rows_ > 0 && data_.size() / cols_ < rows_) {
        throw std::invalid_argument("KDTree: `data_` holds fewer than `rows_` * `cols_` values.");
    }
    data.assign(data_.begin(), data_.end());
    if (scale != 1.0) {
        for (double& v : data) {
            v *= scale;
        }
    }

    std::vector<std::uint64_t> indices(rows);
    std::iota(indices.begin(), indices.end(), std::uint64_t{0});

    auto dfs = [this, &indices](auto& self, std::uint64_t l, std::uint64_t r,
                                std::uint64_t depth) -> std::unique_ptr<TreeNode> {
        // An empty range ends the recursion; with no rows the root itself is null.
        if (l >= r) {
            return nullptr;
        }
        const std::uint64_t axis = depth % cols;
        const std::uint64_t mid = (l + r) / 2;
        // Only indices within [l, r) move, so each subtree owns its range. For l = 0, r = 5, mid
        // is 2: the left child gets [0, 2) and the right [3, 5). Values equal to the median may
        // land on either side.
        std::nth_element(
            indices.begin() + static_cast<std::ptrdiff_t>(l), indices.begin() + static_cast<std::ptrdiff_t>(mid),
            indices.begin() + static_cast<std::ptrdiff_t>(r),
            [this, axis](std::uint64_t a, std::uint64_t b) { return get_value(a, axis) < get_value(b, axis); });
        auto node = std::make_unique<TreeNode>();
        node->index = indices[mid];
        node->axis = axis;
        node->left = self(self, l, mid, depth + 1);
        node->right = self(self, mid + 1, r, depth + 1);
        return node;
    };
    root = dfs(dfs, 0, rows, 0);
}

// The query is compared with the stored, already scaled values, so `query` and `r` must be in
// scaled units. Hits carry squared distances and come in visiting order, not sorted.
std::vector<Neighbor> KDTree::query_radius(const std::span<const double>& query, double r) const {
    if (query.size() != cols) {
        throw std::invalid_argument(qeldo::messages::kMismatch);
    }
    std::vector<Neighbor> result;
    const double r2 = r * r;

    auto compute_dist2 = [this, &query](std::uint64_t row) {
        double sum = 0.0;
        for (std::uint64_t i = 0; i < cols; ++i) {
            const double diff = query[i] - get_value(row, i);
            sum += diff * diff;
        }
        return sum;
    };

    std::vector<const TreeNode*> nodes_to_visit;
    nodes_to_visit.push_back(root.get());
    while (!nodes_to_visit.empty()) {
        const TreeNode* node = nodes_to_visit.back();
        nodes_to_visit.pop_back();
        // Missing children are pushed unchecked and dropped here, as is the null root of an empty
        // tree.
        if (node == nullptr) {
            continue;
        }
        const double dist2 = compute_dist2(node->index);
        if (dist2 <= r2) {
            result.push_back(Neighbor{node->index, dist2});
        }
        const std::uint64_t axis = node->axis;
        const double diff = query[axis] - get_value(node->index, axis);
        // A NaN diff takes the right side as near, like a non-negative one.
        const TreeNode* near = diff < 0 ? node->left.get() : node->right.get();
        const TreeNode* far = diff < 0 ? node->right.get() : node->left.get();
        nodes_to_visit.push_back(near);
        // Points across the plane differ by at least |diff| on this axis: with diff = 3 and r = 2,
        // 9 > 4 rules them all out.
        if (diff * diff <= r2) {
            nodes_to_visit.push_back(far);
        }
    }
    return result;
}

std::vector<std::vector<Neighbor>> KDTree::radius_neighborhood_graph(double r) const {
    std::vector<std::vector<Neighbor>> result(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        // `rows - 1` cannot wrap, since the loop body needs at least one row.
        pbar(i, rows - 1, 20, qeldo::captions::kSearch);
        const std::span<const double> query(data.data() + i * cols, cols);
        result[i] = query_radius(query, r);
    }
    return result;
}

}  // namespace kd_tree
