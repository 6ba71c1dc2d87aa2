#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qeldo {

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

// The text of one drawing of a bar, carriage return included, for a rate of `speed`
// items per second: the format alone, so that it can be checked without the clock.
std::string progress_line(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc,
                          double speed);

}  // namespace qeldo

// The process's own bar, whose clock starts at the first call: for single-threaded
// callers that draw one bar after another.
void pbar(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc);
