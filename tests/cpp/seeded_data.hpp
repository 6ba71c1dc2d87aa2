#pragma once
// Seeded test data shared by the detector's tests: point sets of several kinds,
// the radius values and new points that go with them, and a brute-force reference.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace seeded {

constexpr std::uint64_t kNoMinPts = std::numeric_limits<std::uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row-major point matrix, as the detector takes it.
struct Points {
    std::vector<double> values;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;

    std::span<const double> row(std::uint64_t i) const { return {values.data() + i * cols, cols}; }
};

inline Points line(std::vector<double> xs) {
    const std::uint64_t n = xs.size();
    return Points{std::move(xs), n, 1};
}

// ---------------------------------------------------------------------------
// Reference: the classification recomputed from scratch at every radius, with
// all pairs compared directly. Slow on purpose; it shares nothing with the
// detector except the order in which squared differences are summed.

inline double squared_distance(std::span<const double> a, std::span<const double> b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = a[k] - b[k];
        sum += d * d;
    }
    return sum;
}

// core[r][j]: whether fitted point j has at least `min_pts` other points within eps_space[r].
inline std::vector<std::vector<bool>> reference_core(const Points& x, std::span<const double> eps_space,
                                                     std::uint64_t min_pts) {
    std::vector<std::vector<bool>> core;
    for (const double eps : eps_space) {
        const double eps2 = eps * eps;
        std::vector<bool> at_eps(x.rows);
        for (std::uint64_t i = 0; i < x.rows; ++i) {
            std::uint64_t others = 0;
            for (std::uint64_t j = 0; j < x.rows; ++j) {
                if (j != i && squared_distance(x.row(i), x.row(j)) <= eps2) {
                    ++others;
                }
            }
            at_eps[i] = others >= min_pts;
        }
        core.push_back(std::move(at_eps));
    }
    return core;
}

// Share of radius values at which `q` lies within the radius of no core point.
inline double reference_score(const Points& x, std::span<const double> eps_space,
                              const std::vector<std::vector<bool>>& core, std::span<const double> q) {
    std::uint64_t outlier_count = 0;
    for (std::size_t r = 0; r < eps_space.size(); ++r) {
        const double eps2 = eps_space[r] * eps_space[r];
        bool reached = false;
        for (std::uint64_t j = 0; j < x.rows && !reached; ++j) {
            reached = core[r][j] && squared_distance(q, x.row(j)) <= eps2;
        }
        outlier_count += reached ? 0 : 1;
    }
    return static_cast<double>(outlier_count) / static_cast<double>(eps_space.size());
}

// The definition is evaluated where squares neither overflow nor underflow: every
// value times the power of two that brings the data's largest magnitude to [1, 2).
// That changes no distance comparison, except those that squaring would have broken.
inline double magnitude_scale(const Points& x) {
    double largest = 0.0;
    for (const double v : x.values) {
        largest = std::max(largest, std::abs(v));
    }
    if (largest == 0.0) {
        return 1.0;
    }
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest = f * 2^exponent with f in [0.5, 1)
    return std::ldexp(1.0, std::clamp(1 - exponent, -1022, 1023));
}

inline Points times(const Points& x, double factor) {
    Points out = x;
    for (double& v : out.values) v *= factor;
    return out;
}

inline std::vector<double> times(std::span<const double> values, double factor) {
    std::vector<double> out(values.begin(), values.end());
    for (double& v : out) v *= factor;
    return out;
}

inline std::vector<double> reference_predict(const Points& x, std::span<const double> eps_space, std::uint64_t min_pts,
                                             const Points& queries) {
    const double s = magnitude_scale(x);
    const Points fitted = times(x, s);
    const Points asked = times(queries, s);
    const std::vector<double> radii = times(eps_space, s);
    const auto core = reference_core(fitted, radii, min_pts);
    std::vector<double> scores;
    for (std::uint64_t i = 0; i < asked.rows; ++i) {
        scores.push_back(reference_score(fitted, radii, core, asked.row(i)));
    }
    return scores;
}

