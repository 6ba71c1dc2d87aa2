// The detector's index and the tile steps, checked against distances computed
// directly: results, never layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "qeldo/point_index.hpp"
#include "qeldo/qeldo.hpp"
#include "qeldo/scaling.hpp"
#include "qeldo/tiles.hpp"
#include "seeded_data.hpp"
#include "tile_reference.hpp"

namespace {

using qeldo::PointIndex;
using seeded::Kind;
using seeded::Points;

// Two parameterized suites draw seeded data and compare exact doubles, with no tolerance. The
// search suite builds two indexes over the same points, gives each the same value per row, and
// holds every query's hits and smallest reach against a plain scan. The tile suite fits the whole
// data once, then repeats the work slab by slab: thresholds for all slabs first, then reaches,
// then scores. Index results are numbered by position and tile results by place in the tile's
// member list, so both are mapped back to row numbers before they are compared.
struct IndexCase {
    std::uint64_t seed;
    std::uint64_t n;
    std::uint64_t dims;
    Kind kind;
    std::uint64_t k;
    double radius;
};

// The text also serves as the test name, which gtest requires to be unique within a suite. Seed
// and radius are left out, so two cases that differ only in those would clash.
void PrintTo(const IndexCase& c, std::ostream* os) {
    *os << seeded::kind_name(c.kind) << "_n" << c.n << "_d" << c.dims << "_k" << c.k;
}

// Every stored point's squared distance to `q`, computed directly.
std::vector<double> all_dist2(const Points& x, std::span<const double> q) {
    std::vector<double> d(x.rows);
    for (std::uint64_t i = 0; i < x.rows; ++i) d[i] = seeded::squared_distance(q, x.row(i));
    return d;
}

// The index over `x` as the detector builds it, and the same points laid out in a
// random order, as a saved index may come back: both must search exactly.
std::vector<std::unique_ptr<PointIndex>> indexes(const Points& x, std::uint64_t seed) {
    // The seed fixes the shuffle, so a failing case lays its points out the same way on the next
    // run.
    std::vector<std::unique_ptr<PointIndex>> out;
    out.push_back(std::make_unique<PointIndex>(x.values, x.rows, x.cols, 1.0));
    std::vector<std::uint64_t> order(x.rows);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
    out.push_back(std::make_unique<PointIndex>(x.values, x.rows, x.cols, 1.0, std::move(order)));
    return out;
}

Points rounded_to_floats(const Points& x) {
    Points out = x;
    // The float is widened back to double, so each stored value is one a float holds exactly and
    // keeping it as a float changes no distance.
    for (double& v : out.values) v = static_cast<float>(v);
    return out;
}

void check_searches(const IndexCase& c, const Points& x, const Points& queries, bool floats);

class PointIndexSearch : public ::testing::TestWithParam<IndexCase> {};

TEST_P(PointIndexSearch, NearestAndMinReachMatchDirectDistances) {
    const IndexCase& c = GetParam();
    seeded::DataSource source(c.kind, c.dims, c.seed);
    const Points drawn = source.draw_data(c.n);
    // Queries are drawn once, from the unrounded points, and stay doubles in both passes.
    Points queries = source.draw_queries(drawn);
    // As drawn, and rounded to floats, which the index keeps as floats.
    for (const bool floats : {false, true}) {
        const Points x = floats ? rounded_to_floats(drawn) : drawn;
        check_searches(c, x, queries, floats);
    }
}

// Works out the expected answers by row and asks the index by position, with row_at as the only
// link between the two numberings. A NaN in by_row marks a point without a value: it still counts
// as a neighbour but cannot supply a reach.
void check_searches(const IndexCase& c, const Points& x, const Points& queries, bool floats) {
    std::mt19937_64 rng(c.seed);
    std::bernoulli_distribution none(0.3);
    std::uniform_real_distribution<double> value(0.0, c.radius * c.radius);
    std::vector<double> by_row(x.rows);
    for (double& v : by_row) v = none(rng) ? seeded::kNaN : value(rng);
    const double r2 = c.radius * c.radius;

    for (const auto& index : indexes(x, c.seed)) {
        // Only the rounded pass demands compactness; data as drawn may or may not fit in floats,
        // so nothing is asked of it.
        EXPECT_TRUE(!floats || index->compact()) << "float coordinates are kept as floats";
        std::vector<double> by_position(x.rows);
        // set_values takes its values in position order. Passing by_row directly would give points
        // the wrong values in the shuffled index.
        for (std::uint64_t p = 0; p < x.rows; ++p) by_position[p] = by_row[index->row_at(p)];
        index->set_values(by_position);
        std::vector<PointIndex::Hit> nearest;
        for (std::uint64_t i = 0; i < queries.rows; ++i) {
            const auto q = queries.row(i);
            const std::vector<double> d2 = all_dist2(x, q);

            std::vector<double> within;
            double reach = seeded::kNaN;
            for (std::uint64_t j = 0; j < x.rows; ++j) {
                // The radius is inclusive: a point at exactly r2 counts.
                if (!(d2[j] <= r2)) continue;
                within.push_back(d2[j]);
                if (!std::isnan(by_row[j])) {
                    // A point's reach is the larger of its value and its squared distance, and the
                    // query gets the smallest of these. With r2 = 4, a point at 1 with value 3
                    // gives 3 and a point at 2 with value 0.5 gives 2, so the query's reach is 2.
                    const double v = std::max(by_row[j], d2[j]);
                    // The first candidate must replace the NaN outright, since std::min(NaN, v)
                    // returns the NaN and would keep it to the end.
                    reach = std::isnan(reach) ? v : std::min(reach, v);
                }
            }
            std::sort(within.begin(), within.end());
            // Taking the smaller size means this only ever cuts the list; a plain resize to k
            // would pad a short one with zeros.
            within.resize(std::min<std::size_t>(within.size(), c.k));

            index->k_nearest(q, c.k, r2, nearest);
            std::vector<double> found;
            for (const auto& hit : nearest) {
                found.push_back(hit.dist2);
                EXPECT_EQ(hit.dist2, d2[index->row_at(hit.position)]);  // each hit is the point it names
            }
            // Distances are compared rather than rows, because among points equally far away the
            // index may name any. The hits must come nearest first.
            EXPECT_EQ(found, within) << "query " << i;
            const double got = index->min_reach_dist2(q, r2, std::nullopt);
            // NaN equals nothing, itself included, so "no reach" on both sides needs its own test.
            EXPECT_TRUE(got == reach || (std::isnan(got) && std::isnan(reach))) << "query " << i;
        }

        // All pairs at once, in a scattered order, sum as one pair at a time does.
        std::vector<std::uint64_t> query_of;
        std::vector<std::uint64_t> positions;
        for (std::uint64_t i = 0; i < queries.rows; ++i) {
            for (std::uint64_t p = 0; p < x.rows; ++p) {
                query_of.push_back(i);
                // 7919 is prime and larger than any n used here, so each query meets every
                // position once. For query 0 over 700 rows the order starts 0, 219, 438, 657, 176.
                positions.push_back((p * 7919 + i) % x.rows);
            }
        }
        std::vector<double> many(positions.size());
        index->dist2_many(queries.values, query_of, positions, many);
        for (std::size_t t = 0; t < positions.size(); ++t) {
            // ASSERT leaves this function at the first wrong pair instead of reporting every one;
            // the caller's loop over the two passes still goes on.
            ASSERT_EQ(many[t], seeded::squared_distance(queries.row(query_of[t]), x.row(index->row_at(positions[t]))))
                << "pair " << t;
        }
    }
}

// The extremes are a single point, and k equal to the number of points.
INSTANTIATE_TEST_SUITE_P(
    Seeded, PointIndexSearch,
    ::testing::Values(IndexCase{1, 1, 1, Kind::Gaussian, 1, 1.0}, IndexCase{2, 33, 2, Kind::Grid, 3, 2.0},
                      IndexCase{3, 700, 3, Kind::Clustered, 11, 1.5}, IndexCase{4, 500, 8, Kind::Gaussian, 11, 3.0},
                      IndexCase{5, 400, 3, Kind::Duplicates, 20, 0.5}, IndexCase{6, 600, 3, Kind::Stretched, 11, 2.0},
                      IndexCase{7, 600, 8, Kind::ConstantColumns, 11, 2.0},
                      IndexCase{8, 600, 2, Kind::AxisLine, 11, 1.0}, IndexCase{9, 300, 4, Kind::Grid, 300, 10.0}),
    [](const ::testing::TestParamInfo<IndexCase>& info) {
        std::ostringstream name;
        PrintTo(info.param, &name);
        return name.str();
    });

// ---------------------------------------------------------------------------
// Tiles: data cut in slabs along axis 0, each with a halo of the points within the
// largest radius of its slab, scores exactly as a fit on the whole.

struct TileCase {
    std::uint64_t seed;
    std::uint64_t n;
    std::uint64_t dims;
    std::uint64_t min_pts;
    Kind kind;
    std::uint64_t tiles;
};

void PrintTo(const TileCase& c, std::ostream* os) {
    *os << seeded::kind_name(c.kind) << "_n" << c.n << "_d" << c.dims << "_min" << c.min_pts << "_tiles" << c.tiles;
}

class TiledFit : public ::testing::TestWithParam<TileCase> {};

// One thread, with an empty progress sink, poll and stop token.
const qeldo::RunControl kQuiet{1, {}, {}, {}};

TEST_P(TiledFit, ScoresAndPredictionsEqualOneFit) {
    const TileCase& c = GetParam();
    seeded::DataSource source(c.kind, c.dims, c.seed);
    const Points x = source.draw_data(c.n);
    std::vector<double> eps = source.draw_eps_space(12);
    // Sorting puts the largest radius last, where eps.back() reads it, and the whole fit and the
    // tiles get the radii in the same order.
    std::sort(eps.begin(), eps.end());
    const Points queries = source.draw_queries(x);
    qeldo::QELDO whole(eps, c.min_pts);
    const std::vector<double> expected = whole.fit_predict(x.values, x.rows, x.cols, kQuiet);
    const std::vector<double> expected_new = whole.predict(queries.values, queries.rows, queries.cols, kQuiet);

    // One scale, taken from the whole data, goes to every tile step, so values computed in
    // different tiles share their units and can be mixed.
    const double scale = qeldo::power_of_two_scale(qeldo::largest_magnitude(x.values));
    const double max_eps = eps.back();
    // Slab t holds the rows whose axis-0 value ranks in its share; its halo, every
    // other row within max_eps of the slab along axis 0 (a superset of what is needed).
    std::vector<double> axis0(x.rows);
    for (std::uint64_t i = 0; i < x.rows; ++i) axis0[i] = x.row(i)[0];
    std::vector<double> sorted = axis0;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::vector<std::uint64_t>> members(c.tiles);  // own rows first, then the halo
    std::vector<std::uint64_t> own(c.tiles);
    for (std::uint64_t t = 0; t < c.tiles; ++t) {
        // Bounds are values at evenly spaced ranks: 800 rows in 4 tiles cut at sorted[200], [400]
        // and [600]. Slabs are half-open and the outer two unbounded, so each row has exactly one
        // owner. Rows equal to a bound all go to the upper slab, and a slab whose bounds coincide
        // owns none.
        const double lo = t == 0 ? -seeded::kInf : sorted[t * x.rows / c.tiles];
        const double hi = t + 1 == c.tiles ? seeded::kInf : sorted[(t + 1) * x.rows / c.tiles];
        for (std::uint64_t i = 0; i < x.rows; ++i) {
            if (axis0[i] >= lo && axis0[i] < hi) members[t].push_back(i);
        }
        // Must be taken between the two loops: the tile steps receive it as the number of leading
        // rows that are the tile's own.
        own[t] = members[t].size();
        for (std::uint64_t i = 0; i < x.rows; ++i) {
            const bool mine = axis0[i] >= lo && axis0[i] < hi;
            // The factor leaves room for rounding at the edge: with max_eps 2, a slab from 10 to
            // 20 takes halo rows from 7.998 to 22.002.
            if (!mine && axis0[i] >= lo - max_eps * 1.001 && axis0[i] <= hi + max_eps * 1.001) members[t].push_back(i);
        }
    }
    // Copies rows one after another in list order, so result i of a tile step belongs to
    // members[t][i].
    auto gather = [&](const std::vector<std::uint64_t>& rows) {
        std::vector<double> out;
        for (const auto i : rows) out.insert(out.end(), x.row(i).begin(), x.row(i).end());
        return out;
    };

    std::vector<double> threshold(x.rows), reach(x.rows);
    for (std::uint64_t t = 0; t < c.tiles; ++t) {
        const auto th = qeldo::tiles::tile_core_thresholds(gather(members[t]), members[t].size(), x.cols, own[t], scale,
                                                           c.min_pts, max_eps);
        for (std::uint64_t i = 0; i < own[t]; ++i) threshold[members[t][i]] = th[i];
    }
    // This needs its own pass after all thresholds are known, because a halo row's threshold comes
    // from the tile that owns it, which may be a later one.
    for (std::uint64_t t = 0; t < c.tiles; ++t) {
        std::vector<double> th;
        for (const auto i : members[t]) th.push_back(threshold[i]);
        const auto r = qeldo::tiles::reach_values(gather(members[t]), members[t].size(), x.cols, own[t], scale, th,
                                                  max_eps, kQuiet);
        for (std::uint64_t i = 0; i < own[t]; ++i) reach[members[t][i]] = r[i];
    }
    EXPECT_EQ(qeldo::tiles::scores(reach, eps, scale), expected);

    std::vector<double> new_reach(queries.rows, seeded::kNaN);
    for (std::uint64_t t = 0; t < c.tiles; ++t) {
        // Own rows suffice here: every stored point is then seen by exactly one tile, and the
        // minimum over tiles is the minimum over all points.
        const std::vector<std::uint64_t> mine(members[t].begin(), members[t].begin() + static_cast<long>(own[t]));
        std::vector<double> th;
        for (const auto i : mine) th.push_back(threshold[i]);
        const auto r = qeldo::tiles::query_reach(gather(mine), mine.size(), x.cols, scale, th, max_eps, queries.values,
                                                 queries.rows, kQuiet);
        for (std::uint64_t q = 0; q < queries.rows; ++q) {
            // NaN means the tile offers this query no reach. Results NaN, 4 and 3 from three tiles
            // leave 3; a query that gets NaN from all of them stays NaN.
            if (!std::isnan(r[q]) && (std::isnan(new_reach[q]) || r[q] < new_reach[q])) new_reach[q] = r[q];
        }
    }
    EXPECT_EQ(qeldo::tiles::scores(new_reach, eps, scale), expected_new);
}

// With 400 rows in 6 tiles a slab owns about 66, fewer than that case's min_pts of 150, so its
// thresholds can only be found with the halo. The one-tile case has no halo at all.
INSTANTIATE_TEST_SUITE_P(
    Seeded, TiledFit,
    ::testing::Values(TileCase{61, 800, 2, 5, Kind::Clustered, 4}, TileCase{62, 600, 3, 10, Kind::Duplicates, 3},
                      TileCase{63, 300, 2, 3, Kind::Grid, 5}, TileCase{64, 500, 3, 4, Kind::Huge, 2},
                      TileCase{65, 400, 3, 150, Kind::Gaussian, 6}, TileCase{66, 300, 4, 2, Kind::Stretched, 1}),
    [](const ::testing::TestParamInfo<TileCase>& info) {
        std::ostringstream name;
        PrintTo(info.param, &name);
        return name.str();
    });

}  // namespace
