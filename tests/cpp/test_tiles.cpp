#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cout_capture.hpp"
#include "qeldo/qeldo.hpp"
#include "qeldo/run_control.hpp"
#include "qeldo/scaling.hpp"
#include "qeldo/tiles.hpp"
#include "reference_blas.hpp"
#include "run_helpers.hpp"
#include "tile_reference.hpp"

namespace {

// Points on a few clusters straddling x = 0, some of them exactly on it and some
// repeated, so that tiles split at 0 share neighbourhoods and ties.
struct Data {
    std::vector<double> values;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

Data straddling_clusters(std::uint64_t n, std::uint64_t cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> spread(0.0, 0.4);
    std::uniform_real_distribution<double> anywhere(-4.0, 4.0);
    std::uniform_int_distribution<int> pick(0, 9);
    const double centres[] = {-0.3, 0.0, 0.5, 2.0};
    Data d{{}, n, cols};
    for (std::uint64_t i = 0; i < n; ++i) {
        const int kind = pick(rng);
        for (std::uint64_t a = 0; a < cols; ++a) {
            double v = kind == 0 ? anywhere(rng) : centres[kind % 4] + spread(rng);
            if (a == 0 && kind == 1) {
                v = 0.0;  // on the border
            }
            d.values.push_back(v);
        }
        if (kind == 2 && i > 0) {  // a repeat of the previous point
            std::copy_n(d.values.end() - static_cast<long>(2 * cols), cols, d.values.end() - static_cast<long>(cols));
        }
    }
    return d;
}

// One tile: rows of the data by index, own rows first.
struct Tile {
    std::vector<std::uint64_t> own;
    std::vector<std::uint64_t> halo;
    std::vector<std::uint64_t> all() const {
        std::vector<std::uint64_t> rows = own;
        rows.insert(rows.end(), halo.begin(), halo.end());
        return rows;
    }
};

// Tiles split on the first axis at `borders`; halo: rows whose gap to the slab is
// within `max_eps` (with room for rounding, as extra rows do no harm).
std::vector<Tile> slabs(const Data& d, const std::vector<double>& borders, double max_eps) {
    std::vector<Tile> tiles(borders.size() + 1);
    const double reach = max_eps * 1.001;
    for (std::uint64_t i = 0; i < d.rows; ++i) {
        const double x = d.values[i * d.cols];
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            const double lo = t == 0 ? -INFINITY : borders[t - 1];
            const double hi = t == borders.size() ? INFINITY : borders[t];
            if (x > lo && x <= hi) {
                tiles[t].own.push_back(i);
            } else if (x >= lo - reach && x <= hi + reach) {
                tiles[t].halo.push_back(i);
            }
        }
    }
    return tiles;
}

// Equal value for value, NaN (never) matching NaN.
::testing::AssertionResult same_values(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure() << a.size() << " values against " << b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) {
            return ::testing::AssertionFailure() << "at " << i << ": " << a[i] << " against " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<double> rows_of(const Data& d, const std::vector<std::uint64_t>& rows) {
    std::vector<double> out;
    for (const std::uint64_t r : rows) {
        out.insert(out.end(), d.values.begin() + static_cast<long>(r * d.cols),
                   d.values.begin() + static_cast<long>((r + 1) * d.cols));
    }
    return out;
}

// The scores of a fit run tile by tile: fit_own on each, thresholds gathered by
// their home tiles, then reach_values for the rows fit_own could not settle,
// on those rows and their neighbour lists alone (the whole tile without lists).
std::vector<double> tiled_scores(const Data& d, const std::vector<Tile>& tiles, const std::vector<double>& eps,
                                 std::uint64_t min_pts) {
    const double scale = qeldo::power_of_two_scale(qeldo::largest_magnitude(d.values));
    const double max_eps = *std::max_element(eps.begin(), eps.end());
    std::vector<double> threshold(d.rows);
    std::vector<double> reach(d.rows);
    std::vector<qeldo::tiles::OwnFit> fits;
    for (const Tile& t : tiles) {
        const auto rows = t.all();
        fits.push_back(
            qeldo::tiles::fit_own(rows_of(d, rows), rows.size(), d.cols, t.own.size(), scale, min_pts, max_eps));
        for (std::size_t i = 0; i < t.own.size(); ++i) {
            threshold[t.own[i]] = fits.back().thresholds[i];
            reach[t.own[i]] = fits.back().reach[i];
        }
    }
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const auto all = tiles[k].all();
        const auto& fit = fits[k];
        // The open own rows first: only those are searched.
        std::vector<std::uint64_t> rows;
        for (std::size_t i = 0; i < tiles[k].own.size(); ++i) {
            if (fit.settled[i] == 0) rows.push_back(all[i]);
        }
        const std::size_t open = rows.size();
        if (fit.list_width == 0) {
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (i >= tiles[k].own.size() || fit.settled[i] != 0) rows.push_back(all[i]);
            }
        } else {
            for (const std::uint64_t r : fit.open_lists) {
                if (r != qeldo::tiles::kNoRow) rows.push_back(all[r]);
            }
        }
        std::vector<double> known;
        for (const auto r : rows) known.push_back(threshold[r]);
        const auto found =
            qeldo::tiles::reach_values(rows_of(d, rows), rows.size(), d.cols, open, scale, known, max_eps);
        for (std::size_t i = 0; i < open; ++i) reach[rows[i]] = found[i];
    }
    std::vector<double> sorted = eps;
    std::sort(sorted.begin(), sorted.end());
    return qeldo::tiles::scores(reach, sorted, scale);
}

