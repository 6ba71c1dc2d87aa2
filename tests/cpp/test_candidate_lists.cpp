// Scores from candidate rows proposed outside the engine: every row proposed gives
// the exact detector bit for bit; fewer give core distances, reaches and scores
// that can only be larger, and explanations that agree with the fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qeldo/candidate_lists.hpp"
#include "qeldo/qeldo.hpp"
#include "qeldo/scaling.hpp"
#include "run_helpers.hpp"
#include "seeded_data.hpp"

namespace {

using namespace run_helpers;
using namespace seeded;

// Every row, for each of `points` points.
std::vector<std::int64_t> every_row(std::uint64_t points, std::uint64_t rows) {
    std::vector<std::int64_t> all(points * rows);
    for (std::uint64_t t = 0; t < all.size(); ++t) {
        all[t] = static_cast<std::int64_t>(t % rows);
    }
    return all;
}

// `width` rows drawn at random for each point, some repeated, some padding (-1).
std::vector<std::int64_t> some_rows(std::uint64_t points, std::uint64_t rows, std::uint64_t width, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::int64_t> row(-1, static_cast<std::int64_t>(rows) - 1);
    std::vector<std::int64_t> some(points * width);
    std::generate(some.begin(), some.end(), [&] { return row(rng); });
    return some;
}

// a >= b, NaN (never) counting as the largest.
bool never_below(const std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!std::isnan(a[i]) && (std::isnan(b[i]) || a[i] < b[i])) {
            return false;
        }
    }
    return a.size() == b.size();
}

// That `call` throws std::invalid_argument with `message` in its text.
template <class Call>
void expect_refused(Call&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
}

class CandidateLists : public ::testing::TestWithParam<RandomCase> {};

TEST_P(CandidateLists, EveryRowGivesTheExactDetector) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    qeldo::QELDO exact(eps_space, c.min_pts);
    exact.fit(x.values, x.rows, x.cols, silent());

    const std::vector<std::int64_t> own = every_row(x.rows, x.rows);
    const std::vector<std::int64_t> new_points = every_row(queries.rows, x.rows);
    const qeldo::CandidateRows all{own, x.rows};
    const qeldo::CandidateRows all_for_queries{new_points, x.rows};
    const auto listed = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, all, silent(3));
    EXPECT_TRUE(identical(listed.dist2, qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, silent()).dist2));

    qeldo::QELDO approximate(eps_space, c.min_pts);
    EXPECT_TRUE(
        identical(approximate.fit_predict(x.values, x.rows, x.cols, silent(), {}, &listed), exact.outlierness_score));
    EXPECT_TRUE(identical(approximate.predict(queries.values, queries.rows, queries.cols, all_for_queries, silent(2)),
                          exact.predict(queries.values, queries.rows, queries.cols, silent())));
    const auto explained = approximate.explain_fitted(all, silent());
    const auto exactly = exact.explain_fitted(silent());
    EXPECT_TRUE(identical(explained.reach_radius, exactly.reach_radius));
    EXPECT_EQ(explained.reached_by, exactly.reached_by);
    const auto new_explained = approximate.explain(queries.values, queries.rows, queries.cols, all_for_queries);
    EXPECT_EQ(new_explained.reached_by, exact.explain(queries.values, queries.rows, queries.cols).reached_by);
}

TEST_P(CandidateLists, FewerRowsGiveNothingSmallerAndExplainTheFit) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    qeldo::QELDO exact(eps_space, c.min_pts);
    exact.fit(x.values, x.rows, x.cols, silent());

    const std::uint64_t width = c.min_pts + 3;
    const std::vector<std::int64_t> own = some_rows(x.rows, x.rows, width, c.seed);
    const std::vector<std::int64_t> new_points = some_rows(queries.rows, x.rows, width, c.seed + 1);
    const qeldo::CandidateRows some{own, width};
    const auto listed = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, some, silent(2));
    EXPECT_TRUE(never_below(listed.dist2, qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, silent()).dist2));

    qeldo::QELDO approximate(eps_space, c.min_pts);
    const std::vector<double> scores = approximate.fit_predict(x.values, x.rows, x.cols, silent(3), {}, &listed);
    EXPECT_TRUE(never_below(scores, exact.outlierness_score));
    EXPECT_TRUE(never_below(approximate.predict(queries.values, queries.rows, queries.cols, {new_points, width}),
                            exact.predict(queries.values, queries.rows, queries.cols)));
    const auto explained = approximate.explain_fitted(some, silent(2));
    EXPECT_TRUE(identical(explained.outlierness, scores));
    EXPECT_TRUE(never_below(explained.reach_radius, exact.explain_fitted().reach_radius));
}

