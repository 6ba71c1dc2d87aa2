// Which search runs: the tree or the matrix products. Either gives the same
// results bit for bit (test_matrix_search.cpp); these check that the automatic
// choice keeps the tree where it prunes well, since the products then cost many
// times more (copies of one point, one wide axis), and takes the products where
// the tree would look at nearly every point.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qeldo/matrix_search.hpp"
#include "qeldo/point_index.hpp"
#include "reference_blas.hpp"
#include "seeded_data.hpp"

namespace {

using qeldo::Algorithm;
using qeldo::SearchKind;
using qeldo::SearchOptions;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ShapeCase {
    const char* name;
    Algorithm algorithm;
    bool with_blas;
    std::uint64_t cols;
    std::optional<bool> may;  // none: refused
};

// By name: gtest would otherwise print the bytes of each case, padding included.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class MayMultiply : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(MayMultiply, ByAlgorithmColumnsAndBlas) {
    const ShapeCase& c = GetParam();
    const SearchOptions options{c.algorithm, c.with_blas ? qeldo::linked_dgemm() : nullptr};
    if (!c.may) {
        EXPECT_THROW(qeldo::may_use_matrix_products(options, 1000, c.cols), std::invalid_argument);
        return;
    }
    EXPECT_EQ(qeldo::may_use_matrix_products(options, 1000, c.cols), *c.may);
}

INSTANTIATE_TEST_SUITE_P(Cases, MayMultiply,
                         ::testing::Values(ShapeCase{"AutoFewColumns", Algorithm::automatic, true, 3, false},
                                           ShapeCase{"AutoManyColumns", Algorithm::automatic, true, 200, true},
                                           ShapeCase{"AutoWithoutBlas", Algorithm::automatic, false, 200, false},
                                           ShapeCase{"TreeAsked", Algorithm::kd_tree, true, 200, false},
                                           ShapeCase{"BruteAskedFewColumns", Algorithm::brute, true, 2, true},
                                           ShapeCase{"BruteWithoutBlas", Algorithm::brute, false, 200, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

seeded::Points gaussian(std::uint64_t rows, std::uint64_t cols) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    seeded::Points p{std::vector<double>(rows * cols), rows, cols};
    for (double& v : p.values) {
        v = normal(rng);
    }
    return p;
}

seeded::Points copies(std::uint64_t rows, std::uint64_t cols) {
    return seeded::Points{std::vector<double>(rows * cols, 1.0), rows, cols};
}

seeded::Points one_wide_axis(std::uint64_t rows, std::uint64_t cols) {
    seeded::Points p = gaussian(rows, cols);
    for (std::uint64_t i = 0; i < rows; ++i) {
        p.values[i * cols] *= 1e6;
    }
    return p;
}

struct DataCase {
    const char* name;
    seeded::Points (*make)(std::uint64_t, std::uint64_t);
    double radius;
    bool products;  // what the automatic choice takes, for either kind of search
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class AutomaticChoice : public ::testing::TestWithParam<DataCase> {};

TEST_P(AutomaticChoice, KeepsTheTreeWhereItPrunes) {
    const DataCase& c = GetParam();
    const seeded::Points x = c.make(2000, 64);
    const qeldo::PointIndex index(x.values, x.rows, x.cols, 1.0);
    const double r2 = c.radius * c.radius;
    auto products = [&](Algorithm algorithm, SearchKind kind) {
        const auto search = qeldo::choose_search({algorithm, qeldo::linked_dgemm()}, kind, index, r2);
        return dynamic_cast<const qeldo::MatrixSearch*>(search.get()) != nullptr;
    };
    for (const SearchKind kind : {SearchKind::all_pairs, SearchKind::queries}) {
        EXPECT_EQ(products(Algorithm::automatic, kind), c.products);
        // As asked, whatever the data.
        EXPECT_TRUE(products(Algorithm::brute, kind));
        EXPECT_FALSE(products(Algorithm::kd_tree, kind));
    }
}

INSTANTIATE_TEST_SUITE_P(Data, AutomaticChoice,
                         ::testing::Values(DataCase{"RoundCloud", gaussian, kInf, true},
                                           DataCase{"RoundCloudTinyRadius", gaussian, 1e-3, false},
                                           DataCase{"CopiesOfOnePoint", copies, kInf, false},
                                           DataCase{"OneAxisMillionTimesWider", one_wide_axis, kInf, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TreeLooks, StopsNearItsBudgetAndCountsEveryPointWithout) {
    const seeded::Points x = gaussian(3000, 64);
    const qeldo::PointIndex index(x.values, x.rows, x.cols, 1.0);
    const std::vector<double> query(x.values.begin(), x.values.begin() + 64);
    // In 64 dimensions a round cloud prunes almost nothing: every point is looked at.
    EXPECT_GE(index.k_nearest_looks(query, 10, kInf, x.rows + 1), x.rows * 9 / 10);
    const std::uint64_t looked = index.k_nearest_looks(query, 10, kInf, 100);
    EXPECT_GE(looked, 100u);
    EXPECT_LT(looked, x.rows / 4);
}

}  // namespace