struct TileCase {
    std::uint64_t n;
    std::uint64_t cols;
    std::uint64_t min_pts;
    std::vector<double> borders;
    double max_eps;
};

void PrintTo(const TileCase& c, std::ostream* os) {
    *os << "n=" << c.n << " d=" << c.cols << " min_pts=" << c.min_pts << " tiles=" << c.borders.size() + 1
        << " max_eps=" << c.max_eps;
}

std::string tile_case_name(const ::testing::TestParamInfo<TileCase>& info) {
    const TileCase& c = info.param;
    std::ostringstream name;
    name << "n" << c.n << "_d" << c.cols << "_min" << c.min_pts << "_tiles" << c.borders.size() + 1 << "_case"
         << info.index;
    return name.str();
}

class TilesMatchWholeFit : public ::testing::TestWithParam<TileCase> {};

TEST_P(TilesMatchWholeFit, ScoresAreBitForBitTheWholeFits) {
    const TileCase& c = GetParam();
    CoutCapture quiet;  // the default run control draws progress bars
    const Data d = straddling_clusters(c.n, c.cols, 7);
    std::vector<double> eps;
    for (int i = 1; i <= 12; ++i) eps.push_back(c.max_eps * i / 12.0);
    std::reverse(eps.begin(), eps.end());

    qeldo::QELDO whole(eps, c.min_pts);
    const auto expected = whole.fit_predict(d.values, d.rows, d.cols);
    EXPECT_EQ(tiled_scores(d, slabs(d, c.borders, c.max_eps), eps, c.min_pts), expected);
}

INSTANTIATE_TEST_SUITE_P(Seeded, TilesMatchWholeFit,
                         ::testing::Values(TileCase{600, 2, 5, {0.0}, 0.6}, TileCase{600, 3, 10, {-0.3, 0.0, 0.5}, 0.8},
                                           // A radius wider than the middle tiles: halos reach past their neighbours.
                                           TileCase{400, 2, 4, {-0.2, 0.0, 0.2}, 1.5},
                                           // More neighbours than a tile has rows, and lists too long to keep.
                                           TileCase{300, 2, 80, {0.0, 0.1}, 2.0}, TileCase{200, 1, 3, {0.0}, 0.05}),
                         tile_case_name);

// ---------------------------------------------------------------------------
// Explanations: the sources of new and fitted points from the tiles' own rows.

