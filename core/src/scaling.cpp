/*
 * Picks a power-of-two factor from the data's largest magnitude, then counts ascending radii,
 * multiplied by that factor, against a squared distance already in scaled units.
 */
#include "qeldo/scaling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qeldo {

namespace {

template <class Value>
Value largest_of(std::span<const Value> data) {
    Value largest = 0;
    for (const Value v : data) {
        // A NaN never replaces the maximum, since comparing with it is false; empty data gives 0.
        largest = std::max(largest, std::abs(v));
    }
    return largest;
}

}  // namespace

double largest_magnitude(std::span<const double> data) { return largest_of(data); }

// Taken among the floats: converting the largest gives the largest conversion.
double largest_magnitude(std::span<const float> data) { return largest_of(data); }

double power_of_two_scale(double largest) {
    if (largest == 0.0) {
        return 1.0;
    }
    // The clamp keeps the result a finite, normal double. For 6.0 the exponent is -2, so the scale
    // is 0.25 and 6.0 becomes 1.5.
    const int exponent = std::clamp(-std::ilogb(largest), std::numeric_limits<double>::min_exponent - 1,
                                    std::numeric_limits<double>::max_exponent - 1);
    return std::ldexp(1.0, exponent);
}

std::uint64_t count_radii_below(std::span<const double> ascending_eps, double scale, double reach2) {
    // NaN means never reached, so all radii count; the search below would give 0.
    if (std::isnan(reach2)) {
        return ascending_eps.size();
    }
    // The comparison every search makes, on squares. Squares of ascending radii
    // ascend too.
    const auto first_reached = std::partition_point(ascending_eps.begin(), ascending_eps.end(), [&](double eps) {
        const double scaled = eps * scale;
        // Strict, so an equal radius is not counted: radii 1, 2, 3 at scale 0.5 with reach2 1.0
        // give 1.
        return scaled * scaled < reach2;
    });
    return static_cast<std::uint64_t>(first_reached - ascending_eps.begin());
}

// Needs at least one radius, as it divides by their number.
double outlier_share(std::span<const double> ascending_eps, double scale, double reach2) {
    return static_cast<double>(count_radii_below(ascending_eps, scale, reach2)) /
           static_cast<double>(ascending_eps.size());
}

}  // namespace qeldo
