#include "qeldo/qeldo.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "qeldo/messages.hpp"
#include "qeldo/pbar.hpp"
#include "qeldo/run_control.hpp"
#include "qeldo/scaling.hpp"
#include "qeldo/search.hpp"
#include "qeldo/word_hash.hpp"

namespace qeldo {

namespace {

// The core threshold of a point that is core at no radius. Not a number, because it
// must compare false with every squared radius, infinite ones included, and differ
// from every real squared distance, the largest finite double included.
constexpr double NEVER = std::numeric_limits<double>::quiet_NaN();

using Graph = std::vector<std::vector<kd_tree::Neighbor>>;

template <Coordinate Value>
void check_matrix(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols) {
    const bool consistent = cols == 0 ? data.empty() : data.size() % cols == 0 && data.size() / cols == rows;
    if (!consistent) {
        throw std::invalid_argument(messages::kShape);
    }
}

// A hash of the values and the shape: any changed value, order or shape changes it.
// Taken over the values as doubles, so that float data and its conversion agree.
template <Coordinate Value>
std::uint64_t fingerprint(std::span<const Value> data, std::uint64_t cols) {
    WordHash hash;
    hash.add(cols);
    for (const Value v : data) {
        hash.add(static_cast<double>(v));
    }
    return hash.value();
}

// A NaN or infinite coordinate breaks the tree's pruning and silently costs other,
// valid points their right scores, so such data is refused outright.
template <Coordinate Value>
void check_finite(std::span<const Value> data) {
    if (!std::all_of(data.begin(), data.end(), [](Value v) { return std::isfinite(v); })) {
        throw std::invalid_argument(messages::kNotFinite);
    }
}

// Fitted points lie below 2 in magnitude on every axis once scaled. A new point with
// a scaled coordinate of 2^kFarExponent or more is far: its squared distances could
// overflow, which leaves them no longer comparable with the squared radii. Below it
// a squared distance stays under 2^962 per axis, finite in any number of dimensions.
constexpr int kFarExponent = 480;

bool is_far(std::span<const double> row, double scale) {
    const double largest = largest_magnitude(row);
    return largest > 0.0 && std::ilogb(largest) + std::ilogb(scale) >= kFarExponent;
}

// The score of a far new point, computed in units scaled once more so that its
// largest coordinate lies in [1, 2). Why that is exact: its squared distance to any
// fitted point is then at least about 1, while every core threshold, a squared
// distance between fitted points (below 16 per axis before this scaling), shrinks
// below 2^-900; so the reach is simply the smallest squared distance to a point that
// is core within the largest radius. A power of two changes no rounding of these
// sums and of the squared radii, except where a term underflows, and such a term is
// far below half an ulp of the dominant one, as it would be unscaled.
struct FarReach {
    double reach2;  // in the units of `factor`
    double factor;
    std::uint64_t position;  // the point attaining it
};

FarReach far_reach(const PointIndex& index, double scale, std::span<const double> row, std::vector<double>& point) {
    const double factor = power_of_two_scale(largest_magnitude(row));
    const int stored_to_factor = std::ilogb(factor) - std::ilogb(scale);
    FarReach best{NEVER, factor, PointIndex::kNoPosition};
    for (std::uint64_t p = 0; p < index.size(); ++p) {
        if (std::isnan(index.value_at(p))) {
            continue;
        }
        index.copy_point(p, point);
        double d2 = 0.0;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const double diff = row[c] * factor - std::ldexp(point[c], stored_to_factor);
            d2 += diff * diff;
        }
        if (best.position == PointIndex::kNoPosition || index.comes_first(p, d2, best.position, best.reach2)) {
            best = {d2, factor, p};
        }
    }
    return best;
}

// One point's entries of an explanation, from its reach measured in units of `unit`.
void explain_point(const PointIndex& index, std::span<const double> eps_space, std::uint64_t i, double reach2,
                   double unit, std::uint64_t source, Explanation& out) {
    out.outlierness[i] = outlier_share(eps_space, unit, reach2);
    out.reach_radius[i] = std::isnan(reach2) ? std::numeric_limits<double>::infinity() : std::sqrt(reach2) / unit;
    out.reached_by[i] = source == PointIndex::kNoPosition ? -1 : static_cast<std::int64_t>(index.row_at(source));
}

Explanation sized_explanation(std::uint64_t rows) {
    Explanation out;
    out.outlierness.resize(rows);
    out.reach_radius.resize(rows);
    out.reached_by.resize(rows);
    return out;
}

// A fit's first pass from core_distances() of the same data: the thresholds within
// the largest radius and the neighbour lists, both moved to the index's positions.
void take_known(const CoreDistances& known, const PointIndex& index, double max_eps2, std::vector<double>& threshold,
                NeighbourLists& lists) {
    const std::uint64_t rows = index.size();
    threshold = index.to_positions(known.dist2);
    for (double& d2 : threshold) {
        if (!(d2 <= max_eps2)) {
            d2 = NEVER;
        }
    }
    if (known.neighbours.empty()) {
        return;
    }
    std::vector<std::uint32_t> position_of(rows);
    for (std::uint64_t p = 0; p < rows; ++p) {
        position_of[index.row_at(p)] = static_cast<std::uint32_t>(p);
    }
    lists.k = known.min_pts + 1;
    lists.entries.resize(rows * lists.k);
    for (std::uint64_t p = 0; p < rows; ++p) {
        const std::uint32_t* from = known.neighbours.data() + index.row_at(p) * lists.k;
        for (std::uint64_t i = 0; i < lists.k; ++i) {
            lists.entries[p * lists.k + i] = from[i] == NeighbourLists::kNone ? from[i] : position_of[from[i]];
        }
    }
    lists.dist2_by_row = known.neighbour_dist2;
}

// Runs `block(begin, end, search)` over `rows` new points in blocks, on the
// control's threads, with the search chosen for them.
template <class Block>
void run_new_point_blocks(const PointIndex& index, double r2, std::uint64_t rows, const RunControl& control,
                          const SearchOptions& options, Stage stage, Block&& block) {
    StopCheck check_stop(control);
    // No query, no trial: a tree costs nothing to make.
    const std::unique_ptr<Search> search =
        rows > 0 ? choose_search(options, SearchKind::queries, index, r2, std::ref(check_stop))
                 : std::make_unique<TreeSearch>(index);
    StageProgress progress(control, stage, rows);
    run_blocks(
        rows, progress, [&](std::uint64_t begin, std::uint64_t end) { block(begin, end, *search); },
        search->block_rows());
    progress.finish();
}

// A row of new points as doubles: itself, or a float row converted into `buffer`.
std::span<const double> as_doubles(std::span<const double> row, std::vector<double>&) { return row; }

std::span<const double> as_doubles(std::span<const float> row, std::vector<double>& buffer) {
    buffer.assign(row.begin(), row.end());
    return buffer;
}

// The rows of [begin, end) of `data` that are not far, scaled into `queries`; each
// far one goes to `far(i, row)` instead.
template <Coordinate Value, class Far>
std::vector<std::uint64_t> near_rows(std::span<const Value> data, std::uint64_t cols, std::uint64_t begin,
                                     std::uint64_t end, double scale, std::vector<double>& queries, Far&& far) {
    std::vector<std::uint64_t> near;
    std::vector<double> converted;
    for (std::uint64_t i = begin; i < end; ++i) {
        const std::span<const double> row = as_doubles(data.subspan(i * cols, cols), converted);
        if (is_far(row, scale)) {
            far(i, row);
            continue;
        }
        near.push_back(i);
        for (const double v : row) {
            queries.push_back(v * scale);
        }
    }
    return near;
}

}  // namespace

