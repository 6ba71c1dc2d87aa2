// How calls run: on any number of threads with the same results, reporting progress,
// polled, stopped, failing part-way without a trace; run_blocks itself, the default
// console bars drawn from several threads, and the count of usable cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cout_capture.hpp"
#ifdef __linux__
#include <sched.h>
#endif
#include "qeldo/qeldo.hpp"
#include "qeldo/run_control.hpp"
#include "run_helpers.hpp"
#include "seeded_data.hpp"

namespace {

using namespace run_helpers;
using namespace seeded;
using namespace std::chrono_literals;
using qeldo::RunControl;
using qeldo::Stage;
using Clock = std::chrono::steady_clock;

// Brute force: each point's squared distance to its `min_pts`-th nearest other point,
// taken in the scaled units the detector works in; NaN where there are fewer others.
std::vector<double> reference_core_dist2(const Points& x, std::uint64_t min_pts) {
    const Points scaled = times(x, magnitude_scale(x));
    std::vector<double> out(x.rows, kNaN);
    for (std::uint64_t i = 0; i < x.rows; ++i) {
        std::vector<double> others;
        for (std::uint64_t j = 0; j < x.rows; ++j) {
            if (j != i) {
                others.push_back(squared_distance(scaled.row(i), scaled.row(j)));
            }
        }
        std::sort(others.begin(), others.end());
        if (min_pts == 0) {
            out[i] = 0.0;
        } else if (min_pts <= others.size()) {
            out[i] = others[min_pts - 1];
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Results do not depend on the number of threads.

struct Expected {
    std::vector<double> scores;
    std::vector<double> predicted;
    std::vector<double> core_dist2;
};

// Per case, computed once per process: every thread count is compared with it.
const Expected& reference_for(const RandomCase& c) {
    static std::map<std::string, Expected> cache;
    const std::string key = case_name(c);
    if (const auto it = cache.find(key); it != cache.end()) {
        return it->second;
    }
    const auto [x, eps_space, queries] = draw(c);
    return cache[key] =
               Expected{reference_fit(x, eps_space, c.min_pts), reference_predict(x, eps_space, c.min_pts, queries),
                        reference_core_dist2(x, c.min_pts)};
}

const std::vector<RandomCase> kThreadCases = {
    RandomCase{201, 1000, 3, 5, Kind::Clustered, 12},
    RandomCase{202, 700, 2, 3, Kind::Grid, 6},  // distances that equal radius values
    RandomCase{203, 500, 4, 4, Kind::Duplicates, 10},
    RandomCase{204, 300, 2, 2, Kind::Huge, 8},
    RandomCase{205, 65, 1, 1, Kind::Gaussian, 5},      // one block and one point more
    RandomCase{206, 150, 3, 200, Kind::Clustered, 4},  // too few points to be core
    RandomCase{207, 1, 2, 0, Kind::Gaussian, 3},
};

class ThreadCount : public ::testing::TestWithParam<std::tuple<RandomCase, unsigned>> {};

TEST_P(ThreadCount, ResultsAreBitIdenticalToOneThreadAndTheReference) {
    const auto& [c, threads] = GetParam();
    const auto [x, eps_space, queries] = draw(c);
    const Expected& expected = reference_for(c);

    qeldo::QELDO one(eps_space, c.min_pts);
    one.fit(x.values, x.rows, x.cols, silent(1));
    qeldo::QELDO many(eps_space, c.min_pts);
    many.fit(x.values, x.rows, x.cols, silent(threads));
    EXPECT_TRUE(identical(many.outlierness_score, one.outlierness_score));
    EXPECT_TRUE(identical(many.outlierness_score, expected.scores));

    const auto predicted = many.predict(queries.values, queries.rows, queries.cols, silent(threads));
    EXPECT_TRUE(identical(predicted, one.predict(queries.values, queries.rows, queries.cols, silent(1))));
    EXPECT_TRUE(identical(predicted, expected.predicted));

    const auto distances = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, silent(threads));
    const auto one_thread = qeldo::core_distances(x.values, x.rows, x.cols, c.min_pts, silent(1));
    EXPECT_TRUE(identical(distances.dist2, one_thread.dist2));
    EXPECT_TRUE(identical(distances.dist2, expected.core_dist2));
    EXPECT_EQ(distances.scale, magnitude_scale(x));
}

INSTANTIATE_TEST_SUITE_P(Seeded, ThreadCount,
                         ::testing::Combine(::testing::ValuesIn(kThreadCases), ::testing::Values(1u, 2u, 3u, 8u)),
                         [](const auto& info) {
                             return case_name(std::get<0>(info.param)) + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// Progress reports.

struct Report {
    Stage stage;
    std::uint64_t done;
    std::uint64_t total;
};

// Checks that the reports come as one run per stage, in the order given, and that
// each run starts at 0, never goes back, and reaches its total once, at its end.
::testing::AssertionResult well_formed(const std::vector<Report>& reports, const std::vector<Stage>& stages) {
    std::size_t r = 0;
    for (const Stage stage : stages) {
        const std::string name = qeldo::stage_name(stage);
        std::vector<Report> run;
        for (; r < reports.size() && reports[r].stage == stage; ++r) {
            run.push_back(reports[r]);
        }
        if (run.empty()) {
            return ::testing::AssertionFailure() << "no run of stage " << name << " at report " << r;
        }
        const std::uint64_t total = run.front().total;
        if (run.front().done != 0 || run.back().done != total) {
            return ::testing::AssertionFailure()
                   << name << " runs from " << run.front().done << " to " << run.back().done << " of " << total;
        }
        for (std::size_t k = 0; k < run.size(); ++k) {
            if (run[k].total != total || (k > 0 && run[k].done < run[k - 1].done) ||
                (k + 1 < run.size() && run[k].done >= total)) {
                return ::testing::AssertionFailure() << name << " report " << k << " is " << run[k].done << " of "
                                                     << run[k].total << " in a run to " << total;
            }
        }
    }
    if (r != reports.size()) {
        return ::testing::AssertionFailure()
               << "a report of stage " << qeldo::stage_name(reports[r].stage) << " after the last stage";
    }
    return ::testing::AssertionSuccess();
}

// Records every report and poll, with the thread it came on.
struct Recorder {
    std::vector<Report> reports;
    std::vector<std::thread::id> callers;
    int polls = 0;

    RunControl control(unsigned threads) {
        RunControl c;
        c.threads = threads;
        c.progress = [this](Stage stage, std::uint64_t done, std::uint64_t total) {
            reports.push_back({stage, done, total});
            callers.push_back(std::this_thread::get_id());
        };
        c.poll = [this] {
            ++polls;
            callers.push_back(std::this_thread::get_id());
        };
        return c;
    }
};

struct StagesCase {
    const char* name;
    // Runs one call on data of the given case with `control`.
    std::function<void(const Drawn&, std::uint64_t min_pts, const RunControl&)> call;
    std::vector<Stage> stages;
};

void PrintTo(const StagesCase& c, std::ostream* os) { *os << c.name; }

const std::vector<StagesCase> kStagesCases = {
    {"Fit",
     [](const Drawn& d, std::uint64_t min_pts, const RunControl& control) {
         qeldo::QELDO(d.eps_space, min_pts).fit(d.x.values, d.x.rows, d.x.cols, control);
     },
     {Stage::search, Stage::sweep}},
    {"FitWithKnownDistances",
     [](const Drawn& d, std::uint64_t min_pts, const RunControl& control) {
         const auto known = qeldo::core_distances(d.x.values, d.x.rows, d.x.cols, min_pts, silent());
         qeldo::QELDO(d.eps_space, min_pts).fit(d.x.values, d.x.rows, d.x.cols, control, {}, &known);
     },
     {Stage::search, Stage::sweep}},
    {"FitPredict",
     [](const Drawn& d, std::uint64_t min_pts, const RunControl& control) {
         qeldo::QELDO(d.eps_space, min_pts).fit_predict(d.x.values, d.x.rows, d.x.cols, control);
     },
     {Stage::search, Stage::sweep}},
    {"Predict",
     [](const Drawn& d, std::uint64_t min_pts, const RunControl& control) {
         qeldo::QELDO detector(d.eps_space, min_pts);
         detector.fit(d.x.values, d.x.rows, d.x.cols, silent());
         detector.predict(d.queries.values, d.queries.rows, d.queries.cols, control);
     },
     {Stage::predict}},
    {"CoreDistances",
     [](const Drawn& d, std::uint64_t min_pts, const RunControl& control) {
         qeldo::core_distances(d.x.values, d.x.rows, d.x.cols, min_pts, control);
     },
     {Stage::distances}},
};

class ProgressStages : public ::testing::TestWithParam<std::tuple<StagesCase, RandomCase, unsigned>> {};

TEST_P(ProgressStages, EachStageCountsFromZeroToItsTotalInOrderOnTheCallingThread) {
    const auto& [call, c, threads] = GetParam();
    const Drawn d = draw(c);
    Recorder recorder;
    CoutCapture output;
    call.call(d, c.min_pts, recorder.control(threads));
    EXPECT_TRUE(well_formed(recorder.reports, call.stages));
    EXPECT_TRUE(std::all_of(recorder.callers.begin(), recorder.callers.end(),
                            [](std::thread::id id) { return id == std::this_thread::get_id(); }));
    EXPECT_EQ(output.str(), "");  // a sink of one's own replaces the console bars
}

INSTANTIATE_TEST_SUITE_P(Calls, ProgressStages,
                         ::testing::Combine(::testing::ValuesIn(kStagesCases),
                                            ::testing::Values(RandomCase{301, 1, 2, 0, Kind::Gaussian, 2},
                                                              RandomCase{302, 3000, 3, 8, Kind::Clustered, 20}),
                                            ::testing::Values(1u, 4u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_n" +
                                    std::to_string(std::get<1>(info.param).n) + "_threads" +
                                    std::to_string(std::get<2>(info.param));
                         });

TEST(EmptySink, ReportsNothing) {
    const Drawn d = draw(RandomCase{303, 500, 2, 3, Kind::Gaussian, 5});
    CoutCapture output;
    qeldo::QELDO detector(d.eps_space, 3);
    detector.fit(d.x.values, d.x.rows, d.x.cols, silent(2));
    detector.predict(d.queries.values, d.queries.rows, d.queries.cols, silent(2));
    qeldo::core_distances(d.x.values, d.x.rows, d.x.cols, 3, silent(2));
    EXPECT_EQ(output.str(), "");
}

// run_blocks over blocks that take 40 ms each. Helper threads hold back their first
// block until the calling thread has finished six blocks or release() is called, so
// that reports fall due on the calling thread whatever the scheduling: its six blocks
// take 240 ms, time for at least two reports 100 ms apart. The hold has a deadline
// so that a fault cannot hang the test.
struct SlowBlocks {
    static constexpr std::uint64_t kPoints = 64 * 16;
    std::atomic<int> caller_blocks{0};
    std::atomic<int> blocks_run{0};
    std::atomic<bool> released{false};
    std::chrono::milliseconds held_block{40};  // what a block held back takes once released

    void release() { released = true; }

    void run(const RunControl& control) {
        const auto caller = std::this_thread::get_id();
        const auto deadline = Clock::now() + 10s;
        qeldo::StageProgress progress(control, Stage::sweep, kPoints);
        qeldo::run_blocks(kPoints, progress, [&](std::uint64_t, std::uint64_t) {
            if (std::this_thread::get_id() != caller && !released) {
                while (!released && Clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                std::this_thread::sleep_for(held_block);
            } else {
                std::this_thread::sleep_for(40ms);
            }
            ++blocks_run;
            if (std::this_thread::get_id() == caller && ++caller_blocks >= 6) {
                release();
            }
        });
        progress.finish();
    }
};

class SlowProgress : public ::testing::TestWithParam<unsigned> {};

TEST_P(SlowProgress, ReportsAndPollsInBetweenAtMostTenTimesASecond) {
    Recorder recorder;
    SlowBlocks blocks;
    const auto start = Clock::now();
    blocks.run(recorder.control(GetParam()));
    const auto elapsed = Clock::now() - start;

    EXPECT_TRUE(well_formed(recorder.reports, {Stage::sweep}));
    const auto between = static_cast<long>(recorder.reports.size()) - 2;
    EXPECT_GE(between, 2);
    EXPECT_GE(recorder.polls, 2);
    // Each report in between comes at least 100 ms after the one before.
    EXPECT_LE(between, elapsed / 100ms);
    EXPECT_TRUE(std::all_of(recorder.callers.begin(), recorder.callers.end(),
                            [](std::thread::id id) { return id == std::this_thread::get_id(); }));
}

INSTANTIATE_TEST_SUITE_P(Threads, SlowProgress, ::testing::Values(1u, 2u, 4u));

// ---------------------------------------------------------------------------
// A failing sink or poll, and a stop request: the call ends with the exception, and
// the detector stays as it was.

struct SinkFailure : std::runtime_error {
    SinkFailure() : std::runtime_error("the sink gave up") {}
};

// A detector fitted on one data set, and the data the calls under test use.
struct Fixture {
    Drawn before = draw(RandomCase{401, 300, 3, 4, Kind::Clustered, 6});
    Drawn other = draw(RandomCase{402, 3000, 3, 4, Kind::Clustered, 6});
    qeldo::QELDO detector{before.eps_space, 4};
    std::vector<double> scores;
    std::vector<double> predicted;

    Fixture() {
        detector.fit(before.x.values, before.x.rows, before.x.cols, silent());
        scores = detector.outlierness_score;
        predicted = predict();
    }

    std::vector<double> predict() const {
        return detector.predict(before.queries.values, before.queries.rows, before.queries.cols, silent());
    }

    void expect_unchanged() const {
        EXPECT_TRUE(identical(detector.outlierness_score, scores));
        EXPECT_TRUE(identical(predict(), predicted));
    }
};

using Call = std::function<void(Fixture&, const RunControl&)>;

const std::map<std::string, Call> kCalls = {
    {"Fit", [](Fixture& f, const RunControl& c) { f.detector.fit(f.other.x.values, f.other.x.rows, 3, c); }},
    {"FitPredict",
     [](Fixture& f, const RunControl& c) { f.detector.fit_predict(f.other.x.values, f.other.x.rows, 3, c); }},
    {"Predict", [](Fixture& f, const RunControl& c) { f.detector.predict(f.other.x.values, f.other.x.rows, 3, c); }},
    {"CoreDistances",
     [](Fixture& f, const RunControl& c) { qeldo::core_distances(f.other.x.values, f.other.x.rows, 3, 4, c); }},
};

// A control whose sink sleeps through its first `slow_calls` calls, so that a report
// and a poll are due at the calling thread's next look at the clock; the sink and
// the poll then do what the test asks with the number of their call.
RunControl slow_start(unsigned threads, int slow_calls, std::function<void(int)> on_report,
                      std::function<void(int)> on_poll) {
    RunControl control;
    control.threads = threads;
    auto reports = std::make_shared<int>(0);
    auto polls = std::make_shared<int>(0);
    control.progress = [=](Stage, std::uint64_t, std::uint64_t) {
        const int call = ++*reports;
        if (call <= slow_calls) {
            std::this_thread::sleep_for(110ms);
        }
        on_report(call);
    };
    control.poll = [=] { on_poll(++*polls); };
    return control;
}

enum class Source { Sink, Poll };

struct FailureCase {
    std::string call;
    Source source;
    int on_call;  // the failing call of the sink or the poll, counting from 1
    unsigned threads;
};

std::string failure_name(const FailureCase& c) {
    return c.call + (c.source == Source::Sink ? "_Sink" : "_Poll") + "Call" + std::to_string(c.on_call) + "_threads" +
           std::to_string(c.threads);
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << failure_name(c); }

class FailingCallback : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailingCallback, EndsTheCallWithItsExceptionAndChangesNothing) {
    const FailureCase& c = GetParam();
    Fixture f;
    const auto fail_on = [&](Source source) {
        return [&c, source](int call) {
            if (source == c.source && call == c.on_call) {
                throw SinkFailure();
            }
        };
    };
    // The n-th poll needs n slow reports before it; the sink's calls need none.
    const int slow_calls = c.source == Source::Poll ? c.on_call : 0;
    const RunControl control = slow_start(c.threads, slow_calls, fail_on(Source::Sink), fail_on(Source::Poll));
    EXPECT_THROW(kCalls.at(c.call)(f, control), SinkFailure);
    f.expect_unchanged();
}

std::vector<FailureCase> failure_cases() {
    std::vector<FailureCase> cases;
    for (const auto& [call, _] : kCalls) {
        for (const Source source : {Source::Sink, Source::Poll}) {
            for (const int on_call : {1, 2}) {
                for (const unsigned threads : {1u, 4u}) {
                    // A poll needs the calling thread to finish a block once the report
                    // is due, which other threads may prevent by finishing them all
                    // first; RunBlocksCallbacks covers polls with several threads.
                    if (source == Source::Poll && threads > 1) {
                        continue;
                    }
                    cases.push_back({call, source, on_call, threads});
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingCallback, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return failure_name(info.param); });

// The same with several threads, on run_blocks directly, where the slow blocks
// make every report and poll happen whatever the scheduling. The failure or stop
// also ends the run early: the calling thread claims no block after it.
enum class Action { SinkThrowsAtItsSecondCall, PollThrowsAtItsFirstCall, PollThrowsAtItsSecondCall, SinkStops };

const char* action_name(Action a) {
    switch (a) {
        case Action::SinkThrowsAtItsSecondCall: return "SinkThrowsAtItsSecondCall";
        case Action::PollThrowsAtItsFirstCall: return "PollThrowsAtItsFirstCall";
        case Action::PollThrowsAtItsSecondCall: return "PollThrowsAtItsSecondCall";
        case Action::SinkStops: return "SinkStops";
    }
    return "?";
}

class RunBlocksCallbacks : public ::testing::TestWithParam<std::tuple<Action, unsigned>> {};

TEST_P(RunBlocksCallbacks, EndTheRunEarlyWithTheirExceptionOrStopped) {
    const auto [action, threads] = GetParam();
    SlowBlocks blocks;
    // Long enough for a report to fall due while the calling thread waits for the
    // helpers after the failure: the sink and the poll must not be called again.
    blocks.held_block = 150ms;
    std::stop_source source;
    int caller_blocks_then = -1;
    bool failed = false;
    int calls_after_failure = 0;
    const auto act = [&, action = action](bool on_poll, int call) {
        if (failed) {
            ++calls_after_failure;
        }
        const bool sink_call = !on_poll && call == 2;
        const bool fail = (action == Action::SinkThrowsAtItsSecondCall && sink_call) ||
                          (action == Action::PollThrowsAtItsFirstCall && on_poll && call == 1) ||
                          (action == Action::PollThrowsAtItsSecondCall && on_poll && call == 2);
        if (fail || (action == Action::SinkStops && sink_call)) {
            caller_blocks_then = blocks.caller_blocks;
            blocks.release();
        }
        if (fail) {
            failed = true;
            throw SinkFailure();
        }
        if (action == Action::SinkStops && sink_call) {
            source.request_stop();
        }
    };
    RunControl control = slow_start(
        threads, 0, [&](int call) { act(false, call); }, [&](int call) { act(true, call); });
    control.stop = source.get_token();

    if (action == Action::SinkStops) {
        EXPECT_THROW(blocks.run(control), qeldo::Stopped);
    } else {
        EXPECT_THROW(blocks.run(control), SinkFailure);
    }
    EXPECT_EQ(blocks.caller_blocks.load(), caller_blocks_then);
    EXPECT_LT(blocks.blocks_run.load(), 16);
    EXPECT_EQ(calls_after_failure, 0);
}

INSTANTIATE_TEST_SUITE_P(Threads, RunBlocksCallbacks,
                         ::testing::Combine(::testing::Values(Action::SinkThrowsAtItsSecondCall,
                                                              Action::PollThrowsAtItsFirstCall,
                                                              Action::PollThrowsAtItsSecondCall, Action::SinkStops),
                                            ::testing::Values(1u, 2u, 4u, 8u)),
                         [](const auto& info) {
                             return std::string(action_name(std::get<0>(info.param))) + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

enum class When { BeforeTheCall, AtTheFirstReport, PartWay };

struct StopCase {
    std::string call;
    When when;
    unsigned threads;
};

std::string stop_name(const StopCase& c) {
    const char* when = c.when == When::BeforeTheCall      ? "BeforeTheCall"
                       : c.when == When::AtTheFirstReport ? "AtTheFirstReport"
                                                          : "PartWay";
    return c.call + "_" + when + "_threads" + std::to_string(c.threads);
}

void PrintTo(const StopCase& c, std::ostream* os) { *os << stop_name(c); }

class StopRequest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRequest, ThrowsStoppedAndChangesNothing) {
    const StopCase& c = GetParam();
    Fixture f;
    std::stop_source source;
    if (c.when == When::BeforeTheCall) {
        source.request_stop();
    }
    // Part way: at the first report after the start, which the slow start makes due
    // once the calling thread has finished a block.
    const int stop_at = c.when == When::PartWay ? 2 : 1;
    RunControl control = slow_start(
        c.threads, c.when == When::PartWay ? 1 : 0,
        [&](int call) {
            if (call == stop_at) {
                source.request_stop();
            }
        },
        [](int) {});
    control.stop = source.get_token();
    EXPECT_THROW(kCalls.at(c.call)(f, control), qeldo::Stopped);
    f.expect_unchanged();
}

std::vector<StopCase> stop_cases() {
    std::vector<StopCase> cases;
    for (const auto& [call, _] : kCalls) {
        for (const When when : {When::BeforeTheCall, When::AtTheFirstReport, When::PartWay}) {
            for (const unsigned threads : {1u, 4u}) {
                // As for polls: a report part way needs a block of the calling thread.
                if (when == When::PartWay && threads > 1) {
                    continue;
                }
                cases.push_back({call, when, threads});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, StopRequest, ::testing::ValuesIn(stop_cases()),
                         [](const auto& info) { return stop_name(info.param); });

// Calls with nothing to search still honour a stop requested before them.
TEST(StopRequestNothingToSearch, ThrowsStopped) {
    const Points x = line({0, 1, 2});
    std::stop_source source;
    source.request_stop();
    RunControl control = silent();
    control.stop = source.get_token();
    qeldo::QELDO detector(std::vector<double>{1.0}, 5);
    EXPECT_THROW(detector.fit(x.values, x.rows, x.cols, control), qeldo::Stopped);
    EXPECT_THROW(qeldo::core_distances(x.values, x.rows, x.cols, 5, control), qeldo::Stopped);
}

// A stop, or a poll that throws, before the stages: the copying and indexing of the
// data, seconds of work on large data, look for both from their start, so the call
// ends before it reports any stage.
enum class Early { StopRequested, PollThrows };

class StopBeforeTheStages : public ::testing::TestWithParam<std::tuple<std::string, Early, unsigned>> {};

TEST_P(StopBeforeTheStages, EndsTheCallBeforeAnyStageIsReported) {
    const auto& [call, early, threads] = GetParam();
    Fixture f;
    std::stop_source source;
    RunControl control = silent(threads);
    int reports = 0;
    control.progress = [&](Stage, std::uint64_t, std::uint64_t) { ++reports; };
    control.poll = [&] {
        if (early == Early::PollThrows) {
            throw SinkFailure();
        }
    };
    control.stop = source.get_token();
    if (early == Early::StopRequested) {
        source.request_stop();
        EXPECT_THROW(kCalls.at(call)(f, control), qeldo::Stopped);
    } else {
        EXPECT_THROW(kCalls.at(call)(f, control), SinkFailure);
    }
    EXPECT_EQ(reports, 0);
    f.expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(IndexingCalls, StopBeforeTheStages,
                         ::testing::Combine(::testing::Values("Fit", "FitPredict", "CoreDistances"),
                                            ::testing::Values(Early::StopRequested, Early::PollThrows),
                                            ::testing::Values(1u, 4u)),
                         [](const auto& info) {
                             const Early early = std::get<1>(info.param);
                             return std::get<0>(info.param) +
                                    (early == Early::StopRequested ? "_StopRequested" : "_PollThrows") + "_threads" +
                                    std::to_string(std::get<2>(info.param));
                         });

// The check itself: it polls on the thread that made it only, and once the poll has
// thrown, other threads working for the call stop at their next check.
TEST(StopCheck, PollsOnTheCallingThreadOnlyAndStopsTheOthersOnceThePollThrew) {
    RunControl control = silent();
    int polls = 0;
    control.poll = [&] {
        ++polls;
        throw SinkFailure();
    };
    qeldo::StopCheck check(control);
    std::thread([&] { EXPECT_NO_THROW(check()); }).join();
    EXPECT_EQ(polls, 0);
    EXPECT_THROW(check(), SinkFailure);
    EXPECT_EQ(polls, 1);
    std::thread([&] { EXPECT_THROW(check(), qeldo::Stopped); }).join();
}

// ---------------------------------------------------------------------------
// run_blocks itself.

class RunBlocks : public ::testing::TestWithParam<std::tuple<std::uint64_t, unsigned>> {};

TEST_P(RunBlocks, CoversEveryIndexExactlyOnce) {
    const auto [n, threads] = GetParam();
    std::vector<std::atomic<int>> hits(n);
    std::atomic<bool> bad_range{false};
    const RunControl control = silent(threads);
    qeldo::StageProgress progress(control, Stage::sweep, n);
    qeldo::run_blocks(n, progress, [&](std::uint64_t begin, std::uint64_t end) {
        if (begin >= end || end > n) {
            bad_range = true;
            return;
        }
        for (std::uint64_t i = begin; i < end; ++i) {
            ++hits[i];
        }
    });
    EXPECT_FALSE(bad_range);
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(hits[i].load(), 1) << "index " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunBlocks,
                         ::testing::Combine(::testing::Values(0, 1, 63, 64, 65, 1000),
                                            ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u)),
                         [](const auto& info) {
                             return "n" + std::to_string(std::get<0>(info.param)) + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

class RunBlocksFailure : public ::testing::TestWithParam<unsigned> {};

TEST_P(RunBlocksFailure, ABlockThatThrowsEndsTheRunWithItsException) {
    const RunControl control = silent(GetParam());
    qeldo::StageProgress progress(control, Stage::sweep, 1000);
    try {
        qeldo::run_blocks(1000, progress, [](std::uint64_t begin, std::uint64_t end) {
            if (begin <= 700 && 700 < end) {
                throw std::runtime_error("no index 700");
            }
        });
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no index 700");
    }
}

TEST_P(RunBlocksFailure, WhenEveryBlockThrowsOneExceptionReachesTheCaller) {
    const RunControl control = silent(GetParam());
    qeldo::StageProgress progress(control, Stage::sweep, 1000);
    try {
        qeldo::run_blocks(1000, progress, [](std::uint64_t begin, std::uint64_t) {
            throw std::out_of_range("block at " + std::to_string(begin));
        });
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::out_of_range& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("block at ")) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, RunBlocksFailure, ::testing::Values(1u, 2u, 3u, 4u, 8u));

class RunBlocksHelperFailure : public ::testing::TestWithParam<unsigned> {};

TEST_P(RunBlocksHelperFailure, ReachesTheCaller) {
    const RunControl control = silent(GetParam());
    qeldo::StageProgress progress(control, Stage::sweep, 1000);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> thrown{false};
    // The calling thread keeps its first block until a helper has thrown, so that a
    // helper surely gets a block.
    EXPECT_THROW(qeldo::run_blocks(1000, progress,
                                   [&](std::uint64_t, std::uint64_t) {
                                       if (std::this_thread::get_id() != caller) {
                                           thrown = true;
                                           throw std::bad_alloc();
                                       }
                                       while (!thrown) {
                                           std::this_thread::sleep_for(1ms);
                                       }
                                   }),
                 std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(Threads, RunBlocksHelperFailure, ::testing::Values(2u, 3u, 4u, 8u));

}  // namespace

// ---------------------------------------------------------------------------
// The default console bars, drawn by calls on several threads at once

TEST(ConsoleBars, TwoThreadsPredictingWithTheDefaultBarsShareNoState) {
    // Run under ThreadSanitizer, which reports any state the two bars share.
    DataSource source(Kind::Gaussian, 2, 71);
    const Points x = source.draw_data(400);
    const Points queries = source.draw_data(2000);
    qeldo::QELDO detector(source.draw_eps_space(5), 3);
    detector.fit(x.values, x.rows, x.cols, silent());
    const std::vector<double> expected = detector.predict(queries.values, queries.rows, queries.cols, silent());
    std::vector<double> found[2];
    {
        std::jthread a([&] { found[0] = detector.predict(queries.values, queries.rows, queries.cols); });
        std::jthread b([&] { found[1] = detector.predict(queries.values, queries.rows, queries.cols); });
    }
    EXPECT_EQ(found[0], expected);
    EXPECT_EQ(found[1], expected);
}

#ifdef __linux__
TEST(UsableCores, CountTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned with_one = qeldo::usable_cores();
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    EXPECT_EQ(with_one, 1u);
    EXPECT_EQ(qeldo::usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
}
#endif
