#include "qeldo/tiles.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "qeldo/fit_passes.hpp"
#include "qeldo/messages.hpp"
#include "qeldo/point_index.hpp"
#include "qeldo/scaling.hpp"

namespace qeldo::tiles {

namespace {

void check_tile(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, std::uint64_t own) {
    if (cols == 0 || points.size() / cols != rows || points.size() % cols != 0 || own > rows) {
        throw std::invalid_argument("A tile must hold `rows` * `cols` values, its own rows first.");
    }
    if (!std::all_of(points.begin(), points.end(), [](double v) { return std::isfinite(v); })) {
        throw std::invalid_argument(messages::kNotFinite);
    }
}

// Indexes a tile's points with their thresholds and calls
// block(index, search, begin, end, scaled) for blocks of the queries, `scaled`
// holding rows [begin, end) in the index's units.
template <class Block>
void query_blocks(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                  std::span<const double> thresholds, double r2, std::span<const double> queries,
                  std::uint64_t query_rows, const RunControl& control, const SearchOptions& options, Stage stage,
                  Block&& block) {
    check_tile(points, rows, cols, rows);
    check_tile(queries, query_rows, cols, query_rows);
    if (thresholds.size() != rows) {
        throw std::invalid_argument("A tile needs one threshold per row.");
    }
    StopCheck check_stop(control);
    PointIndex index(points, rows, cols, scale, 1, std::ref(check_stop));
    index.set_values(index.to_positions(thresholds));
    const std::unique_ptr<Search> search = choose_search(options, SearchKind::queries, index, r2, std::ref(check_stop));
    StageProgress progress(control, stage, query_rows);
    run_blocks(
        query_rows, progress,
        [&](std::uint64_t begin, std::uint64_t end) {
            std::vector<double> scaled(queries.begin() + static_cast<std::ptrdiff_t>(begin * cols),
                                       queries.begin() + static_cast<std::ptrdiff_t>(end * cols));
            for (double& v : scaled) {
                v *= scale;
            }
            block(std::as_const(index), *search, begin, end, std::span<const double>(scaled));
        },
        search->block_rows());
    progress.finish();
}

}  // namespace

OwnFit fit_own(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, std::uint64_t own, double scale,
               std::uint64_t min_pts, double max_eps, const RunControl& control, const SearchOptions& options) {
    check_tile(points, rows, cols, own);
    StopCheck check_stop(control);
    PointIndex index(points, rows, cols, scale, 1, std::ref(check_stop));
    const double r = max_eps * scale;
    StageProgress progress(control, Stage::search, 2 * rows);
    NeighbourLists lists;
    const bool keep = NeighbourLists::worth_keeping(min_pts, rows);
    std::vector<double> threshold =
        qeldo::core_thresholds(index, options, min_pts, r * r, progress, keep ? &lists : nullptr, own);

    // Without lists every reach needs a search over the halo's thresholds too.
    std::vector<std::uint8_t> settled(rows, 0);
    if (lists.k > 0) {
        for (std::uint64_t p = 0; p < rows; ++p) {
            const auto list = lists.of(p);
            settled[p] = index.row_at(p) < own && std::all_of(list.begin(), list.end(), [&](std::uint32_t q) {
                             return q == NeighbourLists::kNone || index.row_at(q) < own;
                         });
        }
    }
    const std::vector<double> own_threshold = index.to_rows(threshold, own);
    // Halo rows' thresholds stay NaN: a settled point's list holds none of them.
    index.set_values(std::move(threshold));
    std::vector<double> reach(rows, std::numeric_limits<double>::quiet_NaN());
    if (lists.k > 0) {
        reach = qeldo::reach_values(index, options, r * r, lists, progress, own);
        for (std::uint64_t p = 0; p < rows; ++p) {
            if (settled[p] == 0) {
                reach[p] = std::numeric_limits<double>::quiet_NaN();
            }
        }
    }
    progress.finish();

    OwnFit fit{own_threshold, index.to_rows(reach, own), index.to_rows(settled, own), lists.k, {}};
    // Each open row's slot: its rank among the open rows, in row order.
    std::vector<std::uint64_t> slot(own, kNoRow);
    std::uint64_t open = 0;
    for (std::uint64_t r = 0; r < own; ++r) {
        if (fit.settled[r] == 0) {
            slot[r] = open++;
        }
    }
    fit.open_lists.assign(open * lists.k, kNoRow);
    for (std::uint64_t p = 0; p < rows && lists.k > 0; ++p) {
        const std::uint64_t r = index.row_at(p);
        if (r >= own || slot[r] == kNoRow) {
            continue;
        }
        const auto list = lists.of(p);
        for (std::uint64_t i = 0; i < lists.k && list[i] != NeighbourLists::kNone; ++i) {
            fit.open_lists[slot[r] * lists.k + i] = index.row_at(list[i]);
        }
    }
    return fit;
}

std::vector<double> reach_values(std::span<const double> points, std::uint64_t rows, std::uint64_t cols,
                                 std::uint64_t own, double scale, std::span<const double> thresholds, double max_eps,
                                 const RunControl& control, const SearchOptions& options) {
    check_tile(points, rows, cols, own);
    if (thresholds.size() != rows) {
        throw std::invalid_argument("A tile needs one threshold per row.");
    }
    StopCheck check_stop(control);
    PointIndex index(points, rows, cols, scale, 1, std::ref(check_stop));
    index.set_values(index.to_positions(thresholds));
    const double r = max_eps * scale;
    StageProgress progress(control, Stage::search, rows);
    const std::vector<double> reach = qeldo::reach_values(index, options, r * r, NeighbourLists(), progress, own);
    progress.finish();
    return index.to_rows(reach, own);
}

std::vector<double> query_reach(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                                std::span<const double> thresholds, double max_eps, std::span<const double> queries,
                                std::uint64_t query_rows, const RunControl& control, const SearchOptions& options) {
    const double r = max_eps * scale;
    std::vector<double> reach(query_rows);
    query_blocks(points, rows, cols, scale, thresholds, r * r, queries, query_rows, control, options, Stage::predict,
                 [&](const PointIndex&, const Search& search, std::uint64_t begin, std::uint64_t end,
                     std::span<const double> scaled) {
                     new_point_reach(search, scaled, end - begin, r * r,
                                     std::span<double>(reach).subspan(begin, end - begin));
                 });
    return reach;
}

QuerySources query_sources(std::span<const double> points, std::uint64_t rows, std::uint64_t cols, double scale,
                           std::span<const double> thresholds, double max_eps, std::span<const double> queries,
                           std::uint64_t query_rows, std::span<const double> reach, const RunControl& control,
                           const SearchOptions& options) {
    if (!reach.empty() && reach.size() != query_rows) {
        throw std::invalid_argument("A given reach is needed for every query.");
    }
    const double r = max_eps * scale;
    QuerySources out{std::vector<double>(query_rows), std::vector<std::uint64_t>(query_rows, kNoRow),
                     std::vector<double>(query_rows, std::numeric_limits<double>::quiet_NaN())};
    std::copy(reach.begin(), reach.end(), out.reach.begin());
    query_blocks(points, rows, cols, scale, thresholds, r * r, queries, query_rows, control, options, Stage::explain,
                 [&](const PointIndex& index, const Search& search, std::uint64_t begin, std::uint64_t end,
                     std::span<const double> scaled) {
                     const std::uint64_t count = end - begin;
                     const std::span<double> block_reach = std::span<double>(out.reach).subspan(begin, count);
                     if (reach.empty()) {
                         new_point_reach(search, scaled, count, r * r, block_reach);
                     }
                     std::vector<std::uint64_t> positions(count);
                     search.reach_sources(scaled, count, block_reach, positions);
                     for (std::uint64_t i = 0; i < count; ++i) {
                         if (positions[i] != PointIndex::kNoPosition) {
                             out.source[begin + i] = index.row_at(positions[i]);
                             out.dist2[begin + i] = index.dist2_to(scaled.subspan(i * cols, cols), positions[i]);
                         }
                     }
                 });
    return out;
}

std::vector<double> scores(std::span<const double> reach, std::span<const double> eps_space, double scale) {
    if (eps_space.empty() || !std::is_sorted(eps_space.begin(), eps_space.end())) {
        throw std::invalid_argument("`eps_space` must be non-empty and ascending.");
    }
    std::vector<double> out(reach.size());
    for (std::size_t i = 0; i < reach.size(); ++i) {
        out[i] = outlier_share(eps_space, scale, reach[i]);
    }
    return out;
}

}  // namespace qeldo::tiles
