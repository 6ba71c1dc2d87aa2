// The searches by matrix products against the tree's: the same distances, the same
// reaches and the same scores, bit for bit, on data chosen to strain the rounding
// bound (far from the origin, duplicated, on a grid where distances hit radii
// exactly, stretched, in many dimensions).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "qeldo/fit_passes.hpp"
#include "qeldo/matrix_search.hpp"
#include "qeldo/point_index.hpp"
#include "qeldo/qeldo.hpp"
#include "qeldo/scaling.hpp"
#include "reference_blas.hpp"
#include "run_helpers.hpp"
#include "seeded_data.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

using namespace seeded;
using qeldo::PointIndex;

struct Case {
    const char* name;
    Kind kind;
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t min_pts;
    double offset;          // added to every coordinate
    bool split = false;     // then added to half of the rows and taken from the others
    double spread = 1.0;    // the drawn values times this, before the offset
    double ones = 0.0;      // if not 0: every value 1 with this probability, else 0, before the offset
    std::uint64_t run = 0;  // if not 0: every row a copy of the first of its run of this many
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Drawn values (data or queries) shaped as the case asks, before any offset.
void shape(const Case& c, Points& x, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution one(c.ones);
    for (double& v : x.values) {
        v = c.ones > 0.0 ? (one(rng) ? 1.0 : 0.0) : v * c.spread;
    }
}

Points draw_case(const Case& c, std::uint64_t seed = 5) {
    DataSource source(c.kind, c.cols, seed);
    Points x = source.draw_data(c.rows);
    shape(c, x, seed);
    for (std::uint64_t i = 0; c.run > 0 && i < x.rows; ++i) {
        const std::uint64_t first = i / c.run * c.run;
        std::copy_n(x.values.begin() + static_cast<std::ptrdiff_t>(first * x.cols), x.cols,
                    x.values.begin() + static_cast<std::ptrdiff_t>(i * x.cols));
    }
    for (std::uint64_t i = 0; i < x.rows; ++i) {
        for (std::uint64_t a = 0; a < x.cols; ++a) {
            x.values[i * x.cols + a] += c.split && i % 2 == 1 ? -c.offset : c.offset;
        }
    }
    return x;
}

qeldo::SearchOptions search_for(qeldo::Algorithm algorithm) { return {algorithm, qeldo::linked_dgemm()}; }

// Squared radii at which the search is cut: none, the data's own distances (which
// land on them exactly), and a small one.
std::vector<double> cut_offs(const PointIndex& index) {
    std::vector<double> p0(index.dims()), p1(index.dims());
    index.copy_point(0, p0);
    index.copy_point(index.size() - 1, p1);
    const double d2 = index.dist2_to(p0, index.size() - 1);
    return {std::numeric_limits<double>::infinity(), d2, d2 / 16, 0.0};
}

class MatrixSearchCase : public ::testing::TestWithParam<Case> {};

TEST_P(MatrixSearchCase, NearestAndReachAreTheTreesBitForBit) {
    const Case& c = GetParam();
    const Points x = draw_case(c);
    const double scale = qeldo::power_of_two_scale(qeldo::largest_magnitude(x.values));
    PointIndex index(x.values, x.rows, x.cols, scale);
    const qeldo::MatrixSearch search(index, qeldo::linked_dgemm());

    std::vector<std::uint64_t> positions(index.size());
    for (std::uint64_t p = 0; p < index.size(); ++p) {
        positions[p] = p;
    }
    const std::vector<double> queries = qeldo::stored_points(index, positions);
    const std::uint64_t k = c.min_pts + 1;
    std::vector<double> thresholds(index.size(), kNaN);
    for (const double r2 : cut_offs(index)) {
        std::vector<std::vector<PointIndex::Hit>> found;
        search.k_nearest(queries, index.size(), k, r2, found);
        std::vector<PointIndex::Hit> expected;
        std::vector<double> point(index.dims());
        for (std::uint64_t p = 0; p < index.size(); ++p) {
            index.copy_point(p, point);
            index.k_nearest(point, k, r2, expected);
            ASSERT_EQ(found[p].size(), expected.size()) << "position " << p << ", r2 " << r2;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // Points tied at a distance may be listed in another order; their distances may not.
                ASSERT_EQ(found[p][i].dist2, expected[i].dist2) << "position " << p << ", hit " << i;
            }
            if (std::isinf(r2) && expected.size() == k) {
                thresholds[p] = expected.back().dist2;
            }
        }
    }

