// Float data read as it is: every float converts to a double exactly, so a fit on
// floats must be, bit for bit, the fit on their conversion, on either search; and
// the core distances of the one must serve a fit on the other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "qeldo/messages.hpp"
#include "qeldo/qeldo.hpp"
#include "reference_blas.hpp"
#include "run_helpers.hpp"
#include "seeded_data.hpp"

namespace {

using namespace seeded;
using run_helpers::identical;

// A data set to draw, with the min_pts it is fitted with. Each one is run through both tests
// below, once with either search.
struct Case {
    const char* name;
    Kind kind;
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t min_pts;
    double magnitude;  // every coordinate and radius is multiplied by it
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case; a
// failing test then shows the name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Points as floats, and the same points as the doubles they convert to.
struct Both {
    std::vector<float> floats;
    // The floats widened again, not the values first drawn.
    Points doubles;

    std::uint64_t rows() const { return doubles.rows; }
};

// Scales in double and narrows once, so the product is all that has to fit a float: 2.5 at
// magnitude 1e34 becomes 2.5e34, well under the float limit of about 3.4e38.
Both rounded(const Points& x, double magnitude) {
    Both out{{}, {{}, x.rows, x.cols}};
    for (const double v : x.values) {
        out.floats.push_back(static_cast<float>(v * magnitude));
        // Reads back the float just stored instead of v * magnitude. A drawn 0.1 becomes about
        // 0.1000000015 in both lists; keeping 0.1 here would compare fits on different data.
        out.doubles.values.push_back(out.floats.back());
    }
    return out;
}

struct Scene {
    Both x;
    std::vector<double> eps_space;
    Both queries;
};

// The queries are drawn from the points before scaling and rounding, then treated as the points
// are. The radii are scaled too but stay doubles.
Scene draw_scene(const Case& c) {
    DataSource source(c.kind, c.cols, 41);
    const Points x = source.draw_data(c.rows);
    std::vector<double> eps_space = times(source.draw_eps_space(9), c.magnitude);
    const Points queries = source.draw_queries(x);
    // eps_space is not const above so that it can be moved here.
    return {rounded(x, c.magnitude), std::move(eps_space), rounded(queries, c.magnitude)};
}

qeldo::SearchOptions search_for(qeldo::Algorithm algorithm) { return {algorithm, qeldo::linked_dgemm()}; }

::testing::AssertionResult same_state(const qeldo::SavedState& a, const qeldo::SavedState& b) {
    // Exact comparison, even for the scale: a difference in its last bit is a failure.
    if (a.scale != b.scale || a.rows != b.rows || a.cols != b.cols || a.order != b.order) {
        return ::testing::AssertionFailure() << "other scale, shape or layout";
    }
    // The result of identical carries its own message; the suffix adds which array differed.
    if (auto points = identical(a.points, b.points); !points) {
        return points << " (points)";
    }
    // Both fits must settle on the same storage. A state that kept floats merely because its input
    // was float would differ here from the one fitted on doubles.
    if (a.float_points != b.float_points) {
        return ::testing::AssertionFailure() << "other points (saved as floats)";
    }
    if (auto thresholds = identical(a.core_threshold, b.core_threshold); !thresholds) {
        return thresholds << " (core thresholds)";
    }
    // Returned whether it succeeded or not; the suffix shows only if the caller's EXPECT_TRUE
    // fails.
    return identical(a.outlierness_score, b.outlierness_score) << " (scores)";
}

::testing::AssertionResult same_explanation(const qeldo::Explanation& a, const qeldo::Explanation& b) {
    if (a.reached_by != b.reached_by) {
        return ::testing::AssertionFailure() << "other sources";
    }
    if (auto reach = identical(a.reach_radius, b.reach_radius); !reach) {
        return reach << " (reach radii)";
    }
    if (auto core = identical(a.core_radius, b.core_radius); !core) {
        return core << " (core radii)";
    }
    return identical(a.outlierness, b.outlierness) << " (outlierness)";
}

class FloatInput : public ::testing::TestWithParam<std::tuple<Case, qeldo::Algorithm>> {};

// Two detectors with the same radii and min_pts differ only in the type of their input; each
// result of one is then held against the same result of the other.
TEST_P(FloatInput, FitsPredictsAndExplainsAsItsConversionToDouble) {
    const auto& [c, algorithm] = GetParam();
    const auto [x, eps_space, queries] = draw_scene(c);
    // Two threads, so the results must also agree bit for bit when the work is divided.
    const qeldo::RunControl control = run_helpers::silent(2);
    const qeldo::SearchOptions search = search_for(algorithm);
    // These spans only view the scene, which must outlive every call that takes them.
    const std::span<const float> floats(x.floats);
    const std::span<const float> new_floats(queries.floats);

    qeldo::QELDO from_doubles(eps_space, c.min_pts);
    from_doubles.fit(x.doubles.values, x.rows(), c.cols, control, search);
    qeldo::QELDO from_floats(eps_space, c.min_pts);
    from_floats.fit(floats, x.rows(), c.cols, control, search);

    // The same index, thresholds and scores.
    EXPECT_TRUE(same_state(from_floats.saved_state(), from_doubles.saved_state()));
    EXPECT_TRUE(
        same_explanation(from_floats.explain_fitted(control, search), from_doubles.explain_fitted(control, search)));
    const std::uint64_t asked = queries.rows();
    EXPECT_TRUE(identical(from_floats.predict(new_floats, asked, c.cols, control, search),
                          from_doubles.predict(queries.doubles.values, asked, c.cols, control, search)));
    EXPECT_TRUE(same_explanation(from_floats.explain(new_floats, asked, c.cols, control, search),
                                 from_doubles.explain(queries.doubles.values, asked, c.cols, control, search)));
}

TEST_P(FloatInput, CoreDistancesAreThoseOfTheConversionAndServeEitherFit) {
    const auto& [c, algorithm] = GetParam();
    const auto [x, eps_space, queries] = draw_scene(c);
    const qeldo::RunControl control = run_helpers::silent(2);
    const qeldo::SearchOptions search = search_for(algorithm);
    const std::span<const float> floats(x.floats);

    const auto of_doubles = qeldo::core_distances(x.doubles.values, x.rows(), c.cols, c.min_pts, control, search);
    const auto of_floats = qeldo::core_distances(floats, x.rows(), c.cols, c.min_pts, control, search);
    EXPECT_EQ(of_floats.scale, of_doubles.scale);
    // Equal fingerprints mean that the input's raw bytes cannot be what is hashed: 1.0 takes four
    // bytes as a float and eight, with another pattern, as a double.
    EXPECT_EQ(of_floats.data_fingerprint, of_doubles.data_fingerprint);
    EXPECT_EQ(of_floats.neighbours, of_doubles.neighbours);
    EXPECT_TRUE(identical(of_floats.dist2, of_doubles.dist2));

    // The baseline, fitted without precomputed distances.
    const auto plain = qeldo::QELDO(eps_space, c.min_pts).fit_predict(floats, x.rows(), c.cols, control, search);
    qeldo::QELDO detector(eps_space, c.min_pts);
    // Crossed on purpose: floats with the distances of the doubles, then doubles with those of the
    // floats. The second call also refits a detector that has already been used.
    EXPECT_TRUE(identical(detector.fit_predict(floats, x.rows(), c.cols, control, search, &of_doubles), plain));
    EXPECT_TRUE(
        identical(detector.fit_predict(x.doubles.values, x.rows(), c.cols, control, search, &of_floats), plain));
}

// Seven data sets times two searches give 14 runs of each test. At magnitude 1e34 a square is near
// 1e68, beyond float but not double; 1e-41 lies below the smallest normal float, about 1.2e-38.
INSTANTIATE_TEST_SUITE_P(
    Data, FloatInput,
    ::testing::Combine(::testing::Values(Case{"Clustered3D", Kind::Clustered, 400, 3, 5, 1.0},
                                         // Integer coordinates and radii: distances equal radii exactly.
                                         Case{"Grid2D", Kind::Grid, 300, 2, 3, 1.0},
                                         Case{"Duplicates4D", Kind::Duplicates, 300, 4, 6, 1.0},
                                         Case{"Stretched24D", Kind::Stretched, 250, 24, 4, 1.0},
                                         // Floats whose own squares would overflow.
                                         Case{"LargeFloats8D", Kind::Gaussian, 200, 8, 4, 1e34},
                                         // Subnormal floats, normal once converted to double.
                                         Case{"SubnormalFloats2D", Kind::Clustered, 200, 2, 4, 1e-41},
                                         // More neighbours than the fit keeps lists for: the second pass searches.
                                         Case{"ManyNeighbours40D", Kind::Clustered, 260, 40, 70, 1.0}),
                       ::testing::Values(qeldo::Algorithm::kd_tree, qeldo::Algorithm::brute)),
    [](const auto& info) {
        // The suffix keeps names unique, as gtest requires: Grid2D_brute and Grid2D_kd_tree.
        const bool brute = std::get<qeldo::Algorithm>(info.param) == qeldo::Algorithm::brute;
        return std::string(std::get<Case>(info.param).name) + (brute ? "_brute" : "_kd_tree");
    });

// Floats are refused where their conversions would be: not finite, or not the
// shape given.
TEST(FloatInputRefused, WhenNotFiniteOrOfAnotherShape) {
    const std::vector<double> eps{1.0};
    qeldo::QELDO detector(eps, 1);
    const std::vector<float> fitted{0.0F, 1.0F, 2.0F};
    // A good fit comes first, so that predict and explain below have only the bad value to refuse,
    // and there are scores to compare at the end.
    detector.fit(std::span<const float>(fitted), 3, 1);
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const std::vector<float> x{0.0F, bad, 2.0F};
        const std::span<const float> data(x);
        EXPECT_THROW(detector.fit(data, 3, 1), std::invalid_argument);
        EXPECT_THROW(detector.predict(data, 3, 1), std::invalid_argument);
        EXPECT_THROW(detector.explain(data, 3, 1), std::invalid_argument);
        EXPECT_THROW(qeldo::core_distances(data, 3, 1, 1), std::invalid_argument);
    }
    // Written out instead of EXPECT_THROW because the message is checked too.
    try {
        // Three values for 2 rows of 1 column: surplus values are refused, not ignored.
        detector.fit(std::span<const float>(fitted), 2, 1);
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), qeldo::messages::kShape);
    }
    // Three refused fits later, the scores are still those of the first: input must be checked
    // before any earlier result is overwritten.
    EXPECT_EQ(detector.outlierness_score, (std::vector<double>{0.0, 0.0, 0.0}));
}

}  // namespace
