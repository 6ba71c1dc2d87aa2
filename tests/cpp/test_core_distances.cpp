// A fit that takes the core distances of its data instead of searching for them,
// the distances themselves, and distances that belong to other data refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "qeldo/messages.hpp"
#include "qeldo/qeldo.hpp"
#include "run_helpers.hpp"
#include "seeded_data.hpp"

namespace {

using namespace run_helpers;
using namespace seeded;

// Each case fits the same drawn data twice, once searching for core distances and once given them,
// so the supplied distances are the only intended difference in the results.
class KnownDistances : public ::testing::TestWithParam<RandomCase> {};

TEST_P(KnownDistances, GiveTheScoresOfAPlainFit) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    qeldo::QELDO plain(eps_space, c.min_pts);
    plain.fit(x.values, x.rows, x.cols, silent());

    const auto known = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, silent(3));
    qeldo::QELDO reusing(eps_space, c.min_pts);
    // The address of known goes in as the last argument, so known has to be alive during this
    // call. The scores it returns are compared with those the plain fit left in its member.
    EXPECT_TRUE(
        identical(reusing.fit_predict(x.values, x.rows, x.cols, silent(3), {}, &known), plain.outlierness_score));
    // Predicting on new points checks that a fit which skipped the search still leaves a model as
    // usable as the plain one.
    EXPECT_TRUE(identical(reusing.predict(queries.values, queries.rows, queries.cols, silent()),
                          plain.predict(queries.values, queries.rows, queries.cols, silent())));
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, KnownDistances,
    ::testing::Values(RandomCase{501, 400, 2, 3, Kind::Grid, 6}, RandomCase{502, 600, 3, 6, Kind::Clustered, 10},
                      RandomCase{503, 200, 2, 2, Kind::Huge, 8}, RandomCase{504, 300, 2, 4, Kind::Duplicates, 7},
                      RandomCase{505, 50, 3, 0, Kind::Gaussian, 4}, RandomCase{506, 30, 3, 40, Kind::Gaussian, 4}),
    [](const auto& info) { return case_name(info.param); });

// A point does not count as its own neighbour. For 3 on this line the others lie at 2, 3, 4 and
// 12, so the second nearest gives 3; for 15 they lie at 8, 12, 14 and 15, which gives 12.
TEST(CoreDistancesInDataUnits, AreTheDistancesToTheKthNearestOtherPoint) {
    const Points x = line({0, 1, 3, 7, 15});
    const auto known = qeldo::core_distances(x.values, x.rows, x.cols, 2, silent());
    EXPECT_EQ(known.distances(), (std::vector<double>{3, 2, 3, 6, 12}));
    const auto too_few = qeldo::core_distances(x.values, x.rows, x.cols, 5, silent());
    // Five points have only four others each, so a fifth neighbour does not exist and the distance
    // is infinite, not an error.
    EXPECT_EQ(too_few.distances(), std::vector<double>(5, kInf));
}

struct Mismatch {
    const char* name;
    Points data;  // the known distances are taken from this
    std::uint64_t min_pts;
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

class KnownDistancesRefused : public ::testing::TestWithParam<Mismatch> {};

// A refused fit must throw the exact message and leave the detector as the earlier, successful fit
// made it.
TEST_P(KnownDistancesRefused, ForOtherDataOrAnotherMinPts) {
    const Mismatch& m = GetParam();
    const Points x = line({0, 1, 2, 10});
    const std::vector<double> eps{0.5, 1.5, 10};
    qeldo::QELDO detector(eps, 2);
    detector.fit(x.values, x.rows, x.cols, silent());
    // This has to be a copy taken before the second fit; a reference would compare the member with
    // itself at the end.
    const std::vector<double> scores = detector.outlierness_score;

    const auto known = qeldo::core_distances(m.data.values, m.data.rows, m.data.cols, m.min_pts, silent());
    try {
        detector.fit(x.values, x.rows, x.cols, silent(), {}, &known);
        // ADD_FAILURE records the failure without leaving the test, so the scores are still
        // compared below.
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), qeldo::messages::kOtherCoreDistances);
    }
    EXPECT_EQ(detector.outlierness_score, scores);
}

INSTANTIATE_TEST_SUITE_P(Mismatches, KnownDistancesRefused,
                         ::testing::Values(Mismatch{"FewerRows", line({0, 1, 2}), 2},
                                           Mismatch{"MoreRows", line({0, 1, 2, 10, 11}), 2},
                                           Mismatch{"OtherMagnitude", line({0, 10, 20, 100}), 2},
                                           Mismatch{"OtherMinPts", line({0, 1, 2, 10}), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