// Points on a grid of step 0.25, most of them repeated: distances tie everywhere,
// many exactly at a radius, and some rows lie on the tiles' borders.
Data grid(std::uint64_t n, std::uint64_t cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> node(-4, 4);
    Data d{{}, n, cols};
    for (std::uint64_t i = 0; i < n * cols; ++i) {
        d.values.push_back(0.25 * node(rng));
    }
    return d;
}

// Each row's core threshold, from its home tile's fit_own.
std::vector<double> tiled_thresholds(const Data& d, const std::vector<Tile>& tiles, double scale, std::uint64_t min_pts,
                                     double max_eps) {
    std::vector<double> threshold(d.rows);
    for (const Tile& t : tiles) {
        const auto rows = t.all();
        const auto fit = qeldo::tiles::fit_own(rows_of(d, rows), rows.size(), d.cols, t.own.size(), scale, min_pts,
                                               max_eps, run_helpers::silent());
        for (std::size_t i = 0; i < t.own.size(); ++i) {
            threshold[t.own[i]] = fit.thresholds[i];
        }
    }
    return threshold;
}

struct Reached {
    std::vector<double> reach;
    std::vector<std::int64_t> by;
};

// The reach and source of each query over the tiles' own rows (in the data's row
// order, as slabs() lists them), each tile asked on its own: the smallest reach,
// then the smallest (squared distance, row). With `given`, the reach is found first
// (query_reach) and the tiles are asked for its sources.
Reached tiled_sources(const Data& d, const std::vector<Tile>& tiles, std::span<const double> thresholds, double scale,
                      double max_eps, std::span<const double> queries, bool given, const qeldo::RunControl& control,
                      const qeldo::SearchOptions& search) {
    const std::uint64_t n = queries.size() / d.cols;
    std::vector<double> reach;
    if (given) {
        reach.assign(n, NAN);
        for (const Tile& t : tiles) {
            std::vector<double> own_thresholds;
            for (const auto r : t.own) own_thresholds.push_back(thresholds[r]);
            const auto found = qeldo::tiles::query_reach(rows_of(d, t.own), t.own.size(), d.cols, scale, own_thresholds,
                                                         max_eps, queries, n, control, search);
            for (std::uint64_t q = 0; q < n; ++q) reach[q] = std::fmin(reach[q], found[q]);
        }
    }
    // (reach, squared distance, row) of the best source so far; NaN reach: none yet.
    std::vector<std::tuple<double, double, std::int64_t>> best(n, {NAN, NAN, -1});
    for (const Tile& t : tiles) {
        std::vector<double> own_thresholds;
        for (const auto r : t.own) own_thresholds.push_back(thresholds[r]);
        const auto found = qeldo::tiles::query_sources(rows_of(d, t.own), t.own.size(), d.cols, scale, own_thresholds,
                                                       max_eps, queries, n, reach, control, search);
        for (std::uint64_t q = 0; q < n; ++q) {
            if (found.source[q] == qeldo::tiles::kNoRow) {
                EXPECT_TRUE(std::isnan(found.dist2[q]));
                continue;
            }
            const std::tuple<double, double, std::int64_t> candidate{found.reach[q], found.dist2[q],
                                                                     static_cast<std::int64_t>(t.own[found.source[q]])};
            if (std::get<2>(best[q]) < 0 || candidate < best[q]) best[q] = candidate;
        }
    }
    Reached out{std::vector<double>(n), std::vector<std::int64_t>(n)};
    for (std::uint64_t q = 0; q < n; ++q) {
        out.reach[q] = given ? reach[q] : std::get<0>(best[q]);
        out.by[q] = std::get<2>(best[q]);
    }
    return out;
}