    // Reaches, with the thresholds as the index's values: of its own points, with
    // their thresholds as starts, and of new points, without.
    index.set_values(thresholds);
    DataSource source(c.kind, c.cols, 17);
    Points fresh = source.draw_queries(x);
    shape(c, fresh, 17);
    for (double& v : fresh.values) {
        v = (v + c.offset) * scale;
    }
    for (const double r2 : cut_offs(index)) {
        std::vector<double> reach(index.size());
        search.min_reach(queries, index.size(), r2, thresholds, reach);
        for (std::uint64_t p = 0; p < index.size(); ++p) {
            const std::span<const double> q(queries.data() + p * c.cols, c.cols);
            const double own = thresholds[p];
            const double expected = index.min_reach_dist2(q, r2, std::isnan(own) ? std::nullopt : std::optional(own));
            ASSERT_TRUE(run_helpers::identical({reach[p]}, {expected})) << "position " << p << ", r2 " << r2;
        }
        std::vector<double> none(fresh.rows, kNaN), new_reach(fresh.rows);
        search.min_reach(fresh.values, fresh.rows, r2, none, new_reach);
        for (std::uint64_t i = 0; i < fresh.rows; ++i) {
            const double expected = index.min_reach_dist2(fresh.row(i), r2, std::nullopt);
            ASSERT_TRUE(run_helpers::identical({new_reach[i]}, {expected})) << "query " << i << ", r2 " << r2;
        }
    }
}

// A case's data, radii and new points (moved by the same offset).
struct Scene {
    Points x;
    std::vector<double> eps_space;
    Points queries;
};

Scene draw_scene(const Case& c) {
    Scene scene{draw_case(c), {}, {}};
    DataSource source(c.kind, c.cols, 23);
    scene.eps_space = source.draw_eps_space(7);
    scene.queries = source.draw_queries(scene.x);
    shape(c, scene.queries, 23);
    for (double& v : scene.queries.values) {
        v += c.offset;
    }
    return scene;
}

// Each row's listed neighbours' squared distances, summed from the data: the same
// for any exact search, whichever of several tied points it lists.
std::vector<double> listed_dist2(const Points& x, const qeldo::CoreDistances& found) {
    const std::uint64_t k = found.min_pts + 1;
    std::vector<double> out;
    for (std::size_t t = 0; t < found.neighbours.size(); ++t) {
        const std::uint32_t q = found.neighbours[t];
        double d2 = kNaN;
        if (q != qeldo::NeighbourLists::kNone) {
            d2 = 0.0;
            for (std::uint64_t a = 0; a < x.cols; ++a) {
                const double diff = x.values[t / k * x.cols + a] - x.values[q * x.cols + a];
                d2 += diff * diff;
            }
        }
        out.push_back(d2);
    }
    return out;
}

