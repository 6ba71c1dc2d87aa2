#pragma once
// What the tests of threads, stopping, known core distances and saved states share:
// a control that reports nothing, and a bit-for-bit comparison of results.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "qeldo/run_control.hpp"

namespace run_helpers {

inline qeldo::RunControl silent(unsigned threads = 1) {
    qeldo::RunControl control;
    control.threads = threads;
    control.progress = nullptr;
    return control;
}

// Bit for bit, NaN included: the core distances use NaN for "none".
inline ::testing::AssertionResult identical(const std::vector<double>& actual, const std::vector<double>& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure() << actual.size() << " values, expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::bit_cast<std::uint64_t>(actual[i]) != std::bit_cast<std::uint64_t>(expected[i])) {
            return ::testing::AssertionFailure()
                   << "value " << i << " is " << actual[i] << ", expected " << expected[i];
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace run_helpers
