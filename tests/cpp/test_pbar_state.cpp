#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "qeldo/pbar.hpp"

// pbar's clock starts at its first call, so this file must hold this one test:
// any earlier pbar call in the process would defeat it.
TEST(PbarFirstCall, WritesNothingBeforeAnyTimeHasPassed) {
    std::ostringstream buffer;
    std::streambuf* const previous = std::cout.rdbuf(buffer.rdbuf());
    pbar(3, 10, 20, "t");
    const std::string first = buffer.str();
    pbar(10, 10, 20, "t");  // close the bar, as a caller would
    std::cout.rdbuf(previous);

    EXPECT_EQ(first, "");
}
