#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qeldo/point_index.hpp"

namespace qeldo {

// Rows of the fitted data proposed by an approximate search made outside the engine,
// `width` for each of a call's points, row-major; a negative entry proposes nothing
// (an index pads short answers so). The engine decides among them with its own
// squared distances, so that an approximation can only leave a point out, never
// misjudge one it holds: a core distance or a reach taken over fewer points can
// only come out larger.
struct CandidateRows {
    std::span<const std::int64_t> rows;
    std::uint64_t width = 0;
};

// Throws std::invalid_argument unless `candidates` hold `width` entries for each of
// `points` points and name no row at or beyond `stored_rows`.
void check_candidates(const CandidateRows& candidates, std::uint64_t points, std::uint64_t stored_rows);

// The positions in `index` of point i's candidates, `width` each, with
// PointIndex::kNoPosition for entries that propose nothing. `position_of` maps rows
// to positions.
std::vector<std::uint64_t> candidate_positions(const CandidateRows& candidates, std::uint64_t first_point,
                                               std::uint64_t count, std::span<const std::uint64_t> position_of);

// The `k` nearest of point `point` of `data` (row-major, `cols` each) among itself
// and its candidates, each counted once, as (squared distance, row), nearest first
// and then by row, into `nearest`; fewer when there are fewer. The distances are
// taken in units scaled by `scale` and summed as the index sums them, so that with
// every row proposed the distances are those the index's own search finds.
template <Coordinate Value>
void nearest_candidates(std::span<const Value> data, std::uint64_t cols, double scale, const CandidateRows& candidates,
                        std::uint64_t point, std::uint64_t k, std::vector<PointIndex::Hit>& nearest);

// For `count` queries, row-major in the index's scaled units, each with `width`
// positions in `listed` (kNoPosition: none): the smallest max(value, squared
// distance) over its listed points that take part and lie within `r2`, or `start[i]`
// if that is smaller (NaN: no start), into `reach`; and the listed point attaining
// it, the nearest then the lowest row, into `sources` (kNoPosition: none, or only the
// start attains it).
void listed_reach(const PointIndex& index, std::span<const double> queries, std::span<const std::uint64_t> listed,
                  std::uint64_t width, std::span<const double> start, double r2, std::span<double> reach,
                  std::span<std::uint64_t> sources);

}  // namespace qeldo