QELDO::QELDO(std::span<const double> eps_space_, std::uint64_t min_pts_)
    : eps_space(eps_space_.begin(), eps_space_.end()), min_pts(min_pts_) {
    // A negative radius sorts first but squares large, and NaN has no place in the
    // order: either would break the ascending sweep.
    if (std::any_of(eps_space.begin(), eps_space.end(), [](double e) { return std::isnan(e) || e < 0.0; })) {
        throw std::invalid_argument(messages::kBadRadius);
    }
    // Radii usually come sorted (a fitted detector's, a linspace): checking is cheaper.
    if (!std::is_sorted(eps_space.begin(), eps_space.end())) {
        std::sort(eps_space.begin(), eps_space.end());
    }
}

// The index over the scaled data, and the largest radius in the same units.
template <Coordinate Value>
void QELDO::build_index(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols, unsigned threads,
                        const std::function<void()>& check_stop, std::span<const std::uint64_t> layout, bool tree) {
    scale = power_of_two_scale(largest_magnitude(data));
    if (layout.empty() && tree) {
        index = std::make_unique<PointIndex>(data, rows, cols, scale, threads, check_stop);
    } else {
        // Without a tree, no order is better than another: the rows' own, unless given.
        std::vector<std::uint64_t> order(layout.begin(), layout.end());
        if (layout.empty()) {
            order.resize(rows);
            std::iota(order.begin(), order.end(), std::uint64_t{0});
        }
        index = std::make_unique<PointIndex>(data, rows, cols, scale, std::move(order), tree);
    }
    max_eps = *std::max_element(eps_space.begin(), eps_space.end()) * scale;
}

