#include "qeldo/fit_passes.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace qeldo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Up to this many entries per point; beyond, the second pass searches instead.
constexpr std::uint64_t kMaxListed = 64;

// For each point at `positions`: the smallest max(threshold, distance) over its
// listed points within `r2`, and its own threshold, into `reach` by position. The
// distances come with the lists where kept; else those of all of them are summed
// together, axis by axis: one at a time, each of a point's coordinates would be
// read from a line of memory of its own.
void reach_from_lists(const PointIndex& index, std::span<const std::uint64_t> positions, const NeighbourLists& lists,
                      double r2, std::span<double> reach) {
    const std::uint64_t cols = index.dims();
    const bool summed = !lists.dist2_by_row.empty();
    std::vector<double> points(summed ? 0 : positions.size() * cols);
    std::vector<std::uint64_t> query_of;
    std::vector<std::uint64_t> listed;
    std::vector<double> dist2;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (!summed) {
            index.copy_point(positions[i], std::span(points).subspan(i * cols, cols));
        }
        const std::span<const std::uint32_t> entries = lists.of(positions[i]);
        for (std::size_t t = 0; t < entries.size() && entries[t] != NeighbourLists::kNone; ++t) {
            if (!std::isnan(index.value_at(entries[t]))) {  // a point with no threshold reaches nothing
                query_of.push_back(i);
                listed.push_back(entries[t]);
                if (summed) {
                    dist2.push_back(lists.dist2_by_row[index.row_at(positions[i]) * lists.k + t]);
                }
            }
        }
    }
    if (!summed) {
        dist2.resize(listed.size());
        index.dist2_many(points, query_of, listed, dist2);
    }
    std::size_t t = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        double best = index.value_at(positions[i]);
        for (; t < listed.size() && query_of[t] == i; ++t) {
            if (dist2[t] <= r2) {
                const double reach_via = std::max(index.value_at(listed[t]), dist2[t]);
                if (std::isnan(best) || reach_via < best) {
                    best = reach_via;
                }
            }
        }
        reach[positions[i]] = best;
    }
}

// The positions in [begin, end) that hold one of the first `wanted_rows` rows.
std::vector<std::uint64_t> wanted_positions(const PointIndex& index, std::uint64_t begin, std::uint64_t end,
                                            std::uint64_t wanted_rows) {
    std::vector<std::uint64_t> positions;
    positions.reserve(end - begin);
    for (std::uint64_t p = begin; p < end; ++p) {
        if (index.row_at(p) < wanted_rows) {
            positions.push_back(p);
        }
    }
    return positions;
}

}  // namespace

bool NeighbourLists::worth_keeping(std::uint64_t min_pts, std::uint64_t rows) {
    return min_pts < kMaxListed && rows < kNone;
}

std::vector<double> core_thresholds(const PointIndex& index, const SearchOptions& options, std::uint64_t min_pts,
                                    double r2, StageProgress& progress, NeighbourLists* lists,
                                    std::uint64_t wanted_rows) {
    const std::uint64_t rows = index.size();
    std::vector<double> threshold(rows, kNaN);
    if (min_pts >= rows) {  // never enough other points; also keeps min_pts + 1 from wrapping
        // Through run_blocks all the same, which honours a stop request.
        run_blocks(rows, progress, [](std::uint64_t, std::uint64_t) {});
        return threshold;
    }
    const std::uint64_t k = min_pts + 1;
    if (lists != nullptr) {
        lists->k = k;
        lists->entries.assign(rows * k, NeighbourLists::kNone);
    }
    auto keep = [&](std::uint64_t p, const std::vector<PointIndex::Hit>& nearest) {
        if (nearest.size() == k) {
            threshold[p] = nearest.back().dist2;
        }
        if (lists != nullptr) {
            for (std::uint64_t i = 0; i < nearest.size(); ++i) {
                lists->entries[p * k + i] = static_cast<std::uint32_t>(nearest[i].position);
            }
        }
    };
    const bool all_rows = wanted_rows >= rows;
    StopCheck check_stop(progress.control());
    const std::unique_ptr<Search> search =
        choose_search(options, all_rows ? SearchKind::all_pairs : SearchKind::queries, index, r2, std::ref(check_stop));
    if (all_rows) {
        search->k_nearest_all(k, r2, progress, keep);
        return threshold;
    }
    run_blocks(
        rows, progress,
        [&](std::uint64_t begin, std::uint64_t end) {
            const std::vector<std::uint64_t> positions = wanted_positions(index, begin, end, wanted_rows);
            std::vector<std::vector<PointIndex::Hit>> nearest;
            search->k_nearest(stored_points(index, positions), positions.size(), k, r2, nearest);
            for (std::size_t i = 0; i < positions.size(); ++i) {
                keep(positions[i], nearest[i]);
            }
        },
        search->block_rows());
    return threshold;
}

std::vector<double> reach_values(const PointIndex& index, const SearchOptions& options, double r2,
                                 const NeighbourLists& lists, StageProgress& progress, std::uint64_t wanted_rows) {
    std::vector<double> reach(index.size(), kNaN);
    if (lists.k > 0) {  // every point that may lower a reach is listed: no search
        run_blocks(index.size(), progress, [&](std::uint64_t begin, std::uint64_t end) {
            reach_from_lists(index, wanted_positions(index, begin, end, wanted_rows), lists, r2, reach);
        });
        return reach;
    }
    StopCheck check_stop(progress.control());
    const std::unique_ptr<Search> search = choose_search(options, SearchKind::queries, index, r2, std::ref(check_stop));
    run_blocks(
        index.size(), progress,
        [&](std::uint64_t begin, std::uint64_t end) {
            const std::vector<std::uint64_t> positions = wanted_positions(index, begin, end, wanted_rows);
            std::vector<double> own(positions.size());
            std::vector<double> found(positions.size());
            for (std::size_t i = 0; i < positions.size(); ++i) {
                own[i] = index.value_at(positions[i]);
            }
            search->min_reach(stored_points(index, positions), positions.size(), r2, own, found);
            for (std::size_t i = 0; i < positions.size(); ++i) {
                reach[positions[i]] = found[i];
            }
        },
        search->block_rows());
    return reach;
}

void new_point_reach(const Search& search, std::span<const double> queries, std::uint64_t count, double r2,
                     std::span<double> reach) {
    const std::vector<double> none(count, kNaN);
    search.min_reach(queries, count, r2, none, reach);
}

}  // namespace qeldo
