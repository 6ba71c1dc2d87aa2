// The k nearest of every stored point among the stored points, by matrix products
// of blocks of points against blocks of points, each pair of blocks once: a product
// gives the bounds for both directions of each of its pairs, so that all of them
// cost half the floating-point operations of searching every point as a query.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>

#include "qeldo/matrix_search.hpp"

namespace qeldo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Points per block of a pair: a pair of blocks takes a few milliseconds even at
// 1,024 coordinates, so that progress and Ctrl-C are seen in time.
constexpr std::uint64_t kPairBlock = MatrixSearch::kBlock;

// A block pair's scratch, kept by a thread from pair to pair: both blocks' points on
// the column block's centre and their squared norms, the products, their lower
// bounds, and each row's and column's smallest lower bound.
struct PairScratch {
    explicit PairScratch(std::uint64_t cols) : row_points(kPairBlock * cols), column_points(kPairBlock * cols) {}
    std::vector<double> row_points;
    std::vector<double> row_norm2 = std::vector<double>(kPairBlock);
    std::vector<double> column_points;
    std::vector<double> column_norm2 = std::vector<double>(kPairBlock);
    std::vector<double> product = std::vector<double>(kPairBlock * kPairBlock);
    std::vector<double> lower = std::vector<double>(kPairBlock * kPairBlock);
    std::vector<double> row_min = std::vector<double>(kPairBlock);
    std::vector<double> column_min = std::vector<double>(kPairBlock);
    std::vector<std::uint32_t> rows_within;     // rows that may learn something
    std::vector<std::uint32_t> kept;            // the row block's points multiplied, by offset
    std::vector<std::uint64_t> kept_positions;  // and by position
};

// The smallest of `count` values, in eight running minima, which the compiler
// keeps in vector registers; one running minimum would wait on itself.
double smallest(const double* values, std::uint64_t count) {
    std::array<double, 8> running;
    running.fill(kInf);
    std::uint64_t i = 0;
    for (; i + running.size() <= count; i += running.size()) {
        for (std::size_t lane = 0; lane < running.size(); ++lane) {
            running[lane] = std::min(running[lane], values[i + lane]);
        }
    }
    for (; i < count; ++i) {
        running[0] = std::min(running[0], values[i]);
    }
    return *std::min_element(running.begin(), running.end());
}

// A pair of blocks, the rows' and the columns', each pair of blocks once, and a lower
// bound on every distance between their points.
struct BlockPair {
    std::uint32_t first;
    std::uint32_t second;
    double apart;
};

// The part of [0, to) that step `x` of [0, from) stands for, so that a pass over
// `to` items can report progress in steps of another unit.
// floor(x * to / from) for x <= from, exactly, without overflow while from < 2^32
// (the products take at most 2^31 points).
std::uint64_t rescaled(std::uint64_t x, std::uint64_t from, std::uint64_t to) {
    if (from == 0) {
        return 0;
    }
    return x / from * to + (x % from) * (to / from) + (x % from) * (to % from) / from;
}

// One pass over `work` items, reported as `steps` steps of `progress`: each block of
// steps does its share of the items. A pass that the call has no step left for (one
// point has a single step for two passes) does all of its items all the same, as
// one block, after honouring a stop request like any other.
void run_pass(std::uint64_t work, std::uint64_t steps, StageProgress& progress,
              const std::function<void(std::uint64_t, std::uint64_t)>& body, std::uint64_t block_size = kBlockSize) {
    if (steps == 0) {
        run_blocks(0, progress, [](std::uint64_t, std::uint64_t) {});
        body(0, work);
        return;
    }
    run_blocks(
        steps, progress,
        [&](std::uint64_t begin, std::uint64_t end) { body(rescaled(begin, steps, work), rescaled(end, steps, work)); },
        block_size);
}