std::uint64_t QELDO::stored_run_rows(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end) const {
    if (!index) {
        throw std::logic_error(messages::kNotFitted);
    }
    if (begin.size() != end.size()) {
        throw std::invalid_argument(messages::kStoredRange);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < begin.size(); ++i) {
        if (begin[i] > end[i] || end[i] > index->size()) {
            throw std::invalid_argument(messages::kStoredRange);
        }
        total += end[i] - begin[i];
    }
    return total;
}

void QELDO::copy_stored(std::span<const std::uint64_t> begin, std::span<const std::uint64_t> end,
                        std::span<float> out) const {
    const std::uint64_t cols = get_cols();
    if (out.size() != stored_run_rows(begin, end) * cols) {
        throw std::invalid_argument(messages::kStoredRange);
    }
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < begin.size(); ++i) {
        const std::uint64_t count = end[i] - begin[i];
        index->copy_as_floats(begin[i], end[i], out.subspan(at * cols, count * cols));
        at += count;
    }
}

template <Coordinate Value>
std::vector<Value> QELDO::points_by_row() const {
    const std::uint64_t cols = index->dims();
    std::vector<Value> points(index->size() * cols);
    std::vector<double> point(cols);
    for (std::uint64_t p = 0; p < index->size(); ++p) {
        index->copy_point(p, point);
        std::transform(point.begin(), point.end(),
                       points.begin() + static_cast<std::ptrdiff_t>(index->row_at(p) * cols),
                       [](double v) { return static_cast<Value>(v); });
    }
    return points;
}

template std::vector<double> QELDO::points_by_row() const;
template std::vector<float> QELDO::points_by_row() const;

std::vector<double> QELDO::thresholds_by_row() const { return index->to_rows(index->values_by_position()); }

std::vector<double> QELDO::compute_core_threshold(const Graph& neighbors) const {
    const std::uint64_t n = neighbors.size();
    std::vector<double> core_threshold(n, NEVER);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Lists are sorted and hold the point itself, so position `min_pts` is
        // the (`min_pts` + 1)-th nearest point counting the point itself.
        if (neighbors[i].size() > min_pts) {
            core_threshold[i] = neighbors[i][min_pts].dist2;
        }
    }
    return core_threshold;
}

std::vector<double> QELDO::compute_outlierness_score(const Graph& neighbors,
                                                     const std::vector<double>& core_threshold) const {
    const std::uint64_t n = neighbors.size();
    const std::uint64_t m = eps_space.size();
    std::vector<double> outlierness_score(n, 0.0);

    // Classifications only improve as the radius grows, so each core point's list
    // is walked once over the whole sweep, from where the previous radius stopped.
    std::vector<std::uint64_t> ptr(n, 0);
    std::vector<double> labels(n, 1.0);
    std::vector<bool> core(n, false);
    std::uint64_t current = 0;

    for (const double eps : eps_space) {
        pbar(current, m - 1, 20, captions::kSweep);
        ++current;
        const double scaled = eps * scale;
        const double eps2 = scaled * scaled;
        for (std::uint64_t i = 0; i < n; ++i) {
            core[i] = core_threshold[i] <= eps2;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!core[i]) {
                continue;
            }
            labels[i] = 0.0;
            const auto& list = neighbors[i];
            while (ptr[i] < list.size() && list[ptr[i]].dist2 <= eps2) {
                labels[list[ptr[i]].index] = 0.0;
                ++ptr[i];
            }
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            outlierness_score[i] += labels[i];
        }
    }
    return outlierness_score;
}

