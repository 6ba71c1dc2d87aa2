#include "qeldo/point_index.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "qeldo/box_distance.hpp"
#include "qeldo/messages.hpp"

namespace qeldo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The smaller of two values, NaN standing for "none".
double smaller(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }

// Rows (or nodes) of building work between two calls of the stop check: a few
// milliseconds of it at a thousand coordinates.
constexpr std::uint64_t kCheckEvery = 1024;

// Calls `check_stop`, if given, at step 0 of a loop and every kCheckEvery steps after.
void check(const std::function<void()>& check_stop, std::uint64_t i) {
    if (check_stop && i % kCheckEvery == 0) {
        check_stop();
    }
}

// Whether every coordinate of the row-major `data` times `scale` is a float exactly.
// Float data always is, but where the scale takes a value below the floats' range.
template <Coordinate Value>
bool all_floats(std::span<const Value> data, std::uint64_t cols, double scale,
                const std::function<void()>& check_stop) {
    for (std::uint64_t i = 0; i < data.size(); ++i) {
        if (cols > 0 && i % cols == 0) {
            check(check_stop, i / cols);
        }
        const double scaled = static_cast<double>(data[i]) * scale;
        // Compared first: a double beyond the floats' range converts to no float.
        if (!(std::abs(scaled) <= std::numeric_limits<float>::max()) ||
            static_cast<double>(static_cast<float>(scaled)) != scaled) {
            return false;
        }
    }
    return true;
}

}  // namespace

PointIndex::PointIndex(std::span<const double> data, std::uint64_t rows_, std::uint64_t cols_, double scale,
                       unsigned threads, const std::function<void()>& check_stop)
    : rows(rows_), cols(cols_), row_of(rows_) {
    index_rows(data, scale, threads, check_stop);
}

PointIndex::PointIndex(std::span<const float> data, std::uint64_t rows_, std::uint64_t cols_, double scale,
                       unsigned threads, const std::function<void()>& check_stop)
    : rows(rows_), cols(cols_), row_of(rows_) {
    index_rows(data, scale, threads, check_stop);
}

template <Coordinate Value>
void PointIndex::index_rows(std::span<const Value> data, double scale, unsigned threads,
                            const std::function<void()>& check_stop) {
    std::iota(row_of.begin(), row_of.end(), std::uint64_t{0});
    nodes.reserve(2 * (rows / (kMaxLeafSize / 2) + 1));
    if (rows > 0) {
        build(nodes, 0, rows, data, true, std::max(threads, 1u), check_stop);
    }
    store(data, scale, check_stop);
}

PointIndex::PointIndex(std::span<const double> data, std::uint64_t rows_, std::uint64_t cols_, double scale,
                       std::vector<std::uint64_t> order, bool boxes)
    : rows(rows_), cols(cols_), boxed(boxes), row_of(std::move(order)) {
    lay_out_rows(data, scale);
}

PointIndex::PointIndex(std::span<const float> data, std::uint64_t rows_, std::uint64_t cols_, double scale,
                       std::vector<std::uint64_t> order, bool boxes)
    : rows(rows_), cols(cols_), boxed(boxes), row_of(std::move(order)) {
    lay_out_rows(data, scale);
}

bool PointIndex::is_order_of(std::span<const std::uint64_t> order, std::uint64_t rows) {
    std::vector<bool> seen(rows, false);
    for (const std::uint64_t row : order) {
        if (row >= rows || seen[row]) {
            return false;
        }
        seen[row] = true;
    }
    return order.size() == rows;
}

template <Coordinate Value>
void PointIndex::lay_out_rows(std::span<const Value> data, double scale) {
    if (!is_order_of(row_of, rows)) {
        throw std::invalid_argument("`order` must hold every row once.");
    }
    nodes.reserve(2 * (rows / (kMaxLeafSize / 2) + 1));
    if (rows > 0) {
        build(nodes, 0, rows, data, false, 1, {});
    }
    store(data, scale, {});
}

template <Coordinate Value>
void PointIndex::store(std::span<const Value> data, double scale, const std::function<void()>& check_stop) {
    if (all_floats(data, cols, scale, check_stop)) {
        store_as<float>(data, scale, check_stop);
    } else {
        store_as<double>(data, scale, check_stop);
    }
    set_values(std::vector<double>(rows, kNaN));
}

