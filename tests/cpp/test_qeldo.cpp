/*
 * Compares the detector's fitted and predicted scores, bit for bit, with hand-worked results, with
 * a direct reference and with a graph-based pipeline. Seeded sources draw points, radii and
 * queries; a detector is fitted on them first, since predict works from the state the fit leaves
 * behind. Further tests make calls that must be refused and check that this state survives, then
 * refit and move detectors. The last ones capture standard output and take the progress bars
 * apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cout_capture.hpp"
#include "graph_reference.hpp"
#include "qeldo/messages.hpp"
#include "qeldo/qeldo.hpp"
#include "seeded_data.hpp"

namespace {

using namespace seeded;

// Uses a detector of its own, so the scores it returns cannot depend on an earlier fit of the
// detector under test.
std::vector<double> fit_scores(std::span<const double> eps_space, std::uint64_t min_pts, const Points& x) {
    qeldo::QELDO detector(eps_space, min_pts);
    return detector.fit_predict(x.values, x.rows, x.cols);
}

// Two points whose squared distance rounds to exactly the largest finite double: a
// real threshold, which must not be mistaken for "core at no radius".
TEST(QeldoOverflow, LargestFiniteSquaredDistanceIsARealThreshold) {
    // The square of `root` alone may fall just short of the largest double. The last coordinate
    // squares to 2.25 * 2^970, slightly more than the spacing of 2^971 between doubles of that
    // size, which is enough to lift the sum onto it.
    const double root = std::sqrt(std::numeric_limits<double>::max());
    const std::vector<double> x{0, 0, root, 1.5 * std::ldexp(1.0, 485)};
    // Checks the premise: if the sum rounded to anything else, the test below would not exercise
    // the limit.
    ASSERT_EQ((x[2] * x[2]) + (x[3] * x[3]), std::numeric_limits<double>::max());
    CoutCapture quiet;

    // Radius 1 is too small and the infinite one reaches, so one of two radius values lies below
    // the threshold: 0.5 for both points.
    EXPECT_EQ(qeldo::qeldo(x, 2, 2, std::vector<double>{1, kInf}, 1), (std::vector<double>{0.5, 0.5}));
    qeldo::QELDO detector(std::vector<double>{kInf}, 1);
    detector.fit(x, 2, 2);
    // The infinite radius is the only one and it reaches the new point, so no radius value fails
    // and the score is 0.
    EXPECT_EQ(detector.predict(std::vector<double>{0, 0}, 1, 2), std::vector<double>{0});
}

// ---------------------------------------------------------------------------
// Progress output.

const std::string& kGraphCaption = qeldo::captions::kSearch;
const std::string& kSweepCaption = qeldo::captions::kSweep;
const std::string& kPredictCaption = qeldo::captions::kPredict;

// Every bar is one '\n'-ended line whose drawings are separated by '\r'. How many
// intermediate drawings appear depends on timing; the completed last one does not.
void expect_completed_bars(const std::string& out, const std::vector<std::string>& captions) {
    // Splits twice, first into bars at '\n', then into drawings at '\r'. The number of bars and
    // their order must match `captions`; the number of drawings is left open.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    // `start` sits just past the last line feed, so it equals the size only if nothing follows
    // that line feed. An empty output passes this check too, with no bars.
    EXPECT_EQ(start, out.size()) << "output after the last line feed: " << out.substr(start);
    ASSERT_EQ(lines.size(), captions.size()) << out;

    const std::string full = " [" + std::string(20, '=') + "] 100% (";
    const std::string tail = " it/s)" + std::string(11, ' ');
    for (std::size_t b = 0; b < lines.size(); ++b) {
        SCOPED_TRACE("bar " + std::to_string(b));
        const std::string& bar = lines[b];
        ASSERT_FALSE(bar.empty());
        // The split below drops whatever follows the last '\r', so a bar that did not end in one
        // could hide text.
        EXPECT_EQ(bar.back(), '\r');
        std::vector<std::string> drawings;
        std::size_t from = 0;
        for (std::size_t cr = bar.find('\r'); cr != std::string::npos; cr = bar.find('\r', from)) {
            drawings.push_back(bar.substr(from, cr - from));
            from = cr + 1;
        }
        ASSERT_FALSE(drawings.empty());
        for (const std::string& d : drawings) {
            // Holds for intermediate drawings as well: a drawing from another bar in the same line
            // would show up here.
            EXPECT_TRUE(d.starts_with(captions[b] + " [")) << d;
        }
        // Start and end are checked separately because the rate between them depends on timing.
        EXPECT_TRUE(drawings.back().starts_with(captions[b] + full)) << drawings.back();
        EXPECT_TRUE(drawings.back().ends_with(tail)) << drawings.back();
    }
}

// ---------------------------------------------------------------------------
// Small hand-worked cases on a line.

struct Example {
    // A score is the share of radius values too small for the point. In "FarPoint" the point 10
    // has its nearest neighbour at distance 8, so 0.5 and 1.5 fail and 10 works: 2 of 3. `scores`
    // belongs to `points` and `predicted` to `queries`, in the same order.
    const char* name;
    std::vector<double> points;
    std::vector<double> eps_space;
    std::uint64_t min_pts;
    std::vector<double> scores;
    std::vector<double> queries;
    std::vector<double> predicted;
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

class QeldoWorkedExample : public ::testing::TestWithParam<Example> {};

// The returned scores and the ones stored in the detector must both match. The prediction then
// runs on the fit made by the first check, so the order of the three checks matters.
TEST_P(QeldoWorkedExample, FitAndPredictGiveHandComputedScores) {
    const Example& e = GetParam();
    const Points x = line(e.points);
    qeldo::QELDO detector(e.eps_space, e.min_pts);

    EXPECT_EQ(detector.fit_predict(x.values, x.rows, x.cols), e.scores);
    EXPECT_EQ(detector.outlierness_score, e.scores);
    EXPECT_EQ(detector.predict(e.queries, e.queries.size(), 1), e.predicted);
}

// Written as divisions so that they are the same doubles as a count divided by the number of
// radius values; a rounded decimal would fail the exact comparison.
const double third = 1.0 / 3;
const double two_thirds = 2.0 / 3;

// Repeated radius values count separately. In "RepeatedRadiusCountsTwice" the point 3 is core from
// radius 2 on, and both values of 1 lie below that: 2 of 3. The order of the radius values is
// free, as in "FarPoint".
INSTANTIATE_TEST_SUITE_P(
    Lines, QeldoWorkedExample,
    ::testing::Values(
        // Thresholds 1, 1, 1 and 64. 3 is reached from 2 at radius 1.5; 20 is exactly
        // the largest radius from 10; 30 and the tight far group reach nothing.
        Example{"FarPoint",
                {0, 1, 2, 10},
                {10, 0.5, 1.5},
                1,
                {third, third, third, two_thirds},
                {3, 20, 30, 100, 100.1, 100.2},
                {third, two_thirds, 1, 1, 1, 1}},
        // 4 has no other point within the largest radius: core nowhere, reached
        // nowhere, and as a non-core fitted point it reaches no new point either.
        Example{"NeverCore", {0, 1, 4}, {1, 2}, 1, {0, 0, 1}, {2, 4}, {0, 1}},
        // 3 lies exactly 2 from 1: core from radius 2 on, boundary included.
        Example{"CoreAtBoundary", {0, 1, 3}, {1, 2}, 1, {0, 0, 0.5}, {5, 6}, {0.5, 1}},
        // With `min_pts` 2 only 1 is core; 0 and 2 lie exactly the radius away from it.
        Example{"ReachedAtBoundary", {0, 1, 2, 4}, {1}, 2, {0, 0, 0, 1}, {0, 3}, {0, 1}},
        Example{"RepeatedRadiusCountsTwice", {0, 1, 3}, {1, 2, 1}, 1, {0, 0, two_thirds}, {5}, {two_thirds}},
        // Three of ten radius values lie below the threshold 1: exactly 3 / 10.
        Example{"TenRadiusValues", {0, 1}, {7, 0.25, 1, 0.5, 2, 3, 0.75, 4, 5, 6}, 1, {0.3, 0.3}, {0, -1}, {0.3, 0.3}},
        Example{"SingleRadius", {0, 1, 2, 10}, {1.5}, 1, {0, 0, 0, 1}, {3, 12}, {0, 1}},
        // New points whose squared distances overflow in the data's scaled units:
        // 1.5 from data near 1e-200, and 5e155 from data near 1 with radii near it.
        Example{
            "FarFromTinyData", {0, 1e-200, 2e-200}, {0.5, 1, 2}, 1, {0, 0, 0}, {1.5, -3, 1e300}, {two_thirds, 1, 1}},
        Example{"FarAmongHugeRadii", {0, 1, 2}, {1e155, 1e156}, 1, {0, 0, 0}, {5e155, -5e155, 2e156}, {0.5, 0.5, 1}},
        // Every fitted point is core even at radius 0, but a new point is not core
        // by itself: 0.5 needs the radius that reaches a fitted point.
        Example{"MinPtsZero", {0, 1, 2, 10}, {0, 0.5}, 0, {0, 0, 0, 0}, {0.5, 10, 100}, {0.5, 0, 1}},
        // Identical points are each other's neighbours at distance 0.
        Example{"DuplicatePoints", {0, 0, 5}, {0, 1}, 1, {0, 0, 1}, {0, 0.5}, {0, 0.5}},
        // The point itself does not count among the `min_pts` others.
        Example{"MinPtsOneBelowCount", {0, 1, 2, 10}, {10}, 3, {0, 0, 0, 0}, {20, 21}, {0, 1}},
        Example{"MinPtsEqualsCount", {0, 1, 2, 10}, {10}, 4, {1, 1, 1, 1}, {1}, {1}},
        Example{"MinPtsLargest", {0, 1, 2, 10}, {0.5, 10}, kNoMinPts, {1, 1, 1, 1}, {1}, {1}},
        Example{"InfiniteRadius", {0, 1, 2, 10}, {kInf, 0.5}, 1, {0.5, 0.5, 0.5, 0.5}, {1e6}, {0.5}},
        // A radius whose square overflows must not make a point core that has too
        // few others at any distance.
        Example{"InfiniteRadiusTooFewPoints", {0, 1, 2, 10}, {kInf, 0.5}, 4, {1, 1, 1, 1}, {1, 1e6}, {1, 1}},
        Example{"OverflowingRadiusTooFewPoints", {0, 1}, {1e200, 0.5}, 5, {1, 1}, {0}, {1}},
        // Squares of these distances and radii overflow or underflow; the scores
        // must not notice.
        Example{"HugeGapAboveRadius", {0, 1e300}, {1e200}, 1, {1, 1}, {0, 5e299}, {1, 1}},
        Example{"HugeGapWithinRadius", {0, 1e300}, {1e200, 1e300}, 1, {0.5, 0.5}, {-1e300, 3e300}, {0.5, 1}},
        Example{"TinyGapAboveRadius", {0, 1e-300}, {1e-301}, 1, {1, 1}, {5e-301}, {1}},
        Example{"TinyGapAtRadius", {0, 1e-300}, {1e-300, 1e-301}, 1, {0.5, 0.5}, {2e-300, 5e-301}, {0.5, 0.5}},
        Example{"RadiusSquaringToInfinity", {0, 1e200}, {1e155}, 1, {1, 1}, {1e155}, {1}}),
    [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Agreement with the reference on seeded random data.

class QeldoMatchesReference : public ::testing::TestWithParam<RandomCase> {};

// The class and the one-shot function must both give the reference's scores exactly. The
// prediction is compared with a reference that works from the raw data again, so it does not rely
// on the detector's fit.
TEST_P(QeldoMatchesReference, FitAndPredictAgreeValueForValue) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);

    const std::vector<double> expected = reference_fit(x, eps_space, c.min_pts);
    qeldo::QELDO detector(eps_space, c.min_pts);
    EXPECT_EQ(detector.fit_predict(x.values, x.rows, x.cols), expected);
    EXPECT_EQ(detector.outlierness_score, expected);
    EXPECT_EQ(qeldo::qeldo(x.values, x.rows, x.cols, eps_space, c.min_pts), expected);

    EXPECT_EQ(detector.predict(queries.values, queries.rows, queries.cols),
              reference_predict(x, eps_space, c.min_pts, queries));
}

// Fields are seed, number of points, dimensions and `min_pts`, then the kind of data and the
// number of radius values. Single points and a `min_pts` of 0 or kNoMinPts cover the ends of the
// range. Sets here stay at 300 points or fewer; larger ones are compared with the graph pipeline
// below.
INSTANTIATE_TEST_SUITE_P(
    Seeded, QeldoMatchesReference,
    ::testing::Values(RandomCase{1, 1, 1, 0, Kind::Gaussian, 3}, RandomCase{2, 1, 3, 1, Kind::Gaussian, 1},
                      RandomCase{3, 2, 2, 1, Kind::Duplicates, 4}, RandomCase{4, 40, 1, 1, Kind::Grid, 6},
                      RandomCase{5, 60, 2, 2, Kind::Grid, 8}, RandomCase{6, 150, 3, 4, Kind::Grid, 10},
                      RandomCase{7, 300, 6, 3, Kind::Grid, 12}, RandomCase{101, 100, 3, 2, Kind::Grid, 1},
                      RandomCase{9, 100, 1, 2, Kind::Gaussian, 1}, RandomCase{10, 200, 2, 5, Kind::Gaussian, 16},
                      RandomCase{11, 250, 6, 1, Kind::Gaussian, 9},
                      // Same data with `min_pts` one below and equal to the number of points.
                      RandomCase{121, 6, 1, 5, Kind::Duplicates, 6}, RandomCase{121, 6, 1, 6, Kind::Duplicates, 6},
                      RandomCase{14, 300, 4, 8, Kind::Clustered, 12}, RandomCase{15, 80, 5, 0, Kind::Clustered, 5},
                      RandomCase{16, 200, 2, 6, Kind::Clustered, 1},
                      RandomCase{17, 30, 3, kNoMinPts, Kind::Clustered, 4},
                      RandomCase{18, 120, 3, 3, Kind::Duplicates, 7}, RandomCase{19, 300, 2, 10, Kind::Duplicates, 16}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return case_name(info.param); });

}  // namespace

namespace {

using qeldo::GraphReference;

class QeldoMatchesGraphPipeline : public ::testing::TestWithParam<RandomCase> {};

// Two detectors with the same settings are fitted separately, one through the graph pipeline and
// one through its own methods. They cannot be shared, because a fit replaces the state that the
// later predictions use.
TEST_P(QeldoMatchesGraphPipeline, FitAndPredictAgreeValueForValue) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    // Keeps the progress bars of both detectors out of the test log.
    CoutCapture quiet;

    qeldo::QELDO by_graph(eps_space, c.min_pts);
    // Must come before the GraphReference::predict calls, which read what this fit leaves in
    // `by_graph`.
    const std::vector<double> expected = GraphReference::fit(by_graph, x.values, x.rows, x.cols);
    qeldo::QELDO detector(eps_space, c.min_pts);
    EXPECT_EQ(detector.fit_predict(x.values, x.rows, x.cols), expected);
    EXPECT_EQ(detector.predict(queries.values, queries.rows, queries.cols),
              GraphReference::predict(by_graph, queries.values, queries.rows, queries.cols));
    // Predicting the fitted points themselves lands exactly on their own thresholds,
    // and so gives the fit's own scores.
    EXPECT_EQ(detector.predict(x.values, x.rows, x.cols), GraphReference::predict(by_graph, x.values, x.rows, x.cols));
    EXPECT_EQ(detector.predict(x.values, x.rows, x.cols), expected);
}

// Sizes go up to 3000 points. In the case with 200 points and `min_pts` 200 a point has just 199
// others, so none can be core and all scores are 1.
INSTANTIATE_TEST_SUITE_P(
    Seeded, QeldoMatchesGraphPipeline,
    ::testing::Values(
        RandomCase{31, 1, 1, 0, Kind::Gaussian, 3}, RandomCase{32, 500, 1, 3, Kind::Gaussian, 12},
        RandomCase{33, 2000, 2, 10, Kind::Clustered, 30}, RandomCase{34, 2000, 3, 10, Kind::Clustered, 30},
        RandomCase{35, 1500, 8, 10, Kind::Clustered, 20}, RandomCase{36, 1000, 5, 4, Kind::Gaussian, 15},
        RandomCase{37, 40, 2, 3, Kind::Grid, 8}, RandomCase{38, 50, 3, 4, Kind::Grid, 8},
        RandomCase{39, 3000, 8, 1, Kind::Grid, 6}, RandomCase{40, 700, 4, 5, Kind::Duplicates, 10},
        RandomCase{41, 300, 7, 0, Kind::Clustered, 10}, RandomCase{42, 200, 3, 200, Kind::Clustered, 10},
        RandomCase{43, 200, 3, kNoMinPts, Kind::Duplicates, 5}, RandomCase{44, 150, 2, 2, Kind::Huge, 8},
        RandomCase{45, 150, 6, 5, Kind::Huge, 8}, RandomCase{46, 2000, 3, 10, Kind::Stretched, 20},
        RandomCase{47, 1500, 8, 10, Kind::ConstantColumns, 20}, RandomCase{48, 1000, 4, 5, Kind::AxisLine, 12},
        // Lists of min_pts + 1 neighbours are kept up to min_pts 63; from 64 on the
        // second pass searches.
        RandomCase{49, 1500, 3, 63, Kind::Clustered, 15}, RandomCase{50, 1500, 3, 64, Kind::Clustered, 15}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return case_name(info.param); });

// ---------------------------------------------------------------------------
// Refused calls: the exception, its message, and a detector left as it was.

// The standard type a refused call threw; invalid_argument is itself a logic_error,
// so it is tested first.
std::string kind_of(const std::exception& e) {
    // The pointer form of dynamic_cast gives null when the type does not match, where the
    // reference form would throw. Testing logic_error first would report an invalid_argument as
    // the wrong kind.
    if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return "invalid_argument";
    if (dynamic_cast<const std::logic_error*>(&e) != nullptr) return "logic_error";
    // Matches no expected kind, so an exception of another type fails the comparison instead of
    // passing unnoticed.
    return "other";
}

// Shared by the refusal, moving and quiet-output tests. With `min_pts` 1 the fitted scores are
// 1/3, 1/3, 1/3 and 2/3.
const std::vector<double> kStandardEps{0.5, 1.5, 10};
const Points kStandardData = line({0, 1, 2, 10});
// Score 1/3, 1/3, 2/3 and 1 on the standard fit: 3 is reached at distance 1, 20 at exactly 10, and
// 30 by no radius. The different values make a changed fit easy to notice.
const std::vector<double> kProbes{0, 3, 20, 30};

// The expected texts come from the library's own constants, so rewording a message there needs no
// change here.
const std::string kNotFitted = qeldo::messages::kNotFitted;
const std::string kBadEps = qeldo::messages::kBadRadius;
const std::string kShape = qeldo::messages::kShape;
const std::string kNonFinite = qeldo::messages::kNotFinite;
const std::string kDimensions = qeldo::messages::kMismatch;

// `kind` holds one of the strings that kind_of returns and `message` the exact text of what(). An
// empty `eps_space` is allowed at construction; the refusal comes when the detector is fitted.
struct ErrorCase {
    const char* name;
    std::vector<double> eps_space;  // of the detector the call is made on
    bool fitted_first;              // fit it on kStandardData beforehand
    // Gets the detector under test, though constructor and one-shot cases ignore it. For those the
    // test still checks that the detector beside them is untouched.
    std::function<void(qeldo::QELDO&)> call;
    std::string kind;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class QeldoRefusal : public ::testing::TestWithParam<ErrorCase> {};

// Records scores and predictions, makes the refused call, then asks for both again. Comparing
// predictions reaches the fitted state that the public scores alone do not show.
TEST_P(QeldoRefusal, ThrowsAndChangesNothing) {
    const ErrorCase& c = GetParam();
    qeldo::QELDO detector(c.eps_space, 1);
    if (c.fitted_first) {
        detector.fit(kStandardData.values, kStandardData.rows, kStandardData.cols);
    }
    // A copy, not a reference: a reference would change along with the detector and make the later
    // comparison meaningless.
    const std::vector<double> scores_before = detector.outlierness_score;
    // Predicting on an unfitted detector throws, so there is nothing to record in that case.
    const std::vector<double> predicted_before =
        c.fitted_first ? detector.predict(kProbes, kProbes.size(), 1) : std::vector<double>{};

    try {
        c.call(detector);
        // Records a failure without throwing, so the checks after the try block still run.
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception& e) {
        EXPECT_EQ(kind_of(e), c.kind);
        EXPECT_EQ(std::string(e.what()), c.message);
    }

    EXPECT_EQ(detector.outlierness_score, scores_before);
    if (c.fitted_first) {
        EXPECT_EQ(detector.predict(kProbes, kProbes.size(), 1), predicted_before);
    } else {
        try {
            // A refused fit must not leave the detector half fitted, so predicting must still give
            // the message for an unfitted one.
            detector.predict(kProbes, kProbes.size(), 1);
            ADD_FAILURE() << "an unfitted detector predicted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), kNotFitted);
        }
    }
}

// Several cases break two rules at once and so fix the order of the checks. For a fit, empty data
// is reported before an empty radius list, and that before a non-finite value.
std::vector<ErrorCase> error_cases() {
    using D = qeldo::QELDO;
    // The lambdas outlive this function, so they capture these vectors by value; a reference would
    // dangle once the list is returned. The namespace-level data needs no capture.
    const std::vector<double> none;
    const std::vector<double> two_by_two{0, 0, 1, 1};
    return {
        {"ConstructNegativeRadius", kStandardEps, true,
         [](D&) {
             // The bad radius follows a valid one, so checking the first value is not enough.
             D bad(std::vector<double>{1, -0.5}, 1);
         },
         "invalid_argument", kBadEps},
        {"ConstructNegativeInfinityRadius", kStandardEps, true, [](D&) { D bad(std::vector<double>{-kInf}, 1); },
         "invalid_argument", kBadEps},
        {"ConstructNaNRadius", kStandardEps, true,
         [](D&) {
             // NaN compares false with everything, so a test for "less than 0" alone would let it
             // through.
             D bad(std::vector<double>{1, kNaN, 2}, 1);
         },
         "invalid_argument", kBadEps},
        {"OneShotNaNRadius", kStandardEps, true,
         [](D&) { qeldo::qeldo(kStandardData.values, 4, 1, std::vector<double>{kNaN}, 1); }, "invalid_argument",
         kBadEps},

        {"FitEmptyData", kStandardEps, true, [none](D& d) { d.fit(none, 0, 1); }, "invalid_argument",
         qeldo::messages::kDataEmpty},
        {"FitEmptyDataUnfitted", kStandardEps, false, [none](D& d) { d.fit(none, 3, 2); }, "invalid_argument",
         qeldo::messages::kDataEmpty},
        {"FitEmptyDataBeforeEmptyRadii", none, false, [none](D& d) { d.fit(none, 0, 1); }, "invalid_argument",
         qeldo::messages::kDataEmpty},
        {"FitEmptyRadii", none, false, [](D& d) { d.fit(kStandardData.values, 4, 1); }, "invalid_argument",
         qeldo::messages::kEpsEmpty},
        {"FitEmptyRadiiBeforeNonFinite", none, false, [](D& d) { d.fit(std::vector<double>{kNaN}, 1, 1); },
         "invalid_argument", qeldo::messages::kEpsEmpty},
        {"OneShotEmptyRadii", kStandardEps, true, [none](D&) { qeldo::qeldo(kStandardData.values, 4, 1, none, 1); },
         "invalid_argument", qeldo::messages::kEpsEmpty},

        {"FitTooFewValues", kStandardEps, true,
         [](D& d) {
             // Two rows of two columns need 4 values and get 3. The next case gives 5, so the
             // count has to match exactly, not just suffice.
             d.fit(std::vector<double>{0, 1, 2}, 2, 2);
         },
         "invalid_argument", kShape},
        {"FitTooManyValues", kStandardEps, true,
         [](D& d) {
             d.fit(std::vector<double>{0, 1, 2, 3, 4}, 2, 2);
         },
         "invalid_argument", kShape},
        {"FitZeroColumns", kStandardEps, false,
         [](D& d) {
             // Zero columns call for no values, yet two are given. Since the data is not empty,
             // the shape message is expected rather than the one for empty data.
             d.fit(std::vector<double>{0, 1}, 2, 0);
         },
         "invalid_argument", kShape},
        {"FitZeroRows", kStandardEps, true,
         [](D& d) {
             // Here the rows are zero. The count of values, not of rows, decides between the two
             // messages: no values with 3 rows is reported as empty data above.
             d.fit(std::vector<double>{0, 1}, 0, 2);
         },
         "invalid_argument", kShape},

        {"FitNaN", kStandardEps, true,
         [](D& d) {
             // The shape is right, so the value itself is what gets refused; it sits in the second
             // row to show that the scan goes past the first.
             d.fit(std::vector<double>{0, 1, kNaN, 3}, 2, 2);
         },
         "invalid_argument", kNonFinite},
        {"FitPositiveInfinity", kStandardEps, false,
         [](D& d) {
             d.fit(std::vector<double>{0, kInf}, 2, 1);
         },
         "invalid_argument", kNonFinite},
        {"FitNegativeInfinity", kStandardEps, true,
         [](D& d) {
             // Negative infinity has its own case because a check against an upper limit alone
             // would miss it.
             d.fit(std::vector<double>{-kInf, 0}, 2, 1);
         },
         "invalid_argument", kNonFinite},
        {"FitPredictNaN", kStandardEps, true, [](D& d) { d.fit_predict(std::vector<double>{kNaN}, 1, 1); },
         "invalid_argument", kNonFinite},
        {"OneShotInfinity", kStandardEps, true,
         [](D&) {
             // The one-shot function must refuse the same values with the same message as the
             // class.
             qeldo::qeldo(std::vector<double>{1, kInf}, 1, 2, kStandardEps, 1);
         },
         "invalid_argument", kNonFinite},

        {"PredictUnfitted", kStandardEps, false, [](D& d) { d.predict(kProbes, kProbes.size(), 1); }, "logic_error",
         kNotFitted},
        {"PredictExtraColumn", kStandardEps, true, [two_by_two](D& d) { d.predict(two_by_two, 2, 2); },
         "invalid_argument", kDimensions},
        {"PredictZeroColumns", kStandardEps, true, [none](D& d) { d.predict(none, 3, 0); }, "invalid_argument",
         kDimensions},
        {"PredictTooFewValues", kStandardEps, true,
         [](D& d) {
             // One column matches the fit, so only the count is wrong: 2 values for 3 rows.
             d.predict(std::vector<double>{1, 2}, 3, 1);
         },
         "invalid_argument", kShape},
        {"PredictTooManyValues", kStandardEps, true,
         [](D& d) {
             // Wrong in two ways: 3 values for 1 row of 2 columns, on a fit with one column. The
             // shape message is expected, so shape is checked before the number of columns.
             // "PredictZeroColumns" passes the shape check, as 3 * 0 = 0 values, and so gets the
             // mismatch message.
             d.predict(std::vector<double>{1, 2, 3}, 1, 2);
         },
         "invalid_argument", kShape},
        {"PredictNaN", kStandardEps, true,
         [](D& d) {
             // The first value is a valid query, but the call throws for the whole batch and
             // returns no partial result.
             d.predict(std::vector<double>{1, kNaN}, 2, 1);
         },
         "invalid_argument", kNonFinite},
        {"PredictInfinity", kStandardEps, true, [](D& d) { d.predict(std::vector<double>{kInf}, 1, 1); },
         "invalid_argument", kNonFinite},
    };
}

INSTANTIATE_TEST_SUITE_P(Errors, QeldoRefusal, ::testing::ValuesIn(error_cases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Lifecycle: construction, refitting, moving.

TEST(QeldoLifecycle, RadiusListIsCopiedAndItsOrderDoesNotMatter) {
    DataSource source(Kind::Clustered, 2, 21);
    const Points x = source.draw_data(80);
    const Points queries = source.draw_queries(x);
    // Contains repeated values, so dropping duplicates while sorting would change the scores.
    std::vector<double> eps = {0.2, 0.4, 0.4, 0.7, 1.1, 1.1, 1.1, 1.6, 2.5};

    qeldo::QELDO sorted(eps, 3);
    const std::vector<double> scores = sorted.fit_predict(x.values, x.rows, x.cols);
    const std::vector<double> predicted = sorted.predict(queries.values, queries.rows, queries.cols);

    // Drawn from a fixed seed, so the four shuffled orders are the same on each run with a given
    // library.
    std::mt19937_64 rng(22);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(eps.begin(), eps.end(), rng);
        qeldo::QELDO shuffled(eps, 3);
        // The caller's list may change afterwards without affecting the detector.
        std::fill(eps.begin(), eps.end(), 100.0);
        EXPECT_EQ(shuffled.fit_predict(x.values, x.rows, x.cols), scores);
        EXPECT_EQ(shuffled.predict(queries.values, queries.rows, queries.cols), predicted);
        // The fill has overwritten the list, so the same nine values are put back for the next
        // shuffle. Without this, later rounds would use nine copies of 100.
        eps = {2.5, 1.6, 1.1, 1.1, 1.1, 0.7, 0.4, 0.4, 0.2};
    }
}

// The two data sets differ in rows and in columns, 60 by 2 and 7 by 3. Anything kept from the
// earlier fit would therefore change the scores or make the prediction fail.
TEST(QeldoLifecycle, RefitStartsAfreshWithTheNewRows) {
    const std::vector<double> eps = {0.3, 0.6, 0.9, 1.5};
    DataSource big_source(Kind::Gaussian, 2, 31);
    DataSource small_source(Kind::Gaussian, 3, 32);
    const Points big = big_source.draw_data(60);
    const Points small = small_source.draw_data(7);
    const Points big_queries = big_source.draw_queries(big);
    const Points small_queries = small_source.draw_queries(small);

    // Detectors fitted just once supply the results that the refitted one has to equal.
    qeldo::QELDO fresh_big(eps, 2);
    const std::vector<double> big_scores = fresh_big.fit_predict(big.values, big.rows, big.cols);
    qeldo::QELDO fresh_small(eps, 2);
    const std::vector<double> small_scores = fresh_small.fit_predict(small.values, small.rows, small.cols);

    qeldo::QELDO detector(eps, 2);
    // fit returns the detector itself, not a copy, so calls can be chained; comparing addresses
    // proves it.
    EXPECT_EQ(&detector.fit(big.values, big.rows, big.cols), &detector);
    EXPECT_EQ(&detector.fit(small.values, small.rows, small.cols), &detector);
    EXPECT_EQ(detector.outlierness_score, small_scores);
    EXPECT_EQ(detector.predict(small_queries.values, small_queries.rows, small_queries.cols),
              fresh_small.predict(small_queries.values, small_queries.rows, small_queries.cols));

    // Goes back from small to big, so buffers sized for 7 rows have to grow again.
    detector.fit(big.values, big.rows, big.cols);
    EXPECT_EQ(detector.outlierness_score, big_scores);
    EXPECT_EQ(detector.predict(big_queries.values, big_queries.rows, big_queries.cols),
              fresh_big.predict(big_queries.values, big_queries.rows, big_queries.cols));
}

TEST(QeldoLifecycle, FitPredictResultOutlivesLaterFits) {
    DataSource source(Kind::Duplicates, 2, 41);
    const Points first = source.draw_data(50);
    const Points second = source.draw_data(20);
    const std::vector<double> eps = {0.1, 0.5, 1.0};
    // Comes from another detector, so it stays valid while the one under test is refitted.
    const std::vector<double> expected = fit_scores(eps, 2, first);

    qeldo::QELDO detector(eps, 2);
    // Bound to a reference on purpose: a result that aliased the detector's own
    // scores would change with the next fit.
    const std::vector<double>& result = detector.fit_predict(first.values, first.rows, first.cols);
    EXPECT_EQ(result, expected);
    EXPECT_EQ(detector.outlierness_score, expected);

    // The second data set has 20 rows against 50, so a result tied to the detector would change in
    // size as well as in values.
    detector.fit(second.values, second.rows, second.cols);
    EXPECT_EQ(result, expected);
    EXPECT_EQ(detector.outlierness_score.size(), second.rows);
}

// Moves twice, once by construction and once by assignment. After each move the target must give
// the original's scores and predictions, and the source must act like a detector that was not
// fitted.
TEST(QeldoLifecycle, MovedDetectorCarriesTheFitAndLeavesAnUnfittedOne) {
    DataSource source(Kind::Clustered, 3, 51);
    const Points x = source.draw_data(60);
    const Points queries = source.draw_queries(x);
    const std::vector<double> eps = {0.5, 1.0, 2.0};

    qeldo::QELDO original(eps, 2);
    const std::vector<double> scores = original.fit_predict(x.values, x.rows, x.cols);
    const std::vector<double> predicted = original.predict(queries.values, queries.rows, queries.cols);

    // Both signs of a fit are checked: the public scores are empty and predict refuses. Clearing
    // just one of them would leave the moved-from object inconsistent.
    const auto expect_unfitted = [&queries](qeldo::QELDO& d) {
        EXPECT_TRUE(d.outlierness_score.empty());
        try {
            d.predict(queries.values, queries.rows, queries.cols);
            ADD_FAILURE() << "a moved-from detector predicted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), kNotFitted);
        }
    };

    qeldo::QELDO constructed(std::move(original));
    EXPECT_EQ(constructed.outlierness_score, scores);
    EXPECT_EQ(constructed.predict(queries.values, queries.rows, queries.cols), predicted);
    // Using a moved-from object is deliberate here. The language promises nothing about its
    // contents, so the class itself has to define this state.
    expect_unfitted(original);

    // The target of an assignment was fitted on other data, with other settings.
    qeldo::QELDO assigned(std::vector<double>{7.0}, 0);
    // Gives the target a fit of its own, in one column instead of three. The assignment has to
    // replace the settings, scores and fitted data together; a leftover part would break the
    // prediction below.
    assigned.fit(kStandardData.values, kStandardData.rows, kStandardData.cols);
    assigned = std::move(constructed);
    EXPECT_EQ(assigned.outlierness_score, scores);
    EXPECT_EQ(assigned.predict(queries.values, queries.rows, queries.cols), predicted);
    expect_unfitted(constructed);
}

// Zero rows are accepted even with 5 columns on a one-column fit. The same mismatch with rows
// present is refused, as the "PredictZeroColumns" case shows with 3 rows.
TEST(QeldoLifecycle, PredictWithoutRowsIsEmptyWhateverTheColumns) {
    qeldo::QELDO detector(kStandardEps, 1);
    detector.fit(kStandardData.values, kStandardData.rows, kStandardData.cols);
    const std::vector<double> none;
    EXPECT_TRUE(detector.predict(none, 0, 0).empty());
    EXPECT_TRUE(detector.predict(none, 0, 5).empty());
}

// ---------------------------------------------------------------------------
// Progress bars on standard output.

struct ProgressCase {
    // The sizes are kept as plain counts because they also form the test's name below.
    std::uint64_t rows;
    std::uint64_t radius_values;
    std::uint64_t queries;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.rows << " rows, " << c.radius_values << " radius values, " << c.queries << " queries";
}

class QeldoProgress : public ::testing::TestWithParam<ProgressCase> {};

// Runs fit and predict under separate captures, so that a bar printed by the wrong call is not
// counted for the other one.
TEST_P(QeldoProgress, FitShowsTwoCompletedBarsAndPredictOne) {
    const ProgressCase& c = GetParam();
    DataSource source(Kind::Gaussian, 2, 61);
    const Points x = source.draw_data(c.rows);
    const std::vector<double> eps = source.draw_eps_space(c.radius_values);
    // Drawn as data because draw_data takes a row count, which gives exactly `c.queries` rows.
    const Points queries = source.draw_data(c.queries);
    qeldo::QELDO detector(eps, 1);

    std::string fit_output;
    {
        CoutCapture capture;
        detector.fit(x.values, x.rows, x.cols);
        // The text is copied out before the capture goes out of scope, and it is examined after
        // that, so the checks run while nothing is being captured.
        fit_output = capture.str();
    }
    // Also fixes the order: the search bar must be complete before the sweep bar begins.
    expect_completed_bars(fit_output, {kGraphCaption, kSweepCaption});

    std::string predict_output;
    {
        CoutCapture capture;
        detector.predict(queries.values, queries.rows, queries.cols);
        predict_output = capture.str();
    }
    expect_completed_bars(predict_output, {kPredictCaption});
}

// In the smallest case there is a single row, radius and query. All three bars must still appear
// and reach 100%, however little work there is to show.
INSTANTIATE_TEST_SUITE_P(Sizes, QeldoProgress,
                         ::testing::Values(ProgressCase{1, 1, 1}, ProgressCase{9, 4, 6}, ProgressCase{300, 40, 200}),
                         [](const ::testing::TestParamInfo<ProgressCase>& info) {
                             // Not built with PrintTo as in other suites: its text has spaces and
                             // commas, which gtest does not accept in a name.
                             return "rows" + std::to_string(info.param.rows) + "_eps" +
                                    std::to_string(info.param.radius_values) + "_queries" +
                                    std::to_string(info.param.queries);
                         });

// One capture spans the whole test and is read once at the end, so a single character from any of
// the checked calls fails it.
TEST(QeldoProgressQuiet, RefusedCallsAndEmptyPredictionsPrintNothing) {
    qeldo::QELDO detector(kStandardEps, 1);
    CoutCapture capture;
    EXPECT_THROW(detector.fit(std::vector<double>{0, kNaN}, 2, 1), std::invalid_argument);
    EXPECT_THROW(detector.fit(std::vector<double>{0, 1, 2}, 2, 1), std::invalid_argument);
    // Has to come before the fit below, as it is the missing fit that makes this call throw.
    EXPECT_THROW(detector.predict(kProbes, kProbes.size(), 1), std::logic_error);
    // Fitting prints, so its output is set aside before the prediction checks.
    {
        // The inner capture takes the bars of this fit, so they do not reach the outer one, which
        // must end up empty.
        CoutCapture fit_output;
        detector.fit(kStandardData.values, kStandardData.rows, kStandardData.cols);
    }
    EXPECT_THROW(detector.predict(std::vector<double>{kInf, 0}, 2, 1), std::invalid_argument);
    // Zero rows are a valid call with an empty result, and no bar is drawn for it.
    EXPECT_TRUE(detector.predict(std::vector<double>{}, 0, 1).empty());
    EXPECT_EQ(capture.str(), "");
}

}  // namespace