template <Coordinate Value>
void QELDO::check_fit_input(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols) const {
    if (data.empty()) {
        throw std::invalid_argument(messages::kDataEmpty);
    }
    if (eps_space.empty()) {
        throw std::invalid_argument(messages::kEpsEmpty);
    }
    check_matrix(data, rows, cols);
    check_finite(data);
}

template <Coordinate Value>
void QELDO::check_predict_input(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols) const {
    if (!index) {
        throw std::logic_error(messages::kNotFitted);
    }
    check_matrix(data, rows, cols);
    check_finite(data);
}

template <Coordinate Value>
QELDO& QELDO::fit_data(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control,
                       const SearchOptions& options, const CoreDistances* known,
                       std::span<const std::uint64_t> layout) {
    check_fit_input(data, rows, cols);
    if (known != nullptr &&
        (known->dist2.size() != rows || known->min_pts != min_pts ||
         (!known->neighbours.empty() && known->neighbours.size() / rows != min_pts + 1) ||
         (!known->neighbour_dist2.empty() && known->neighbour_dist2.size() != known->neighbours.size()) ||
         known->data_fingerprint != fingerprint(data, cols))) {
        throw std::invalid_argument(messages::kOtherCoreDistances);
    }
    if (!layout.empty() && !PointIndex::is_order_of(layout, rows)) {
        throw std::invalid_argument(messages::kBadLayout);
    }

    // Everything is computed on a staged detector and moved in only at the end,
    // so that a failure anywhere leaves this detector as it was.
    QELDO staged(eps_space, min_pts);
    StopCheck check_stop(control);
    // A fit that must search (no neighbour lists: fewer points than min_pts + 1)
    // keeps its tree whatever the options say.
    const bool tree = options.fitted_tree || known == nullptr || known->neighbours.empty();
    staged.build_index(data, rows, cols, control.threads, std::ref(check_stop), layout, tree);
    const PointIndex& index = *staged.index;
    const double max_eps2 = staged.max_eps * staged.max_eps;
    // Points are taken in the index's order: neighbouring positions lie close
    // together, which keeps the searches' memory accesses local and gives each
    // thread a compact share of space.

    StageProgress search(control, Stage::search, 2 * rows);
    NeighbourLists lists;
    std::vector<double> threshold;  // by position
    if (known != nullptr) {
        take_known(*known, index, max_eps2, threshold, lists);
        search.add(rows);
    } else {
        const bool keep = NeighbourLists::worth_keeping(min_pts, rows);
        threshold = core_thresholds(index, options, min_pts, max_eps2, search, keep ? &lists : nullptr);
    }
    staged.index->set_values(std::move(threshold));
    const std::vector<double> reach = reach_values(index, options, max_eps2, lists, search);  // by position
    lists = NeighbourLists();
    search.finish();

    // A point is an outlier at every radius value whose square is below its reach.
    StageProgress sweep(control, Stage::sweep, rows);
    staged.outlierness_score.assign(rows, 0.0);
    run_blocks(rows, sweep, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t p = begin; p < end; ++p) {
            staged.outlierness_score[index.row_at(p)] = outlier_share(staged.eps_space, staged.scale, reach[p]);
        }
    });
    sweep.finish();
    *this = std::move(staged);
    return *this;
}

QELDO& QELDO::fit(std::span<const double> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control,
                  const SearchOptions& options, const CoreDistances* known, std::span<const std::uint64_t> layout) {
    return fit_data(data, rows, cols, control, options, known, layout);
}

QELDO& QELDO::fit(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, const RunControl& control,
                  const SearchOptions& options, const CoreDistances* known, std::span<const std::uint64_t> layout) {
    return fit_data(data, rows, cols, control, options, known, layout);
}

std::vector<double> QELDO::fit_predict(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                                       const RunControl& control, const SearchOptions& options,
                                       const CoreDistances* known, std::span<const std::uint64_t> layout) {
    return fit(data, rows, cols, control, options, known, layout).outlierness_score;
}

