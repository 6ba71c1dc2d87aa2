#include "qeldo/product_blocks.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>

namespace qeldo {

namespace {

// Points per run: the index's compact nodes this small are most often pieces of
// one cluster, and consecutive positions, which the products read fast.
constexpr std::uint64_t kRun = 64;

// The index's compact runs of positions, each with the mean of its points and the
// squared distance of its farthest point from that mean.
struct Runs {
    std::uint64_t cols;
    std::vector<std::uint64_t> starts;  // as PointIndex::node_runs gives them
    std::vector<double> centre;         // centre[run * cols + a]
    std::vector<double> width2;         // per run, its farthest point's squared distance from its centre
    double typical_width2 = 0.0;        // the median width of the index's nodes of at most kRun points

    std::uint64_t size(std::uint64_t run) const { return starts[run + 1] - starts[run]; }
    const double* centre_of(std::uint64_t run) const { return centre.data() + run * cols; }
};

// The centres and widths of the runs that begin at `starts`.
Runs measured_runs(const PointIndex& index, std::vector<std::uint64_t> starts) {
    Runs runs{index.dims(), std::move(starts), {}, {}};
    const std::uint64_t cols = runs.cols;
    const std::uint64_t count = runs.starts.size() - 1;
    runs.centre.resize(count * cols);
    std::vector<double> dist2(index.size(), 0.0);
    for (std::uint64_t a = 0; a < cols; ++a) {
        index.with_axis(a, [&](const auto* axis) {
            for (std::uint64_t run = 0; run < count; ++run) {
                double sum = 0.0;
                for (std::uint64_t p = runs.starts[run]; p < runs.starts[run + 1]; ++p) {
                    sum += static_cast<double>(axis[p]);
                }
                const double mean = sum / static_cast<double>(runs.size(run));
                runs.centre[run * cols + a] = mean;
                for (std::uint64_t p = runs.starts[run]; p < runs.starts[run + 1]; ++p) {
                    const double from_mean = static_cast<double>(axis[p]) - mean;
                    dist2[p] += from_mean * from_mean;
                }
            }
        });
    }
    runs.width2.resize(count);
    for (std::uint64_t run = 0; run < count; ++run) {
        runs.width2[run] = *std::max_element(dist2.begin() + static_cast<std::ptrdiff_t>(runs.starts[run]),
                                             dist2.begin() + static_cast<std::ptrdiff_t>(runs.starts[run + 1]));
    }
    return runs;
}

double median_width2(const Runs& runs) {
    std::vector<double> widths = runs.width2;
    const auto median = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
    std::nth_element(widths.begin(), median, widths.end());
    return *median;
}

// The index's compact nodes of at most `most` points, except that one over twice as
// wide as the median node of at most kRun points is taken as such nodes, and any of
// those over twice as wide as their median point by point: the tree's median
// splits leave some of its nodes holding pieces of two clusters, which no grouping
// of whole nodes parts. The rest stay long runs of consecutive positions, which
// the products read fast. In many dimensions a piece of a cluster is about as wide
// as the cluster, in few a node of `most` points is a few times wider than one of
// kRun; either way, a node that holds two clusters is wider still.
Runs compact_runs(const PointIndex& index, std::uint64_t most) {
    const Runs nodes = measured_runs(index, index.node_runs(most));
    const Runs small = measured_runs(index, index.node_runs(kRun));  // each within one of `nodes`
    const double small_width2 = median_width2(small);
    std::vector<std::uint64_t> starts;
    std::uint64_t run = 0;
    for (std::uint64_t node = 0; node + 1 < nodes.starts.size(); ++node) {
        if (!(nodes.width2[node] > 4.0 * small_width2)) {
            starts.push_back(nodes.starts[node]);
            continue;
        }
        for (; small.starts[run] < nodes.starts[node]; ++run) {
        }
        for (; small.starts[run] < nodes.starts[node + 1]; ++run) {
            const bool wide = small.width2[run] > 4.0 * small_width2;
            for (std::uint64_t p = small.starts[run]; p < small.starts[run + 1] && (wide || p == small.starts[run]);
                 ++p) {
                starts.push_back(p);
            }
        }
    }
    starts.push_back(index.size());
    Runs runs = measured_runs(index, std::move(starts));
    runs.typical_width2 = small_width2;
    return runs;
}

double dist2(const double* x, const double* y, std::uint64_t cols) {
    double sum = 0.0;
    for (std::uint64_t a = 0; a < cols; ++a) {
        sum += (x[a] - y[a]) * (x[a] - y[a]);
    }
    return sum;
}

// The run of `group` whose centre lies farthest from `from`.
std::uint64_t farthest(const Runs& runs, std::span<const std::uint64_t> group, const double* from) {
    std::uint64_t best = group[0];
    double best_dist2 = -1.0;
    for (const std::uint64_t run : group) {
        const double d2 = dist2(runs.centre_of(run), from, runs.cols);
        if (d2 > best_dist2) {
            best = run;
            best_dist2 = d2;
        }
    }
    return best;
}

// How a group of runs is cut in two: along the line through two of its centres far
// apart, which in many dimensions separates clusters that no single axis does.
struct Cut {
    std::vector<double> along;  // per run of the group, its centre's projection on the line
    double span2;               // the squared distance between the two centres
};

Cut cut_of(const Runs& runs, std::span<const std::uint64_t> group) {
    const std::uint64_t cols = runs.cols;
    std::vector<double> mean(cols, 0.0);
    for (const std::uint64_t run : group) {
        for (std::uint64_t a = 0; a < cols; ++a) {
            mean[a] += runs.centre_of(run)[a] / static_cast<double>(group.size());
        }
    }
    const double* end0 = runs.centre_of(farthest(runs, group, mean.data()));
    const double* end1 = runs.centre_of(farthest(runs, group, end0));
    Cut cut{std::vector<double>(group.size(), 0.0), dist2(end0, end1, cols)};
    for (std::size_t t = 0; t < group.size(); ++t) {
        for (std::uint64_t a = 0; a < cols; ++a) {
            cut.along[t] += (runs.centre_of(group[t])[a] - end0[a]) * (end1[a] - end0[a]);
        }
    }
    return cut;
}

// Whether a group spans more than twice a typical run's width: then it holds
// groups of points apart, whose pairs of blocks the products could skip, and is
// cut even when it would fit in one block.
bool spread_out(const Runs& runs, const Cut& cut) { return cut.span2 > 4.0 * runs.typical_width2; }

// The squared distance along the cut's line between the centres before `upper` in
// `order` and those from it on.
double gap2(const Cut& cut, std::span<const std::size_t> order, std::size_t upper) {
    const double apart = cut.along[order[upper]] - cut.along[order[upper - 1]];
    return apart * apart / cut.span2;
}

// Where the widest gap between consecutive centres along the cut's line lies, of
// those whose middle falls in the central half of the centres' range: so that a
// split falls between clusters rather than through one, and leaves neither part
// small where the centres spread evenly. 0 where the centres coincide.
std::size_t widest_central_gap(const Cut& cut, std::span<const std::size_t> order) {
    const double lo = cut.along[order.front()];
    const double range = cut.along[order.back()] - lo;
    std::size_t widest = 0;
    double widest_gap = 0.0;
    for (std::size_t t = 1; t < order.size(); ++t) {
        const double gap = cut.along[order[t]] - cut.along[order[t - 1]];
        const double middle = cut.along[order[t - 1]] + gap / 2 - lo;
        if (middle >= range / 4 && middle <= range - range / 4 && gap > widest_gap) {
            widest = t;
            widest_gap = gap;
        }
    }
    return widest;
}

// Points in the runs of `group` at the first `upper` places of `order`.
std::uint64_t points_before(const Runs& runs, std::span<const std::uint64_t> group, std::span<const std::size_t> order,
                            std::size_t upper) {
    std::uint64_t points = 0;
    for (std::size_t t = 0; t < upper; ++t) {
        points += runs.size(group[order[t]]);
    }
    return points;
}

// Where a spread-out group is cut, at the widest central gap along its line, or 0:
// not where a part would hold under 1/8 of a block and lie within twice a run's
// typical width of the other. Many small blocks, as data spread along a line would
// give, cost more in bounds per block than the products they skip; but a small
// group apart from the rest (a cluster's edge that the index's nodes cut off)
// would widen any block it joined, and is cut off while `small_parts_left` allows.
std::size_t gap_split(const Runs& runs, std::span<const std::uint64_t> group, const Cut& cut,
                      std::span<const std::size_t> order, std::uint64_t most, std::uint64_t& small_parts_left) {
    if (!(cut.span2 > 0.0) || !spread_out(runs, cut)) {
        return 0;
    }
    const std::size_t upper = widest_central_gap(cut, order);
    if (upper == 0) {  // the centres' spread underflowed
        return 0;
    }
    const std::uint64_t below = points_before(runs, group, order, upper);
    const std::uint64_t above = points_before(runs, group, order, order.size()) - below;
    if (std::min(below, above) >= std::max<std::uint64_t>(most / 8, 1)) {
        return upper;
    }
    if (small_parts_left == 0 || !(gap2(cut, order, upper) > 4.0 * runs.typical_width2)) {
        return 0;
    }
    --small_parts_left;
    return upper;
}

// Where a group of `points` points is cut into parts of whole blocks of nearly
// equal size, so that blocks are not needlessly small.
std::size_t even_split(const Runs& runs, std::span<const std::uint64_t> group, std::span<const std::size_t> order,
                       std::uint64_t points, std::uint64_t most) {
    const std::uint64_t blocks = (points + most - 1) / most;
    const std::uint64_t lower_points = points * (blocks / 2) / blocks;
    std::size_t upper = 0;
    for (std::uint64_t below = 0; upper < order.size() && below < lower_points; ++upper) {
        below += runs.size(group[order[upper]]);
    }
    return upper;
}

// Reorders `group` along its cut and returns where its upper part begins, or 0 to
// leave it whole: at a gap where it is spread out, else evenly where it holds over
// `most` points.
std::size_t split_group(const Runs& runs, std::span<std::uint64_t> group, std::uint64_t points, std::uint64_t most,
                        std::uint64_t& small_parts_left) {
    const Cut cut = cut_of(runs, group);
    std::vector<std::size_t> order(group.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return cut.along[x] < cut.along[y]; });
    std::size_t upper = gap_split(runs, group, cut, order, most, small_parts_left);
    if (upper == 0 && points > most) {
        upper = even_split(runs, group, order, points, most);
    }
    if (upper == 0 || upper == order.size()) {
        return points > most ? group.size() / 2 : 0;
    }
    std::vector<std::uint64_t> sorted(group.size());
    for (std::size_t t = 0; t < order.size(); ++t) {
        sorted[t] = group[order[t]];
    }
    std::copy(sorted.begin(), sorted.end(), group.begin());
    return upper;
}

// Adds the runs of `group` to `blocks` as one block, in order of position, with
// runs that follow one another as one range.
void append_block(const Runs& runs, std::span<std::uint64_t> group, ProductBlocks& blocks) {
    std::sort(group.begin(), group.end());
    blocks.starts.push_back(blocks.positions.size());
    blocks.range_starts.push_back(blocks.ranges.size());
    for (const std::uint64_t run : group) {
        for (std::uint64_t p = runs.starts[run]; p < runs.starts[run + 1]; ++p) {
            blocks.positions.push_back(static_cast<std::uint32_t>(p));
        }
        if (blocks.ranges.size() > blocks.range_starts.back() && blocks.ranges.back().end == runs.starts[run]) {
            blocks.ranges.back().end = runs.starts[run + 1];
        } else {
            blocks.ranges.push_back({runs.starts[run], runs.starts[run + 1]});
        }
    }
}

}  // namespace

