// The steps of a tile fit whose neighbours come from proposed rows (see tiles.hpp).
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "qeldo/messages.hpp"
#include "qeldo/point_index.hpp"
#include "qeldo/tiles.hpp"

namespace qeldo::tiles {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The shape is tested by division, so a huge `rows` * `cols` cannot wrap round and match by
// accident. No rows with no values passes; `cols` of 0 is refused first, before it is divided by.
void check_points(std::span<const double> points, std::uint64_t rows, std::uint64_t cols) {
    if (cols == 0 || points.size() % cols != 0 || points.size() / cols != rows) {
        throw std::invalid_argument("A tile must hold `rows` * `cols` values.");
    }
    if (!std::all_of(points.begin(), points.end(), [](double v) { return std::isfinite(v); })) {
        throw std::invalid_argument(messages::kNotFinite);
    }
}

}  // namespace

// Each row is handled on its own and writes only its own slots of `thresholds`, `lists` and
// `list_dist2`, so blocks of rows need no lock. No index is built: the neighbours come straight
// from `points`, so a hit's position is already a row of the tile.
ListedFit fit_listed(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                     std::uint64_t min_pts, double max_eps, const CandidateRows& candidates,
                     const RunControl& control) {
    check_points(points, rows, cols);
    check_candidates(candidates, rows, rows);
    const double r = max_eps * scale;
    // One more than `min_pts` because a row counts among its own nearest: `min_pts` 4 gives lists
    // 5 wide.
    const std::uint64_t k = min_pts + 1;
    // Filled with "none" beforehand, so a row with fewer than k neighbours needs no writes for the
    // rest of its list, and one without a threshold stays NaN.
    ListedFit fit{std::vector<double>(rows, kNaN), k, std::vector<std::uint64_t>(rows * k, kNoRow),
                  std::vector<double>(rows * k, kNaN)};
    StageProgress progress(control, Stage::search, rows);
    run_blocks(rows, progress, [&](std::uint64_t begin, std::uint64_t end) {
        std::vector<PointIndex::Hit> nearest;
        for (std::uint64_t i = begin; i < end; ++i) {
            nearest_candidates(points, cols, scale, candidates, i, k, nearest);
            // As a fit given core distances takes them: never core where the
            // (min_pts + 1)-th nearest lies beyond the largest radius.
            if (nearest.size() == k && nearest.back().dist2 <= r * r) {
                fit.thresholds[i] = nearest.back().dist2;
            }
            // Stored whatever the threshold came to: a row with none of its own may still be
            // reached through a listed neighbour that has one. Entries beyond the largest radius
            // may be among them; reach_from_lists drops those by distance.
            for (std::size_t t = 0; t < nearest.size(); ++t) {
                fit.lists[i * k + t] = nearest[t].position;
                fit.list_dist2[i * k + t] = nearest[t].dist2;
            }
        }
    });
    progress.finish();
    return fit;
}

ListedReach reach_from_lists(std::span<const double> own_thresholds, std::span<const double> entry_thresholds,
                             std::span<const double> entry_dist2, std::uint64_t width, double scale, double max_eps) {
    const std::uint64_t count = own_thresholds.size();
    if (entry_thresholds.size() != count * width || entry_dist2.size() != count * width) {
        throw std::invalid_argument("Lists need `width` thresholds and squared distances for each row.");
    }
    const double r = max_eps * scale;
    // A row's reach starts at its own threshold, NaN included, so a row with no usable entry keeps
    // it, with `entry` left at kNoRow.
    ListedReach out{std::vector<double>(own_thresholds.begin(), own_thresholds.end()),
                    std::vector<std::uint64_t>(count, kNoRow)};
    for (std::uint64_t i = 0; i < count; ++i) {
        // The comparisons of a fit's second pass from its lists, in list order: the
        // first entry to lower the reach is the nearest of those that attain it.
        double& best = out.reach[i];
        for (std::uint64_t t = i * width; t < (i + 1) * width; ++t) {
            const double threshold = entry_thresholds[t];
            const double dist2 = entry_dist2[t];
            if (std::isnan(dist2) || std::isnan(threshold) || !(dist2 <= r * r)) {
                continue;  // no entry, or one that reaches nothing within the largest radius
            }
            const double via = std::max(threshold, dist2);
            // Strictly less, so ties keep the earlier entry, and a row's own entry at distance 0
            // never replaces its own threshold. With own threshold 9 and entries (threshold 4,
            // dist2 1) then (2, 4), the first gives max 4 and is taken; the second also gives 4
            // and is not.
            if (std::isnan(best) || via < best) {
                best = via;
                // Counted from the start of this row's list, not a row of the tile: the caller
                // looks it up in its own lists.
                out.entry[i] = t - i * width;
            }
        }
    }
    return out;
}

// Works in two numberings: thresholds and candidates arrive by row, the index works by position.
// Both are turned into positions before the search, and the sources found are turned back into
// rows at the end.
QuerySources listed_query_sources(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                                  std::span<const double> thresholds, double max_eps, std::span<const double> queries,
                                  std::uint64_t query_rows, const CandidateRows& candidates,
                                  const RunControl& control) {
    check_points(points, rows, cols);
    check_points(queries, query_rows, cols);
    if (thresholds.size() != rows) {
        throw std::invalid_argument("A tile needs one threshold per row.");
    }
    check_candidates(candidates, query_rows, rows);
    StopCheck check_stop(control);
    PointIndex index(points, rows, cols, scale, 1, std::ref(check_stop));
    index.set_values(index.to_positions(thresholds));
    // The inverse of row_at: if position 0 holds row 2, position_of[2] is 0.
    std::vector<std::uint64_t> position_of(rows);
    for (std::uint64_t p = 0; p < rows; ++p) {
        position_of[index.row_at(p)] = p;
    }
    const double r = max_eps * scale;
    QuerySources out{std::vector<double>(query_rows, kNaN), std::vector<std::uint64_t>(query_rows, kNoRow),
                     std::vector<double>(query_rows, kNaN)};
    StageProgress progress(control, Stage::predict, query_rows);
    run_blocks(query_rows, progress, [&](std::uint64_t begin, std::uint64_t end) {
        const std::uint64_t count = end - begin;
        // The index was built with `scale`, so the queries must be scaled too before distances are
        // taken. The copy covers this block only and leaves the caller's values alone.
        std::vector<double> scaled(queries.begin() + static_cast<std::ptrdiff_t>(begin * cols),
                                   queries.begin() + static_cast<std::ptrdiff_t>(end * cols));
        for (double& v : scaled) {
            v *= scale;
        }
        const std::vector<std::uint64_t> listed = candidate_positions(candidates, begin, count, position_of);
        // A new point has no threshold of its own to start from, so its reach can come only from a
        // candidate.
        const std::vector<double> no_start(count, kNaN);
        std::vector<std::uint64_t> sources(count);
        listed_reach(index, scaled, listed, candidates.width, no_start, r * r,
                     std::span<double>(out.reach).subspan(begin, count), sources);
        for (std::uint64_t i = 0; i < count; ++i) {
            // A query that nothing reaches keeps the kNoRow and NaN set at the start.
            if (sources[i] != PointIndex::kNoPosition) {
                out.source[begin + i] = index.row_at(sources[i]);
                // Computed afresh, since the reach does not tell it: a source with threshold 9 at
                // squared distance 4 gives reach 9, but `dist2` must be 4.
                out.dist2[begin + i] =
                    index.dist2_to(std::span<const double>(scaled).subspan(i * cols, cols), sources[i]);
            }
        }
    });
    progress.finish();
    return out;
}

}  // namespace qeldo::tiles