::testing::AssertionResult explains(const Reached& tiled, const qeldo::Explanation& whole, double scale,
                                    std::span<const double> eps) {
    std::vector<double> radius;
    for (const double r : tiled.reach) radius.push_back(std::isnan(r) ? INFINITY : std::sqrt(r) / scale);
    if (auto same = run_helpers::identical(radius, whole.reach_radius); !same) return same;
    if (auto same = run_helpers::identical(qeldo::tiles::scores(tiled.reach, eps, scale), whole.outlierness); !same) {
        return same;
    }
    for (std::size_t i = 0; i < tiled.by.size(); ++i) {
        if (tiled.by[i] != whole.reached_by[i]) {
            return ::testing::AssertionFailure()
                   << "point " << i << " reached by " << tiled.by[i] << ", expected " << whole.reached_by[i];
        }
    }
    return ::testing::AssertionSuccess();
}

struct ExplainCase {
    bool on_grid;
    std::uint64_t n;
    std::uint64_t cols;
    std::uint64_t min_pts;
    std::vector<double> borders;
    double max_eps;
};

void PrintTo(const ExplainCase& c, std::ostream* os) {
    *os << (c.on_grid ? "grid" : "clusters") << " n=" << c.n << " d=" << c.cols << " min_pts=" << c.min_pts
        << " tiles=" << c.borders.size() + 1 << " max_eps=" << c.max_eps;
}

class TilesExplainAsWholeFit : public ::testing::TestWithParam<ExplainCase> {};

