#pragma once

#include <cstdint>
#include <span>

namespace qeldo {

// Coordinates and radii are multiplied by a power of two before any distance is
// squared, so that squares neither overflow nor underflow for data of any
// magnitude; being a power of two, the factor changes no comparison in the normal
// range. Data split into pieces must use the factor of the whole.

// The largest absolute value in `data`, 0 for none.
double largest_magnitude(std::span<const double> data);
double largest_magnitude(std::span<const float> data);

// The power of two that brings `largest` into [1, 2): every squared difference of
// coordinates up to it is then far from overflow, and underflows only for
// differences below about 1e-154 of it. 1 for 0; clamped so that the factor itself
// is a normal double.
double power_of_two_scale(double largest);

// How many of the ascending radius values, times `scale`, have squares below
// `reach2` (a scaled squared radius; NaN: reached at no radius, so all of them).
std::uint64_t count_radii_below(std::span<const double> ascending_eps, double scale, double reach2);

// That count as a share of the radius values: a true division, so that 3 of 10
// gives the double nearest 0.3.
double outlier_share(std::span<const double> ascending_eps, double scale, double reach2);

}  // namespace qeldo
