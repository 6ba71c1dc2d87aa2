#include "qeldo/matrix_search.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace qeldo {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A candidate point and the lower bound on its reach, as the nearest-point
// searches hold one with a bound on its squared distance.
using Candidate = NearestSoFar::Candidate;

// What a reach search has learnt of one query: `best`, an upper bound on its reach
// from its start and points certainly within r2; `exact`, the smallest reach
// settled by exact distances, its start included (NaN: none yet), which a point
// must fall strictly below to change; and the points whose lower bound on their
// reach may still do so. Settled whenever the list grows long (copies of one
// point all reach it at once), so that each point costs at most one exact distance.
struct ReachSoFar {
    double best;
    double exact;
    std::vector<Candidate> candidates;

    bool may_lower(double lower_reach) const {
        return lower_reach <= best && (std::isnan(exact) || lower_reach < exact);
    }

    void settle(const PointIndex& index, std::span<const double> query, double r2) {
        for (const Candidate& c : candidates) {
            if (!may_lower(c.lower)) {
                continue;
            }
            const double d2 = index.dist2_to(query, c.position);
            if (d2 <= r2) {
                const double r = std::max(index.value_at(c.position), d2);
                exact = std::isnan(exact) ? r : std::min(exact, r);
            }
        }
        candidates.clear();
        if (!std::isnan(exact)) {
            best = std::min(best, exact);
        }
    }
};

// Candidates a reach search holds before it prunes or settles them.
constexpr std::size_t kReachCandidates = 256;

int blas_int(std::uint64_t v) { return static_cast<int>(v); }

}  // namespace

