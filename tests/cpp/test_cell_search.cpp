#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qeldo/cell_search.hpp"
#include "reference_blas.hpp"
#include "run_helpers.hpp"

namespace {

// Rows in cells of the given sizes, each cell probing itself and then others drawn
// at random, so that some probe each other and some do not.
struct Cells {
    std::vector<float> rows;
    std::uint64_t cols = 0;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> probes;
    std::uint64_t n_probe = 0;

    qeldo::CellRows view() const { return {rows, cols, starts, probes, n_probe}; }
    std::uint64_t cell_of(std::uint64_t row) const {
        return static_cast<std::uint64_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
    }
};

// On a grid of small integers every product is exact in float32, whatever the
// order of its sums, and many distances tie: the lists are then the definition's.
Cells make_cells(const std::vector<std::uint64_t>& sizes, std::uint64_t cols, std::uint64_t n_probe, bool on_grid,
                 unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> grid(-3, 3);
    std::normal_distribution<float> spread(0.0f, 1.0f);
    Cells c;
    c.cols = cols;
    c.n_probe = n_probe;
    c.starts = {0};
    for (std::uint64_t size : sizes) {
        c.starts.push_back(c.starts.back() + size);
    }
    c.rows.resize(c.starts.back() * cols);
    for (float& v : c.rows) {
        v = on_grid ? static_cast<float>(grid(rng)) : spread(rng);
    }
    for (std::uint64_t cell = 0; cell < sizes.size(); ++cell) {
        std::vector<std::uint64_t> others(sizes.size());
        std::iota(others.begin(), others.end(), 0);
        std::erase(others, cell);
        std::shuffle(others.begin(), others.end(), rng);
        c.probes.push_back(cell);
        c.probes.insert(c.probes.end(), others.begin(), others.begin() + static_cast<long>(n_probe - 1));
    }
    return c;
}

// The squared distance from the definition, in double: exact on the grid.
double dist2(const Cells& c, std::uint64_t a, std::uint64_t b) {
    double sum = 0.0;
    for (std::uint64_t j = 0; j < c.cols; ++j) {
        const double d = static_cast<double>(c.rows[a * c.cols + j]) - c.rows[b * c.cols + j];
        sum += d * d;
    }
    return sum;
}

// Each asking row's k nearest among its cell's probed cells' rows, nearest then
// lowest row first, -1 after; -1 throughout for rows of other cells.
std::vector<std::int64_t> reference(const Cells& c, const std::vector<std::uint8_t>& asking, std::uint64_t k) {
    const std::uint64_t rows = c.starts.back();
    std::vector<std::int64_t> out(rows * k, -1);
    for (std::uint64_t q = 0; q < rows; ++q) {
        const std::uint64_t cell = c.cell_of(q);
        if (asking[cell] == 0) continue;
        std::vector<std::pair<double, std::uint64_t>> found;
        for (std::uint64_t t = 0; t < c.n_probe; ++t) {
            const std::uint64_t p = c.probes[cell * c.n_probe + t];
            for (std::uint64_t r = c.starts[p]; r < c.starts[p + 1]; ++r) found.emplace_back(dist2(c, q, r), r);
        }
        std::sort(found.begin(), found.end());
        for (std::uint64_t t = 0; t < std::min<std::uint64_t>(k, found.size()); ++t) {
            out[q * k + t] = static_cast<std::int64_t>(found[t].second);
        }
    }
    return out;
}

std::vector<std::int64_t> searched(const Cells& c, const std::vector<std::uint8_t>& asking, std::uint64_t k,
                                   unsigned threads = 1) {
    std::vector<std::int64_t> out(c.starts.back() * k, 7);
    qeldo::cell_nearest(c.view(), asking, k, qeldo::linked_sgemm(), run_helpers::silent(threads), out);
    return out;
}

struct CellCase {
    std::string name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t cols;
    std::uint64_t n_probe;
    std::uint64_t k;
    bool every_other_asks;  // else every cell
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::uint8_t> asking_of(const CellCase& c) {
    std::vector<std::uint8_t> asking(c.sizes.size(), 1);
    for (std::size_t i = 1; c.every_other_asks && i < asking.size(); i += 2) asking[i] = 0;
    return asking;
}

class CellSearch : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellSearch, FindsTheDefinitionsNearestOnAGridWithTies) {
    const CellCase& t = GetParam();
    const Cells c = make_cells(t.sizes, t.cols, t.n_probe, true, 11);
    const auto asking = asking_of(t);
    EXPECT_EQ(searched(c, asking, t.k), reference(c, asking, t.k));
}

// Off the grid float32 rounds, and near-ties may fall either way; but a row's list
// comes from its own cells' products alone: the same on any number of threads and
// whichever other cells ask, and the definition's nearest up to float32 rounding.
TEST_P(CellSearch, GivesEachRowTheSameListWhateverElseRuns) {
    const CellCase& t = GetParam();
    const Cells c = make_cells(t.sizes, t.cols, t.n_probe, false, 12);
    const auto asking = asking_of(t);
    const auto alone = searched(c, asking, t.k, 1);
    EXPECT_EQ(searched(c, asking, t.k, 3), alone);
    const auto all = searched(c, std::vector<std::uint8_t>(t.sizes.size(), 1), t.k, 2);
    for (std::uint64_t q = 0; q < c.starts.back(); ++q) {
        if (asking[c.cell_of(q)] == 0) continue;
        EXPECT_TRUE(std::equal(all.begin() + static_cast<long>(q * t.k), all.begin() + static_cast<long>((q + 1) * t.k),
                               alone.begin() + static_cast<long>(q * t.k)))
            << "row " << q;
    }
    const auto exact = reference(c, asking, t.k);
    for (std::uint64_t i = 0; i < exact.size(); ++i) {
        ASSERT_EQ(alone[i] < 0, exact[i] < 0) << "entry " << i;
        if (exact[i] < 0) continue;
        const std::uint64_t q = i / t.k;
        const double want = dist2(c, q, static_cast<std::uint64_t>(exact[i]));
        EXPECT_NEAR(dist2(c, q, static_cast<std::uint64_t>(alone[i])), want, 1e-4 * (1.0 + want)) << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeded, CellSearch,
                         ::testing::Values(CellCase{"small_and_empty_cells", {3, 0, 5, 1, 7, 2, 4}, 3, 3, 4, false},
                                           CellCase{"fewer_rows_probed_than_k", {2, 1, 0, 3}, 2, 2, 8, false},
                                           CellCase{"every_cell_probed", {4, 6, 1, 5}, 3, 4, 5, false},
                                           CellCase{"some_cells_do_not_ask", {3, 0, 5, 1, 7, 2, 4, 6}, 3, 3, 4, true},
                                           CellCase{"cells_wider_than_a_block", {600, 1300, 40}, 4, 2, 6, false},
                                           CellCase{"one_nearest", {9, 8, 7}, 2, 2, 1, true}),
                         [](const auto& info) { return info.param.name; });

TEST(CellSearchInput, RefusesInconsistentCells) {
    const Cells good = make_cells({2, 3}, 2, 2, true, 1);
    const std::vector<std::uint8_t> asking = {1, 1};
    std::vector<std::int64_t> out(5 * 2);
    const auto run = [&](Cells c, std::vector<std::uint8_t> a, std::uint64_t k) {
        out.assign(c.starts.back() * std::max<std::uint64_t>(k, 1), 0);
        qeldo::cell_nearest(c.view(), a, k, qeldo::linked_sgemm(), run_helpers::silent(), out);
    };
    Cells decreasing = good;
    decreasing.starts = {0, 3, 2};
    EXPECT_THROW(run(decreasing, asking, 2), std::invalid_argument);
    Cells far_probe = good;
    far_probe.probes[1] = 2;
    EXPECT_THROW(run(far_probe, asking, 2), std::invalid_argument);
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        Cells not_finite = good;
        not_finite.rows[3] = bad;
        EXPECT_THROW(run(not_finite, asking, 2), std::invalid_argument);
    }
    EXPECT_THROW(run(good, {1}, 2), std::invalid_argument);
    EXPECT_THROW(run(good, asking, 0), std::invalid_argument);
    EXPECT_NO_THROW(run(good, asking, 2));
}

// The norms come before the first product and take most of a second on a million
// long rows: the call must look for a stop there, not only between products.
int g_products = 0;
void counting_sgemm(char* ta, char* tb, int* m, int* n, int* k, float* alpha, float* a, int* lda, float* b, int* ldb,
                    float* beta, float* c, int* ldc) {
    ++g_products;
    qeldo::linked_sgemm()(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

TEST(CellSearchInput, LooksForAStopBeforeItsFirstProduct) {
    const Cells cells = make_cells({40, 30}, 2, 2, true, 7);
    std::vector<std::int64_t> out(70 * 3);
    qeldo::RunControl control = run_helpers::silent();
    control.poll = [] { throw std::runtime_error("interrupted"); };
    g_products = 0;
    EXPECT_THROW(qeldo::cell_nearest(cells.view(), std::vector<std::uint8_t>{1, 1}, 3, counting_sgemm, control, out),
                 std::runtime_error);
    EXPECT_EQ(g_products, 0);
}

}  // namespace
