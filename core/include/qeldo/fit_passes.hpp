#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "qeldo/point_index.hpp"
#include "qeldo/run_control.hpp"
#include "qeldo/search.hpp"

namespace qeldo {

// Each point's nearest neighbours, found by the first pass and kept for the second.
// Whatever lowers a point's reach below its own core threshold lies strictly nearer
// than that threshold, so among these lists; and a point that is core nowhere
// within the largest radius has fewer neighbours within it than a list holds, so
// its list holds every one of them. The second pass then needs no search.
struct NeighbourLists {
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    std::uint64_t k = 0;                 // entries per point; 0: no lists kept
    std::vector<std::uint32_t> entries;  // k per point, nearest first, kNone after the last
    // Their squared distances, k per *row* (not position), where known beforehand:
    // read from whoever holds them (CoreDistances), not copied. Empty: not kept.
    std::span<const double> dist2_by_row;

    // Whether lists of `min_pts` + 1 entries are worth their memory for `rows` points:
    // four bytes an entry, against a second search per point.
    static bool worth_keeping(std::uint64_t min_pts, std::uint64_t rows);
    std::span<const std::uint32_t> of(std::uint64_t i) const { return {entries.data() + i * k, k}; }
};

// Only positions holding one of the first `wanted_rows` rows are computed; the
// others get NaN and no list entries. A tile wants its own rows only: its halo
// rows have neighbours outside it, and their home tiles compute them.
constexpr std::uint64_t kAllRows = std::numeric_limits<std::uint64_t>::max();

// Pass 1: the core threshold of each position, the squared distance of its
// (`min_pts` + 1)-th nearest point within squared radius `r2`, itself included; NaN
// when fewer lie within it. Fills `lists` by position when it is given.
std::vector<double> core_thresholds(const PointIndex& index, const SearchOptions& options, std::uint64_t min_pts,
                                    double r2, StageProgress& progress, NeighbourLists* lists,
                                    std::uint64_t wanted_rows = kAllRows);

// Pass 2, once the index's values are the core thresholds: the smallest squared
// radius at which each position is core or within reach of a core point, that is
// the minimum over the points j within `r2` of max(j's threshold, squared distance
// to j); NaN: never. From `lists` when they are kept, by search otherwise.
std::vector<double> reach_values(const PointIndex& index, const SearchOptions& options, double r2,
                                 const NeighbourLists& lists, StageProgress& progress,
                                 std::uint64_t wanted_rows = kAllRows);

// For `count` new points, row-major in `queries` in the index's scaled units: the
// smallest squared radius within `r2` at which a point that takes part reaches each
// (NaN: none), into `reach`.
void new_point_reach(const Search& search, std::span<const double> queries, std::uint64_t count, double r2,
                     std::span<double> reach);

}  // namespace qeldo