// Where an outside search wants the points stored, and what it reads of them.
TEST_P(CandidateLists, ALayoutChangesNoScoreAndGivesTheRowsBackInItsOrder) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    std::vector<std::uint64_t> layout(x.rows);
    std::iota(layout.begin(), layout.end(), std::uint64_t{0});
    std::shuffle(layout.begin(), layout.end(), std::mt19937_64(c.seed));
    const std::vector<std::int64_t> own = some_rows(x.rows, x.rows, c.min_pts + 3, c.seed);
    const qeldo::CandidateRows some{own, c.min_pts + 3};
    const auto listed = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, some, silent());

    for (const qeldo::CoreDistances* known : {static_cast<const qeldo::CoreDistances*>(nullptr), &listed}) {
        qeldo::QELDO plain(eps_space, c.min_pts);
        qeldo::QELDO laid_out(eps_space, c.min_pts);
        EXPECT_TRUE(identical(laid_out.fit_predict(x.values, x.rows, x.cols, silent(2), {}, known, layout),
                              plain.fit_predict(x.values, x.rows, x.cols, silent(), {}, known)));
        EXPECT_TRUE(identical(laid_out.predict(queries.values, queries.rows, queries.cols, silent()),
                              plain.predict(queries.values, queries.rows, queries.cols, silent())));
    }

    qeldo::QELDO detector(eps_space, c.min_pts);
    detector.fit(x.values, x.rows, x.cols, silent(), {}, nullptr, layout);
    // Runs of every length modulo 4 (a block of four rows is turned around at a time),
    // one empty, the last row included; in the fit's units.
    const std::vector<std::uint64_t> begin{x.rows / 3, x.rows / 2, 0, 1, 5};
    const std::vector<std::uint64_t> end{x.rows, x.rows / 2, 1, 3, 8};
    const double units = qeldo::power_of_two_scale(qeldo::largest_magnitude(std::span<const double>(x.values)));
    std::vector<float> stored(detector.stored_run_rows(begin, end) * x.cols);
    detector.copy_stored(begin, end, stored);
    std::vector<float> expected;
    for (std::size_t run = 0; run < begin.size(); ++run) {
        for (std::uint64_t p = begin[run]; p < end[run]; ++p) {
            for (const double v : x.row(layout[p])) expected.push_back(static_cast<float>(v * units));
        }
    }
    EXPECT_EQ(stored, expected);
}