// New points and the fitted ones (searched for as new points, then named their own
// source where they are core at their reach), by the tree and by matrix products.
TEST_P(TilesExplainAsWholeFit, SourcesReducedOverTilesAreTheWholeFits) {
    const ExplainCase& c = GetParam();
    const Data d = c.on_grid ? grid(c.n, c.cols, 11) : straddling_clusters(c.n, c.cols, 11);
    Data queries = c.on_grid ? grid(150, c.cols, 12) : straddling_clusters(150, c.cols, 12);
    queries.values.insert(queries.values.end(), d.values.begin(), d.values.begin() + static_cast<long>(10 * c.cols));
    std::vector<double> eps;
    for (int i = 1; i <= 12; ++i) eps.push_back(c.max_eps * i / 12.0);
    const double scale = qeldo::power_of_two_scale(qeldo::largest_magnitude(d.values));
    const auto tiles = slabs(d, c.borders, c.max_eps);
    const auto thresholds = tiled_thresholds(d, tiles, scale, c.min_pts, c.max_eps);

    for (const auto algorithm : {qeldo::Algorithm::kd_tree, qeldo::Algorithm::brute}) {
        const qeldo::RunControl control = run_helpers::silent();
        const qeldo::SearchOptions search{algorithm, qeldo::linked_dgemm()};
        qeldo::QELDO whole(eps, c.min_pts);
        whole.fit(d.values, d.rows, d.cols, control, search);
        const auto fresh = whole.explain(queries.values, queries.values.size() / c.cols, c.cols, control, search);
        const auto fitted = whole.explain_fitted(control, search);
        for (const bool given : {false, true}) {
            SCOPED_TRACE(given ? "reach given" : "reach found by each tile");
            EXPECT_TRUE(
                explains(tiled_sources(d, tiles, thresholds, scale, c.max_eps, queries.values, given, control, search),
                         fresh, scale, eps));
            Reached own = tiled_sources(d, tiles, thresholds, scale, c.max_eps, d.values, given, control, search);
            for (std::uint64_t i = 0; i < d.rows; ++i) {
                if (thresholds[i] == own.reach[i]) own.by[i] = static_cast<std::int64_t>(i);
            }
            EXPECT_TRUE(explains(own, fitted, scale, eps));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, TilesExplainAsWholeFit,
                         ::testing::Values(ExplainCase{false, 500, 2, 5, {-0.3, 0.0, 0.5}, 0.6},
                                           ExplainCase{false, 300, 3, 60, {0.0, 0.1}, 1.5},
                                           // Ties at every distance, rows on the borders and radii.
                                           ExplainCase{true, 400, 2, 6, {-0.5, 0.0}, 0.5},
                                           ExplainCase{true, 200, 1, 3, {0.0}, 0.25}));

TEST(TilesFitOwn, WithoutHaloEveryRowIsSettledAsInTheWholeFit) {
    CoutCapture quiet;
    const Data d = straddling_clusters(300, 2, 3);
    const double scale = qeldo::power_of_two_scale(qeldo::largest_magnitude(d.values));
    const auto fit = qeldo::tiles::fit_own(d.values, d.rows, d.cols, d.rows, scale, 6, 0.7);
    EXPECT_TRUE(std::all_of(fit.settled.begin(), fit.settled.end(), [](std::uint8_t s) { return s == 1; }));
    const auto thresholds = qeldo::tiles::tile_core_thresholds(d.values, d.rows, d.cols, d.rows, scale, 6, 0.7);
    EXPECT_TRUE(same_values(fit.thresholds, thresholds));
    const auto reach = qeldo::tiles::reach_values(d.values, d.rows, d.cols, d.rows, scale, thresholds, 0.7);
    EXPECT_TRUE(same_values(fit.reach, reach));
}

TEST(TilesFitOwn, RowsWhoseNeighboursAreInTheHaloAreLeftOpen) {
    // Own rows at 0 and 1, a halo row at -0.1. With min_pts = 1 the first one's
    // nearest other point is the halo row, whose threshold this tile cannot know;
    // the second one's is the first.
    CoutCapture quiet;
    const std::vector<double> points = {0.0, 1.0, -0.1};
    const auto fit = qeldo::tiles::fit_own(points, 3, 1, 2, 1.0, 1, 20.0);
    EXPECT_EQ(fit.settled, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(fit.thresholds, (std::vector<double>{0.1 * 0.1, 1.0}));
    EXPECT_TRUE(std::isnan(fit.reach[0]));
    EXPECT_EQ(fit.reach[1], 1.0);
    // The open row's list: itself, then the halo row (as the tile numbers its rows).
    EXPECT_EQ(fit.list_width, 2u);
    EXPECT_EQ(fit.open_lists, (std::vector<std::uint64_t>{0, 2}));
}

// ---------------------------------------------------------------------------
// Tiles searched through proposed rows: with every row proposed, the exact steps'
// results, ties included; with some left out, never below them.

struct ListedCase {
    bool on_grid;
    std::uint64_t n;
    std::uint64_t cols;
    std::uint64_t min_pts;
    double max_eps;
    double proposed_share;  // of the other rows, each row's candidates
};

void PrintTo(const ListedCase& c, std::ostream* os) {
    *os << (c.on_grid ? "grid" : "clusters") << " n=" << c.n << " d=" << c.cols << " min_pts=" << c.min_pts
        << " max_eps=" << c.max_eps << " proposed=" << c.proposed_share;
}

class ListedTiles : public ::testing::TestWithParam<ListedCase> {};

// Each of `rows` rows' candidates: the other rows, each with chance `share`, in a
// shuffled order with repeats and padding, as an index may answer.
std::vector<std::int64_t> proposals(std::uint64_t points, std::uint64_t rows, double share, unsigned seed,
                                    std::uint64_t& width) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution kept(share);
    width = rows + 2;
    std::vector<std::int64_t> out(points * width, -1);
    for (std::uint64_t i = 0; i < points; ++i) {
        std::vector<std::int64_t> proposed;
        for (std::uint64_t r = 0; r < rows; ++r) {
            if (share >= 1.0 || kept(rng)) proposed.push_back(static_cast<std::int64_t>(r));
        }
        if (!proposed.empty()) proposed.push_back(proposed.front());  // a repeat
        std::shuffle(proposed.begin(), proposed.end(), rng);
        std::copy(proposed.begin(), proposed.end(), out.begin() + static_cast<long>(i * width));
    }
    return out;
}

bool never_below(const std::vector<double>& found, const std::vector<double>& exact) {
    for (std::size_t i = 0; i < found.size(); ++i) {
        // NaN is never: above every value.
        if (!std::isnan(found[i]) && (std::isnan(exact[i]) || found[i] < exact[i])) return false;
    }
    return true;
}

TEST_P(ListedTiles, MatchTheExactStepsWithEveryRowProposedAndNeverFallBelowThem) {
    CoutCapture quiet;
    const ListedCase& c = GetParam();
    const Data d = c.on_grid ? grid(c.n, c.cols, 21) : straddling_clusters(c.n, c.cols, 21);
    const Data queries = c.on_grid ? grid(80, c.cols, 22) : straddling_clusters(80, c.cols, 22);
    const double scale = qeldo::power_of_two_scale(qeldo::largest_magnitude(d.values));
    const auto thresholds =
        qeldo::tiles::tile_core_thresholds(d.values, d.rows, d.cols, d.rows, scale, c.min_pts, c.max_eps);
    const auto reach = qeldo::tiles::reach_values(d.values, d.rows, d.cols, d.rows, scale, thresholds, c.max_eps);
    const auto sources = qeldo::tiles::query_sources(d.values, d.rows, d.cols, scale, thresholds, c.max_eps,
                                                     queries.values, queries.rows);

    std::uint64_t width = 0;
    const auto proposed = proposals(d.rows, d.rows, c.proposed_share, 23, width);
    const auto fit = qeldo::tiles::fit_listed(d.values, d.rows, d.cols, scale, c.min_pts, c.max_eps, {proposed, width});
    std::vector<double> entry_thresholds(fit.lists.size());
    for (std::size_t t = 0; t < fit.lists.size(); ++t) {
        entry_thresholds[t] = fit.lists[t] == qeldo::tiles::kNoRow ? NAN : fit.thresholds[fit.lists[t]];
    }
    const auto listed = qeldo::tiles::reach_from_lists(fit.thresholds, entry_thresholds, fit.list_dist2, fit.list_width,
                                                       scale, c.max_eps);
    const auto query_proposed = proposals(queries.rows, d.rows, c.proposed_share, 24, width);
    const auto query = qeldo::tiles::listed_query_sources(d.values, d.rows, d.cols, scale, fit.thresholds, c.max_eps,
                                                          queries.values, queries.rows, {query_proposed, width});
    if (c.proposed_share >= 1.0) {
        EXPECT_TRUE(same_values(fit.thresholds, thresholds));
        EXPECT_TRUE(same_values(listed.reach, reach));
        EXPECT_TRUE(same_values(query.reach, sources.reach));
        EXPECT_EQ(query.source, sources.source);
        EXPECT_TRUE(same_values(query.dist2, sources.dist2));
    } else {
        EXPECT_TRUE(never_below(fit.thresholds, thresholds));
        EXPECT_TRUE(never_below(listed.reach, reach));
        EXPECT_TRUE(never_below(query.reach, sources.reach));
    }
    // The entry named attains the reach it gives; none where the row's own threshold does.
    for (std::uint64_t i = 0; i < d.rows; ++i) {
        const std::uint64_t e = listed.entry[i];
        if (e == qeldo::tiles::kNoRow) {
            EXPECT_TRUE(same_values(std::vector<double>{listed.reach[i]}, std::vector<double>{fit.thresholds[i]}));
        } else {
            const std::uint64_t t = i * fit.list_width + e;
            EXPECT_EQ(std::max(entry_thresholds[t], fit.list_dist2[t]), listed.reach[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, ListedTiles,
    ::testing::Values(ListedCase{false, 300, 2, 6, 0.7, 1.0}, ListedCase{false, 300, 3, 40, 1.5, 1.0},
                      // Ties at every distance, many exactly at the radius.
                      ListedCase{true, 250, 2, 6, 0.5, 1.0}, ListedCase{true, 150, 1, 3, 0.25, 1.0},
                      // Some rows left out of every list.
                      ListedCase{false, 300, 2, 6, 0.7, 0.3}, ListedCase{true, 250, 2, 6, 0.5, 0.5},
                      // min_pts above the rows proposed: nothing core.
                      ListedCase{false, 100, 2, 60, 2.0, 0.3}));

}  // namespace
