#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cout_capture.hpp"
#include "qeldo/kd_tree.hpp"
#include "qeldo/messages.hpp"
#include "qeldo/pbar.hpp"

namespace {

using kd_tree::KDTree;
using kd_tree::Neighbor;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (index, dist2): comparable and printable, unlike Neighbor.
using Hit = std::pair<std::uint64_t, double>;

std::vector<Hit> to_hits(const std::vector<Neighbor>& found) {
    std::vector<Hit> hits;
    for (const Neighbor& n : found) {
        hits.emplace_back(n.index, n.dist2);
    }
    return hits;
}

std::vector<Hit> sorted_by_index(std::vector<Hit> hits) {
    std::sort(hits.begin(), hits.end());
    return hits;
}

std::vector<std::uint64_t> indices_of(const std::vector<Neighbor>& found) {
    std::vector<std::uint64_t> out;
    for (const Neighbor& n : found) {
        out.push_back(n.index);
    }
    return out;
}

// Summed in the tree's own order (axis 0 first, starting from 0.0), so the
// results must agree bit for bit.
double brute_dist2(const std::vector<double>& data, std::uint64_t cols, std::uint64_t row,
                   const std::vector<double>& query) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < cols; ++i) {
        const double diff = query[i] - data[row * cols + i];
        sum += diff * diff;
    }
    return sum;
}

std::vector<Hit> brute_force(const std::vector<double>& data, std::uint64_t rows, std::uint64_t cols,
                             const std::vector<double>& query, double r) {
    std::vector<Hit> hits;
    for (std::uint64_t row = 0; row < rows; ++row) {
        const double d2 = brute_dist2(data, cols, row, query);
        if (d2 <= r * r) {
            hits.emplace_back(row, d2);
        }
    }
    return hits;
}

// The graph draws progress bars; keep them out of the test log.
std::vector<std::vector<Neighbor>> quiet_graph(const KDTree& tree, double r) {
    CoutCapture capture;
    return tree.radius_neighborhood_graph(r);
}

// With r = +inf nothing is pruned, and a query beyond every stored value on all
// axes makes the same side "far" at every node, so the hits list the whole tree
// in a fixed pre-order: node, left, right for a high query; node, right, left for
// a low one. That turns the tree's shape into something a test can read.
std::vector<std::uint64_t> visit_order(const KDTree& tree, std::uint64_t cols, double beyond) {
    return indices_of(tree.query_radius(std::vector<double>(cols, beyond), kInf));
}

// ---------------------------------------------------------------------------
// Construction, observed through the order in which a search visits the nodes.

struct TreeCase {
    const char* name;
    std::vector<double> data;
    std::uint64_t rows;
    std::uint64_t cols;
    std::vector<std::uint64_t> left_first;   // node, left, right
    std::vector<std::uint64_t> right_first;  // node, right, left
};

// gtest prints the case name instead of raw bytes when a case fails.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class TreeShape : public testing::TestWithParam<TreeCase> {};

