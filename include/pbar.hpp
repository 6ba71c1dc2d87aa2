#pragma once

#include <cstdint>
#include <string>

// Draws a one-line progress bar on standard output, redrawn in place at most every
// 100 ms; the step where `current` equals `total` is always drawn and ends the line.
// `current` counts from 0 and `total` is the index of the last step.
void pbar(std::uint64_t current, std::uint64_t total, std::uint64_t width, const std::string& desc);

namespace pbar_detail {

// The text of one drawing of the bar, carriage return included, for a rate of
// `speed` items per second. Split out of pbar so that the format can be checked
// without depending on the clock.
std::string format_line(std::uint64_t current, std::uint64_t total, std::uint64_t width,
                        const std::string& desc, double speed);

}  // namespace pbar_detail
