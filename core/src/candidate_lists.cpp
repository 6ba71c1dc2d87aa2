#include "qeldo/candidate_lists.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "qeldo/messages.hpp"

namespace qeldo {

void check_candidates(const CandidateRows& candidates, std::uint64_t points, std::uint64_t stored_rows) {
    if (candidates.width == 0
            ? !candidates.rows.empty() || points > 0
            : candidates.rows.size() % candidates.width != 0 || candidates.rows.size() / candidates.width != points) {
        throw std::invalid_argument(messages::kCandidateShape);
    }
    // Compared as unsigned: a row number at or past the stored rows, and no other,
    // lies at or past them. Negative entries are padding, skipped.
    for (const std::int64_t row : candidates.rows) {
        if (row >= 0 && static_cast<std::uint64_t>(row) >= stored_rows) {
            throw std::invalid_argument(messages::kCandidateRow);
        }
    }
}

std::vector<std::uint64_t> candidate_positions(const CandidateRows& candidates, std::uint64_t first_point,
                                               std::uint64_t count, std::span<const std::uint64_t> position_of) {
    const std::uint64_t width = candidates.width;
    std::vector<std::uint64_t> positions(count * width);
    for (std::uint64_t t = 0; t < count * width; ++t) {
        const std::int64_t row = candidates.rows[first_point * width + t];
        positions[t] = row < 0 ? PointIndex::kNoPosition : position_of[static_cast<std::uint64_t>(row)];
    }
    return positions;
}

template <Coordinate Value>
void nearest_candidates(std::span<const Value> data, std::uint64_t cols, double scale, const CandidateRows& candidates,
                        std::uint64_t point, std::uint64_t k, std::vector<PointIndex::Hit>& nearest) {
    const std::span<const Value> query = data.subspan(point * cols, cols);
    nearest.clear();
    nearest.push_back({0.0, point});
    for (const std::int64_t proposed : candidates.rows.subspan(point * candidates.width, candidates.width)) {
        if (proposed >= 0 && static_cast<std::uint64_t>(proposed) != point) {
            nearest.push_back({0.0, static_cast<std::uint64_t>(proposed)});
        }
    }
    // Each row once, however often it is proposed: sorting keeps this O(w log w) for
    // w candidates, where a scan per candidate would make wide lists quadratic.
    std::sort(nearest.begin(), nearest.end(), [](const auto& a, const auto& b) { return a.position < b.position; });
    nearest.erase(std::unique(nearest.begin(), nearest.end(),
                              [](const auto& a, const auto& b) { return a.position == b.position; }),
                  nearest.end());
    for (PointIndex::Hit& hit : nearest) {
        // Scaling by a power of two is exact, so these are the index's stored values,
        // and the sum runs over the axes in the index's order; the point itself stays 0.
        double sum = 0.0;
        for (std::uint64_t a = 0; hit.position != point && a < cols; ++a) {
            const double diff =
                static_cast<double>(query[a]) * scale - static_cast<double>(data[hit.position * cols + a]) * scale;
            sum += diff * diff;
        }
        hit.dist2 = sum;
    }
    const auto first = [](const PointIndex::Hit& a, const PointIndex::Hit& b) {
        return a.dist2 < b.dist2 || (a.dist2 == b.dist2 && a.position < b.position);
    };
    const std::size_t kept = std::min<std::size_t>(k, nearest.size());
    std::partial_sort(nearest.begin(), nearest.begin() + static_cast<std::ptrdiff_t>(kept), nearest.end(), first);
    nearest.resize(kept);
}

template void nearest_candidates(std::span<const double>, std::uint64_t, double, const CandidateRows&, std::uint64_t,
                                 std::uint64_t, std::vector<PointIndex::Hit>&);
template void nearest_candidates(std::span<const float>, std::uint64_t, double, const CandidateRows&, std::uint64_t,
                                 std::uint64_t, std::vector<PointIndex::Hit>&);

void listed_reach(const PointIndex& index, std::span<const double> queries, std::span<const std::uint64_t> listed,
                  std::uint64_t width, std::span<const double> start, double r2, std::span<double> reach,
                  std::span<std::uint64_t> sources) {
    const std::uint64_t count = start.size();
    std::vector<std::uint64_t> query_of;
    std::vector<std::uint64_t> positions;
    for (std::uint64_t i = 0; i < count; ++i) {
        for (const std::uint64_t p : listed.subspan(i * width, width)) {
            if (p != PointIndex::kNoPosition &&
                !std::isnan(index.value_at(p))) {  // a point with no threshold reaches nothing
                query_of.push_back(i);
                positions.push_back(p);
            }
        }
    }
    std::vector<double> dist2(positions.size());
    index.dist2_many(queries, query_of, positions, dist2);
    std::size_t first = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t last = first;
        double best = start[i];
        for (; last < positions.size() && query_of[last] == i; ++last) {
            const double via = std::max(index.value_at(positions[last]), dist2[last]);
            if (dist2[last] <= r2 && (std::isnan(best) || via < best)) {
                best = via;
            }
        }
        std::uint64_t source = PointIndex::kNoPosition;
        double source_dist2 = 0.0;
        for (std::size_t t = first; t < last; ++t) {
            const bool attains = dist2[t] <= r2 && std::max(index.value_at(positions[t]), dist2[t]) == best;
            if (attains && (source == PointIndex::kNoPosition ||
                            index.comes_first(positions[t], dist2[t], source, source_dist2))) {
                source = positions[t];
                source_dist2 = dist2[t];
            }
        }
        reach[i] = best;
        sources[i] = source;
        first = last;
    }
}

}  // namespace qeldo
