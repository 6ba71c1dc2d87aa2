// Each row's nearest among the rows of the cells its cell probes, by float32 matrix
// products that cells probing each other share (see cell_search.hpp).
#include "qeldo/cell_search.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qeldo {

namespace {

// A block of a product: kBlockRows rows of one cell against kBlockCols of another.
// Its products (1 MiB) stay in cache while both cells read them, and it is a few
// milliseconds of work, so that progress moves and a stop is seen soon.
constexpr std::uint64_t kBlockRows = 256;
constexpr std::uint64_t kBlockCols = 1024;

// Two cells whose rows are compared, lo <= hi, and which of them take the
// comparisons: those that ask and probe the other.
struct CellPair {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool lo_takes = false;
    bool hi_takes = false;
};

// Rows [lo_begin, lo_end) of a pair's lo cell against rows [hi_begin, hi_end) of its hi cell.
struct Block {
    std::uint64_t pair = 0;
    std::uint64_t lo_begin = 0;
    std::uint64_t lo_end = 0;
    std::uint64_t hi_begin = 0;
    std::uint64_t hi_end = 0;
};

void check_cells(const CellRows& cells, std::span<const std::uint8_t> asking, std::uint64_t k,
                 std::span<const std::int64_t> nearest) {
    if (cells.starts.empty() || cells.starts.front() != 0 ||
        !std::is_sorted(cells.starts.begin(), cells.starts.end())) {
        throw std::invalid_argument("Cell starts must begin at 0 and never decrease.");
    }
    const std::uint64_t n_cells = cells.starts.size() - 1;
    const std::uint64_t rows = cells.starts.back();
    if (cells.cols == 0 || cells.cols > INT_MAX || cells.rows.size() != rows * cells.cols) {
        throw std::invalid_argument("The rows must hold the cells' rows, `cols` values each.");
    }
    if (cells.probes.size() != n_cells * cells.n_probe ||
        std::any_of(cells.probes.begin(), cells.probes.end(), [&](std::uint64_t c) { return c >= n_cells; })) {
        throw std::invalid_argument("Each cell must probe `n_probe` cells that exist.");
    }
    if (asking.size() != n_cells) {
        throw std::invalid_argument("`asking` must hold one flag per cell.");
    }
    if (k == 0 || nearest.size() != rows * k) {
        throw std::invalid_argument("`nearest` must hold `k` >= 1 entries per row.");
    }
}

std::vector<CellPair> cell_pairs(const CellRows& cells, std::span<const std::uint8_t> asking) {
    const auto empty = [&](std::uint64_t c) { return cells.starts[c] == cells.starts[c + 1]; };
    std::vector<CellPair> pairs;
    for (std::uint64_t c = 0; c + 1 < cells.starts.size(); ++c) {
        if (asking[c] == 0 || empty(c)) {
            continue;
        }
        for (std::uint64_t t = 0; t < cells.n_probe; ++t) {
            const std::uint64_t p = cells.probes[c * cells.n_probe + t];
            if (!empty(p)) {
                pairs.push_back({std::min(c, p), std::max(c, p), c <= p, c > p});
            }
        }
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const CellPair& a, const CellPair& b) { return a.lo < b.lo || (a.lo == b.lo && a.hi < b.hi); });
    // One pair of cells once, taken by each cell that asked for it.
    std::vector<CellPair> merged;
    for (const CellPair& pair : pairs) {
        if (!merged.empty() && merged.back().lo == pair.lo && merged.back().hi == pair.hi) {
            merged.back().lo_takes |= pair.lo_takes;
            merged.back().hi_takes |= pair.hi_takes;
        } else {
            merged.push_back(pair);
        }
    }
    return merged;
}

// Cut by the two cells' sizes alone, so that the same rows are multiplied together
// whatever else is searched.
std::vector<Block> blocks_of(const CellRows& cells, std::span<const CellPair> pairs) {
    std::vector<Block> blocks;
    for (std::uint64_t p = 0; p < pairs.size(); ++p) {
        const std::uint64_t lo_end = cells.starts[pairs[p].lo + 1];
        const std::uint64_t hi_end = cells.starts[pairs[p].hi + 1];
        for (std::uint64_t i = cells.starts[pairs[p].lo]; i < lo_end; i += kBlockRows) {
            for (std::uint64_t j = cells.starts[pairs[p].hi]; j < hi_end; j += kBlockCols) {
                blocks.push_back({p, i, std::min(lo_end, i + kBlockRows), j, std::min(hi_end, j + kBlockCols)});
            }
        }
    }
    return blocks;
}

// Rows between looks for a stop: at a million rows of 768 values the norms take most
// of a second, before the first product.
constexpr std::uint64_t kNormRowsPerCheck = 4096;

// Summed one coordinate after another, as the products' own distances are not: a
// row's norm is the same in every block. Refuses rows that are not finite: a NaN or
// an infinity makes the sum one too, so only such a row's values need a look.
std::vector<float> squared_norms(const CellRows& cells, StopCheck& check_stop) {
    std::vector<float> norms(cells.starts.back(), 0.0f);
    for (std::uint64_t r = 0; r < norms.size(); ++r) {
        if (r % kNormRowsPerCheck == 0) {
            check_stop();
        }
        const std::span<const float> row = cells.rows.subspan(r * cells.cols, cells.cols);
        float sum = 0.0f;
        for (const float v : row) {
            sum += v * v;
        }
        if (!std::isfinite(sum) && !std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); })) {
            throw std::invalid_argument("The rows must be finite.");
        }
        norms[r] = sum;
    }
    return norms;
}

