// Saving a detector and making it again: the same scores and predictions, the same
// settings when unfitted, and states that cannot be a detector's refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qeldo/messages.hpp"
#include "qeldo/qeldo.hpp"
#include "run_helpers.hpp"
#include "seeded_data.hpp"

namespace {

using namespace run_helpers;
using namespace seeded;

class SavedStateRoundTrip : public ::testing::TestWithParam<RandomCase> {};

TEST_P(SavedStateRoundTrip, RoundTripScoresAndPredictsIdentically) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    qeldo::QELDO original(eps_space, c.min_pts);
    original.fit(x.values, x.rows, x.cols, silent());

    const qeldo::SavedState state = original.saved_state();
    ASSERT_TRUE(state.checksum.has_value());
    // With its checksum, and as a state saved before there were checksums.
    qeldo::SavedState unchecked = state;
    unchecked.checksum.reset();
    for (const qeldo::SavedState& saved : {state, unchecked}) {
        const qeldo::QELDO restored = qeldo::QELDO::from_saved_state(saved);
        EXPECT_TRUE(identical(restored.outlierness_score, original.outlierness_score));
        EXPECT_TRUE(identical(restored.predict(queries.values, queries.rows, queries.cols, silent()),
                              original.predict(queries.values, queries.rows, queries.cols, silent())));
        EXPECT_TRUE(identical(restored.predict(x.values, x.rows, x.cols, silent()), original.outlierness_score));

        const qeldo::SavedState again = restored.saved_state();
        EXPECT_EQ(again.eps_space, state.eps_space);
        EXPECT_EQ(again.min_pts, state.min_pts);
        EXPECT_EQ(again.scale, state.scale);
        EXPECT_EQ(std::tie(again.rows, again.cols), std::tie(state.rows, state.cols));
        EXPECT_TRUE(identical(again.points, state.points));
        EXPECT_EQ(again.float_points, state.float_points);
        EXPECT_TRUE(identical(again.core_threshold, state.core_threshold));
        EXPECT_EQ(again.checksum, state.checksum);
    }
}

// The last two cases cover a detector made with kNoMinPts and one with a min_pts of 0, settings
// that must survive saving as well. GoogleTest needs a distinct name for each case, which
// case_name supplies.
INSTANTIATE_TEST_SUITE_P(Seeded, SavedStateRoundTrip,
                         ::testing::Values(RandomCase{601, 500, 3, 5, Kind::Clustered, 10},
                                           RandomCase{602, 300, 2, 3, Kind::Grid, 6},
                                           RandomCase{603, 200, 2, 2, Kind::Huge, 8},
                                           RandomCase{604, 40, 3, kNoMinPts, Kind::Gaussian, 3},
                                           RandomCase{605, 1, 1, 0, Kind::Gaussian, 2}),
                         [](const auto& info) { return case_name(info.param); });

TEST(SavedStateUnfitted, RoundTripGivesAnUnfittedDetectorWithTheSameSettings) {
    const Drawn d = draw(RandomCase{606, 200, 2, 3, Kind::Clustered, 7});
    const qeldo::QELDO original(d.eps_space, 3);
    // Not const, unlike the original, because it is fitted further down.
    qeldo::QELDO restored = qeldo::QELDO::from_saved_state(original.saved_state());
    EXPECT_EQ(restored.get_eps_space(), original.get_eps_space());
    EXPECT_EQ(restored.get_min_pts(), 3u);
    EXPECT_TRUE(restored.outlierness_score.empty());
    // Has to come before the fit below: it shows that loading an unfitted state does not leave the
    // detector looking fitted.
    EXPECT_THROW(restored.predict(d.queries.values, d.queries.rows, d.queries.cols, silent()), std::logic_error);

    // A detector that never went through a saved state is the reference, so equal scores show that
    // the restored settings also act the same in a fit.
    qeldo::QELDO fresh(d.eps_space, 3);
    EXPECT_TRUE(identical(restored.fit_predict(d.x.values, d.x.rows, d.x.cols, silent()),
                          fresh.fit_predict(d.x.values, d.x.rows, d.x.cols, silent())));
}

