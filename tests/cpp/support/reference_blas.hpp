#pragma once

#include "qeldo/search.hpp"

namespace qeldo {

// The dgemm of the BLAS the tests link (any implementation of the standard C
// interface), in the form the core takes.
Dgemm linked_dgemm();

}  // namespace qeldo