template <Coordinate Stored, Coordinate Value>
void PointIndex::store_as(std::span<const Value> data, double scale, const std::function<void()>& check_stop) {
    std::vector<Stored>& coords = stored.emplace<Storage<Stored>>().coords;
    coords.resize(rows * cols);
    for (std::uint64_t p = 0; p < rows; ++p) {
        check(check_stop, p);
        for (std::uint64_t a = 0; a < cols; ++a) {
            coords[a * rows + p] = static_cast<Stored>(static_cast<double>(data[row_of[p] * cols + a]) * scale);
        }
    }
    if (boxed) {
        fill_boxes<Stored>(check_stop);
    }
}

template <Coordinate Value>
std::uint64_t PointIndex::build(std::vector<Node>& out, std::uint64_t begin, std::uint64_t end,
                                std::span<const Value> data, bool split, unsigned threads,
                                const std::function<void()>& check_stop) {
    const std::uint64_t id = out.size();
    out.push_back(Node{begin, end, 0});
    if (end - begin <= kMaxLeafSize) {
        return id;
    }
    const std::uint64_t mid = begin + (end - begin) / 2;
    if (split) {
        check(check_stop, 0);
        partition(begin, mid, end, data, check_stop);
    }
    // Large halves are partitioned on two threads: each into nodes of its own,
    // numbered from 0, then appended here with their numbers moved along.
    constexpr std::uint64_t kParallelRows = 1 << 15;
    if (threads < 2 || end - begin < kParallelRows) {
        build(out, begin, mid, data, split, 1, check_stop);
        out[id].right = build(out, mid, end, data, split, 1, check_stop);
        return id;
    }
    std::vector<Node> lower;
    std::vector<Node> upper;
    auto lower_done =
        std::async(std::launch::async, [&] { build(lower, begin, mid, data, split, threads / 2, check_stop); });
    build(upper, mid, end, data, split, threads - threads / 2, check_stop);
    lower_done.get();
    auto append = [&out](const std::vector<Node>& part) {
        const std::uint64_t offset = out.size();
        for (Node node : part) {
            node.right = node.right == 0 ? 0 : node.right + offset;
            out.push_back(node);
        }
        return offset;
    };
    append(lower);
    out[id].right = append(upper);
    return id;
}