ProductBlocks product_blocks(const PointIndex& index, std::uint64_t most, const std::function<void()>& check_stop) {
    if (index.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("The matrix products take at most 2**32 - 1 points.");
    }
    const Runs runs = compact_runs(index, most);
    std::vector<std::uint64_t> group(runs.starts.size() - 1);
    std::iota(group.begin(), group.end(), std::uint64_t{0});
    ProductBlocks blocks;
    blocks.positions.reserve(index.size());
    // Ranges of `group` still to split, the lower part of each split next.
    std::vector<std::pair<std::size_t, std::size_t>> pending;
    // Small blocks cut off for lying apart, at most one for each block's worth of
    // points: every other block holds at least an eighth of one, so that there are
    // at most 9 n / most blocks, and pairs of them, whatever the data.
    std::uint64_t small_parts_left = index.size() / most + 1;
    if (!group.empty()) {
        pending.emplace_back(0, group.size());
    }
    while (!pending.empty()) {
        if (check_stop) {
            check_stop();
        }
        const auto [first, last] = pending.back();
        pending.pop_back();
        const std::span<std::uint64_t> part(group.data() + first, last - first);
        std::uint64_t points = 0;
        for (const std::uint64_t run : part) {
            points += runs.size(run);
        }
        const std::size_t upper = part.size() > 1 ? split_group(runs, part, points, most, small_parts_left) : 0;
        if (upper > 0) {
            pending.emplace_back(first + upper, last);
            pending.emplace_back(first, first + upper);
            continue;
        }
        append_block(runs, part, blocks);
    }
    blocks.starts.push_back(blocks.positions.size());
    blocks.range_starts.push_back(blocks.ranges.size());
    return blocks;
}

}  // namespace qeldo