// For each position, the first position holding the same coordinates, bit for bit:
// two points of one group lie at distance 0 exactly, without summing.
std::vector<std::uint64_t> copy_groups(const PointIndex& index) {
    std::vector<std::uint64_t> order(index.size());
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    auto bits = [&](std::uint64_t a, std::uint64_t p) {
        return index.with_axis(a, [&](const auto* axis) { return std::bit_cast<std::uint64_t>(double{axis[p]}); });
    };
    // By coordinates, then position: a total order even where values are not.
    std::sort(order.begin(), order.end(), [&](std::uint64_t p, std::uint64_t q) {
        for (std::uint64_t a = 0; a < index.dims(); ++a) {
            if (bits(a, p) != bits(a, q)) {
                return bits(a, p) < bits(a, q);
            }
        }
        return p < q;
    });
    std::vector<std::uint64_t> group(index.size());
    std::uint64_t first = 0;
    for (std::size_t t = 0; t < order.size(); ++t) {
        bool same = t > 0;
        for (std::uint64_t a = 0; same && a < index.dims(); ++a) {
            same = bits(a, order[t]) == bits(a, order[t - 1]);
        }
        first = same ? first : order[t];
        group[order[t]] = first;
    }
    return group;
}

}  // namespace

class MatrixSearch::SelfJoin {
public:
    using Keep = std::function<void(std::uint64_t, const std::vector<PointIndex::Hit>&)>;

    // `check_stop` is called once per block while the pairs are listed, and may throw.
    SelfJoin(const MatrixSearch& search_, std::uint64_t k_, double r2_, const std::function<void()>& check_stop)
        : search(search_),
          k(k_),
          r2(r2_),
          terms{k_, r2_, 2 * k_ + 32},
          blocks(search_.blocks()),
          locks(blocks),
          nearest(search_.rows),
          bound(search_.rows, r2_),
          need(blocks),
          group(copy_groups(search_.index)) {
        const std::vector<double> first = first_needs(check_stop);
        for (std::uint64_t block = 0; block < blocks; ++block) {
            need[block].store(first[block], std::memory_order_relaxed);
            for (std::uint64_t j = 0; j < search.block_size(block); ++j) {
                bound[search.position(block, j)] = first[block];
            }
        }
    }

    // Per block, what its points need before any product: r2, or less where the
    // nearest blocks, by the farthest their points may lie from the block's, hold
    // k points (the block's own included), so that each point's k nearest lie
    // within it. A pair of blocks beyond both blocks' needs is then never listed:
    // with an infinite radius, clusters far apart would otherwise list every pair.
    std::vector<double> first_needs(const std::function<void()>& check_stop) const {
        std::vector<double> first(blocks, r2);
        std::vector<std::pair<double, std::uint64_t>> within(blocks);  // bound, points
        for (std::uint64_t a = 0; a < blocks; ++a) {
            check_stop();
            for (std::uint64_t b = 0; b < blocks; ++b) {
                within[b] = {search.blocks_within(a, b), search.block_size(b)};
            }
            std::sort(within.begin(), within.end());
            std::uint64_t held = 0;
            for (const auto& [bound_ab, points] : within) {
                held += points;
                if (held >= k) {
                    first[a] = std::min(r2, bound_ab);
                    break;
                }
            }
        }
        return first;
    }

    // Every pair of blocks within what either still needs, nearest first: each
    // point's bound tightens on the blocks beside it, before the far ones come, most
    // of which it then skips. The others would be skipped from the start.
    std::vector<BlockPair> pairs(const std::function<void()>& check_stop) const {
        std::vector<BlockPair> all;
        for (std::uint64_t a = 0; a < blocks; ++a) {
            check_stop();
            for (std::uint64_t b = a; b < blocks; ++b) {
                const double apart = search.blocks_apart(a, b);
                if (apart > need[a].load(std::memory_order_relaxed) &&
                    apart > need[b].load(std::memory_order_relaxed)) {
                    continue;
                }
                // The tighter block as the columns, whose centre the rows' points
                // are measured from: a row far from all of it is not multiplied.
                const bool swap = search.radius[a] < search.radius[b];
                all.push_back(
                    {static_cast<std::uint32_t>(swap ? b : a), static_cast<std::uint32_t>(swap ? a : b), apart});
            }
        }
        std::stable_sort(all.begin(), all.end(),
                         [](const BlockPair& x, const BlockPair& y) { return x.apart < y.apart; });
        return all;
    }