// One named edit to a state, made in place. The name becomes part of the test's name, so it must
// be unique within its suite and hold only letters, digits or underscores.
struct Corruption {
    const char* name;
    std::function<void(qeldo::SavedState&)> apply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Corruption. Without it a failure would show the parameter as raw bytes.
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class SavedStateRefused : public ::testing::TestWithParam<Corruption> {};

// Points that are floats, which the state holds as floats.
qeldo::SavedState line_state() {
    const Points x = line({0, 1, 2, 10, 11, 30});
    qeldo::QELDO detector(std::vector<double>{0.5, 1.5, 4}, 1);
    detector.fit(x.values, x.rows, x.cols, silent());
    return detector.saved_state();
}

// The same state with its points as doubles, as a state of points that are not
// floats holds them: it loads as it is, checksum included.
qeldo::SavedState with_double_points(qeldo::SavedState state) {
    state.points.assign(state.float_points.begin(), state.float_points.end());
    state.float_points.clear();
    return state;
}

// Without a checksum, as a state saved before there were any: what is checked
// besides it must refuse these alone.
TEST_P(SavedStateRefused, WithInvalidArgument) {
    qeldo::SavedState state = with_double_points(line_state());
    state.checksum.reset();
    ASSERT_NO_THROW(qeldo::QELDO::from_saved_state(state));
    GetParam().apply(state);
    EXPECT_THROW(qeldo::QELDO::from_saved_state(std::move(state)), std::invalid_argument);
}

// The square of the largest radius after scaling: with the last radius 4 and a scale of 1 it is 4
// * 1 = 4, then 16. The radii must still be in order and not empty when this is called, since it
// takes the last one.
double largest_threshold(const qeldo::SavedState& s) {
    const double max_eps = s.eps_space.back() * s.scale;
    return max_eps * max_eps;
}

// Each entry breaks one rule. ScaleThree is finite and positive but must still be refused,
// ThresholdBeyondTheLargestRadius is over the limit by a single step of a double, so the check can
// allow no slack, and RadiiOutOfOrder turns 0.5, 1.5, 4 into 4, 1.5, 0.5.
INSTANTIATE_TEST_SUITE_P(
    States, SavedStateRefused,
    ::testing::Values(
        Corruption{"PointMissing", [](qeldo::SavedState& s) { s.points.pop_back(); }},
        Corruption{"RowOfPointsExtra", [](qeldo::SavedState& s) { s.points.push_back(0.5); }},
        Corruption{"NoColumns", [](qeldo::SavedState& s) { s.cols = 0; }},
        Corruption{"MoreRowsThanPoints", [](qeldo::SavedState& s) { s.rows += 1; }},
        Corruption{"PointsWithoutRows", [](qeldo::SavedState& s) { s.rows = 0; }},
        Corruption{"ThresholdMissing", [](qeldo::SavedState& s) { s.core_threshold.pop_back(); }},
        Corruption{"ScoreExtra", [](qeldo::SavedState& s) { s.outlierness_score.push_back(0.0); }},
        Corruption{"ScaleThree", [](qeldo::SavedState& s) { s.scale = 3.0; }},
        Corruption{"ScaleZero", [](qeldo::SavedState& s) { s.scale = 0.0; }},
        Corruption{"ScaleNegative", [](qeldo::SavedState& s) { s.scale = -0.5; }},
        Corruption{"ScaleInfinite", [](qeldo::SavedState& s) { s.scale = kInf; }},
        Corruption{"ScaleNaN", [](qeldo::SavedState& s) { s.scale = kNaN; }},
        Corruption{"ThresholdBeyondTheLargestRadius",
                   [](qeldo::SavedState& s) { s.core_threshold[0] = std::nextafter(largest_threshold(s), kInf); }},
        Corruption{"NegativeThreshold", [](qeldo::SavedState& s) { s.core_threshold[0] = -1.0; }},
        Corruption{"RadiiOutOfOrder", [](qeldo::SavedState& s) { std::swap(s.eps_space.front(), s.eps_space.back()); }},
        Corruption{"NegativeRadius", [](qeldo::SavedState& s) { s.eps_space.front() = -0.5; }},
        Corruption{"FittedWithoutRadii", [](qeldo::SavedState& s) { s.eps_space.clear(); }},
        Corruption{"NaNPoint", [](qeldo::SavedState& s) { s.points[2] = kNaN; }},
        Corruption{"InfinitePoint", [](qeldo::SavedState& s) { s.points[3] = -kInf; }},
        Corruption{"ScoreAboveOne", [](qeldo::SavedState& s) { s.outlierness_score[1] = 1.5; }},
        Corruption{"ScoreBelowZero", [](qeldo::SavedState& s) { s.outlierness_score[1] = -0.25; }},
        Corruption{"NaNScore", [](qeldo::SavedState& s) { s.outlierness_score[1] = kNaN; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Changes that leave a state valid in every other respect, so that only its checksum
// tells: each loads once the checksum is dropped, and is refused while it is there.
class SavedStateTampered : public ::testing::TestWithParam<Corruption> {};

TEST_P(SavedStateTampered, IsRefusedByItsChecksum) {
    qeldo::SavedState state = with_double_points(line_state());
    GetParam().apply(state);
    qeldo::SavedState unchecked = state;
    unchecked.checksum.reset();
    ASSERT_NO_THROW(qeldo::QELDO::from_saved_state(std::move(unchecked)));
    try {
        qeldo::QELDO::from_saved_state(std::move(state));
        ADD_FAILURE() << "the tampered state loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(qeldo::messages::kBadState) + "contents that do not match their checksum.");
    }
}

// Each edit must really change a value and stay within the other rules. ScoreChanged relies on the
// first score not being 0.5, which 1 - 0.5 would leave as it was, and PointMoved on a point other
// than 0. ChecksumChanged flips one bit of the checksum and leaves the contents right.
INSTANTIATE_TEST_SUITE_P(
    States, SavedStateTampered,
    ::testing::Values(
        // The points unchanged: a scale twice as large still matches their magnitude.
        Corruption{"ScaleDoubled", [](qeldo::SavedState& s) { s.scale *= 2.0; }},
        Corruption{"ScaleHalved", [](qeldo::SavedState& s) { s.scale /= 2.0; }},
        Corruption{"ScoreChanged", [](qeldo::SavedState& s) { s.outlierness_score[0] = 1.0 - s.outlierness_score[0]; }},
        Corruption{"ThresholdHalved", [](qeldo::SavedState& s) { s.core_threshold[1] /= 2.0; }},
        Corruption{"ThresholdToNever", [](qeldo::SavedState& s) { s.core_threshold[1] = kNaN; }},
        Corruption{"PointMoved", [](qeldo::SavedState& s) { s.points[1] = std::nextafter(s.points[1], 0.0); }},
        Corruption{"RadiusChanged", [](qeldo::SavedState& s) { s.eps_space.front() /= 2.0; }},
        Corruption{"MinPtsChanged", [](qeldo::SavedState& s) { s.min_pts += 1; }},
        Corruption{"ChecksumChanged", [](qeldo::SavedState& s) { *s.checksum ^= 1; }},
        Corruption{"UnfittedRadiusChanged",
                   [](qeldo::SavedState& s) {
                       // Replaces the whole state, checksum included, so the checksum is the one
                       // for radii 0.5 and 1.5 with a min_pts of 2 until the next line changes a
                       // radius.
                       s = qeldo::QELDO(std::vector<double>{0.5, 1.5}, 2).saved_state();
                       // Still above 0.5, so the radii stay in order and only the checksum can
                       // tell.
                       s.eps_space.back() = 2.5;
                   }},
        Corruption{"UnfittedMinPtsChanged",
                   [](qeldo::SavedState& s) {
                       s = qeldo::QELDO(std::vector<double>{0.5, 1.5}, 2).saved_state();
                       // A min_pts of 0 is a valid setting, so the state loads without its
                       // checksum.
                       s.min_pts = 0;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The checksum of a fixed state: a saved state must load on any machine and in any
// later build, so neither the byte order nor a change of the hash may move it, nor
// whether the points are saved as floats or as doubles.
TEST(SavedStateChecksum, IsTheSameEverywhere) {
    const qeldo::SavedState state = line_state();
    ASSERT_FALSE(state.float_points.empty());
    EXPECT_EQ(state.checksum, std::uint64_t{0x164797c49384f0dd});
    EXPECT_NO_THROW(qeldo::QELDO::from_saved_state(with_double_points(state)));
}

// The points' checks hold for points saved as floats too.
TEST(SavedStateRefused, FloatPointsChecked) {
    const qeldo::SavedState state = line_state();
    const std::vector<std::function<void(qeldo::SavedState&)>> corruptions{
        [](qeldo::SavedState& s) { s.float_points.pop_back(); },
        [](qeldo::SavedState& s) { s.float_points[2] = std::numeric_limits<float>::quiet_NaN(); },
        [](qeldo::SavedState& s) { s.float_points[0] = 4.0F; },  // beyond what the scale allows
        [](qeldo::SavedState& s) { s.points.assign(s.float_points.begin(), s.float_points.end()); },  // twice
    };
    for (const auto& corrupt : corruptions) {
        qeldo::SavedState corrupted = state;
        corrupted.checksum.reset();
        corrupt(corrupted);
        EXPECT_THROW(qeldo::QELDO::from_saved_state(std::move(corrupted)), std::invalid_argument);
    }
}

}  // namespace