std::uint64_t matrix_block_rows(std::uint64_t rows, std::uint64_t cols) {
    // About 2e9 floating-point operations a block (40 ms at 50 GFLOP/s), but at
    // least 128 queries, below which the products run far from the BLAS's peak.
    const std::uint64_t work_per_row = std::max<std::uint64_t>(rows * cols, 1);
    const std::uint64_t fitting = std::uint64_t{1'000'000'000} / work_per_row;
    return std::clamp<std::uint64_t>(fitting / 64 * 64, 128, 512);
}

// Why the bounds are exact. Let x, y be two points as the definition sees them
// (scaled), m any point (the centre of a block of points, which both share), x' =
// fl(x - m) and y' = fl(y - m) the centred copies, and u the unit roundoff. The
// product computes s = fl(fl(|x'|^2 + |y'|^2) - 2 fl(x'.y')) with |x'|^2 and |y'|^2
// summed here. For any order of summation, fused or not, |fl(x'.y') - x'.y'| <=
// gamma_d sum |x'_i y'_i| <= gamma_d (|x'|^2 + |y'|^2) / 2, each norm carries at
// most gamma_d of itself, and the last two operations u of at most 2 (|x'|^2 +
// |y'|^2) each: |s - |x' - y'|^2| <= (2 gamma_d + 4u) N, where N = |x'|^2 + |y'|^2
// and gamma_d = d u / (1 - d u). Centring moves each coordinate of x' - y' by at
// most u (|x'_i| + |y'_i|) from x - y, which moves the squared length by at most 4u
// N (up to terms in u^2). The definition's own sum of rounded squared differences
// lies within gamma_(d+2) |x - y|^2 <= 2 gamma_(d+2) N of the real squared distance.
// Altogether the exact sum lies within (4d + 16) u N of s (to first order in u);
// twice that is the slack used.
//
// Underflow adds an absolute error to each operation, whichever way the processor
// treats results and operands below DBL_MIN, the smallest normal number, and
// whether or not the BLAS's threads treat them as the caller's does: gradual
// underflow errs by at most half the smallest subnormal; flush-to-zero makes such a
// result 0, an error below DBL_MIN; denormals-are-zero reads such an operand as 0,
// which moves a sum by less than DBL_MIN and a product a b by less than
// DBL_MIN |b|, that is by at most u b^2 (where |b| >= DBL_MIN / u) or by less than
// DBL_MIN (where not). So each operation errs by at most its rounding, u times the
// squares of its operands more, and 3 DBL_MIN; the same split bounds what an
// earlier operation's absolute error does to a later square. The extra relative
// terms come to a few u N, which the slack's factor of two (room for (4d + 16) u N
// more) covers; the absolute ones, over the 11d + 4 operations behind s, the exact
// sum and the bounds themselves, to under (33d + 12) DBL_MIN: `tiny`, (72d + 32)
// DBL_MIN, is more than twice that. It is a normal number, so that
// denormals-are-zero cannot read it as 0; against any N that is not itself near
// DBL_MIN it settles the same points as a subnormal one would. What the proof
// needs of the BLAS: each entry of a product is a floating-point sum of its d
// products, in any order, fused or not.
MatrixSearch::MatrixSearch(const PointIndex& index_, Dgemm dgemm_, const std::function<void()>& check_stop)
    : index(index_),
      dgemm(dgemm_),
      rows(index_.size()),
      cols(index_.dims()),
      grouped(product_blocks(index_, kBlock, check_stop)),
      centre(blocks() * cols, 0.0),
      slack(2.0 * static_cast<double>(4 * cols + 16) * std::numeric_limits<double>::epsilon() / 2),
      tiny(static_cast<double>(72 * cols + 32) * std::numeric_limits<double>::min()) {
    std::vector<double> points(kBlock * cols);
    std::vector<double> norms(kBlock);
    radius.reserve(blocks());
    for (std::uint64_t block = 0; block < blocks(); ++block) {
        if (check_stop) {
            check_stop();
        }
        const std::uint64_t count = block_size(block);
        double* own = centre.data() + block * cols;
        for (std::uint64_t a = 0; a < cols; ++a) {
            double sum = 0.0;
            index.with_axis(a, [&](const auto* axis) {
                for_each_range(block, [&](std::uint64_t begin, std::uint64_t end, std::uint64_t) {
                    for (std::uint64_t p = begin; p < end; ++p) {
                        sum += static_cast<double>(axis[p]);
                    }
                });
            });
            own[a] = sum / static_cast<double>(count);
        }
        centre_points(block, block, points.data(), count, norms.data());
        radius.push_back(upper_root(*std::max_element(norms.begin(), norms.begin() + count)));
    }
}

// Why lower_beyond is a bound. For a floating-point sum s of the rounded squared
// differences of two vectors x, y, in any order, |s - |x - y|^2| <= gamma_(d+2)
// |x - y|^2 (plus underflow's absolute errors, under `tiny`), where the true
// distance |x - y| obeys the triangle inequality: a point at true distance D from a
// block's centre lies at least D - r from each of the block's points, where r
// bounds their true distances from the centre, and two blocks' points at least D -
// r_a - r_b apart. `slack` is (8d + 32) u, over four times gamma_(d+2): so s (1 +
// slack) + tiny bounds a true squared distance from above and s (1 - slack) - tiny
// from below, with room for the rounding of each of the few operations that follow
// (each errs by at most u of its result, and every quantity carries a factor 1 +-
// slack beyond what it needs). A gap D - r computed from such an upward r and a
// downward D is, rounded, at least the true gap less u of itself: its square, less
// slack of itself and tiny, lies below the definition's sum for every such pair.
double MatrixSearch::upper_root(double d2) const { return std::sqrt(d2 * (1.0 + slack) + tiny) * (1.0 + slack); }

double MatrixSearch::lower_beyond(double d2, double within) const {
    const double apart = std::sqrt(std::max(d2 * (1.0 - slack) - tiny, 0.0)) * (1.0 - slack);
    const double gap = apart - within;
    return gap > 0.0 ? gap * gap * (1.0 - slack) - tiny : -kInf;
}

double MatrixSearch::centre_dist2(std::uint64_t a, std::uint64_t b) const {
    const double* ca = centre.data() + a * cols;
    const double* cb = centre.data() + b * cols;
    double d2 = 0.0;
    for (std::uint64_t axis = 0; axis < cols; ++axis) {
        d2 += (ca[axis] - cb[axis]) * (ca[axis] - cb[axis]);
    }
    return d2;
}

double MatrixSearch::blocks_apart(std::uint64_t a, std::uint64_t b) const {
    // An upward sum of two upward radii: each carries slack of itself beyond the
    // true radius, more than the addition's rounding.
    return lower_beyond(centre_dist2(a, b), radius[a] + radius[b]);
}

double MatrixSearch::blocks_within(std::uint64_t a, std::uint64_t b) const {
    // Two points of the blocks lie at most t = |centre a - centre b| + both radii
    // apart, truly; the sum below carries its rounding in its factor of 1 + slack.
    // Summed as the definition sums it, a squared distance exceeds the true square
    // by less than slack of itself and `tiny` (see above); the factor and term
    // cover that and the rounding of t * t.
    const double t = (upper_root(centre_dist2(a, b)) + radius[a] + radius[b]) * (1.0 + slack);
    return t * t * (1.0 + slack) + tiny;
}

void MatrixSearch::centre_points(std::uint64_t block, std::uint64_t points, double* out, std::uint64_t stride,
                                 double* norms) const {
    const double* own = centre.data() + block * cols;
    std::fill_n(norms, block_size(points), 0.0);
    for (std::uint64_t a = 0; a < cols; ++a) {
        double* to = out + a * stride;
        index.with_axis(a, [&](const auto* axis) {
            for_each_range(points, [&](std::uint64_t begin, std::uint64_t end, std::uint64_t j) {
                for (std::uint64_t p = begin; p < end; ++p, ++j) {
                    to[j] = static_cast<double>(axis[p]) - own[a];
                    norms[j] += to[j] * to[j];
                }
            });
        });
    }
}

void MatrixSearch::centre_queries(std::uint64_t block, std::span<const double> queries,
                                  std::span<const std::uint32_t> chosen, double* out, double* norms) const {
    const double* own = centre.data() + block * cols;
    const std::uint64_t count = chosen.size();
    std::fill_n(norms, count, 0.0);
    for (std::uint64_t t = 0; t < count; ++t) {
        const double* query = queries.data() + chosen[t] * cols;
        for (std::uint64_t a = 0; a < cols; ++a) {
            const double c = query[a] - own[a];
            out[a * count + t] = c;
            norms[t] += c * c;
        }
    }
}

std::uint64_t MatrixSearch::block_rows() const { return matrix_block_rows(rows, cols); }

namespace {

// The blocks of points nearest the queries' mean first, so that the queries' bounds
// tighten before the far blocks come, and more of those are skipped.
std::vector<std::uint64_t> blocks_by_distance(std::span<const double> queries, std::uint64_t count,
                                              std::span<const double> centre, std::uint64_t cols) {
    std::vector<double> mean(cols, 0.0);
    for (std::uint64_t i = 0; i < count; ++i) {
        for (std::uint64_t a = 0; a < cols; ++a) {
            mean[a] += queries[i * cols + a] / static_cast<double>(count);
        }
    }
    const std::uint64_t blocks = centre.size() / cols;
    std::vector<double> dist2(blocks, 0.0);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        for (std::uint64_t a = 0; a < cols; ++a) {
            dist2[b] += (centre[b * cols + a] - mean[a]) * (centre[b * cols + a] - mean[a]);
        }
    }
    std::vector<std::uint64_t> order(blocks);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) { return dist2[x] < dist2[y]; });
    return order;
}

}  // namespace