TEST_P(TreeShape, SearchVisitsNodesInExpectedPreOrder) {
    const TreeCase& c = GetParam();
    const KDTree tree(c.data, c.rows, c.cols);
    EXPECT_EQ(visit_order(tree, c.cols, 100.0), c.left_first);
    EXPECT_EQ(visit_order(tree, c.cols, -100.0), c.right_first);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, TreeShape,
    testing::Values(TreeCase{"NoRows", {}, 0, 1, {}, {}}, TreeCase{"OneRow", {7.0}, 1, 1, {0}, {0}},
                    // Two rows: the greater key is the root, the other its left child.
                    TreeCase{"TwoRowsGreaterSecond", {3.0, 5.0}, 2, 1, {1, 0}, {1, 0}},
                    TreeCase{"TwoRowsGreaterFirst", {5.0, 3.0}, 2, 1, {0, 1}, {0, 1}},
                    TreeCase{"ZeroOneTwo", {0.0, 1.0, 2.0}, 3, 1, {1, 0, 2}, {1, 2, 0}},
                    // Stored out of order; with one column every level splits on axis 0.
                    TreeCase{
                        "SevenOnOneAxis", {6, 0, 5, 1, 4, 2, 3}, 7, 1, {6, 3, 1, 5, 2, 4, 0}, {6, 2, 0, 4, 3, 5, 1}},
                    // x orders the rows 0..6 but y does not: the second level must split on y
                    // (a split on x would give 3, 1, 0, 2, 5, 4, 6).
                    TreeCase{"SevenOnTwoAxes",
                             {0, 2, 1, 0, 2, 1, 3, 3, 4, 1, 5, 2, 6, 0},
                             7,
                             2,
                             {3, 2, 1, 0, 4, 6, 5},
                             {3, 4, 5, 6, 2, 0, 1}}),
    [](const testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

// Random data with many equal keys: reads the shape back from both pre-orders
// (a subtree of n rows has n/2 on its left, the rest minus the node on its right)
// and checks the split rule on the axis of each depth.
class TreeInvariants : public testing::TestWithParam<std::tuple<std::uint64_t, std::uint64_t>> {
protected:
    void check_subtree(std::size_t lf, std::size_t rf, std::size_t n, std::uint64_t depth) {
        if (n == 0) {
            return;
        }
        const std::uint64_t node = left_first_[lf];
        ASSERT_EQ(node, right_first_[rf]) << "the two pre-orders disagree at depth " << depth;
        const std::size_t n_left = n / 2;
        const std::size_t n_right = n - n_left - 1;
        const std::uint64_t axis = depth % cols_;
        const double key = data_[node * cols_ + axis];
        for (std::size_t i = 0; i < n_left; ++i) {
            EXPECT_LE(data_[left_first_[lf + 1 + i] * cols_ + axis], key)
                << "left of row " << node << " on axis " << axis;
        }
        for (std::size_t i = 0; i < n_right; ++i) {
            EXPECT_GE(data_[left_first_[lf + 1 + n_left + i] * cols_ + axis], key)
                << "right of row " << node << " on axis " << axis;
        }
        check_subtree(lf + 1, rf + 1 + n_right, n_left, depth + 1);
        check_subtree(lf + 1 + n_left, rf + 1, n_right, depth + 1);
    }

    std::vector<double> data_;
    std::uint64_t cols_ = 0;
    std::vector<std::uint64_t> left_first_, right_first_;
};

TEST_P(TreeInvariants, BalancedAndSplitOnCyclingAxes) {
    const auto [rows, cols] = GetParam();
    cols_ = cols;
    std::mt19937_64 rng(rows * 31 + cols);
    std::uniform_int_distribution<int> quarter(0, 39);
    for (std::uint64_t i = 0; i < rows * cols; ++i) {
        data_.push_back(quarter(rng) / 4.0);
    }
    const KDTree tree(data_, rows, cols);
    left_first_ = visit_order(tree, cols, 100.0);
    right_first_ = visit_order(tree, cols, -100.0);

    // Every row stored once: no point lost, none merged.
    std::vector<std::uint64_t> all = left_first_;
    std::sort(all.begin(), all.end());
    std::vector<std::uint64_t> expected(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        expected[i] = i;
    }
    ASSERT_EQ(all, expected);
    ASSERT_EQ(right_first_.size(), rows);

    check_subtree(0, 0, rows, 0);
}

INSTANTIATE_TEST_SUITE_P(Random, TreeInvariants,
                         testing::Combine(testing::Values<std::uint64_t>(2, 3, 6, 16, 100, 513),
                                          testing::Values<std::uint64_t>(1, 2, 3, 8)),
                         [](const auto& info) {
                             return "Rows" + std::to_string(std::get<0>(info.param)) + "Cols" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(KDTreeConstruction, IdenticalPointsAreEachStored) {
    const std::vector<double> data = {1.5, -2.0, 1.5, -2.0, 1.5, -2.0, 1.5, -2.0, 1.5, -2.0};
    const KDTree tree(data, 5, 2);
    const std::vector<Hit> expected = {{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}};
    EXPECT_EQ(sorted_by_index(to_hits(tree.query_radius(std::vector<double>{1.5, -2.0}, 0.0))), expected);
}

TEST(KDTreeConstruction, KeepsItsOwnCopyOfTheData) {
    std::vector<double> data = {0.0, 1.0, 2.0};
    const KDTree tree(data, 3, 1);
    std::fill(data.begin(), data.end(), 50.0);
    const std::vector<Hit> expected = {{1, 0.0}, {0, 1.0}, {2, 1.0}};
    EXPECT_EQ(to_hits(tree.query_radius(std::vector<double>{1.0}, 1.0)), expected);
}

TEST(KDTreeConstruction, UsesOnlyTheFirstRowsTimesColsValues) {
    const std::vector<double> data = {0.0, 0.0, 1.0, 1.0, 9.0};
    const KDTree tree(data, 2, 2);
    EXPECT_EQ(sorted_by_index(to_hits(tree.query_radius(std::vector<double>{0.0, 0.0}, kInf))),
              (std::vector<Hit>{{0, 0.0}, {1, 2.0}}));
}

TEST(KDTreeConstruction, AcceptsNoRowsWithoutColumns) {
    const KDTree tree(std::span<const double>{}, 0, 0);
    EXPECT_TRUE(tree.query_radius(std::span<const double>{}, kInf).empty());
}

struct BadShape {
    const char* name;
    std::size_t values;
    std::uint64_t rows;
    std::uint64_t cols;
};

void PrintTo(const BadShape& c, std::ostream* os) { *os << c.name; }

class KDTreeRejects : public testing::TestWithParam<BadShape> {};

TEST_P(KDTreeRejects, ThrowsInvalidArgument) {
    const BadShape& c = GetParam();
    const std::vector<double> data(c.values, 1.0);
    EXPECT_THROW(KDTree(data, c.rows, c.cols), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KDTreeRejects,
                         testing::Values(BadShape{"NoColumns", 4, 1, 0}, BadShape{"NoColumnsNoValues", 0, 3, 0},
                                         BadShape{"OneValueShort", 3, 2, 2}, BadShape{"NoValues", 0, 1, 1},
                                         // rows * cols wraps to 0 in 64 bits; the view is still too short.
                                         BadShape{"ProductWrapsAround", 4, std::uint64_t{1} << 63, 2},
                                         BadShape{"HugeRowCount", 4, std::numeric_limits<std::uint64_t>::max(), 1}),
                         [](const testing::TestParamInfo<BadShape>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Radius search.

struct SearchCase {
    const char* name;
    std::vector<double> data;
    std::uint64_t rows;
    std::uint64_t cols;
    std::vector<double> query;
    double r;
    std::vector<Hit> expected;  // in visiting order
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class RadiusSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(RadiusSearch, ReportsHitsInVisitingOrder) {
    const SearchCase& c = GetParam();
    const KDTree tree(c.data, c.rows, c.cols);
    EXPECT_EQ(to_hits(tree.query_radius(c.query, c.r)), c.expected);
}

// Tree over 0, 1, 2: root row 1, left row 0, right row 2.
const std::vector<double> kLine = {0.0, 1.0, 2.0};

INSTANTIATE_TEST_SUITE_P(
    Examples, RadiusSearch,
    testing::Values(
        // diff 0 at the root makes the left side far, so it is searched first;
        // both neighbours lie exactly at r and are kept.
        SearchCase{"BoundaryIncluded", kLine, 3, 1, {1.0}, 1.0, {{1, 0.0}, {0, 1.0}, {2, 1.0}}},
        SearchCase{"FarSideSearchedButEmpty", kLine, 3, 1, {0.5}, 1.0, {{1, 0.25}, {0, 0.25}}},
        SearchCase{"NegativeRadiusActsAsAbsolute", kLine, 3, 1, {1.0}, -1.0, {{1, 0.0}, {0, 1.0}, {2, 1.0}}},
        SearchCase{"ZeroRadiusFindsOnlyEqualPoints", kLine, 3, 1, {1.0}, 0.0, {{1, 0.0}}},
        SearchCase{"ZeroRadiusBetweenPoints", kLine, 3, 1, {1.5}, 0.0, {}},
        // Root row 1 (key 5): row 0 is only reachable as its left child.
        SearchCase{"TwoRowsLowerIsLeftChild", {3.0, 5.0}, 2, 1, {3.0}, 1.0, {{0, 0.0}}},
        // Pruned far side: row 0 is 1.5 away on the split axis.
        SearchCase{"PrunedFarSide", kLine, 3, 1, {2.5}, 0.5, {{2, 0.25}}},
        SearchCase{"NaNRadiusFindsNothing", kLine, 3, 1, {1.0}, kNaN, {}},
        SearchCase{"InfiniteRadiusFindsAll", kLine, 3, 1, {0.5}, kInf, {{1, 0.25}, {2, 2.25}, {0, 0.25}}},
        SearchCase{"NaNQueryFindsNothing", kLine, 3, 1, {kNaN}, kInf, {}},
        SearchCase{"SumsAllAxes", {0, 0, 3, 4, 6, 8}, 3, 2, {0.0, 0.0}, 5.0, {{1, 25.0}, {0, 0.0}}},
        SearchCase{"EmptyTree", {}, 0, 2, {0.0, 0.0}, kInf, {}}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

struct MismatchCase {
    const char* name;
    std::uint64_t rows;
    std::size_t query_length;
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }

class QueryLength : public testing::TestWithParam<MismatchCase> {};

TEST_P(QueryLength, MismatchIsRejected) {
    const MismatchCase& c = GetParam();
    const std::vector<double> data(c.rows * 2, 0.0);
    const KDTree tree(data, c.rows, 2);
    const std::vector<double> query(c.query_length, 0.0);
    try {
        (void)tree.query_radius(query, 1.0);
        ADD_FAILURE() << "no exception for a query of " << c.query_length << " values";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), qeldo::messages::kMismatch);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, QueryLength,
                         testing::Values(MismatchCase{"OneShort", 3, 1}, MismatchCase{"OneLong", 3, 3},
                                         MismatchCase{"Empty", 3, 0}, MismatchCase{"EmptyTreeOneLong", 0, 3}),
                         [](const testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.name); });

// Exactness against brute force: the set of hits must be exactly the rows with
// dist2 <= r * r, so nothing within the radius is missed and nothing beyond it
// is reported, each row once, with the same squared distance.
enum class Layout { Uniform, IntegerGrid, Duplicated };

std::string layout_name(Layout layout) {
    switch (layout) {
        case Layout::Uniform: return "Uniform";
        case Layout::IntegerGrid: return "IntegerGrid";
        case Layout::Duplicated: return "Duplicated";
    }
    return "Unknown";
}

void PrintTo(Layout layout, std::ostream* os) { *os << layout_name(layout); }

class SearchMatchesBruteForce : public testing::TestWithParam<std::tuple<std::uint64_t, Layout>> {};

TEST_P(SearchMatchesBruteForce, SameHitsAndDistances) {
    const auto [cols, layout] = GetParam();
    std::mt19937_64 rng(1000 + cols * 7 + static_cast<std::uint64_t>(layout));
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> grid(0, 3);
    const auto random_point = [&](std::vector<double>& out) {
        for (std::uint64_t i = 0; i < cols; ++i) {
            out.push_back(layout == Layout::IntegerGrid ? grid(rng) : unit(rng));
        }
    };

    std::vector<double> data;
    std::uint64_t rows = 0;
    if (layout == Layout::Duplicated) {
        std::vector<double> distinct;
        for (int i = 0; i < 40; ++i) {
            random_point(distinct);
        }
        std::uniform_int_distribution<std::uint64_t> pick(0, 39);
        for (rows = 0; rows < 150; ++rows) {
            const std::uint64_t p = pick(rng);
            data.insert(data.end(), distinct.begin() + static_cast<std::ptrdiff_t>(p * cols),
                        distinct.begin() + static_cast<std::ptrdiff_t>((p + 1) * cols));
        }
    } else {
        for (rows = 0; rows < 150; ++rows) {
            random_point(data);
        }
    }
    const KDTree tree(data, rows, cols);

    std::vector<std::vector<double>> queries;
    for (std::uint64_t row = 0; row < rows; row += 3) {
        queries.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(row * cols),
                             data.begin() + static_cast<std::ptrdiff_t>((row + 1) * cols));
    }
    std::uniform_real_distribution<double> around(-0.5, 1.5);
    for (int i = 0; i < 20; ++i) {
        std::vector<double> q;
        for (std::uint64_t a = 0; a < cols; ++a) {
            // Half-integer grid queries keep distances exact and hit r = 0.5, 1.5 on the nose.
            q.push_back(layout == Layout::IntegerGrid ? grid(rng) + 0.5 * (i % 2) : around(rng));
        }
        queries.push_back(std::move(q));
    }

    std::size_t boundary_hits = 0;
    for (const double r : {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, kInf}) {
        for (std::size_t qi = 0; qi < queries.size(); ++qi) {
            const std::vector<Hit> expected = brute_force(data, rows, cols, queries[qi], r);
            const std::vector<Hit> found = to_hits(tree.query_radius(queries[qi], r));
            ASSERT_EQ(sorted_by_index(found), expected) << "query " << qi << ", r = " << r;
            boundary_hits += static_cast<std::size_t>(
                std::count_if(expected.begin(), expected.end(), [r](const Hit& h) { return h.second == r * r; }));
        }
    }
    if (layout == Layout::IntegerGrid) {
        // The grid is there to put points exactly on the sphere; make sure it does.
        EXPECT_GT(boundary_hits, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Random, SearchMatchesBruteForce,
                         testing::Combine(testing::Values<std::uint64_t>(1, 2, 3, 4, 5, 6, 7, 8),
                                          testing::Values(Layout::Uniform, Layout::IntegerGrid, Layout::Duplicated)),
                         [](const testing::TestParamInfo<std::tuple<std::uint64_t, Layout>>& info) {
                             return "Cols" + std::to_string(std::get<0>(info.param)) +
                                    layout_name(std::get<1>(info.param));
                         });

TEST(RadiusSearchNaN, RowsWithNaNDistanceAreNeverReported) {
    constexpr std::uint64_t rows = 300, cols = 2;
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> data;
    std::vector<bool> has_nan(rows, false);
    for (std::uint64_t row = 0; row < rows; ++row) {
        for (std::uint64_t a = 0; a < cols; ++a) {
            const bool nan = (row * cols + a) % 7 == 3;
            data.push_back(nan ? kNaN : unit(rng));
            has_nan[row] = has_nan[row] || nan;
        }
    }
    // Construction must complete even though NaN keys are unordered.
    const KDTree tree(data, rows, cols);

    for (const double r : {0.1, 0.5, kInf}) {
        for (int i = 0; i < 30; ++i) {
            const std::vector<double> q = {unit(rng), unit(rng)};
            std::vector<std::uint64_t> seen;
            for (const Neighbor& n : tree.query_radius(q, r)) {
                ASSERT_FALSE(has_nan[n.index]) << "row " << n.index << ", r = " << r;
                EXPECT_EQ(n.dist2, brute_dist2(data, cols, n.index, q));
                EXPECT_LE(n.dist2, r * r);
                seen.push_back(n.index);
            }
            std::sort(seen.begin(), seen.end());
            EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a row was reported twice";
        }
    }
}

TEST(RadiusSearchNaN, NaNSplitSearchesOnlyTheRightSide) {
    // Keys that never compare less give the selection nothing to act on, so it
    // treats both storage orders alike: in exactly one of them the NaN row is the
    // root and the finite row its left child. A NaN split must not go left, so
    // that finite row is missed there although it lies at distance 0.
    const std::vector<double> finite_first = {0.0, kNaN};
    const std::vector<double> nan_first = {kNaN, 0.0};
    const KDTree a(finite_first, 2, 1);
    const KDTree b(nan_first, 2, 1);
    std::vector<std::vector<Hit>> outcomes = {to_hits(a.query_radius(std::vector<double>{0.0}, kInf)),
                                              to_hits(b.query_radius(std::vector<double>{0.0}, kInf))};
    std::sort(outcomes.begin(), outcomes.end());
    const std::vector<std::vector<Hit>> one_hidden = {{}, {{0, 0.0}}};
    const std::vector<std::vector<Hit>> other_hidden = {{}, {{1, 0.0}}};
    EXPECT_TRUE(outcomes == one_hidden || outcomes == other_hidden) << testing::PrintToString(outcomes);
}

// ---------------------------------------------------------------------------
// Neighbourhood graph.

struct GraphCase {
    const char* name;
    std::vector<double> data;
    std::uint64_t rows;
    std::uint64_t cols;
    double r;
    std::vector<std::vector<Hit>> expected;
};

void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class NeighborhoodGraph : public testing::TestWithParam<GraphCase> {};

TEST_P(NeighborhoodGraph, ListsEachRowsHitsInVisitingOrder) {
    const GraphCase& c = GetParam();
    const KDTree tree(c.data, c.rows, c.cols);
    std::vector<std::vector<Hit>> graph;
    for (const auto& list : quiet_graph(tree, c.r)) {
        graph.push_back(to_hits(list));
    }
    EXPECT_EQ(graph, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, NeighborhoodGraph,
    testing::Values(GraphCase{"NoRows", {}, 0, 1, 1.0, {}}, GraphCase{"OneRow", {4.0}, 1, 1, 1.0, {{{0, 0.0}}}},
                    GraphCase{"ZeroOneTwoRadiusOne",
                              kLine,
                              3,
                              1,
                              1.0,
                              {{{1, 1.0}, {0, 0.0}}, {{1, 0.0}, {0, 1.0}, {2, 1.0}}, {{1, 1.0}, {2, 0.0}}}},
                    GraphCase{"ZeroOneTwoRadiusHalf", kLine, 3, 1, 0.5, {{{0, 0.0}}, {{1, 0.0}}, {{2, 0.0}}}}),
    [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

TEST(NeighborhoodGraphRandom, AgreesWithPerRowSearchesAndIsSymmetric) {
    constexpr std::uint64_t rows = 120, cols = 3;
    std::mt19937_64 rng(4242);
    std::uniform_int_distribution<int> grid(0, 4);
    std::vector<double> data;
    for (std::uint64_t i = 0; i < rows * cols; ++i) {
        data.push_back(grid(rng));  // small grid: plenty of duplicate rows and ties at r
    }
    const KDTree tree(data, rows, cols);
    const double r = 2.0;
    const auto graph = quiet_graph(tree, r);
    ASSERT_EQ(graph.size(), rows);

    std::vector<std::vector<Hit>> by_index(rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::vector<double> row(data.begin() + static_cast<std::ptrdiff_t>(i * cols),
                                      data.begin() + static_cast<std::ptrdiff_t>((i + 1) * cols));
        EXPECT_EQ(to_hits(graph[i]), to_hits(tree.query_radius(row, r))) << "row " << i;
        by_index[i] = sorted_by_index(to_hits(graph[i]));
        EXPECT_TRUE(std::binary_search(by_index[i].begin(), by_index[i].end(), Hit{i, 0.0}))
            << "row " << i << " does not list itself";
    }
    for (std::uint64_t i = 0; i < rows; ++i) {
        for (const auto& [j, d2] : by_index[i]) {
            EXPECT_TRUE(std::binary_search(by_index[j].begin(), by_index[j].end(), Hit{i, d2}))
                << "row " << i << " lists row " << j << " but not the other way round";
        }
    }
}

TEST(NeighborhoodGraphRandom, IdenticalRowsListEachOther) {
    const KDTree tree(std::vector<double>{2.0, 2.0, 5.0}, 3, 1);
    const auto graph = quiet_graph(tree, 0.0);
    ASSERT_EQ(graph.size(), 3u);
    const std::vector<Hit> pair = {{0, 0.0}, {1, 0.0}};
    EXPECT_EQ(sorted_by_index(to_hits(graph[0])), pair);
    EXPECT_EQ(sorted_by_index(to_hits(graph[1])), pair);
    EXPECT_EQ(to_hits(graph[2]), (std::vector<Hit>{{2, 0.0}}));
}

const std::string& kCaption = qeldo::captions::kSearch;

TEST(NeighborhoodGraphProgress, NoRowsPrintsNothing) {
    const KDTree tree(std::span<const double>{}, 0, 2);
    CoutCapture capture;
    EXPECT_TRUE(tree.radius_neighborhood_graph(1.0).empty());
    EXPECT_EQ(capture.str(), "");
}

TEST(NeighborhoodGraphProgress, OneRowDrawsOneCompleteBar) {
    const KDTree tree(std::vector<double>{4.0, 1.0}, 1, 2);
    CoutCapture capture;
    (void)tree.radius_neighborhood_graph(1.0);
    // Every bar in this process runs to its last step, so this one starts from
    // rest and its rate is 0.
    EXPECT_EQ(capture.str(), kCaption + " [====================] 100% (0 it/s)" + std::string(11, ' ') + "\r\n");
}

TEST(NeighborhoodGraphProgress, ReportsRowsAsStepsOfOneBar) {
    const KDTree tree(kLine, 3, 1);
    CoutCapture capture;
    pbar(0, 0, 20, "settle");  // always drawn; leaves the bar state at rest
    const auto ended = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - ended < std::chrono::milliseconds(100)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string settle = capture.str();
    (void)tree.radius_neighborhood_graph(1.0);
    const std::string out = capture.str().substr(settle.size());

    // After a 100 ms pause the first row is drawn at once, as step 0 of 2 at rate
    // 0; whether step 1 of 2 is drawn depends on the clock. The last row is
    // always drawn and ends the line.
    const std::string tail = R"( it/s\) {11}\r)";
    const std::regex expected(kCaption + R"( \[> {19}\] 0% \(0)" + tail + "(" + kCaption +
                              R"( \[={10}> {9}\] 50% \([^ ]+)" + tail + ")?" + kCaption + R"( \[={20}\] 100% \([^ ]+)" +
                              tail + "\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

}  // namespace
