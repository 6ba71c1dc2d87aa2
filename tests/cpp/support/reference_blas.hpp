#pragma once

#include "qeldo/cell_search.hpp"
#include "qeldo/search.hpp"

namespace qeldo {

// The dgemm and sgemm of the BLAS the tests link (any implementation of the standard C
// interface), in the form the core takes.
Dgemm linked_dgemm();
Sgemm linked_sgemm();

}  // namespace qeldo