std::vector<double> QELDO::fit_predict(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                                       const RunControl& control, const SearchOptions& options,
                                       const CoreDistances* known, std::span<const std::uint64_t> layout) {
    return fit(data, rows, cols, control, options, known, layout).outlierness_score;
}

template <Coordinate Value>
std::vector<double> QELDO::predict_data(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                        const RunControl& control, const SearchOptions& options) const {
    check_predict_input(data, rows, cols);
    if (rows == 0) {
        return {};
    }
    if (cols != index->dims()) {
        throw std::invalid_argument(messages::kMismatch);
    }
    const double max_eps2 = max_eps * max_eps;

    std::vector<double> result(rows, 0.0);
    run_new_point_blocks(*index, max_eps2, rows, control, options, Stage::predict,
                         [&](std::uint64_t begin, std::uint64_t end, const Search& search) {
                             std::vector<double> point(cols);
                             std::vector<double> queries;
                             const auto near = near_rows(data, cols, begin, end, scale, queries,
                                                         [&](std::uint64_t i, std::span<const double> row) {
                                                             const FarReach far = far_reach(*index, scale, row, point);
                                                             result[i] =
                                                                 outlier_share(eps_space, far.factor, far.reach2);
                                                         });
                             // Smallest squared radius at which some fitted core point reaches each new point.
                             std::vector<double> reach(near.size());
                             new_point_reach(search, queries, near.size(), max_eps2, reach);
                             for (std::size_t j = 0; j < near.size(); ++j) {
                                 result[near[j]] = outlier_share(eps_space, scale, reach[j]);
                             }
                         });
    return result;
}

std::vector<double> QELDO::predict(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                                   const RunControl& control, const SearchOptions& options) const {
    return predict_data(data, rows, cols, control, options);
}

std::vector<double> QELDO::predict(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                                   const RunControl& control, const SearchOptions& options) const {
    return predict_data(data, rows, cols, control, options);
}

void QELDO::explain_far(std::uint64_t i, std::span<const double> row, std::vector<double>& point,
                        Explanation& out) const {
    // The score needs no bound, but what reaches the point must lie within the
    // largest radius, as for the near points.
    const FarReach far = far_reach(*index, scale, row, point);
    const double largest = eps_space.back() * far.factor;
    const bool within = far.reach2 <= largest * largest;
    explain_point(*index, eps_space, i, within ? far.reach2 : NEVER, far.factor,
                  within ? far.position : PointIndex::kNoPosition, out);
}

template <Coordinate Value>
void QELDO::explain_block(std::span<const Value> data, std::uint64_t cols, std::uint64_t begin, std::uint64_t end,
                          const Search& search, Explanation& out) const {
    std::vector<double> point(cols);
    std::vector<double> queries;
    const auto near = near_rows(data, cols, begin, end, scale, queries,
                                [&](std::uint64_t i, std::span<const double> row) { explain_far(i, row, point, out); });
    std::vector<double> reach(near.size());
    std::vector<std::uint64_t> sources(near.size());
    new_point_reach(search, queries, near.size(), max_eps * max_eps, reach);
    search.reach_sources(queries, near.size(), reach, sources);
    for (std::size_t j = 0; j < near.size(); ++j) {
        explain_point(*index, eps_space, near[j], reach[j], scale, sources[j], out);
    }
}

template <Coordinate Value>
Explanation QELDO::explain_data(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                const RunControl& control, const SearchOptions& options) const {
    check_predict_input(data, rows, cols);
    if (rows > 0 && cols != index->dims()) {
        throw std::invalid_argument(messages::kMismatch);
    }
    Explanation out = sized_explanation(rows);
    run_new_point_blocks(*index, max_eps * max_eps, rows, control, options, Stage::explain,
                         [&](std::uint64_t begin, std::uint64_t end, const Search& search) {
                             explain_block(data, cols, begin, end, search, out);
                         });
    return out;
}

Explanation QELDO::explain(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                           const RunControl& control, const SearchOptions& options) const {
    return explain_data(data, rows, cols, control, options);
}

Explanation QELDO::explain(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                           const RunControl& control, const SearchOptions& options) const {
    return explain_data(data, rows, cols, control, options);
}