// A core point is within the radius of itself, so fitted points need no extra rule.
inline std::vector<double> reference_fit(const Points& x, std::span<const double> eps_space, std::uint64_t min_pts) {
    return reference_predict(x, eps_space, min_pts, x);
}

// ---------------------------------------------------------------------------
// Seeded random data sets.

// Huge: points on three scales, up to 1e200, whose squared distances overflow to
// infinity, and radius values on the same scales, some above 1.34e154, whose
// squares do.
// Stretched, ConstantColumns and AxisLine are shapes that real tables have and that
// trouble an index splitting on cycling axes: one axis 500 times wider than the
// others, columns that never change, and points on a line along an axis.
enum class Kind { Gaussian, Clustered, Duplicates, Grid, Huge, Stretched, ConstantColumns, AxisLine };

inline const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Gaussian: return "Gaussian";
        case Kind::Clustered: return "Clustered";
        case Kind::Duplicates: return "Duplicates";
        case Kind::Grid: return "Grid";
        case Kind::Huge: return "Huge";
        case Kind::Stretched: return "Stretched";
        case Kind::ConstantColumns: return "ConstantColumns";
        case Kind::AxisLine: return "AxisLine";
    }
    return "?";
}

class DataSource {
public:
    DataSource(Kind kind, std::uint64_t dims, std::uint64_t seed) : kind_(kind), dims_(dims), rng_(seed) {
        if (kind_ == Kind::Clustered) {
            std::uniform_real_distribution<double> where(-5.0, 5.0);
            for (int c = 0; c < 3; ++c) {
                std::vector<double> center;
                for (std::uint64_t k = 0; k < dims_; ++k) {
                    center.push_back(where(rng_));
                }
                centers_.push_back(std::move(center));
            }
        }
    }

    Points draw_data(std::uint64_t n) {
        Points x{{}, 0, dims_};
        std::bernoulli_distribution copy_earlier(0.5);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (kind_ == Kind::Duplicates && i > 0 && copy_earlier(rng_)) {
                const std::uint64_t j = std::uniform_int_distribution<std::uint64_t>(0, i - 1)(rng_);
                append(x, x.row(j));
            } else {
                append(x, draw_point());
            }
        }
        return x;
    }

    // New points from the data's own distribution, a few fitted points again, and
    // a far-away group that no fitted point reaches.
    Points draw_queries(const Points& fitted) {
        Points q{{}, 0, dims_};
        for (int i = 0; i < 30; ++i) {
            append(q, draw_point());
        }
        std::uniform_int_distribution<std::uint64_t> pick(0, fitted.rows - 1);
        for (int i = 0; i < 5; ++i) {
            append(q, fitted.row(pick(rng_)));
        }
        for (int i = 0; i < 5; ++i) {
            std::vector<double> far = draw_point();
            for (double& v : far) {
                v += 1000.0;
            }
            append(q, far);
        }
        return q;
    }

    // Integer radii on the grid, so that distances hit radius values exactly;
    // otherwise radii spread over the scale of the data. About one in four
    // repeats an earlier value.
    std::vector<double> draw_eps_space(std::uint64_t m) {
        std::vector<double> eps;
        std::bernoulli_distribution repeat(0.25);
        std::bernoulli_distribution zero(0.05);
        const double scale = (kind_ == Kind::Clustered ? 2.0 : 1.2) * std::sqrt(static_cast<double>(dims_));
        std::uniform_real_distribution<double> spread(0.0, scale);
        std::uniform_int_distribution<int> whole(0, 3);
        for (std::uint64_t r = 0; r < m; ++r) {
            if (r > 0 && repeat(rng_)) {
                eps.push_back(eps[std::uniform_int_distribution<std::uint64_t>(0, r - 1)(rng_)]);
            } else if (kind_ == Kind::Grid) {
                eps.push_back(whole(rng_));
            } else if (kind_ == Kind::Huge) {
                const double scales[] = {0.5, 1.5, 3, 1e150, 1e154, 1.5e154, 2e200, kInf};
                eps.push_back(scales[std::uniform_int_distribution<int>(0, 7)(rng_)]);
            } else {
                eps.push_back(zero(rng_) ? 0.0 : spread(rng_));
            }
        }
        return eps;
    }

