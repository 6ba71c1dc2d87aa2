#pragma once

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

// Redirects std::cout into a string for the lifetime of the object: the progress
// bars are read from here instead of the terminal, and stay out of the test log.
class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    // Everything written so far.
    std::string str() const { return buffer_.str(); }

    // Everything written since the last take.
    std::string take() {
        std::string out = buffer_.str();
        buffer_.str("");
        return out;
    }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};
