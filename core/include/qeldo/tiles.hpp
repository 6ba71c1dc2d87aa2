#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "qeldo/candidate_lists.hpp"
#include "qeldo/run_control.hpp"
#include "qeldo/search.hpp"

namespace qeldo::tiles {

// The steps of a fit for data split into tiles, each step on one tile's points
// only, so that tiles can be scored on different machines. A tile is given its own
// points followed by its halo: every point that may lie within the largest radius
// of one of its own (more do no harm). `scale` is the power of two chosen from the
// whole data (see scaling.hpp) and `max_eps` the largest radius value, so that
// every distance and comparison is the one a fit on the whole data makes, and the
// scores are the same bit for bit.
//
// Thresholds and reaches are squared radii in scaled units, NaN for never, as
// the detector keeps them.

// Pass 1 and, for the own rows that allow it, pass 2 in the same search, as a fit
// on the whole data does: a point's reach follows from its nearest neighbours'
// thresholds, so it is settled here when all of them are own rows. The others
// (near the tile's border) need the thresholds of halo rows from their home tiles;
// their neighbour lists hold every point that can lower their reach, so those
// lists, with those thresholds, are all reach_values then needs.
struct OwnFit {
    std::vector<double> thresholds;     // of the own rows
    std::vector<double> reach;          // of the own rows; NaN where not settled
    std::vector<std::uint8_t> settled;  // 1 where `reach` is final
    // For each own row not settled, in row order, `list_width` rows of the tile
    // (kNoRow after the last): its nearest neighbours within the largest radius.
    // list_width is 0 when the lists were too large to keep: then every own row
    // is open, and reach_values needs the whole tile.
    std::uint64_t list_width = 0;
    std::vector<std::uint64_t> open_lists;
};
constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();

OwnFit fit_own(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, std::uint64_t own, double scale,
               std::uint64_t min_pts, double max_eps, const RunControl& control = {},
               const SearchOptions& options = {});

// Pass 2: the reach of each of the first `own` rows, given every row's threshold.
// Only those rows are searched, so a caller that has settled some own rows
// passes the others first.
std::vector<double> reach_values(std::span<const double> points, std::uint64_t rows, std::uint64_t cols,
                                 std::uint64_t own, double scale, std::span<const double> thresholds, double max_eps,
                                 const RunControl& control = {}, const SearchOptions& options = {});

// For new points: the smallest squared radius at which one of `points` (with its
// threshold) reaches each of the `query_rows` rows of `queries`; NaN where none
// does. The minimum over the tiles near a new point is its reach in the whole data.
std::vector<double> query_reach(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                                std::span<const double> thresholds, double max_eps, std::span<const double> queries,
                                std::uint64_t query_rows, const RunControl& control = {},
                                const SearchOptions& options = {});

// For new points, for explanations: what reaches each of the `query_rows` rows of
// `queries` from `points`. `reach` holds the squared radius to find the source of,
// one per query; when it is empty, each query's reach from these points, as
// query_reach finds it. The source is, of the rows j with a threshold t_j and a
// squared distance d2 <= reach such that max(t_j, d2) equals it, the nearest, then
// the lowest row, as in the whole data: so with the rows in the whole data's order,
// the source there is the smallest by (squared distance, row) over the tiles near
// the query whose own reach (or source, for a given reach) is the whole data's.
struct QuerySources {
    std::vector<double> reach;          // as given or found; NaN: not reached
    std::vector<std::uint64_t> source;  // a row of `points`; kNoRow where none
    std::vector<double> dist2;          // squared distance to the source; NaN where none
};

QuerySources query_sources(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                           std::span<const double> thresholds, double max_eps, std::span<const double> queries,
                           std::uint64_t query_rows, std::span<const double> reach = {}, const RunControl& control = {},
                           const SearchOptions& options = {});

// The same steps for tiles searched through proposed rows (qeldo.dask's approximate
// search): a tile is given every row of the cells its own rows' cells probe, and
// each own row's neighbours are taken among the rows proposed for it, as a fit given
// candidates takes them, instead of by a search of the tile. The tiles' rows come in
// the whole data's row order, so that "the lowest row" breaks ties as there.

// Pass 1 over every row of a tile, each among itself and its `candidates` (rows of
// `points`; a row proposed nothing, such as a halo row, is its own only neighbour):
// its threshold, the squared distance of its (`min_pts` + 1)-th nearest within the
// largest radius (NaN when it has fewer), and those nearest, itself included, nearest
// first, with their squared distances, `list_width` a row (kNoRow and NaN after
// the last). Whatever lowers its reach below its threshold is in its list.
struct ListedFit {
    std::vector<double> thresholds;
    std::uint64_t list_width = 0;
    std::vector<std::uint64_t> lists;
    std::vector<double> list_dist2;
};

ListedFit fit_listed(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                     std::uint64_t min_pts, double max_eps, const CandidateRows& candidates,
                     const RunControl& control = {});

// Pass 2 from the lists, for `count` rows each with its own threshold and `width`
// list entries given by their thresholds and squared distances (NaN distance: no
// entry): the smallest of its own threshold and max(threshold, squared distance)
// over the entries within the largest radius that have a threshold (NaN: none),
// and the first entry attaining it (kNoRow: none, or only its own threshold).
struct ListedReach {
    std::vector<double> reach;
    std::vector<std::uint64_t> entry;
};

ListedReach reach_from_lists(std::span<const double> own_thresholds, std::span<const double> entry_thresholds,
                             std::span<const double> entry_dist2, std::uint64_t width, double scale, double max_eps);

// For new points: query_sources, with each query's reach taken over its
// `candidates` (rows of `points`) alone.
QuerySources listed_query_sources(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                                  std::span<const double> thresholds, double max_eps, std::span<const double> queries,
                                  std::uint64_t query_rows, const CandidateRows& candidates,
                                  const RunControl& control = {});

// The scores of the given reaches: the share of the radius values whose scaled
// squares lie below each.
std::vector<double> scores(std::span<const double> reach, std::span<const double> eps_space, double scale);

}  // namespace qeldo::tiles
