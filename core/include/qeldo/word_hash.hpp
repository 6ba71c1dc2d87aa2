#pragma once

#include <bit>
#include <cstdint>

namespace qeldo {

// FNV-1a over 64-bit words, a word at a time: one multiply per word, nothing next to
// a search. Words go in as numbers, not as bytes in memory, so that a hash is the
// same on a machine of either byte order; a double goes in as its bit pattern.
class WordHash {
public:
    void add(std::uint64_t word) { hash = (hash ^ word) * kPrime; }
    void add(double value) { add(std::bit_cast<std::uint64_t>(value)); }
    std::uint64_t value() const { return hash; }

private:
    static constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t hash = 0xcbf29ce484222325ULL;
};

}  // namespace qeldo