    // Every pair of points of the two blocks, offered to both points, unless
    // `apart`, a lower bound on their distances, exceeds what either block still
    // needs. Bounds only fall, so a need read late is merely larger than it is.
    bool skips(const BlockPair& pair) const {
        return pair.apart > need[pair.first].load(std::memory_order_relaxed) &&
               pair.apart > need[pair.second].load(std::memory_order_relaxed);
    }

    void join(const BlockPair& pair, PairScratch& scratch) const {
        const std::uint64_t a = pair.first;
        const std::uint64_t b = pair.second;
        const bool rows_learn = pair.apart <= need[a].load(std::memory_order_relaxed);
        const bool columns_learn = pair.apart <= need[b].load(std::memory_order_relaxed);
        if (!rows_learn && !columns_learn) {
            return;
        }
        const std::uint64_t na_all = search.block_size(a);
        const std::uint64_t nb = search.block_size(b);
        // Both blocks on the column block's centre, so that the bounds scale with
        // the distances near it; centred here rather than kept, which costs under
        // 1/500 of the product and saves a copy of the data.
        search.centre_points(b, a, scratch.row_points.data(), na_all, scratch.row_norm2.data());
        if (a != b) {
            keep_rows_near(b, na_all, std::max(need_of(a, rows_learn), need_of(b, columns_learn)), scratch);
        } else {
            scratch.kept.resize(nb);
            std::iota(scratch.kept.begin(), scratch.kept.end(), std::uint32_t{0});
        }
        const std::uint64_t na = scratch.kept.size();
        if (na == 0) {
            return;
        }
        scratch.kept_positions.resize(na);
        for (std::uint64_t i = 0; i < na; ++i) {
            scratch.kept_positions[i] = search.position(a, scratch.kept[i]);
        }
        search.centre_points(b, b, scratch.column_points.data(), nb, scratch.column_norm2.data());
        char no_transpose = 'N';
        char transpose = 'T';
        double one = 1.0;
        double zero = 0.0;
        int m = static_cast<int>(na);
        int n = static_cast<int>(nb);
        int depth = static_cast<int>(search.cols);
        // product(i, j) = a_(kept[i]) . b_j for the blocks' points, column by column.
        search.dgemm(&no_transpose, &transpose, &m, &n, &depth, &one, scratch.row_points.data(), &m,
                     scratch.column_points.data(), &n, &zero, scratch.product.data(), &m);
        // Outside the locks: the bounds depend on the product alone.
        lower_bounds(na, nb, scratch);
        if (rows_learn) {
            const std::lock_guard lock(locks[a]);
            offer_to_rows(b, scratch);
            update_need(a);
        }
        if (a != b && columns_learn) {  // in a diagonal block every ordered pair is already a row's
            const std::lock_guard lock(locks[b]);
            offer_to_columns(b, scratch);
            update_need(b);
        }
    }

    // The k nearest of each point at positions [begin, end), as MatrixSearch::k_nearest
    // finds them, handed to keep(position, nearest).
    void finish(std::uint64_t begin, std::uint64_t end, const Keep& keep) const {
        std::vector<std::uint64_t> own(end - begin);
        std::iota(own.begin(), own.end(), begin);
        const std::vector<double> points = stored_points(search.index, own);
        std::vector<std::uint64_t> query_of;
        std::vector<std::uint64_t> others;
        std::vector<std::size_t> starts;
        for (std::uint64_t p = begin; p < end; ++p) {
            starts.push_back(others.size());
            for (const NearestSoFar::Candidate& c : nearest[p].candidates()) {
                if (c.lower <= bound[p]) {
                    query_of.push_back(p - begin);
                    others.push_back(c.position);
                }
            }
        }
        starts.push_back(others.size());
        std::vector<double> dist2(others.size());
        search.index.dist2_many(points, query_of, others, dist2);
        std::vector<PointIndex::Hit> hits;
        for (std::uint64_t p = begin; p < end; ++p) {
            hits.clear();
            for (std::size_t t = starts[p - begin]; t < starts[p - begin + 1]; ++t) {
                if (dist2[t] <= r2) {
                    hits.push_back({dist2[t], others[t]});
                }
            }
            keep_first_k(hits);
            keep(p, hits);
        }
    }

private:
    // Bounds on the exact squared distance of two points from their product and
    // squared norms, all on one centre.
    struct Bounds {
        double lower;
        double upper;
    };
    Bounds bounds(double row_norm2, double column_norm2, double product) const {
        const double n2 = row_norm2 + column_norm2;
        const double estimate = n2 - 2.0 * product;
        const double margin = search.slack * n2 + search.tiny;
        return {estimate - margin, estimate + margin};
    }

