#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <variant>
#include <vector>

namespace qeldo {

// The types the detector reads data in. Every float converts to a double exactly,
// so float data is read as the doubles it equals, without a converted copy.
template <class T>
concept Coordinate = std::same_as<T, double> || std::same_as<T, float>;

// The detector's index over its fitted points: a k-d tree split at the median of
// the axis of widest spread, so that stretched, constant or axis-aligned columns
// cost no more than round clouds. Points are stored leaf by leaf, axis by axis, so
// that the distances from a query to a whole leaf are computed in one vectorisable
// loop; each node keeps the bounding box of its points.
//
// Built once, then only read: any number of threads may search it at once.
// Squared distances are summed axis by axis from axis 0, as everywhere else in the
// detector, so a distance is the same whichever search computes it. Coordinates
// that are all floats exactly (float data, or doubles that happen to be floats) are
// kept as floats: half the memory, and every distance the same, since each is
// read back as the double it equals.
class PointIndex {
public:
    // Stores every coordinate of the `rows` x `cols` row-major `data` times `scale`;
    // builds on up to `threads` threads. Float data gives the same index
    // as its conversion to double. `check_stop` is called every few thousand rows of
    // work, on each building thread: it may throw to abandon the build.
    PointIndex(std::span<const double> data, std::uint64_t rows, std::uint64_t cols, double scale, unsigned threads = 1,
               const std::function<void()>& check_stop = {});
    PointIndex(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, double scale, unsigned threads = 1,
               const std::function<void()>& check_stop = {});

    // The same with the rows laid out in `order`, as row_order() gave it or as a
    // caller wants the points stored: no partitioning, so that a saved index loads
    // fast. Any order of the rows gives exact searches; only its speed depends on the
    // order. Throws std::invalid_argument unless `order` holds every row once.
    // Without `boxes` the index keeps no bounding boxes (a seventh of the points'
    // memory at 768 coordinates) and serves no search of its own: the walks of the
    // tree and node_runs throw std::logic_error. What reads points by position, as
    // the searches through given candidates do, works as with them.
    PointIndex(std::span<const double> data, std::uint64_t rows, std::uint64_t cols, double scale,
               std::vector<std::uint64_t> order, bool boxes = true);
    PointIndex(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, double scale,
               std::vector<std::uint64_t> order, bool boxes = true);

    // Whether `order` holds each of the rows [0, rows) exactly once.
    static bool is_order_of(std::span<const std::uint64_t> order, std::uint64_t rows);

    PointIndex(const PointIndex&) = delete;
    PointIndex& operator=(const PointIndex&) = delete;

    std::uint64_t size() const { return rows; }
    std::uint64_t dims() const { return cols; }
    // The row of the point stored at `position`; positions run leaf by leaf, so
    // consecutive ones lie close together.
    std::uint64_t row_at(std::uint64_t position) const { return row_of[position]; }
    std::span<const std::uint64_t> row_order() const { return row_of; }
    // Where runs of consecutive positions begin, each the points of one node of at
    // most `most` points, the largest such nodes whose children do not hold groups
    // far apart, in order; then size(): compact groups of points.
    std::vector<std::uint64_t> node_runs(std::uint64_t most) const;
    // Values given one per row (any contiguous range), laid out one per position.
    template <class Values>
    auto to_positions(const Values& by_row) const {
        std::vector<std::ranges::range_value_t<Values>> out(rows);
        for (std::uint64_t p = 0; p < rows; ++p) {
            out[p] = by_row[row_of[p]];
        }
        return out;
    }
    // Values given one per position, back in row order, for the first `wanted` rows.
    template <class Values>
    auto to_rows(const Values& by_position, std::uint64_t wanted) const {
        std::vector<std::ranges::range_value_t<Values>> out(wanted);
        for (std::uint64_t p = 0; p < rows; ++p) {
            if (row_of[p] < wanted) {
                out[row_of[p]] = by_position[p];
            }
        }
        return out;
    }
    template <class Values>
    auto to_rows(const Values& by_position) const {
        return to_rows(by_position, rows);
    }
    // Whether the index keeps its bounding boxes, and so can search.
    bool has_boxes() const { return boxed; }
    // Whether the coordinates are kept as floats.
    bool compact() const { return std::holds_alternative<Storage<float>>(stored); }
    // f(the stored (scaled) coordinates on axis `a`, one per position, as a pointer to
    // floats or to doubles): code that reads them compiles for either.
    template <class F>
    decltype(auto) with_axis(std::uint64_t a, F&& f) const {
        return with_storage([&](const auto& storage) { return f(storage.coords.data() + a * rows); });
    }
    // The stored (scaled) coordinates of the point at `position`, into `out`.
    void copy_point(std::uint64_t position, std::span<double> out) const;
    // The stored (scaled) coordinates of the points at positions [begin, end),
    // row-major, as floats (beyond their range: the largest), into `out`: for
    // products in float elsewhere, without a row-major copy of all the points.
    void copy_as_floats(std::uint64_t begin, std::uint64_t end, std::span<float> out) const;

