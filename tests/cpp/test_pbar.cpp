#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "cout_capture.hpp"
#include "qeldo/pbar.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTail = " it/s)" + std::string(11, ' ') + "\r";

// ---------------------------------------------------------------------------
// The text of one drawing.

struct LineCase {
    const char* name;
    std::uint64_t current;
    std::uint64_t total;
    std::uint64_t width;
    double speed;
    const char* cells;
    const char* percent;
    const char* rate;
};

// gtest prints the case name instead of raw bytes when a case fails.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FormatLine : public testing::TestWithParam<LineCase> {};

TEST_P(FormatLine, DrawsCellsPercentAndRate) {
    const LineCase& c = GetParam();
    EXPECT_EQ(qeldo::progress_line(c.current, c.total, c.width, "Step:", c.speed),
              std::string("Step: [") + c.cells + "] " + c.percent + "% (" + c.rate + kTail);
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatLine,
                         testing::Values(
                             // Single precision puts 29/100 just below 0.29: 28%, and the head on cell 5.
                             LineCase{"TwentyNineOfHundred", 29, 100, 20, 0.0, "=====>              ", "28", "0"},
                             LineCase{"TwentyEightOfHundred", 28, 100, 20, 0.0, "=====>              ", "28", "0"},
                             LineCase{"FiftySevenOfHundred", 57, 100, 20, 0.0, "===========>        ", "56", "0"},
                             LineCase{"FiftyEightOfHundred", 58, 100, 20, 0.0, "===========>        ", "57", "0"},
                             // 7/10 in single precision is 0.699999988: 69%, where double would say 70.
                             LineCase{"SevenOfTen", 7, 10, 20, 0.0, "==============>     ", "69", "0"},
                             LineCase{"ZeroOfTen", 0, 10, 20, 0.0, ">                   ", "0", "0"},
                             LineCase{"TenOfTen", 10, 10, 20, 0.0, "====================", "100", "0"},
                             // A one-step loop passes total 0: shown as done rather than 0/0.
                             LineCase{"TotalZero", 0, 0, 20, 0.0, "====================", "100", "0"},
                             LineCase{"WidthZero", 29, 100, 0, 0.0, "", "28", "0"},
                             // Past the end: still one full row of cells, no head.
                             LineCase{"CurrentAboveTotal", 12, 10, 20, 0.0, "====================", "120", "0"},
                             LineCase{"RateWhole", 5, 10, 20, 370.0, "==========>         ", "50", "370"},
                             LineCase{"RateFraction", 5, 10, 20, 12.5, "==========>         ", "50", "12.5"},
                             LineCase{"RateScientific", 5, 10, 20, 1234567.0, "==========>         ", "50",
                                      "1.23457e+06"}),
                         [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(FormatLineText, KeepsCaptionAndEndsWithCarriageReturnAfterElevenSpaces) {
    const std::string caption = "Building neighborhood graph:" + std::string(23, ' ');
    const std::string line = qeldo::progress_line(0, 10, 20, caption, 0.0);
    EXPECT_EQ(line,
              "Building neighborhood graph:                        [>                   ] 0% "
              "(0 it/s)           \r");
    EXPECT_EQ(line.substr(line.size() - 18), " it/s)           \r");
}

TEST(FormatLineText, HugeOverrunStillDrawsAFullBar) {
    // A percentage far outside int must not be an undefined conversion.
    const std::string line = qeldo::progress_line(std::numeric_limits<std::uint64_t>::max(), 1, 20, "x", 0.0);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(x \[={20}\] \d+% \(0 it/s\) {11}\r)"))) << line;
}

// ---------------------------------------------------------------------------
// pbar itself. Each test starts by completing a one-step bar, which is always
// drawn, so it neither depends on being the process's first call nor on what
// an earlier test left behind. Waits only ever go until the clock has passed
// a point, so every assertion holds whatever the scheduling.

void wait_until_past(clock_type::time_point since, clock_type::duration at_least) {
    while (clock_type::now() - since < at_least) {
        std::this_thread::sleep_for(1ms);
    }
}

// Matches one drawing of caption "t" and captures its rate.
std::regex drawing(const std::string& cells_and_percent, const char* ending) {
    return std::regex(R"(t \[)" + cells_and_percent + R"(% \(([^ ]+) it/s\) {11}\r)" + ending);
}

double rate_of(const std::string& line, const std::regex& pattern) {
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) {
        ADD_FAILURE() << "unexpected drawing: " << line;
        return -1.0;
    }
    return std::stod(m[1].str());
}

const std::regex kDone = drawing(R"(={20}\] 100)", "\n");

TEST(Pbar, LastStepIsDrawnEvenRightAfterAnother) {
    CoutCapture capture;
    pbar(10, 10, 20, "t");
    pbar(10, 10, 20, "t");
    const std::string done = R"(t \[={20}\] 100% \([^ ]+ it/s\) {11}\r\n)";
    const std::string out = capture.take();
    EXPECT_TRUE(std::regex_match(out, std::regex(done + done))) << out;
}

TEST(Pbar, StepsWithinHundredMillisecondsOfTheLastDrawingAreSkipped) {
    // One step right away and one some 60 ms on, first after a bar ended, then
    // after a drawing in mid-bar. Neither may be drawn, provided the whole window
    // from just before the drawing to just after the steps stayed under 100 ms.
    CoutCapture capture;
    int windows_checked = 0;
    const auto expect_quiet_window = [&](auto draw, std::uint64_t first_step) {
        const auto before = clock_type::now();
        draw();
        const auto drawn = clock_type::now();
        capture.take();
        pbar(first_step, 10, 20, "t");
        wait_until_past(drawn, 60ms);
        pbar(first_step + 1, 10, 20, "t");
        const std::string out = capture.take();
        if (clock_type::now() - before < 100ms) {
            EXPECT_EQ(out, "") << "after step " << first_step - 1;
            ++windows_checked;
        }
    };

    expect_quiet_window([] { pbar(0, 0, 20, "t"); }, 1);
    const auto ended = clock_type::now();
    wait_until_past(ended, 100ms);
    expect_quiet_window([] { pbar(3, 10, 20, "t"); }, 4);

    pbar(10, 10, 20, "t");
    EXPECT_GE(rate_of(capture.take(), kDone), 0.0);
    if (windows_checked < 2) {
        GTEST_SKIP() << "a step ran 100 ms or more after the drawing before it, so drawing it "
                        "was allowed";
    }
}

TEST(Pbar, RedrawAfterHundredMillisecondsCountsOnlyStepsSinceLastDrawing) {
    CoutCapture capture;
    const auto start = clock_type::now();
    pbar(0, 0, 20, "t");
    auto since = clock_type::now();
    capture.take();

    wait_until_past(since, 100ms);
    pbar(50, 100, 20, "t");
    since = clock_type::now();
    // A step that is not the last is redrawn in place: no line feed.
    const double first = rate_of(capture.take(), drawing(R"(={10}> {9}\] 50)", ""));
    EXPECT_LE(first, 500.0);  // 50 steps in at least 100 ms
    if (since - start < 1s) {
        EXPECT_GE(first, 50.0);  // and in under a second: the rate is per second
    }

    wait_until_past(since, 100ms);
    pbar(60, 100, 20, "t");
    const double second = rate_of(capture.take(), drawing(R"(={12}> {7}\] 60)", ""));
    EXPECT_GT(second, 0.0);
    EXPECT_LE(second, 100.0);  // 10 new steps in at least 100 ms, not all 60

    pbar(100, 100, 20, "t");
}

TEST(Pbar, StepBelowLastDrawnCountShowsZeroRate) {
    CoutCapture capture;
    pbar(0, 0, 20, "t");
    auto since = clock_type::now();
    wait_until_past(since, 100ms);
    pbar(50, 100, 20, "t");  // an abandoned bar, left at 50
    since = clock_type::now();
    capture.take();

    wait_until_past(since, 100ms);
    pbar(10, 100, 20, "t");
    EXPECT_EQ(capture.take(), "t [==>                 ] 10% (0" + kTail);

    pbar(100, 100, 20, "t");
}

TEST(Pbar, EndedBarLeavesCountAndRateAtZero) {
    CoutCapture capture;
    pbar(0, 0, 20, "t");
    auto since = clock_type::now();
    capture.take();

    // At least 2 ms since the last drawing, so the rate is computed and positive.
    wait_until_past(since, 2ms);
    pbar(1000, 1000, 20, "t");
    since = clock_type::now();
    EXPECT_GT(rate_of(capture.take(), kDone), 0.0);

    // Counted from 0 again: had 1000 been kept, 10 would be below it and show 0.
    wait_until_past(since, 2ms);
    pbar(10, 10, 20, "t");
    EXPECT_GT(rate_of(capture.take(), kDone), 0.0);

    // No steps since the reset: 0 whether or not a millisecond has passed.
    pbar(0, 0, 20, "t");
    EXPECT_EQ(capture.take(), "t [====================] 100% (0" + kTail + "\n");
}

}  // namespace