std::vector<std::uint32_t> MatrixSearch::queries_near(std::uint64_t block, std::span<const double> queries,
                                                      std::uint64_t count, std::span<const double> bound) const {
    const double* own = centre.data() + block * cols;
    std::vector<std::uint32_t> near;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double* query = queries.data() + i * cols;
        double d2 = 0.0;
        for (std::uint64_t a = 0; a < cols; ++a) {
            d2 += (query[a] - own[a]) * (query[a] - own[a]);
        }
        if (lower_beyond(d2, radius[block]) <= bound[i]) {
            near.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return near;
}

template <class Visit>
void MatrixSearch::for_each_estimate(std::span<const double> queries, std::uint64_t count, std::span<double> bound,
                                     Visit&& visit) const {
    // The queries and a block of points on the block's centre, axis by axis: centred
    // here rather than kept, which costs about 1 / (2 count) of the product and
    // saves a copy of the data.
    std::vector<double> q(count * cols);
    std::vector<double> qnorm2(count);
    std::vector<double> points(std::min(kBlock, rows) * cols);
    std::vector<double> point_norm2(std::min(kBlock, rows));
    std::vector<double> product(count * std::min(kBlock, rows));
    std::vector<double> lower(std::min(kBlock, rows));
    char no_transpose = 'N';
    char transpose = 'T';
    double one = 1.0;
    double zero = 0.0;
    int k = blas_int(cols);
    for (const std::uint64_t block_index : blocks_by_distance(queries, count, centre, cols)) {
        const std::vector<std::uint32_t> near = queries_near(block_index, queries, count, bound);
        if (near.empty()) {
            continue;
        }
        const std::uint64_t block = block_size(block_index);
        centre_queries(block_index, queries, near, q.data(), qnorm2.data());
        centre_points(block_index, block_index, points.data(), block, point_norm2.data());
        int m = blas_int(block);
        int n = blas_int(near.size());
        // product(j, t) = p_j . q_(near[t]) for the block's j-th point, query by query: the points'
        // side is the long one, which the BLAS kernels prefer.
        dgemm(&no_transpose, &transpose, &m, &n, &k, &one, points.data(), &m, q.data(), &n, &zero, product.data(), &m);
        for (std::uint64_t t = 0; t < near.size(); ++t) {
            const std::uint64_t i = near[t];
            const double* column = product.data() + t * block;
            const double limit = bound[i];
            // Lower bounds for the whole column first, a loop the compiler vectorises;
            // most of them exceed the query's bound, often all of a column's.
            bool any = false;
            for (std::uint64_t j = 0; j < block; ++j) {
                const double n2 = qnorm2[t] + point_norm2[j];
                lower[j] = (n2 - 2.0 * column[j]) - (slack * n2 + tiny);
                any |= lower[j] <= limit;
            }
            if (!any) {
                continue;
            }
            for (std::uint64_t j = 0; j < block; ++j) {
                if (lower[j] <= bound[i]) {
                    const double n2 = qnorm2[t] + point_norm2[j];
                    const double estimate = n2 - 2.0 * column[j];
                    visit(i, position(block_index, j), lower[j], estimate + (slack * n2 + tiny));
                }
            }
        }
    }
}

void MatrixSearch::k_nearest(std::span<const double> queries, std::uint64_t count, std::uint64_t k, double r2,
                             std::vector<std::vector<PointIndex::Hit>>& nearest) const {
    nearest.assign(count, {});
    if (count == 0 || rows == 0 || k == 0 || std::isnan(r2)) {
        return;
    }
    std::vector<NearestSoFar> so_far(count);
    std::vector<double> bound(count, r2);  // min(r2, the k-th smallest upper bound or settled distance)
    const NearestSoFar::Terms terms{k, r2, 4 * k + 256};
    for_each_estimate(queries, count, bound, [&](std::uint64_t i, std::uint64_t p, double lower, double upper) {
        so_far[i].offer(terms, lower, upper, p, bound[i], [&](std::span<const NearestSoFar::Candidate> listed) {
            std::vector<double> dist2(listed.size());
            for (std::size_t c = 0; c < listed.size(); ++c) {
                dist2[c] = index.dist2_to(queries.subspan(i * cols, cols), listed[c].position);
            }
            return dist2;
        });
    });
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const double> query = queries.subspan(i * cols, cols);
        std::vector<PointIndex::Hit>& hits = nearest[i];
        for (const NearestSoFar::Candidate& c : so_far[i].candidates()) {
            if (c.lower <= bound[i]) {
                const double d2 = index.dist2_to(query, c.position);
                if (d2 <= r2) {
                    hits.push_back({d2, c.position});
                }
            }
        }
        const auto kept = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, hits.size()));
        std::partial_sort(hits.begin(), hits.begin() + kept, hits.end(), [](const auto& a, const auto& b) {
            return a.dist2 < b.dist2 || (a.dist2 == b.dist2 && a.position < b.position);
        });
        hits.resize(static_cast<std::size_t>(kept));
    }
}