    double need_of(std::uint64_t block, bool learns) const {
        return learns ? need[block].load(std::memory_order_relaxed) : -kInf;
    }

    // The row block's points, centred on block b's centre (`count` of them, axis by
    // axis), whose every distance to block b may lie within `limit`, into `kept`;
    // the others are dropped from the centred points: none of their pairs with
    // block b matters to either point.
    void keep_rows_near(std::uint64_t b, std::uint64_t count, double limit, PairScratch& scratch) const {
        scratch.kept.clear();
        for (std::uint64_t i = 0; i < count; ++i) {
            if (search.lower_beyond(scratch.row_norm2[i], search.radius[b]) <= limit) {
                scratch.kept.push_back(static_cast<std::uint32_t>(i));
            }
        }
        const std::uint64_t kept = scratch.kept.size();
        if (kept == count) {
            return;
        }
        // In place, forward: each value moves to an index no later than its own.
        for (std::uint64_t axis = 0; axis < search.cols; ++axis) {
            for (std::uint64_t t = 0; t < kept; ++t) {
                scratch.row_points[axis * kept + t] = scratch.row_points[axis * count + scratch.kept[t]];
            }
        }
        for (std::uint64_t t = 0; t < kept; ++t) {
            scratch.row_norm2[t] = scratch.row_norm2[scratch.kept[t]];
        }
    }

    // Each pair's lower bound, computed once for both of its points, and the
    // smallest of each row and column, which most often rule a whole one out.
    void lower_bounds(std::uint64_t na, std::uint64_t nb, PairScratch& scratch) const {
        std::fill_n(scratch.row_min.begin(), na, kInf);
        for (std::uint64_t j = 0; j < nb; ++j) {
            const double* column = scratch.product.data() + j * na;
            double* lower = scratch.lower.data() + j * na;
            for (std::uint64_t i = 0; i < na; ++i) {  // a loop the compiler vectorises
                lower[i] = bounds(scratch.row_norm2[i], scratch.column_norm2[j], column[i]).lower;
                scratch.row_min[i] = std::min(scratch.row_min[i], lower[i]);
            }
            scratch.column_min[j] = smallest(lower, na);
        }
    }

    // The row block's kept points learn of block b's points.
    void offer_to_rows(std::uint64_t b, PairScratch& scratch) const {
        const std::uint64_t na = scratch.kept.size();
        const std::uint64_t nb = search.block_size(b);
        const std::uint64_t first_column = search.position(b, 0);  // the block's points come in order of position
        std::vector<std::uint32_t>& rows_within = scratch.rows_within;
        rows_within.clear();
        for (std::uint64_t i = 0; i < na; ++i) {
            const std::uint64_t p = scratch.kept_positions[i];
            if (scratch.row_min[i] <= bound[p] && first_column < nearest[p].settled_from()) {
                rows_within.push_back(static_cast<std::uint32_t>(i));
            }
        }
        if (rows_within.empty()) {
            return;
        }
        for (std::uint64_t j = 0; j < nb; ++j) {
            const double* lower = scratch.lower.data() + j * na;
            const std::uint64_t q = search.position(b, j);
            for (const std::uint32_t i : rows_within) {
                const std::uint64_t p = scratch.kept_positions[i];
                if (lower[i] <= bound[p] && q < nearest[p].settled_from()) {
                    offer(p, q, bounds(scratch.row_norm2[i], scratch.column_norm2[j], scratch.product[j * na + i]));
                }
            }
        }
    }

