#include "kd_tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "box_distance.hpp"
#include "pbar.hpp"

namespace kd_tree {

KDTree::KDTree(const std::span<const double>& data_, std::uint64_t rows_, std::uint64_t cols_, double scale)
    : data(), rows(rows_), cols(cols_), root() {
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
        if (l >= r) {
            return nullptr;
        }
        const std::uint64_t axis = depth % cols;
        const std::uint64_t mid = (l + r) / 2;
        std::nth_element(indices.begin() + static_cast<std::ptrdiff_t>(l),
                         indices.begin() + static_cast<std::ptrdiff_t>(mid),
                         indices.begin() + static_cast<std::ptrdiff_t>(r),
                         [this, axis](std::uint64_t a, std::uint64_t b) {
                             return get_value(a, axis) < get_value(b, axis);
                         });
        auto node = std::make_unique<TreeNode>();
        node->index = indices[mid];
        node->axis = axis;
        node->left = self(self, l, mid, depth + 1);
        node->right = self(self, mid + 1, r, depth + 1);
        return node;
    };
    root = dfs(dfs, 0, rows, 0);

    // The selections have left `indices` in the tree's in-order layout; keep it,
    // with the coordinates copied in the same order, for the bounded searches.
    order = std::move(indices);
    points.resize(rows * cols);
    for (std::uint64_t p = 0; p < rows; ++p) {
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(order[p] * cols), cols,
                    points.begin() + static_cast<std::ptrdiff_t>(p * cols));
    }
    if (rows > 0) {
        cells.reserve(2 * (rows / kLeafSize + 1));
        build_cells(0, rows);
    }
}

std::uint64_t KDTree::build_cells(std::uint64_t begin, std::uint64_t end) {
    const std::uint64_t id = cells.size();
    cells.push_back(Cell{begin, end, 0});
    cell_lo.resize(cell_lo.size() + cols);
    cell_hi.resize(cell_hi.size() + cols);
    std::uint64_t right = 0;
    if (end - begin > kLeafSize) {
        // A range of more than two rows has two non-empty halves.
        const std::uint64_t mid = (begin + end) / 2;
        build_cells(begin, mid);
        right = build_cells(mid + 1, end);
        cells[id].right = right;
    }
    // The box of a leaf spans its rows; that of a node its middle row and the boxes
    // of its two halves.
    double* lo = cell_lo.data() + id * cols;
    double* hi = cell_hi.data() + id * cols;
    auto widen = [this, lo, hi](const double* from_lo, const double* from_hi) {
        for (std::uint64_t a = 0; a < cols; ++a) {
            lo[a] = std::min(lo[a], from_lo[a]);
            hi[a] = std::max(hi[a], from_hi[a]);
        }
    };
    const double* middle = points.data() + ((begin + end) / 2) * cols;
    std::copy_n(middle, cols, lo);
    std::copy_n(middle, cols, hi);
    if (right != 0) {
        widen(cell_lo.data() + (id + 1) * cols, cell_hi.data() + (id + 1) * cols);
        widen(cell_lo.data() + right * cols, cell_hi.data() + right * cols);
    } else {
        for (std::uint64_t p = begin; p < end; ++p) {
            widen(points.data() + p * cols, points.data() + p * cols);
        }
    }
    return id;
}

double KDTree::position_dist2(std::uint64_t position, const double* query) const {
    // The same sum, in the same order, as query_radius: results must agree bit for bit.
    // (Stopping early once a partial sum is too large measured slower: the branch
    // costs more than the few additions it saves.)
    const double* point = points.data() + position * cols;
    double sum = 0.0;
    for (std::uint64_t i = 0; i < cols; ++i) {
        const double diff = query[i] - point[i];
        sum += diff * diff;
    }
    return sum;
}

double KDTree::box_dist2(std::uint64_t cell, const double* query) const {
    return box_gap_dist2(cell_lo.data() + cell * cols, cell_hi.data() + cell * cols, query, cols);
}

std::vector<Neighbor> KDTree::query_radius(const std::span<const double>& query, double r) const {
    if (query.size() != cols) {
        throw std::invalid_argument("Query dimensionality mismatch");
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
        if (diff * diff <= r2) {
            nodes_to_visit.push_back(far);
        }
    }
    return result;
}

std::vector<std::vector<Neighbor>> KDTree::radius_neighborhood_graph(double r) const {
    std::vector<std::vector<Neighbor>> result(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        pbar(i, rows - 1, 20, std::string("Building neighborhood graph:                       "));
        const std::span<const double> query(data.data() + i * cols, cols);
        result[i] = query_radius(query, r);
    }
    return result;
}