void MatrixSearch::min_reach(std::span<const double> queries, std::uint64_t count, double r2,
                             std::span<const double> start, std::span<double> reach) const {
    std::vector<ReachSoFar> so_far(count);
    std::vector<double> bound(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        so_far[i].best = std::isnan(start[i]) ? kInf : start[i];
        so_far[i].exact = start[i];
        bound[i] = std::min(so_far[i].best, r2);
    }
    if (!std::isnan(r2)) {
        for_each_estimate(queries, count, bound, [&](std::uint64_t i, std::uint64_t p, double lower, double upper) {
            const double threshold = index.value_at(p);
            if (std::isnan(threshold)) {
                return;
            }
            ReachSoFar& own = so_far[i];
            if (upper <= r2 && std::max(threshold, upper) < own.best) {
                own.best = std::max(threshold, upper);
                bound[i] = std::min(own.best, r2);
            }
            const double lower_reach = std::max(threshold, lower);
            if (!own.may_lower(lower_reach)) {
                return;
            }
            own.candidates.push_back({lower_reach, p});
            if (own.candidates.size() > kReachCandidates) {
                std::erase_if(own.candidates, [&](const Candidate& c) { return !own.may_lower(c.lower); });
                if (own.candidates.size() > kReachCandidates / 2) {
                    own.settle(index, queries.subspan(i * cols, cols), r2);
                    // No reach lies below 0: a query that has one (a copy of a core
                    // point) is done, and its later blocks are skipped.
                    bound[i] = own.exact == 0.0 ? -kInf : std::min(own.best, r2);
                }
            }
        });
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        so_far[i].settle(index, queries.subspan(i * cols, cols), r2);
        reach[i] = so_far[i].exact;
    }
}