void QELDO::explain_fitted_entries(std::uint64_t begin, std::span<const double> reach,
                                   std::span<const std::uint64_t> sources, Explanation& out) const {
    for (std::uint64_t p = begin; p < begin + reach.size(); ++p) {
        const double threshold = index->value_at(p);
        // A point core at its own reach is reached by itself first.
        const std::uint64_t source = threshold == reach[p - begin] ? p : sources[p - begin];
        const std::uint64_t row = index->row_at(p);
        explain_point(*index, eps_space, row, reach[p - begin], scale, source, out);
        out.core_radius[row] =
            std::isnan(threshold) ? std::numeric_limits<double>::infinity() : std::sqrt(threshold) / scale;
    }
}

void QELDO::explain_fitted_block(std::uint64_t begin, std::uint64_t end, const Search& search, Explanation& out) const {
    const std::uint64_t cols = index->dims();
    const std::uint64_t count = end - begin;
    std::vector<double> queries(count * cols);
    for (std::uint64_t p = begin; p < end; ++p) {
        index->copy_point(p, std::span<double>(queries).subspan((p - begin) * cols, cols));
    }
    std::vector<double> reach(count);
    std::vector<std::uint64_t> sources(count);
    new_point_reach(search, queries, count, max_eps * max_eps, reach);
    search.reach_sources(queries, count, reach, sources);
    explain_fitted_entries(begin, reach, sources, out);
}

Explanation QELDO::explain_fitted(const RunControl& control, const SearchOptions& options) const {
    if (!index) {
        throw std::logic_error(messages::kNotFitted);
    }
    const std::uint64_t rows = index->size();
    // The fitted points' reach, searched for as a new point's is, is the fit's own:
    // both are the smallest max(threshold, squared distance) over the points within
    // the largest radius, the point itself included at distance 0.
    Explanation out = sized_explanation(rows);
    out.core_radius.resize(rows);
    // By position: neighbouring positions lie close together, which keeps the
    // searches' memory accesses local.
    run_new_point_blocks(*index, max_eps * max_eps, rows, control, options, Stage::explain,
                         [&](std::uint64_t begin, std::uint64_t end, const Search& search) {
                             explain_fitted_block(begin, end, search, out);
                         });
    return out;
}

namespace {

// Each row's position in `index`.
std::vector<std::uint64_t> positions_by_row(const PointIndex& index) {
    std::vector<std::uint64_t> position_of(index.size());
    for (std::uint64_t p = 0; p < index.size(); ++p) {
        position_of[index.row_at(p)] = p;
    }
    return position_of;
}

}  // namespace

template <Coordinate Value>
void QELDO::explain_listed_block(std::span<const Value> data, std::uint64_t cols, std::uint64_t begin,
                                 std::uint64_t end, const CandidateRows& candidates,
                                 std::span<const std::uint64_t> position_of, Explanation& out) const {
    std::vector<double> point(cols);
    std::vector<double> queries;
    // A far point's reach is found among every fitted point: exact, and cheap for the
    // few there are.
    const auto near = near_rows(data, cols, begin, end, scale, queries,
                                [&](std::uint64_t i, std::span<const double> row) { explain_far(i, row, point, out); });
    std::vector<std::uint64_t> listed;
    listed.reserve(near.size() * candidates.width);
    for (const std::uint64_t i : near) {
        const std::vector<std::uint64_t> positions = candidate_positions(candidates, i, 1, position_of);
        listed.insert(listed.end(), positions.begin(), positions.end());
    }
    const std::vector<double> start(near.size(), NEVER);
    std::vector<double> reach(near.size());
    std::vector<std::uint64_t> sources(near.size());
    listed_reach(*index, queries, listed, candidates.width, start, max_eps * max_eps, reach, sources);
    for (std::size_t j = 0; j < near.size(); ++j) {
        explain_point(*index, eps_space, near[j], reach[j], scale, sources[j], out);
    }
}

template <Coordinate Value>
Explanation QELDO::explain_listed(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                  const CandidateRows& candidates, const RunControl& control, Stage stage) const {
    check_predict_input(data, rows, cols);
    if (rows > 0 && cols != index->dims()) {
        throw std::invalid_argument(messages::kMismatch);
    }
    check_candidates(candidates, rows, index->size());
    const std::vector<std::uint64_t> position_of = positions_by_row(*index);
    Explanation out = sized_explanation(rows);
    StageProgress progress(control, stage, rows);
    run_blocks(rows, progress, [&](std::uint64_t begin, std::uint64_t end) {
        explain_listed_block(data, cols, begin, end, candidates, position_of, out);
    });
    progress.finish();
    return out;
}