template <class Offer, class Pruned>
void KDTree::walk(const double* query, Offer&& offer, Pruned&& pruned) const {
    if (cells.empty() || pruned(std::uint64_t{0}, box_dist2(0, query))) {
        return;
    }
    auto visit = [&](auto& self, std::uint64_t c) -> void {
        const Cell& cell = cells[c];
        if (cell.right == 0) {  // a leaf: the root is never anyone's upper half
            for (std::uint64_t p = cell.begin; p < cell.end; ++p) {
                offer(p);
            }
            return;
        }
        offer((cell.begin + cell.end) / 2);
        std::uint64_t near = c + 1;
        std::uint64_t far = cell.right;
        double near_gap = box_dist2(near, query);
        double far_gap = box_dist2(far, query);
        if (far_gap < near_gap) {
            std::swap(near, far);
            std::swap(near_gap, far_gap);
        }
        if (!pruned(near, near_gap)) {
            self(self, near);
        }
        // Asked only now: the nearer half may have tightened the bound.
        if (!pruned(far, far_gap)) {
            self(self, far);
        }
    };
    visit(visit, 0);
}

std::optional<double> KDTree::kth_nearest_dist2(const std::span<const double>& query, std::uint64_t k,
                                                double r) const {
    if (query.size() != cols) {
        throw std::invalid_argument("Query dimensionality mismatch");
    }
    if (k == 0 || k > rows) {
        return std::nullopt;
    }
    const double r2 = r * r;
    // The k smallest squared distances so far, largest on top.
    std::vector<double> heap;
    heap.reserve(k);
    auto offer = [&](std::uint64_t p) {
        const double dist2 = position_dist2(p, query.data());
        if (!(dist2 <= r2)) {
            return;
        }
        if (heap.size() < k) {
            heap.push_back(dist2);
            std::push_heap(heap.begin(), heap.end());
        } else if (dist2 < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = dist2;
            std::push_heap(heap.begin(), heap.end());
        }
    };
    auto pruned = [&](std::uint64_t, double gap) { return heap.size() < k ? gap > r2 : gap >= heap.front(); };
    walk(query.data(), offer, pruned);
    if (heap.size() < k) {
        return std::nullopt;
    }
    return heap.front();
}

std::optional<double> KDTree::min_reach_dist2(const std::span<const double>& query, double r,
                                              const RowValues& values, std::optional<double> start) const {
    if (query.size() != cols) {
        throw std::invalid_argument("Query dimensionality mismatch");
    }
    if (values.by_position.size() != rows || values.cell_min.size() != cells.size()) {
        throw std::invalid_argument("`values` belong to another tree.");
    }
    const double r2 = r * r;
    bool found = start.has_value();
    double best = start.value_or(0.0);
    auto offer = [&](std::uint64_t p) {
        const double value = values.by_position[p];
        // max(value, dist2) >= value: a value not below the best cannot improve it.
        if (std::isnan(value) || (found && !(value < best))) {
            return;
        }
        const double dist2 = position_dist2(p, query.data());
        if (!(dist2 <= r2)) {
            return;
        }
        const double reach = std::max(dist2, value);
        if (!found || reach < best) {
            best = reach;
            found = true;
        }
    };
    auto pruned = [&](std::uint64_t cell, double gap) {
        const double smallest = values.cell_min[cell];
        // Until something is found, every taking part row within r must be looked at.
        return std::isnan(smallest) || gap > r2 || (found && (gap >= best || smallest >= best));
    };
    walk(query.data(), offer, pruned);
    if (!found) {
        return std::nullopt;
    }
    return best;
}

RowValues::RowValues(const KDTree& tree, std::span<const double> values)
    : by_position(tree.rows), cell_min(tree.cells.size()) {
    if (values.size() != tree.rows) {
        throw std::invalid_argument("`values` must hold one value per row of the tree.");
    }
    // The minimum of the rows that take part: NaN only when none does.
    auto smaller = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
    for (std::uint64_t p = 0; p < tree.rows; ++p) {
        by_position[p] = values[tree.order[p]];
    }
    // Children come after their parent in depth-first order: fill from the back.
    for (std::uint64_t c = tree.cells.size(); c-- > 0;) {
        const KDTree::Cell& cell = tree.cells[c];
        double m = by_position[(cell.begin + cell.end) / 2];
        if (cell.right == 0) {
            for (std::uint64_t p = cell.begin; p < cell.end; ++p) {
                m = smaller(m, by_position[p]);
            }
        } else {
            m = smaller(m, smaller(cell_min[c + 1], cell_min[cell.right]));
        }
        cell_min[c] = m;
    }
}

}  // namespace kd_tree