template <Coordinate Value>
void PointIndex::partition(std::uint64_t begin, std::uint64_t mid, std::uint64_t end, std::span<const Value> data,
                           const std::function<void()>& check_stop) {
    // Split across the axis of widest spread: choosing it on the unscaled values
    // gives the same axis, since a power of two keeps every order. The spread is
    // taken in double, so that float data gets the axis of its conversion. It is
    // taken point by point, each row read once: axis by axis, every axis would
    // read every row's cache line again, which cost a second at 1,024 coordinates.
    std::vector<double> lo(cols);
    std::vector<double> hi(cols);
    for (std::uint64_t a = 0; a < cols; ++a) {
        lo[a] = hi[a] = data[row_of[begin] * cols + a];
    }
    for (std::uint64_t p = begin + 1; p < end; ++p) {
        check(check_stop, p - begin);
        const Value* row = data.data() + row_of[p] * cols;
        for (std::uint64_t a = 0; a < cols; ++a) {
            const double v = row[a];
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    std::uint64_t axis = 0;
    double widest = -1.0;
    for (std::uint64_t a = 0; a < cols; ++a) {
        if (hi[a] - lo[a] > widest) {
            widest = hi[a] - lo[a];
            axis = a;
        }
    }
    std::nth_element(row_of.begin() + static_cast<std::ptrdiff_t>(begin),
                     row_of.begin() + static_cast<std::ptrdiff_t>(mid),
                     row_of.begin() + static_cast<std::ptrdiff_t>(end),
                     [&](std::uint64_t x, std::uint64_t y) { return data[x * cols + axis] < data[y * cols + axis]; });
}

double PointIndex::box_diagonal2(std::uint64_t node) const {
    return with_storage([&](const auto& storage) {
        double sum = 0.0;
        for (std::uint64_t a = 0; a < cols; ++a) {
            const double side = static_cast<double>(storage.box_hi[node * cols + a]) -
                                static_cast<double>(storage.box_lo[node * cols + a]);
            sum += side * side;
        }
        return sum;
    });
}

bool PointIndex::joins_apart(std::uint64_t node) const {
    // A node's box is about as wide as its children's where one group of points
    // spreads over both (its split cuts one of many axes), and about twice as wide,
    // squared, where its children hold groups far apart.
    const double wider_child = std::max(box_diagonal2(node + 1), box_diagonal2(nodes[node].right));
    return box_diagonal2(node) > 1.5 * wider_child;
}

void PointIndex::require_boxes() const {
    if (!boxed) {
        throw std::logic_error(messages::kNoTree);
    }
}

std::vector<std::uint64_t> PointIndex::node_runs(std::uint64_t most) const {
    require_boxes();
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> pending{0};
    while (!nodes.empty() && !pending.empty()) {
        const std::uint64_t id = pending.back();
        const Node& node = nodes[id];
        pending.pop_back();
        if (node.right == 0 || (node.end - node.begin <= most && !joins_apart(id))) {
            starts.push_back(node.begin);
            continue;
        }
        pending.push_back(node.right);  // the lower child, next, comes first
        pending.push_back(id + 1);
    }
    starts.push_back(rows);
    return starts;
}

template <Coordinate Stored>
void PointIndex::fill_boxes(const std::function<void()>& check_stop) {
    Storage<Stored>& storage = std::get<Storage<Stored>>(stored);
    storage.box_lo.assign(nodes.size() * cols, Stored{0});
    storage.box_hi.assign(nodes.size() * cols, Stored{0});
    // Children come after their parent: fill from the back.
    for (std::uint64_t n = nodes.size(); n-- > 0;) {
        check(check_stop, n);
        Stored* lo = storage.box_lo.data() + n * cols;
        Stored* hi = storage.box_hi.data() + n * cols;
        const Node& node = nodes[n];
        for (std::uint64_t a = 0; a < cols; ++a) {
            if (node.right == 0) {
                const Stored* x = storage.coords.data() + a * rows;
                lo[a] = *std::min_element(x + node.begin, x + node.end);
                hi[a] = *std::max_element(x + node.begin, x + node.end);
            } else {
                lo[a] = std::min(storage.box_lo[(n + 1) * cols + a], storage.box_lo[node.right * cols + a]);
                hi[a] = std::max(storage.box_hi[(n + 1) * cols + a], storage.box_hi[node.right * cols + a]);
            }
        }
    }
}

void PointIndex::copy_point(std::uint64_t position, std::span<double> out) const {
    with_storage([&](const auto& storage) {
        const auto* coords = storage.coords.data();
        for (std::uint64_t a = 0; a < cols; ++a) {
            out[a] = coords[a * rows + position];
        }
    });
}

void PointIndex::copy_as_floats(std::uint64_t begin, std::uint64_t end, std::span<float> out) const {
    with_storage([&](const auto& storage) {
        const auto* coords = storage.coords.data();
        const auto as_float = [](auto v) -> float {
            if constexpr (std::is_same_v<decltype(v), float>) {
                return v;
            } else {
                // Beyond the floats' range, the largest float: a conversion would be undefined.
                constexpr double kLargest = std::numeric_limits<float>::max();
                return static_cast<float>(std::clamp(v, -kLargest, kLargest));
            }
        };
        auto to = [&](std::uint64_t p, std::uint64_t a) -> float& { return out[(p - begin) * cols + a]; };
        // Tiles of 4 points by 4 axes, turned around in registers: a value at a time,
        // axis by axis, each would be written to a cache line of its own (a fifth of
        // the speed, measured at 768 coordinates).
        constexpr std::uint64_t kTile = 4;
        std::uint64_t p = begin;
        for (; p + kTile <= end; p += kTile) {
            std::uint64_t a = 0;
            for (; a + kTile <= cols; a += kTile) {
                float tile[kTile][kTile];
                for (std::uint64_t j = 0; j < kTile; ++j) {
                    for (std::uint64_t i = 0; i < kTile; ++i) {
                        tile[i][j] = as_float(coords[(a + j) * rows + p + i]);
                    }
                }
                for (std::uint64_t i = 0; i < kTile; ++i) {
                    std::copy_n(tile[i], kTile, &to(p + i, a));
                }
            }
            for (; a < cols; ++a) {
                for (std::uint64_t i = 0; i < kTile; ++i) {
                    to(p + i, a) = as_float(coords[a * rows + p + i]);
                }
            }
        }
        for (; p < end; ++p) {
            for (std::uint64_t a = 0; a < cols; ++a) {
                to(p, a) = as_float(coords[a * rows + p]);
            }
        }
    });
}

void PointIndex::set_values(std::vector<double> by_position) {
    values = std::move(by_position);
    node_min.assign(nodes.size(), kNaN);
    for (std::uint64_t n = nodes.size(); n-- > 0;) {
        const Node& node = nodes[n];
        double m = kNaN;
        if (node.right == 0) {
            for (std::uint64_t p = node.begin; p < node.end; ++p) {
                m = smaller(m, values[p]);
            }
        } else {
            m = smaller(node_min[n + 1], node_min[node.right]);
        }
        node_min[n] = m;
    }
}

double PointIndex::box_dist2(std::uint64_t node, const double* query) const {
    return with_storage([&](const auto& storage) {
        return box_gap_dist2(storage.box_lo.data() + node * cols, storage.box_hi.data() + node * cols, query, cols);
    });
}

void PointIndex::leaf_dist2(const Node& leaf, const double* query, double* out) const {
    const std::uint64_t count = leaf.end - leaf.begin;
    std::fill_n(out, count, 0.0);
    // Axis by axis over the whole leaf: the inner loop vectorises, and each sum is
    // still taken from axis 0 on, so it equals the one-point-at-a-time sum.
    with_storage([&](const auto& storage) {
        const auto* coords = storage.coords.data();
        for (std::uint64_t a = 0; a < cols; ++a) {
            const auto* x = coords + a * rows + leaf.begin;
            const double q = query[a];
            for (std::uint64_t i = 0; i < count; ++i) {
                const double diff = q - static_cast<double>(x[i]);
                out[i] += diff * diff;
            }
        }
    });
}

double PointIndex::point_dist2(std::uint64_t position, const double* query) const {
    return with_storage([&](const auto& storage) {
        const auto* coords = storage.coords.data();
        double sum = 0.0;
        for (std::uint64_t a = 0; a < cols; ++a) {
            const double diff = query[a] - static_cast<double>(coords[a * rows + position]);
            sum += diff * diff;
        }
        return sum;
    });
}

void PointIndex::dist2_many(std::span<const double> queries, std::span<const std::uint64_t> query_of,
                            std::span<const std::uint64_t> positions, std::span<double> out) const {
    std::fill(out.begin(), out.end(), 0.0);
    with_storage([&](const auto& storage) {
        const auto* coords = storage.coords.data();
        for (std::uint64_t a = 0; a < cols; ++a) {
            const auto* axis_values = coords + a * rows;
            for (std::size_t t = 0; t < positions.size(); ++t) {
                const double diff = queries[query_of[t] * cols + a] - static_cast<double>(axis_values[positions[t]]);
                out[t] += diff * diff;
            }
        }
    });
}

template <class Leaf, class Pruned>
void PointIndex::walk(const double* query, Leaf&& leaf, Pruned&& pruned) const {
    require_boxes();
    if (nodes.empty() || pruned(std::uint64_t{0}, box_dist2(0, query))) {
        return;
    }
    // Depth-first, the nearer child first: the query's own neighbourhood comes
    // first and tightens the bound before anything farther is looked at.
    auto visit = [&](auto& self, std::uint64_t n) -> void {
        const Node& node = nodes[n];
        if (node.right == 0) {
            leaf(node);
            return;
        }
        std::uint64_t near = n + 1;
        std::uint64_t far = node.right;
        double near_gap = box_dist2(near, query);
        double far_gap = box_dist2(far, query);
        if (far_gap < near_gap) {
            std::swap(near, far);
            std::swap(near_gap, far_gap);
        }
        if (!pruned(near, near_gap)) {
            self(self, near);
        }
        // Asked only now: the nearer child may have tightened the bound.
        if (!pruned(far, far_gap)) {
            self(self, far);
        }
    };
    visit(visit, 0);
}

template <class Looked>
void PointIndex::k_nearest_walk(const double* query, std::uint64_t k, double r2, std::vector<Hit>& nearest,
                                Looked&& looked) const {
    nearest.clear();
    double d2[kMaxLeafSize];
    auto by_distance = [](const Hit& a, const Hit& b) { return a.dist2 < b.dist2; };
    bool enough = false;
    auto leaf = [&](const Node& node) {
        leaf_dist2(node, query, d2);
        for (std::uint64_t i = 0; i < node.end - node.begin; ++i) {
            const Hit hit{d2[i], node.begin + i};
            if (!(hit.dist2 <= r2) || (nearest.size() == k && !(hit.dist2 < nearest.back().dist2))) {
                continue;
            }
            if (nearest.size() == k) {
                nearest.pop_back();
            }
            nearest.insert(std::upper_bound(nearest.begin(), nearest.end(), hit, by_distance), hit);
        }
        enough = looked(node.end - node.begin);
    };
    auto pruned = [&](std::uint64_t, double gap) {
        // (k >= 1, so a full list is never empty: said for the compiler's bounds check.)
        return enough || (nearest.size() < k || nearest.empty() ? gap > r2 : gap >= nearest.back().dist2);
    };
    walk(query, leaf, pruned);
}

void PointIndex::k_nearest(std::span<const double> query, std::uint64_t k, double r2, std::vector<Hit>& nearest) const {
    k_nearest_walk(query.data(), k, r2, nearest, [](std::uint64_t) { return false; });
}

std::uint64_t PointIndex::k_nearest_looks(std::span<const double> query, std::uint64_t k, double r2,
                                          std::uint64_t budget) const {
    std::vector<Hit> nearest;
    std::uint64_t looked = 0;
    k_nearest_walk(query.data(), k, r2, nearest, [&](std::uint64_t points) {
        looked += points;
        return looked >= budget;
    });
    return looked;
}

double PointIndex::min_reach_dist2(std::span<const double> query, double r2, std::optional<double> start) const {
    double best = start.value_or(kNaN);
    auto leaf = [&](const Node& node) {
        for (std::uint64_t p = node.begin; p < node.end; ++p) {
            const double value = values[p];
            // max(value, distance) >= value: a value not below the best cannot
            // improve it, and most values are not, so their distances are skipped.
            if (std::isnan(value) || !(std::isnan(best) || value < best)) {
                continue;
            }
            const double d2 = point_dist2(p, query.data());
            if (!(d2 <= r2)) {
                continue;
            }
            const double reach = std::max(d2, value);
            if (std::isnan(best) || reach < best) {
                best = reach;
            }
        }
    };
    auto pruned = [&](std::uint64_t n, double gap) {
        const double smallest = node_min[n];
        // Until something is found, every taking part point within r2 must be looked at.
        return std::isnan(smallest) || gap > r2 || (!std::isnan(best) && (gap >= best || smallest >= best));
    };
    walk(query.data(), leaf, pruned);
    return best;
}

std::uint64_t PointIndex::reach_source(std::span<const double> query, double reach) const {
    std::uint64_t found = kNoPosition;
    double found_dist2 = 0.0;
    auto leaf = [&](const Node& node) {
        for (std::uint64_t p = node.begin; p < node.end; ++p) {
            if (!(values[p] <= reach)) {
                continue;
            }
            const double d2 = point_dist2(p, query.data());
            if (d2 <= reach && std::max(d2, values[p]) == reach &&
                (found == kNoPosition || comes_first(p, d2, found, found_dist2))) {
                found = p;
                found_dist2 = d2;
            }
        }
    };
    // A source lies within the reach and has a value not above it. The comparisons
    // are false for NaN, so a NaN reach finds nothing.
    auto pruned = [&](std::uint64_t n, double gap) { return !(gap <= reach && node_min[n] <= reach); };
    walk(query.data(), leaf, pruned);
    return found;
}

}  // namespace qeldo