    // Block b's points learn of the row block's kept points.
    void offer_to_columns(std::uint64_t b, const PairScratch& scratch) const {
        const std::uint64_t na = scratch.kept.size();
        const std::uint64_t nb = search.block_size(b);
        for (std::uint64_t j = 0; j < nb; ++j) {
            const std::uint64_t q = search.position(b, j);
            if (scratch.column_min[j] > bound[q]) {
                continue;
            }
            const double* lower = scratch.lower.data() + j * na;
            // The rows come in order of position: once a row lies past the point's
            // settled ones, so do the rest.
            for (std::uint64_t i = 0; i < na && scratch.kept_positions[i] < nearest[q].settled_from(); ++i) {
                if (lower[i] <= bound[q]) {
                    offer(q, scratch.kept_positions[i],
                          bounds(scratch.row_norm2[i], scratch.column_norm2[j], scratch.product[j * na + i]));
                }
            }
        }
    }

    // The largest bound of the block's points, under the block's lock.
    void update_need(std::uint64_t block) const {
        double largest = -kInf;
        for (std::uint64_t j = 0; j < search.block_size(block); ++j) {
            largest = std::max(largest, bound[search.position(block, j)]);
        }
        need[block].store(largest, std::memory_order_relaxed);
    }

    // Point p learns of point q.
    void offer(std::uint64_t p, std::uint64_t q, Bounds b) const {
        nearest[p].offer(terms, b.lower, b.upper, q, bound[p], [&](std::span<const NearestSoFar::Candidate> listed) {
            std::vector<double> point(search.cols);
            search.index.copy_point(p, point);
            std::vector<double> dist2(listed.size());
            for (std::size_t c = 0; c < listed.size(); ++c) {
                const std::uint64_t q = listed[c].position;
                dist2[c] = group[q] == group[p] ? 0.0 : search.index.dist2_to(point, q);
            }
            return dist2;
        });
    }

    void keep_first_k(std::vector<PointIndex::Hit>& hits) const {
        const auto kept = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, hits.size()));
        std::partial_sort(hits.begin(), hits.begin() + kept, hits.end(), [](const auto& x, const auto& y) {
            return x.dist2 < y.dist2 || (x.dist2 == y.dist2 && x.position < y.position);
        });
        hits.resize(static_cast<std::size_t>(kept));
    }

    const MatrixSearch& search;
    std::uint64_t k;
    double r2;
    NearestSoFar::Terms terms;
    std::uint64_t blocks;
    mutable std::vector<std::mutex> locks;          // one per block, over its points' entries
    mutable std::vector<NearestSoFar> nearest;      // per position
    mutable std::vector<double> bound;              // per position: min(r2, the k-th smallest upper bound)
    mutable std::vector<std::atomic<double>> need;  // per block: its points' largest bound
    std::vector<std::uint64_t> group;               // per position: copy_groups
};

void MatrixSearch::k_nearest_all(
    std::uint64_t k, double r2, StageProgress& progress,
    const std::function<void(std::uint64_t, const std::vector<PointIndex::Hit>&)>& keep) const {
    const std::uint64_t steps = rows;  // one per point, as the tree's search counts them
    if (rows == 0 || k == 0 || std::isnan(r2)) {
        run_blocks(steps, progress, [](std::uint64_t, std::uint64_t) {});
        return;
    }
    StopCheck check_stop(progress.control());
    const SelfJoin join(*this, k, r2, std::ref(check_stop));
    const std::vector<BlockPair> pairs = join.pairs(std::ref(check_stop));
    // Half of the steps for the products, half for the exact distances that decide.
    const std::uint64_t product_steps = steps / 2;
    const std::uint64_t final_steps = steps - product_steps;
    run_pass(
        pairs.size(), product_steps, progress,
        [&](std::uint64_t first, std::uint64_t last) {
            std::optional<PairScratch> scratch;  // allocated once a pair is multiplied
            for (std::uint64_t t = first; t < last; ++t) {
                if (join.skips(pairs[t])) {
                    continue;
                }
                if (!scratch) {
                    scratch.emplace(cols);
                }
                join.join(pairs[t], *scratch);
            }
        },
        // About eight pairs a block: each block allocates its pairs' scratch.
        std::max<std::uint64_t>(8 * product_steps / std::max<std::uint64_t>(pairs.size(), 1), 1));
    run_pass(rows, final_steps, progress,
             [&](std::uint64_t begin, std::uint64_t end) { join.finish(begin, end, keep); });
}

}  // namespace qeldo
