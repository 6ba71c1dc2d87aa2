// Saving a detector and making it again: the searches are not repeated, only the
// index is rebuilt, which is deterministic and so gives the same index as the fit's.
#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "qeldo/messages.hpp"
#include "qeldo/qeldo.hpp"
#include "qeldo/scaling.hpp"
#include "qeldo/word_hash.hpp"

namespace qeldo {

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::invalid_argument(std::string(messages::kBadState) + what + ".");
    }
}

bool is_power_of_two(double v) {
    int exponent = 0;
    return std::isfinite(v) && v > 0.0 && std::frexp(v, &exponent) == 0.5;
}

// Thresholds are squared distances within the largest radius, or NaN for never.
bool thresholds_fit(const std::vector<double>& thresholds, double max_eps2) {
    return std::all_of(thresholds.begin(), thresholds.end(),
                       [&](double t) { return std::isnan(t) || (t >= 0.0 && t <= max_eps2); });
}

bool is_permutation(const std::vector<std::uint64_t>& order) {
    std::vector<bool> seen(order.size(), false);
    for (const std::uint64_t row : order) {
        if (row >= order.size() || seen[row]) {
            return false;
        }
        seen[row] = true;
    }
    return true;
}

// Every field a loaded detector takes as it is, each list after its length, in a
// fixed order; `order` is left out, as any layout gives the same results. Points
// saved as floats count as the doubles they equal: the checksum does not depend on
// how they were saved.
std::uint64_t checksum_of(const SavedState& s) {
    WordHash hash;
    auto add_all = [&](const auto& values) {
        hash.add(static_cast<std::uint64_t>(values.size()));
        for (const auto v : values) {
            hash.add(static_cast<double>(v));
        }
    };
    add_all(s.eps_space);
    hash.add(s.min_pts);
    hash.add(s.scale);
    hash.add(s.rows);
    hash.add(s.cols);
    if (s.float_points.empty()) {
        add_all(s.points);
    } else {
        add_all(s.float_points);
    }
    add_all(s.core_threshold);
    add_all(s.outlierness_score);
    return hash.value();
}

// The points' shape, values and magnitude, as a fit stores them.
template <Coordinate Value>
void require_points(std::span<const Value> points, const SavedState& state) {
    require(state.cols > 0 && points.size() / state.cols == state.rows && points.size() % state.cols == 0,
            "points of another shape");
    require(std::all_of(points.begin(), points.end(), [](Value v) { return std::isfinite(v); }), "non-finite points");
    // A fit stores its points times the scale that their own magnitude calls for.
    require(power_of_two_scale(largest_magnitude(points) / state.scale) == state.scale,
            "points whose magnitude does not match the scale");
}

// The index over the saved (scaled) points; a saved layout spares the partitioning.
template <Coordinate Value>
std::unique_ptr<PointIndex> saved_index(std::span<const Value> points, SavedState& state) {
    if (state.order.empty()) {
        return std::make_unique<PointIndex>(points, state.rows, state.cols, 1.0);
    }
    require(state.order.size() == state.rows && is_permutation(state.order), "a layout that is no order of the rows");
    return std::make_unique<PointIndex>(points, state.rows, state.cols, 1.0, std::move(state.order));
}

// Last of the checks, so that a state built by hand learns first what else is wrong.
void require_checksum(const SavedState& state) {
    require(!state.checksum || *state.checksum == checksum_of(state), "contents that do not match their checksum");
}

}  // namespace

SavedState QELDO::saved_state() const {
    SavedState state{eps_space, min_pts, scale, 0, 0, {}, {}, {}, {}, {}, std::nullopt};
    if (index) {
        state.rows = index->size();
        state.cols = index->dims();
        if (index->compact()) {
            state.float_points = points_by_row<float>();
        } else {
            state.points = points_by_row<double>();
        }
        state.core_threshold = thresholds_by_row();
        state.outlierness_score = outlierness_score;
        const auto order = index->row_order();
        state.order.assign(order.begin(), order.end());
    }
    state.checksum = checksum_of(state);
    return state;
}

QELDO QELDO::from_saved_state(SavedState state) {
    QELDO detector(state.eps_space, state.min_pts);  // screens the radius values
    require(std::is_sorted(state.eps_space.begin(), state.eps_space.end()), "radius values out of order");
    if (state.rows == 0) {
        require(state.cols == 0 && state.points.empty() && state.float_points.empty() && state.core_threshold.empty() &&
                    state.outlierness_score.empty() && state.order.empty(),
                "points in an unfitted detector");
        require_checksum(state);
        return detector;
    }
    require(!state.eps_space.empty(), "a fitted detector without radius values");
    require(is_power_of_two(state.scale), "a scale that is not a power of two");
    require(state.points.empty() || state.float_points.empty(), "points saved twice");
    const bool as_floats = !state.float_points.empty();
    if (as_floats) {
        require_points(std::span<const float>(state.float_points), state);
    } else {
        require_points(std::span<const double>(state.points), state);
    }
    require(state.core_threshold.size() == state.rows && state.outlierness_score.size() == state.rows,
            "one threshold and one score per point");
    require(std::all_of(state.outlierness_score.begin(), state.outlierness_score.end(),
                        [](double v) { return v >= 0.0 && v <= 1.0; }),
            "scores outside [0, 1]");

    detector.scale = state.scale;
    detector.max_eps = detector.eps_space.back() * detector.scale;
    require(thresholds_fit(state.core_threshold, detector.max_eps * detector.max_eps),
            "thresholds beyond the largest radius");
    require_checksum(state);
    // The points are stored scaled already.
    detector.index = as_floats ? saved_index(std::span<const float>(state.float_points), state)
                               : saved_index(std::span<const double>(state.points), state);
    detector.index->set_values(detector.index->to_positions(state.core_threshold));
    detector.outlierness_score = std::move(state.outlierness_score);
    return detector;
}

}  // namespace qeldo