void MatrixSearch::reach_sources(std::span<const double> queries, std::uint64_t count, std::span<const double> reach,
                                 std::span<std::uint64_t> sources) const {
    // A source lies within the reach and has a value not above it: the candidates
    // are the points whose lower bound is within the reach; exact sums decide.
    std::vector<double> bound(reach.begin(), reach.end());
    for (double& b : bound) {
        b = std::isnan(b) ? -kInf : b;
    }
    std::vector<std::vector<Candidate>> candidates(count);
    for_each_estimate(queries, count, bound, [&](std::uint64_t i, std::uint64_t p, double lower, double) {
        if (index.value_at(p) <= reach[i]) {
            candidates[i].push_back({lower, p});
        }
    });
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const double> query = queries.subspan(i * cols, cols);
        std::uint64_t found = PointIndex::kNoPosition;
        double found_dist2 = 0.0;
        for (const Candidate& c : candidates[i]) {
            const double d2 = index.dist2_to(query, c.position);
            if (d2 <= reach[i] && std::max(d2, index.value_at(c.position)) == reach[i] &&
                (found == PointIndex::kNoPosition || index.comes_first(c.position, d2, found, found_dist2))) {
                found = c.position;
                found_dist2 = d2;
            }
        }
        sources[i] = found;
    }
}

}  // namespace qeldo