std::vector<double> QELDO::predict(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                                   const CandidateRows& candidates, const RunControl& control) const {
    return explain_listed(data, rows, cols, candidates, control, Stage::predict).outlierness;
}

std::vector<double> QELDO::predict(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                                   const CandidateRows& candidates, const RunControl& control) const {
    return explain_listed(data, rows, cols, candidates, control, Stage::predict).outlierness;
}

Explanation QELDO::explain(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                           const CandidateRows& candidates, const RunControl& control) const {
    return explain_listed(data, rows, cols, candidates, control, Stage::explain);
}

Explanation QELDO::explain(std::span<const float> data, std::uint64_t rows, std::uint64_t cols,
                           const CandidateRows& candidates, const RunControl& control) const {
    return explain_listed(data, rows, cols, candidates, control, Stage::explain);
}

void QELDO::explain_fitted_listed_block(std::uint64_t begin, std::uint64_t end, const CandidateRows& candidates,
                                        std::span<const std::uint64_t> position_of, Explanation& out) const {
    const std::uint64_t cols = index->dims();
    const std::uint64_t count = end - begin;
    std::vector<double> queries(count * cols);
    std::vector<double> start(count);
    std::vector<std::uint64_t> listed;
    listed.reserve(count * candidates.width);
    for (std::uint64_t p = begin; p < end; ++p) {
        index->copy_point(p, std::span<double>(queries).subspan((p - begin) * cols, cols));
        start[p - begin] = index->value_at(p);
        const std::vector<std::uint64_t> positions = candidate_positions(candidates, index->row_at(p), 1, position_of);
        listed.insert(listed.end(), positions.begin(), positions.end());
    }
    std::vector<double> reach(count);
    std::vector<std::uint64_t> sources(count);
    // Starting from the point's own threshold, this is the fit's reach from its
    // lists: the candidates a list leaves out lie no nearer than its last entry,
    // whose distance is the threshold, so none of them lowers the reach below it.
    listed_reach(*index, queries, listed, candidates.width, start, max_eps * max_eps, reach, sources);
    explain_fitted_entries(begin, reach, sources, out);
}

Explanation QELDO::explain_fitted(const CandidateRows& candidates, const RunControl& control) const {
    if (!index) {
        throw std::logic_error(messages::kNotFitted);
    }
    const std::uint64_t rows = index->size();
    check_candidates(candidates, rows, rows);
    const std::vector<std::uint64_t> position_of = positions_by_row(*index);
    Explanation out = sized_explanation(rows);
    out.core_radius.resize(rows);
    StageProgress progress(control, Stage::explain, rows);
    run_blocks(rows, progress, [&](std::uint64_t begin, std::uint64_t end) {
        explain_fitted_listed_block(begin, end, candidates, position_of, out);
    });
    progress.finish();
    return out;
}

std::vector<double> qeldo(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                          std::span<const double> eps_space, std::uint64_t min_pts, const RunControl& control,
                          const SearchOptions& options) {
    QELDO detector(eps_space, min_pts);
    return detector.fit_predict(data, rows, cols, control, options);
}

