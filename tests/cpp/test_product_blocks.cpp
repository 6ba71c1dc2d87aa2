// The matrix products' blocks: a partition of the index's points into blocks of
// bounded size, whose points lie close together.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "qeldo/point_index.hpp"
#include "qeldo/product_blocks.hpp"
#include "seeded_data.hpp"

namespace {

using qeldo::PointIndex;
using qeldo::ProductBlocks;
using seeded::Kind;

// Passed to product_blocks as the limit and used again as the bound to check.
constexpr std::uint64_t kMost = 512;

// Every position once; each block of at most kMost points, in increasing order of
// position, and the same points as its ranges of consecutive positions.
void expect_partition(const ProductBlocks& blocks, std::uint64_t rows) {
    // Block b is positions[starts[b]] up to, not including, positions[starts[b + 1]], and
    // `range_starts` cuts `ranges` the same way. Both sizes are checked first because the loop
    // reads both at b + 1. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(blocks.starts.back(), rows);
    ASSERT_EQ(blocks.range_starts.size(), blocks.starts.size());
    std::vector<int> seen(rows, 0);
    for (std::size_t b = 0; b + 1 < blocks.starts.size(); ++b) {
        const auto first = blocks.positions.begin() + static_cast<std::ptrdiff_t>(blocks.starts[b]);
        const auto last = blocks.positions.begin() + static_cast<std::ptrdiff_t>(blocks.starts[b + 1]);
        // An empty block would hold no points yet still count as a block, and callers read the
        // first point of each one.
        ASSERT_GT(last - first, 0) << "block " << b;
        EXPECT_LE(static_cast<std::uint64_t>(last - first), kMost) << "block " << b;
        EXPECT_TRUE(std::is_sorted(first, last)) << "block " << b;
        std::vector<std::uint64_t> from_ranges;
        // Ranges are half-open: begin 3 and end 6 stand for positions 3, 4 and 5.
        for (std::uint64_t r = blocks.range_starts[b]; r < blocks.range_starts[b + 1]; ++r) {
            for (std::uint64_t p = blocks.ranges[r].begin; p < blocks.ranges[r].end; ++p) {
                from_ranges.push_back(p);
            }
        }
        // The form with four iterators also compares lengths, so ranges with a point too many or
        // too few fail.
        EXPECT_TRUE(std::equal(first, last, from_ranges.begin(), from_ranges.end())) << "block " << b;
        for (auto p = first; p != last; ++p) {
            ++seen[*p];
        }
    }
    // A missing position leaves 0 and one placed in two blocks leaves 2.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
}

struct PartitionCase {
    std::string name;
    Kind kind;
    std::uint64_t n;
    std::uint64_t dims;
    bool shuffled;  // the rows in a random order, as a saved index may come back
};

void PrintTo(const PartitionCase& c, std::ostream* os) { *os << c.name; }

class ProductBlocksPartition : public ::testing::TestWithParam<PartitionCase> {};

TEST_P(ProductBlocksPartition, HoldsEveryPointOnceInBlocksOfBoundedSize) {
    const PartitionCase& c = GetParam();
    seeded::DataSource source(c.kind, c.dims, 7);
    const seeded::Points x = source.draw_data(c.n);
    std::vector<std::uint64_t> order(x.rows);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    // `order` is moved from in the shuffled branch alone, and is not read afterwards in either.
    const PointIndex index = c.shuffled ? PointIndex(x.values, x.rows, x.cols, 1.0, std::move(order))
                                        : PointIndex(x.values, x.rows, x.cols, 1.0);
    expect_partition(qeldo::product_blocks(index, kMost, {}), x.rows);
}

// The first two cases fit in a single block. 3000 points need at least 6 blocks of 512.
INSTANTIATE_TEST_SUITE_P(Shapes, ProductBlocksPartition,
                         ::testing::Values(PartitionCase{"OnePoint", Kind::Gaussian, 1, 16, false},
                                           PartitionCase{"FewerThanOneBlock", Kind::Gaussian, 300, 16, false},
                                           PartitionCase{"Gaussian", Kind::Gaussian, 3000, 32, false},
                                           PartitionCase{"Clustered", Kind::Clustered, 3000, 32, false},
                                           PartitionCase{"Duplicates", Kind::Duplicates, 3000, 16, false},
                                           PartitionCase{"ConstantColumns", Kind::ConstantColumns, 2000, 16, false},
                                           PartitionCase{"Stretched", Kind::Stretched, 2000, 16, false},
                                           PartitionCase{"ShuffledClustered", Kind::Clustered, 3000, 32, true}),
                         [](const auto& info) { return info.param.name; });

TEST(ProductBlocks, CopiesOfOnePointFillWholeBlocks) {
    const std::uint64_t n = 2000;
    // With all coordinates equal no split can separate the points by distance, so only the size
    // limit can decide the cuts.
    const std::vector<double> values(n * 16, 1.0);
    const PointIndex index(values, n, 16, 1.0);
    const ProductBlocks blocks = qeldo::product_blocks(index, kMost, {});
    expect_partition(blocks, n);
    // Division rounding up: (2000 + 511) / 512 = 4, the fewest blocks that can hold 2000 points,
    // since three hold just 1536.
    EXPECT_EQ(blocks.starts.size() - 1, (n + kMost - 1) / kMost);
}

// Clusters of unequal sizes, far apart, in many dimensions, where the index's
// median splits cut through clusters: no block mixes two of them, so that the
// products can skip every pair of blocks from different clusters.
TEST(ProductBlocks, NoBlockMixesClustersFarApart) {
    // The sizes lie on both sides of the limit of 512. 650, 900 and 1300 points must be cut into
    // at least 2, 2 and 3 blocks, while the 37 must stay alone although a block has plenty of room
    // left.
    const std::vector<std::uint64_t> sizes{150, 400, 650, 900, 1300, 37};
    const std::uint64_t dims = 32;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> spread(0.0, 1.0);
    // Centres drawn from 0 to 20 in 32 dimensions are typically about 46 apart, against about 8
    // between two points of one cluster.
    std::uniform_real_distribution<double> where(0.0, 20.0);
    std::vector<double> values;
    std::vector<std::uint64_t> cluster_of;
    for (std::size_t c = 0; c < sizes.size(); ++c) {
        std::vector<double> centre(dims);
        for (double& v : centre) v = where(rng);
        for (std::uint64_t i = 0; i < sizes[c]; ++i) {
            for (const double v : centre) values.push_back(v + spread(rng));
            // Indexed by row. Blocks hold index positions, so the checks below go through row_at
            // first.
            cluster_of.push_back(c);
        }
    }
    const std::uint64_t n = cluster_of.size();
    const PointIndex index(values, n, dims, 1.0);
    const ProductBlocks blocks = qeldo::product_blocks(index, kMost, {});
    expect_partition(blocks, n);
    for (std::size_t b = 0; b + 1 < blocks.starts.size(); ++b) {
        // The block's first point sets the cluster that the rest must share; expect_partition has
        // already checked that the block is not empty.
        const std::uint64_t first = cluster_of[index.row_at(blocks.positions[blocks.starts[b]])];
        for (std::uint64_t t = blocks.starts[b]; t < blocks.starts[b + 1]; ++t) {
            EXPECT_EQ(cluster_of[index.row_at(blocks.positions[t])], first) << "block " << b;
        }
    }
}

}  // namespace