TEST_P(MatrixSearchCase, FitAndPredictScoreAsTheTreeOnAnyThreadCount) {
    const Case& c = GetParam();
    const auto [x, eps_space, queries] = draw_scene(c);
    qeldo::QELDO tree(eps_space, c.min_pts);
    const auto scores =
        tree.fit_predict(x.values, x.rows, x.cols, run_helpers::silent(1), search_for(qeldo::Algorithm::kd_tree));
    const auto predicted = tree.predict(queries.values, queries.rows, queries.cols, run_helpers::silent(1),
                                        search_for(qeldo::Algorithm::kd_tree));
    for (const unsigned threads : {1u, 3u}) {
        const qeldo::RunControl control = run_helpers::silent(threads);
        const qeldo::SearchOptions search = search_for(qeldo::Algorithm::brute);
        qeldo::QELDO products(eps_space, c.min_pts);
        EXPECT_TRUE(run_helpers::identical(products.fit_predict(x.values, x.rows, x.cols, control, search), scores));
        EXPECT_TRUE(run_helpers::identical(
            products.predict(queries.values, queries.rows, queries.cols, control, search), predicted));
        const qeldo::CoreDistances by_products =
            qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, control, search);
        const qeldo::CoreDistances by_tree = qeldo::core_distances(
            x.values, x.rows, x.cols, c.min_pts, run_helpers::silent(1), search_for(qeldo::Algorithm::kd_tree));
        EXPECT_TRUE(run_helpers::identical(by_products.dist2, by_tree.dist2));
        EXPECT_TRUE(run_helpers::identical(listed_dist2(x, by_products), listed_dist2(x, by_tree)));
    }
}

bool same_explanation(const qeldo::Explanation& a, const qeldo::Explanation& b) {
    return run_helpers::identical(a.outlierness, b.outlierness) &&
           run_helpers::identical(a.reach_radius, b.reach_radius) && a.reached_by == b.reached_by &&
           run_helpers::identical(a.core_radius, b.core_radius);
}

// Explanations give the scores they explain, and name the same sources (ties
// included) whichever search finds them.
TEST_P(MatrixSearchCase, ExplanationsAgreeWithTheScoresAndAcrossSearches) {
    const Case& c = GetParam();
    const auto [x, eps_space, queries] = draw_scene(c);
    qeldo::QELDO detector(eps_space, c.min_pts);
    const qeldo::RunControl tree = run_helpers::silent(1);
    const qeldo::SearchOptions tree_search = search_for(qeldo::Algorithm::kd_tree);
    const auto scores = detector.fit_predict(x.values, x.rows, x.cols, tree, tree_search);
    const qeldo::Explanation fitted = detector.explain_fitted(tree, tree_search);
    const qeldo::Explanation fresh = detector.explain(queries.values, queries.rows, queries.cols, tree, tree_search);
    EXPECT_TRUE(run_helpers::identical(fitted.outlierness, scores));
    EXPECT_TRUE(run_helpers::identical(
        fresh.outlierness, detector.predict(queries.values, queries.rows, queries.cols, tree, tree_search)));
    for (std::uint64_t i = 0; i < x.rows; ++i) {
        // Reached by a point at its own reach: its source is core there.
        const std::int64_t by = fitted.reached_by[i];
        ASSERT_EQ(by < 0, std::isinf(fitted.reach_radius[i])) << i;
        if (by >= 0) {
            EXPECT_LE(fitted.core_radius[static_cast<std::uint64_t>(by)], fitted.reach_radius[i]) << i;
        }
    }
    for (const unsigned threads : {1u, 3u}) {
        const qeldo::RunControl products = run_helpers::silent(threads);
        const qeldo::SearchOptions products_search = search_for(qeldo::Algorithm::brute);
        EXPECT_TRUE(same_explanation(detector.explain_fitted(products, products_search), fitted));
        EXPECT_TRUE(same_explanation(
            detector.explain(queries.values, queries.rows, queries.cols, products, products_search), fresh));
    }
}