namespace {

template <Coordinate Value>
CoreDistances core_distances_of(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                std::uint64_t min_pts, const RunControl& control, const SearchOptions& options) {
    if (data.empty()) {
        throw std::invalid_argument(messages::kDataEmpty);
    }
    check_matrix(data, rows, cols);
    check_finite(data);
    CoreDistances result{power_of_two_scale(largest_magnitude(data)), min_pts, {}, {}, {}, fingerprint(data, cols)};
    StopCheck check_stop(control);
    const PointIndex index(data, rows, cols, result.scale, control.threads, std::ref(check_stop));
    StageProgress progress(control, Stage::distances, rows);
    NeighbourLists lists;
    const bool keep = NeighbourLists::worth_keeping(min_pts, rows);
    const std::vector<double> threshold = core_thresholds(
        index, options, min_pts, std::numeric_limits<double>::infinity(), progress, keep ? &lists : nullptr);
    progress.finish();
    // By row, so that a fit, whose index has its own positions, can take them.
    result.dist2 = index.to_rows(threshold);
    if (lists.k > 0) {
        result.neighbours.resize(rows * lists.k);
        for (std::uint64_t p = 0; p < rows; ++p) {
            std::uint32_t* to = result.neighbours.data() + index.row_at(p) * lists.k;
            for (std::uint64_t i = 0; i < lists.k; ++i) {
                const std::uint32_t q = lists.entries[p * lists.k + i];
                to[i] = q == NeighbourLists::kNone ? q : static_cast<std::uint32_t>(index.row_at(q));
            }
        }
    }
    return result;
}

template <Coordinate Value>
CoreDistances listed_core_distances(std::span<const Value> data, std::uint64_t rows, std::uint64_t cols,
                                    std::uint64_t min_pts, const CandidateRows& candidates, const RunControl& control) {
    if (data.empty()) {
        throw std::invalid_argument(messages::kDataEmpty);
    }
    check_matrix(data, rows, cols);
    check_finite(data);
    check_candidates(candidates, rows, rows);
    CoreDistances result{power_of_two_scale(largest_magnitude(data)), min_pts, {}, {}, {}, fingerprint(data, cols)};
    result.dist2.assign(rows, NEVER);
    // The lists always go with the distances: a fit that searched for its reaches
    // instead would find points the candidates left out, and its scores would no
    // longer be the ones these candidates give. They take less memory than the
    // candidates themselves.
    const std::uint64_t k = min_pts + 1;
    const bool listed = min_pts < rows && rows < NeighbourLists::kNone;
    if (listed) {
        result.neighbours.assign(rows * k, NeighbourLists::kNone);
        result.neighbour_dist2.assign(rows * k, NEVER);
    }
    StageProgress progress(control, Stage::distances, rows);
    run_blocks(rows, progress, [&](std::uint64_t begin, std::uint64_t end) {
        std::vector<PointIndex::Hit> nearest;
        for (std::uint64_t i = begin; i < end; ++i) {
            nearest_candidates(data, cols, result.scale, candidates, i, k, nearest);
            if (nearest.size() == k) {
                result.dist2[i] = nearest.back().dist2;
            }
            for (std::size_t t = 0; listed && t < nearest.size(); ++t) {
                result.neighbours[i * k + t] = static_cast<std::uint32_t>(nearest[t].position);
                result.neighbour_dist2[i * k + t] = nearest[t].dist2;
            }
        }
    });
    progress.finish();
    return result;
}

}  // namespace

CoreDistances core_distances(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t min_pts, const RunControl& control, const SearchOptions& options) {
    return core_distances_of(data, rows, cols, min_pts, control, options);
}

CoreDistances core_distances(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, std::uint64_t min_pts,
                             const RunControl& control, const SearchOptions& options) {
    return core_distances_of(data, rows, cols, min_pts, control, options);
}

std::vector<double> CoreDistances::distances() const {
    std::vector<double> out(dist2.size());
    for (std::size_t i = 0; i < dist2.size(); ++i) {
        // NaN, core at no radius, reads as an infinite distance.
        out[i] = std::isnan(dist2[i]) ? std::numeric_limits<double>::infinity() : std::sqrt(dist2[i]) / scale;
    }
    return out;
}

// The tests' reference pipeline (GraphReference) checks and indexes its data as the
// detector does.
template void QELDO::check_fit_input(std::span<const double>, std::uint64_t, std::uint64_t) const;
template void QELDO::check_predict_input(std::span<const double>, std::uint64_t, std::uint64_t) const;
template void QELDO::build_index(std::span<const double>, std::uint64_t, std::uint64_t, unsigned,
                                 const std::function<void()>&, std::span<const std::uint64_t>, bool);

CoreDistances core_distances(std::span<const double> data, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t min_pts, const CandidateRows& candidates, const RunControl& control) {
    return listed_core_distances(data, rows, cols, min_pts, candidates, control);
}

CoreDistances core_distances(std::span<const float> data, std::uint64_t rows, std::uint64_t cols, std::uint64_t min_pts,
                             const CandidateRows& candidates, const RunControl& control) {
    return listed_core_distances(data, rows, cols, min_pts, candidates, control);
}

}  // namespace qeldo