// Each asking row's k nearest so far, nearest first: squared distances, +inf and
// row -1 for an empty place, which every row comes before.
class NearestLists {
public:
    NearestLists(std::uint64_t rows, std::uint64_t k, std::span<std::int64_t> nearest)
        : k_(k), dist2_(rows * k, std::numeric_limits<float>::infinity()), rows_(nearest) {
        std::fill(rows_.begin(), rows_.end(), -1);
    }

    // Whether row `other` at `d2` comes before the last of row `row`'s list.
    bool before_last(std::uint64_t row, float d2, std::int64_t other) const {
        const std::uint64_t last = row * k_ + k_ - 1;
        return before(d2, other, dist2_[last], rows_[last]);
    }

    // Puts row `other` in its place in row `row`'s list, which it comes before the last of.
    void insert(std::uint64_t row, float d2, std::int64_t other) {
        float* d = dist2_.data() + row * k_;
        std::int64_t* r = rows_.data() + row * k_;
        std::uint64_t place = k_ - 1;
        for (; place > 0 && before(d2, other, d[place - 1], r[place - 1]); --place) {
            d[place] = d[place - 1];
            r[place] = r[place - 1];
        }
        d[place] = d2;
        r[place] = other;
    }

private:
    static bool before(float d2, std::int64_t row, float than_d2, std::int64_t than_row) {
        return d2 < than_d2 || (d2 == than_d2 && (than_row < 0 || row < than_row));
    }

    std::uint64_t k_;
    std::vector<float> dist2_;
    std::span<std::int64_t> rows_;
};

// Buffers for the blocks' products, one per thread at work, kept between blocks:
// a fresh one for each block would cost its pages' first touch.
class ProductBuffers {
public:
    std::vector<float> take() {
        const std::lock_guard lock(mutex_);
        if (free_.empty()) {
            return std::vector<float>(kBlockRows * kBlockCols);
        }
        std::vector<float> buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
    }
    void give(std::vector<float> buffer) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(buffer));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<float>> free_;
};

// products[i * n + j] = -2 lo_i . hi_j for the block's m lo rows and n hi rows.
void multiply(const CellRows& cells, const Block& block, Sgemm sgemm, std::vector<float>& products) {
    int m = static_cast<int>(block.lo_end - block.lo_begin);
    int n = static_cast<int>(block.hi_end - block.hi_begin);
    int depth = static_cast<int>(cells.cols);
    char transpose = 'T';
    char plain = 'N';
    float alpha = -2.0f;  // a power of two: the same rounding as the product itself
    float beta = 0.0f;
    // Row-major rows are column-major columns: the column-major n x m result is the
    // row-major m x n one. sgemm never writes its `a` and `b`.
    float* hi = const_cast<float*>(cells.rows.data() + block.hi_begin * cells.cols);
    float* lo = const_cast<float*>(cells.rows.data() + block.lo_begin * cells.cols);
    sgemm(&transpose, &plain, &n, &m, &depth, &alpha, hi, &depth, lo, &depth, &beta, products.data(), &n);
}

}  // namespace

void cell_nearest(const CellRows& cells, std::span<const std::uint8_t> asking, std::uint64_t k, Sgemm sgemm,
                  const RunControl& control, std::span<std::int64_t> nearest) {
    check_cells(cells, asking, k, nearest);
    if (sgemm == nullptr) {
        throw std::invalid_argument("The cells' search needs a BLAS sgemm.");
    }
    const std::vector<CellPair> pairs = cell_pairs(cells, asking);
    const std::vector<Block> blocks = blocks_of(cells, pairs);
    StopCheck check_stop(control);
    const std::vector<float> norms = squared_norms(cells, check_stop);
    NearestLists lists(cells.starts.back(), k, nearest);
    // A cell's lists change under its lock: blocks of several pairs offer it rows at
    // once. Which rows a list ends with does not depend on the order they come in.
    std::vector<std::mutex> locks(cells.starts.size() - 1);
    ProductBuffers buffers;

    const auto offer_block = [&](const Block& block, std::span<const float> products, bool to_lo) {
        const std::uint64_t n = block.hi_end - block.hi_begin;
        for (std::uint64_t i = block.lo_begin; i < block.lo_end; ++i) {
            const float* row_products = products.data() + (i - block.lo_begin) * n;
            for (std::uint64_t j = block.hi_begin; j < block.hi_end; ++j) {
                const float d2 = (norms[i] + norms[j]) + row_products[j - block.hi_begin];
                const auto [asker, other] = to_lo ? std::pair{i, j} : std::pair{j, i};
                if (lists.before_last(asker, d2, static_cast<std::int64_t>(other))) {
                    lists.insert(asker, d2, static_cast<std::int64_t>(other));
                }
            }
        }
    };

    StageProgress progress(control, Stage::candidates, blocks.size());
    run_blocks(
        blocks.size(), progress,
        [&](std::uint64_t begin, std::uint64_t end) {
            std::vector<float> products = buffers.take();
            for (std::uint64_t b = begin; b < end; ++b) {
                const Block& block = blocks[b];
                const CellPair& pair = pairs[block.pair];
                multiply(cells, block, sgemm, products);
                if (pair.lo_takes) {
                    const std::lock_guard lock(locks[pair.lo]);
                    offer_block(block, products, true);
                }
                if (pair.hi_takes) {
                    const std::lock_guard lock(locks[pair.hi]);
                    offer_block(block, products, false);
                }
            }
            buffers.give(std::move(products));
        },
        1);
    progress.finish();
}

}  // namespace qeldo
