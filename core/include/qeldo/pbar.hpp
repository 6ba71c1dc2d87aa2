#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// One console progress bar: draws a line on standard output, redrawn in place at
// most every 100 ms; the step where `current` equals `total` is always drawn and
// ends the line. `current` counts from 0 and `total` is the index of the last step.
// The timing state is the bar's own, so that bars drawn by different calls on
// different threads do not share it; one bar is for one thread at a time.
class ProgressBar {
public:
    void draw(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc);

private:
    using clock = std::chrono::steady_clock;
    clock::time_point last_update = clock::now();
    std::uint64_t last_count = 0;
    double speed = 0.0;
};

// The process's own bar, whose clock starts at the first call: for single-threaded
// callers that draw one bar after another.
void pbar(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc);

namespace pbar_detail {

// The text of one drawing of the bar, carriage return included, for a rate of
// `speed` items per second. Split out of pbar so that the format can be checked
// without depending on the clock.
std::string format_line(std::uint64_t current, std::uint64_t total, std::uint64_t width,
                        const std::string& desc, double speed);

}  // namespace pbar_detail
