#pragma once

#include <cstdint>
#include <span>

#include "qeldo/run_control.hpp"

namespace qeldo {

// A BLAS sgemm with the Fortran calling convention and 32-bit integers, the form
// SciPy's cython_blas exports (its arguments are never written but for `c`).
using Sgemm = void (*)(char* transa, char* transb, int* m, int* n, int* k, float* alpha, float* a, int* lda, float* b,
                       int* ldb, float* beta, float* c, int* ldc);

// Rows split into cells, as an approximate index's inverted lists keep them: each
// cell's rows search the rows of the cells it probes (its own among them).
struct CellRows {
    std::span<const float> rows;  // row-major, `cols` each, a cell's rows together
    std::uint64_t cols = 0;
    std::span<const std::uint64_t> starts;  // cell c holds rows [starts[c], starts[c + 1])
    std::span<const std::uint64_t> probes;  // `n_probe` cells for each cell, in order
    std::uint64_t n_probe = 0;
};

// For every row of a cell marked in `asking`, its `k` nearest rows among the rows of
// the cells its cell probes, itself included: by the float32 squared distance
// (|q|^2 + |r|^2) - 2 q.r, then by row, nearest first, into nearest[row * k ...], -1
// past the last found; the rows of other cells get -1 throughout.
//
// Where two cells probe each other, one product of their rows serves both, read
// along its rows for the one and along its columns for the other: near rows lie in
// cells that probe each other, so that this halves most of the work. Each pair of
// rows is compared once, with every product made from the two cells' rows alone,
// blocked by their sizes alone: a row's distance to another, and so its nearest, do
// not depend on the other cells, on the thread count, or on the order of the work.
// Throws std::invalid_argument on inconsistent input.
void cell_nearest(const CellRows& cells, std::span<const std::uint8_t> asking, std::uint64_t k, Sgemm sgemm,
                  const RunControl& control, std::span<std::int64_t> nearest);

}  // namespace qeldo