private:
    static void append(Points& x, std::span<const double> p) {
        x.values.insert(x.values.end(), p.begin(), p.end());
        ++x.rows;
    }

    std::vector<double> draw_point() {
        std::vector<double> p(dims_);
        switch (kind_) {
            case Kind::Huge: {
                const double scales[] = {1.0, 1.0, 1e150, 1e200};
                std::normal_distribution<double> normal(0.0, scales[std::uniform_int_distribution<int>(0, 3)(rng_)]);
                for (double& v : p) v = normal(rng_);
                break;
            }
            case Kind::Gaussian:
            case Kind::Duplicates: {
                std::normal_distribution<double> normal(0.0, 1.0);
                for (double& v : p) v = normal(rng_);
                break;
            }
            case Kind::Clustered: {
                // One point in ten is background noise around the clusters.
                if (std::bernoulli_distribution(0.1)(rng_)) {
                    std::uniform_real_distribution<double> noise(-8.0, 8.0);
                    for (double& v : p) v = noise(rng_);
                } else {
                    const auto& center = centers_[std::uniform_int_distribution<std::size_t>(0, 2)(rng_)];
                    std::normal_distribution<double> spread(0.0, 0.4);
                    for (std::uint64_t k = 0; k < dims_; ++k) p[k] = center[k] + spread(rng_);
                }
                break;
            }
            case Kind::Stretched: {
                std::normal_distribution<double> normal(0.0, 1.0);
                for (double& v : p) v = normal(rng_);
                p[0] *= 500.0;
                break;
            }
            case Kind::ConstantColumns: {
                std::normal_distribution<double> normal(0.0, 1.0);
                for (std::uint64_t k = 0; k < dims_; ++k) p[k] = k < 2 ? normal(rng_) : 3.0;
                break;
            }
            case Kind::AxisLine: {
                std::normal_distribution<double> along(0.0, 10.0);
                p[0] = along(rng_);
                break;
            }
            case Kind::Grid: {
                const int side = dims_ == 1 ? 30 : dims_ == 2 ? 6 : 3;
                std::uniform_int_distribution<int> cell(0, side);
                for (double& v : p) v = cell(rng_);
                break;
            }
        }
        return p;
    }

    Kind kind_;
    std::uint64_t dims_;
    std::mt19937_64 rng_;
    std::vector<std::vector<double>> centers_;
};

struct RandomCase {
    std::uint64_t seed;
    std::uint64_t n;
    std::uint64_t dims;
    std::uint64_t min_pts;
    Kind kind;
    std::uint64_t m;  // number of radius values
};

inline std::string case_name(const RandomCase& c) {
    const std::string min_pts = c.min_pts == kNoMinPts ? "Max" : std::to_string(c.min_pts);
    return std::string(kind_name(c.kind)) + "_n" + std::to_string(c.n) + "_d" + std::to_string(c.dims) + "_min" +
           min_pts + "_m" + std::to_string(c.m) + "_seed" + std::to_string(c.seed);
}

inline void PrintTo(const RandomCase& c, std::ostream* os) { *os << case_name(c); }

// A case's data, radius values and new points, always drawn in this order.
struct Drawn {
    Points x;
    std::vector<double> eps_space;
    Points queries;
};

inline Drawn draw(const RandomCase& c) {
    DataSource source(c.kind, c.dims, c.seed);
    Points x = source.draw_data(c.n);
    std::vector<double> eps_space = source.draw_eps_space(c.m);
    Points queries = source.draw_queries(x);
    return {std::move(x), std::move(eps_space), std::move(queries)};
}

}  // namespace seeded