INSTANTIATE_TEST_SUITE_P(Data, MatrixSearchCase,
                         ::testing::Values(Case{"Gaussian2D", Kind::Gaussian, 150, 2, 3, 0.0},
                                           Case{"Clustered20D", Kind::Clustered, 200, 20, 5, 0.0},
                                           // Far from the origin: the centring is what keeps the estimates useful.
                                           Case{"FarOffset40D", Kind::Gaussian, 160, 40, 4, 1e6},
                                           // Two groups far apart: centring leaves norms 10^18 times the distances
                                           // within a group, so the estimates settle almost nothing there.
                                           Case{"TwoFarGroups20D", Kind::Gaussian, 160, 20, 4, 1e9, true},
                                           Case{"Duplicates30D", Kind::Duplicates, 180, 30, 6, 0.0},
                                           // Integer coordinates and radii: distances equal radii exactly.
                                           Case{"Grid24D", Kind::Grid, 150, 24, 3, 0.0},
                                           Case{"Stretched16D", Kind::Stretched, 150, 16, 2, 0.0},
                                           Case{"ConstantColumns33D", Kind::ConstantColumns, 120, 33, 4, 0.0},
                                           // More neighbours than the fit keeps lists for: the second pass searches.
                                           Case{"ManyNeighbours20D", Kind::Clustered, 260, 20, 70, 0.0},
                                           Case{"Wide300D", Kind::Clustered, 90, 300, 5, 0.0},
                                           // Several blocks of points, each pair of blocks multiplied once.
                                           Case{"ManyBlocks40D", Kind::Clustered, 1100, 40, 5, 0.0},
                                           // About 40 copies of each grid point: more ties at distance 0
                                           // than a point keeps candidates for.
                                           Case{"GridCopies2D", Kind::Grid, 2000, 2, 1, 0.0},
                                           Case{"FewerPointsThanMinPts", Kind::Gaussian, 6, 18, 9, 0.0},
                                           // One point 1,100 times over: blocks made only of copies, more of
                                           // them than a point keeps candidates for, all tied at distance 0. Few
                                           // columns: copies cost the same search whatever their width.
                                           Case{"AllCopies16D", Kind::Gaussian, 1100, 16, 5, 0.0, false, 1.0, 0.0,
                                                1100},
                                           // Runs of 600 copies (the last of 300), across the boundaries
                                           // between blocks.
                                           Case{"CopyRuns16D", Kind::Gaussian, 1500, 16, 7, 0.0, false, 1.0, 0.0, 600},
                                           // Sparse 0/1 columns: a third of the rows all 0, the others tied by
                                           // the hundred at whole squared distances, k-th ones included: about
                                           // 300 zero rows, enough to fill a query's list of candidates.
                                           Case{"ZeroOne64D", Kind::Gaussian, 900, 64, 10, 0.0, false, 1.0, 0.017},
                                           // Two clusters of spread 1e-7 at 1 and -1 in every axis: far apart
                                           // against their spread, so that a shared centre settles nothing: 300
                                           // points each, so that a block of 512 holds points of both.
                                           Case{"TightFarClusters40D", Kind::Gaussian, 600, 40, 5, 1.0, true, 1e-7},
                                           // Each block on its own centre, and a pair of blocks on one of them.
                                           Case{"FarOffsetTwoBlocks48D", Kind::Gaussian, 600, 48, 6, 1e6}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Four groups of 256 copies at the corners of a square of side 3, which the tree
// splits into blocks of one group each: every point's 301st nearest lies in a
// neighbouring group, at exactly the largest radius, so the pairs of neighbouring
// blocks lie at their bound and must be multiplied; the opposite corners need not.
TEST(SkippedBlocks, NeighbouringGroupsTiedAtTheLargestRadius) {
    const std::uint64_t cols = 16;
    Points x{{}, 0, cols};
    for (const auto& [a, b] : {std::pair{0.0, 0.0}, {3.0, 0.0}, {0.0, 3.0}, {3.0, 3.0}}) {
        for (int copy = 0; copy < 256; ++copy) {
            std::vector<double> point(cols, 0.0);
            point[0] = a;
            point[1] = b;
            x.values.insert(x.values.end(), point.begin(), point.end());
            ++x.rows;
        }
    }
    const std::vector<double> eps_space{1.0, 2.0, 3.0};
    const std::uint64_t min_pts = 300;
    qeldo::QELDO tree(eps_space, min_pts);
    const auto scores =
        tree.fit_predict(x.values, x.rows, x.cols, run_helpers::silent(1), search_for(qeldo::Algorithm::kd_tree));
    const qeldo::CoreDistances by_tree = qeldo::core_distances(
        x.values, x.rows, x.cols, min_pts, run_helpers::silent(1), search_for(qeldo::Algorithm::kd_tree));
    ASSERT_EQ(by_tree.dist2.front(), by_tree.dist2.back());  // every point's alike
    for (const unsigned threads : {1u, 3u}) {
        qeldo::QELDO products(eps_space, min_pts);
        const qeldo::RunControl control = run_helpers::silent(threads);
        const qeldo::SearchOptions search = search_for(qeldo::Algorithm::brute);
        EXPECT_TRUE(run_helpers::identical(products.fit_predict(x.values, x.rows, x.cols, control, search), scores));
        const qeldo::CoreDistances by_products =
            qeldo::core_distances(x.values, x.rows, x.cols, min_pts, control, search);
        EXPECT_TRUE(run_helpers::identical(by_products.dist2, by_tree.dist2));
    }
}

// One to three points, in as few and as many dimensions as either side of the
// crossovers to matrix products: each pass of a fit over so few rows still runs,
// though the call has fewer progress steps than passes.
// Rows, columns, and min_pts (kNoMinPts: as many as there are rows).
using TinyShape = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

std::string tiny_name(const ::testing::TestParamInfo<TinyShape>& info) {
    const auto [rows, cols, min_pts] = info.param;
    return "rows" + std::to_string(rows) + "_cols" + std::to_string(cols) + "_min" +
           (min_pts == kNoMinPts ? std::string("Rows") : std::to_string(min_pts));
}

class TinyInput : public ::testing::TestWithParam<TinyShape> {};

TEST_P(TinyInput, EverySearchScoresAsTheReference) {
    const auto [rows, cols, asked_min_pts] = GetParam();
    const std::uint64_t min_pts = asked_min_pts == kNoMinPts ? rows : asked_min_pts;
    const Points x = DataSource(Kind::Gaussian, cols, 41).draw_data(rows);
    const std::vector<double> eps_space{0.0, 1.0, 4.0, 100.0};
    const std::vector<double> expected = reference_fit(x, eps_space, min_pts);

    const qeldo::RunControl tree = run_helpers::silent(1);
    const qeldo::SearchOptions tree_search = search_for(qeldo::Algorithm::kd_tree);
    qeldo::QELDO by_tree(eps_space, min_pts);
    ASSERT_TRUE(run_helpers::identical(by_tree.fit_predict(x.values, x.rows, x.cols, tree, tree_search), expected));
    const qeldo::Explanation explained = by_tree.explain_fitted(tree, tree_search);
    const qeldo::CoreDistances distances = qeldo::core_distances(x.values, x.rows, x.cols, min_pts, tree, tree_search);
    for (const qeldo::Algorithm algorithm : {qeldo::Algorithm::brute, qeldo::Algorithm::automatic}) {
        for (const unsigned threads : {1u, 2u}) {
            const qeldo::RunControl control = run_helpers::silent(threads);
            const qeldo::SearchOptions search = search_for(algorithm);
            qeldo::QELDO detector(eps_space, min_pts);
            EXPECT_TRUE(
                run_helpers::identical(detector.fit_predict(x.values, x.rows, x.cols, control, search), expected));
            EXPECT_TRUE(same_explanation(detector.explain_fitted(control, search), explained));
            EXPECT_TRUE(run_helpers::identical(
                qeldo::core_distances(x.values, x.rows, x.cols, min_pts, control, search).dist2, distances.dist2));
            EXPECT_TRUE(run_helpers::identical(
                qeldo::qeldo(x.values, x.rows, x.cols, eps_space, min_pts, control, search), expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TinyInput,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(2u, 31u, 32u, 40u, 64u),
                                            ::testing::Values(0u, 1u, kNoMinPts)),
                         tiny_name);

#if defined(__SSE2__)
// The processor's flush-to-zero and denormals-are-zero flags (MXCSR bits 15 and 6),
// set on the calling thread while this lives, as a library built with fast-math can
// leave them for a whole process. Threads started meanwhile inherit them.
class FlushToZero {
public:
    FlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | kFlags); }
    ~FlushToZero() { _mm_setcsr(saved); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

    static bool on_this_thread() { return (_mm_getcsr() & kFlags) == kFlags; }

private:
    static constexpr unsigned kFlags = 0x8040;
    unsigned saved;
};

struct UnderflowCase {
    const char* name;
    Points (*make)();
};

void PrintTo(const UnderflowCase& c, std::ostream* os) { *os << c.name; }

// Two points whose squared differences are subnormal, so that flushed to zero the
// two lie at distance 0, and a third apart; one column of ones sets the scale.
Points near_pair() {
    const double c = 1e-153;
    return Points{{1, c, c, 1, c + 1.4e-154, c + 1.4e-154, 1, -2 * c, -2 * c}, 3, 3};
}

// Eighty such pairs in 1,000 dimensions: each squared difference subnormal, their
// sum normal, and every centred norm normal, so that the products' estimates are.
Points near_pairs_1000d() {
    constexpr std::uint64_t kRows = 160;
    constexpr std::uint64_t kCols = 1000;
    std::mt19937_64 rng(71);
    std::normal_distribution<double> normal(0.0, 1e-153);
    Points x{std::vector<double>(kRows * kCols, 1.0), kRows, kCols};
    for (std::uint64_t i = 0; i < kRows; i += 2) {
        for (std::uint64_t a = 1; a < kCols; ++a) {
            x.values[i * kCols + a] = normal(rng);
            x.values[(i + 1) * kCols + a] = x.values[i * kCols + a] + 1.4e-154;
        }
    }
    return x;
}

class UnderFlushToZero : public ::testing::TestWithParam<UnderflowCase> {};

TEST_P(UnderFlushToZero, ProductsScoreAsTheTreeAndTheReference) {
    const Points x = GetParam().make();
    const std::vector<double> eps_space{0.0};
    const std::vector<double> gradual = reference_fit(x, eps_space, 1);
    const FlushToZero flags;
    const std::vector<double> expected = reference_fit(x, eps_space, 1);
    if (run_helpers::identical(expected, gradual)) {
        // valgrind, for one, computes with gradual underflow whatever the flags say.
        GTEST_SKIP() << "the flags change nothing here: this processor or emulator ignores them";
    }
    qeldo::QELDO tree(eps_space, 1);
    ASSERT_TRUE(run_helpers::identical(
        tree.fit_predict(x.values, x.rows, x.cols, run_helpers::silent(1), search_for(qeldo::Algorithm::kd_tree)),
        expected));
    const auto tree_distances = qeldo::core_distances(x.values, x.rows, x.cols, 1, run_helpers::silent(1),
                                                      search_for(qeldo::Algorithm::kd_tree));
    bool workers_inherit = false;
    std::thread([&] { workers_inherit = FlushToZero::on_this_thread(); }).join();
    for (const unsigned threads : {1u, 3u}) {
        if (threads > 1 && !workers_inherit) {
            continue;  // the flags would hold on the calling thread only
        }
        const qeldo::RunControl products = run_helpers::silent(threads);
        const qeldo::SearchOptions products_search = search_for(qeldo::Algorithm::brute);
        qeldo::QELDO detector(eps_space, 1);
        EXPECT_TRUE(run_helpers::identical(detector.fit_predict(x.values, x.rows, x.cols, products, products_search),
                                           expected));
        EXPECT_TRUE(
            run_helpers::identical(detector.predict(x.values, x.rows, x.cols, products, products_search), expected));
        EXPECT_TRUE(run_helpers::identical(
            qeldo::core_distances(x.values, x.rows, x.cols, 1, products, products_search).dist2, tree_distances.dist2));
    }
    EXPECT_TRUE(workers_inherit) << "only one thread was tried: new threads do not inherit the flags";
}

INSTANTIATE_TEST_SUITE_P(Data, UnderFlushToZero,
                         ::testing::Values(UnderflowCase{"NearPair", near_pair},
                                           UnderflowCase{"NearPairs1000D", near_pairs_1000d}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