    // One search hit: a stored point and its squared distance to the query.
    struct Hit {
        double dist2;
        std::uint64_t position;
    };
    // The k nearest stored points (k >= 1) within squared radius `r2` of `query`,
    // nearest first, into `nearest`: all of them when fewer than k lie within it.
    // Of points tied at the k-th distance, any may be the one listed.
    void k_nearest(std::span<const double> query, std::uint64_t k, double r2, std::vector<Hit>& nearest) const;
    // How many stored points k_nearest(query, k, r2) computes the distance to, or
    // `budget` (or a little more) if that many: what the search costs, measured.
    std::uint64_t k_nearest_looks(std::span<const double> query, std::uint64_t k, double r2,
                                  std::uint64_t budget) const;
    // The squared distance from `query` to the point at `position`, summed as the
    // searches sum it.
    double dist2_to(std::span<const double> query, std::uint64_t position) const {
        return point_dist2(position, query.data());
    }
    // For each t, the squared distance from query query_of[t] of `queries` (row by
    // row, dims() values each) to the point at positions[t], into out[t], summed as
    // dist2_to sums it. All pairs go axis by axis together, so that an axis's values
    // stay in cache however scattered the positions: one point's axes are rows apart.
    void dist2_many(std::span<const double> queries, std::span<const std::uint64_t> query_of,
                    std::span<const std::uint64_t> positions, std::span<double> out) const;

    // One value per position (NaN: takes no part), with the smallest value below
    // every node, for min_reach_dist2.
    void set_values(std::vector<double> by_position);
    double value_at(std::uint64_t position) const { return values[position]; }
    std::span<const double> values_by_position() const { return values; }

    // The smallest max(value, squared distance) over the stored points within
    // squared radius `r2` that take part, and `start` if that is smaller; NaN when
    // there is neither a start nor such a point.
    double min_reach_dist2(std::span<const double> query, double r2, std::optional<double> start) const;

    // What attains a reach: the position of a point taking part whose
    // max(value, squared distance to `query`) equals `reach`, the nearest of them,
    // then the first row; kNoPosition when none does (a NaN `reach` included).
    static constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t reach_source(std::span<const double> query, double reach) const;
    // Whether the point at `a` comes before the one at `b` as a source of the same
    // reach: the nearer one, then the one of the lower row.
    bool comes_first(std::uint64_t a, double a_dist2, std::uint64_t b, double b_dist2) const {
        return a_dist2 < b_dist2 || (a_dist2 == b_dist2 && row_of[a] < row_of[b]);
    }

private:
    struct Node {
        std::uint64_t begin;
        std::uint64_t end;
        std::uint64_t right;  // the upper child; the lower one is the next node; 0: a leaf
    };
    // Measured best in 2 to 8 dimensions; also the size of the per-leaf buffers.
    static constexpr std::uint64_t kMaxLeafSize = 32;

    // The rows partitioned into nodes, then stored.
    template <Coordinate Value>
    void index_rows(std::span<const Value> data, double scale, unsigned threads,
                    const std::function<void()>& check_stop);
    // The rows in the order of row_of, checked, halved into nodes, then stored.
    template <Coordinate Value>
    void lay_out_rows(std::span<const Value> data, double scale);
    // Nodes over [begin, end), halving down to leaves; with `split`, each node's rows
    // are first partitioned at the median of their widest axis.
    template <Coordinate Value>
    std::uint64_t build(std::vector<Node>& out, std::uint64_t begin, std::uint64_t end, std::span<const Value> data,
                        bool split, unsigned threads, const std::function<void()>& check_stop);
    template <Coordinate Value>
    void partition(std::uint64_t begin, std::uint64_t mid, std::uint64_t end, std::span<const Value> data,
                   const std::function<void()>& check_stop);
    template <Coordinate Value>
    void store(std::span<const Value> data, double scale, const std::function<void()>& check_stop);
    template <Coordinate Stored, Coordinate Value>
    void store_as(std::span<const Value> data, double scale, const std::function<void()>& check_stop);
    template <Coordinate Stored>
    void fill_boxes(const std::function<void()>& check_stop);
    double box_dist2(std::uint64_t node, const double* query) const;
    double box_diagonal2(std::uint64_t node) const;
    // Whether the children of `node`, not a leaf, hold groups of points far apart.
    bool joins_apart(std::uint64_t node) const;
    // Throws std::logic_error unless the index has its boxes.
    void require_boxes() const;
    double point_dist2(std::uint64_t position, const double* query) const;
    // Squared distances from `query` to the points of leaf `node`, into `out`.
    void leaf_dist2(const Node& leaf, const double* query, double* out) const;
    // k_nearest, telling `looked(points)` after each leaf how many points it looked
    // at there; the walk ends once that returns true.
    template <class Looked>
    void k_nearest_walk(const double* query, std::uint64_t k, double r2, std::vector<Hit>& nearest,
                        Looked&& looked) const;
    template <class Leaf, class Pruned>
    void walk(const double* query, Leaf&& leaf, Pruned&& pruned) const;

    std::uint64_t rows;
    std::uint64_t cols;
    bool boxed = true;
    // The points' coordinates and the nodes' bounding boxes, as doubles or, where
    // every coordinate is a float, as floats (a box's sides are coordinates).
    template <Coordinate Stored>
    struct Storage {
        std::vector<Stored> coords;  // axis by axis: coords[axis * rows + position]
        std::vector<Stored> box_lo;  // per node, `cols` values each
        std::vector<Stored> box_hi;
    };
    // f(the storage, of either type): a branch the processor predicts, not a call
    // through a table, since the searches ask for it at every node.
    template <class F>
    decltype(auto) with_storage(F&& f) const {
        if (const auto* floats = std::get_if<Storage<float>>(&stored)) {
            return f(*floats);
        }
        return f(*std::get_if<Storage<double>>(&stored));
    }

    std::variant<Storage<double>, Storage<float>> stored;
    std::vector<std::uint64_t> row_of;
    std::vector<Node> nodes;       // depth-first, the root first
    std::vector<double> values;    // per position
    std::vector<double> node_min;  // per node: smallest value taking part, NaN if none
};

}  // namespace qeldo