// A detector that keeps no tree scores, predicts and explains through candidates as
// one that does; it refuses a search of its own, unless its fit had to search (no
// lists: fewer points than min_pts + 1) and so kept the tree.
TEST_P(CandidateLists, WithoutATreeTheSameThroughCandidates) {
    const RandomCase& c = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    const std::uint64_t width = c.min_pts + 3;
    const std::vector<std::int64_t> own = some_rows(x.rows, x.rows, width, c.seed);
    const std::vector<std::int64_t> new_points = some_rows(queries.rows, x.rows, width, c.seed + 1);
    const qeldo::CandidateRows some{own, width};
    const qeldo::CandidateRows for_queries{new_points, width};
    const auto listed = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, some, silent());
    qeldo::SearchOptions no_tree;
    no_tree.fitted_tree = false;

    qeldo::QELDO with(eps_space, c.min_pts);
    qeldo::QELDO without(eps_space, c.min_pts);
    EXPECT_TRUE(identical(without.fit_predict(x.values, x.rows, x.cols, silent(2), no_tree, &listed),
                          with.fit_predict(x.values, x.rows, x.cols, silent(), {}, &listed)));
    EXPECT_TRUE(identical(without.predict(queries.values, queries.rows, queries.cols, for_queries),
                          with.predict(queries.values, queries.rows, queries.cols, for_queries)));
    const auto explained = without.explain_fitted(some, silent());
    EXPECT_EQ(explained.reached_by, with.explain_fitted(some, silent()).reached_by);
    if (listed.neighbours.empty()) {
        EXPECT_TRUE(identical(without.predict(queries.values, queries.rows, queries.cols),
                              with.predict(queries.values, queries.rows, queries.cols)));
    } else {
        EXPECT_THROW(without.predict(queries.values, queries.rows, queries.cols), std::logic_error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeded, CandidateLists,
    ::testing::Values(RandomCase{801, 300, 2, 3, Kind::Grid, 6}, RandomCase{802, 400, 5, 6, Kind::Clustered, 10},
                      RandomCase{803, 200, 2, 2, Kind::Huge, 8}, RandomCase{804, 300, 3, 4, Kind::Duplicates, 7},
                      RandomCase{805, 60, 3, 1, Kind::Gaussian, 4}, RandomCase{806, 30, 3, 40, Kind::Gaussian, 4}),
    [](const auto& info) { return case_name(info.param); });

struct BadCandidates {
    const char* name;
    std::vector<std::int64_t> rows;
    std::uint64_t width;
    const char* message;
};

void PrintTo(const BadCandidates& b, std::ostream* os) { *os << b.name; }

class CandidatesRefused : public ::testing::TestWithParam<BadCandidates> {};

TEST_P(CandidatesRefused, WithASayingMessage) {
    const BadCandidates& b = GetParam();
    const Points x = line({0, 1, 2, 10});
    const qeldo::CandidateRows candidates{b.rows, b.width};
    const std::vector<double> eps{0.5, 1.5};
    qeldo::QELDO detector(eps, 1);
    detector.fit(x.values, x.rows, x.cols, silent());
    expect_refused([&] { qeldo::core_distances(x.values, x.rows, x.cols, 1, candidates); }, b.message);
    expect_refused([&] { detector.explain_fitted(candidates); }, b.message);
    expect_refused([&] { detector.predict(x.values, x.rows, x.cols, candidates); }, b.message);
}

TEST(LayoutAndStoredRows, RefusedWithASayingMessage) {
    const Points x = line({0, 1, 2, 10});
    const std::vector<double> eps{0.5, 1.5};
    qeldo::QELDO detector(eps, 1);
    const std::vector<std::uint64_t> none;
    EXPECT_THROW(detector.stored_run_rows(none, none), std::logic_error);  // not fitted
    for (const std::vector<std::uint64_t>& layout :
         {std::vector<std::uint64_t>{0, 1, 2}, {0, 1, 2, 2}, {0, 1, 2, 4}, {3, 2, 1, 0, 4}}) {
        expect_refused([&] { detector.fit(x.values, x.rows, x.cols, silent(), {}, nullptr, layout); },
                       "`layout` must name every row once");
    }
    detector.fit(x.values, x.rows, x.cols, silent());
    const std::vector<std::uint64_t> two{0, 2};
    for (const auto& [begin, end] : {std::pair{std::vector<std::uint64_t>{0}, std::vector<std::uint64_t>{5}},
                                     {std::vector<std::uint64_t>{3}, std::vector<std::uint64_t>{2}},
                                     {two, {4}}}) {
        expect_refused([&] { detector.stored_run_rows(begin, end); }, "must pair up into runs");
    }
    std::vector<float> short_by_one(2 * x.cols - 1);
    expect_refused(
        [&] {
            detector.copy_stored(two, std::vector<std::uint64_t>{1, 3}, short_by_one);
        },
        "must pair up into runs");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CandidatesRefused,
    ::testing::Values(BadCandidates{"RowPastTheEnd", {0, 1, 2, 4}, 1, "a row the fitted data does not have"},
                      BadCandidates{"RowsForTooFewPoints", {0, 1, 2}, 1, "one row of candidates for each point"},
                      BadCandidates{"NoWidth", {}, 0, "one row of candidates for each point"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
