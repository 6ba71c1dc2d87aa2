#pragma once
// What both extension modules do with NumPy arrays: take any array-like as a
// row-major contiguous float64 array, check that `X` is a matrix, and copy results
// into new arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "qeldo/messages.hpp"

namespace qeldo_bindings {

namespace py = pybind11;

// An array that already is row-major contiguous float64 is passed through without
// a copy.
using ArrayArg = py::array_t<double, py::array::c_style | py::array::forcecast>;
struct InArray : ArrayArg {
    using ArrayArg::ArrayArg;
};

struct Matrix {
    std::span<const double> data;
    std::size_t rows;
    std::size_t cols;
};

inline Matrix as_matrix(const InArray& X) {
    if (X.ndim() != 2) {
        throw std::runtime_error(qeldo::messages::kNot2D);
    }
    const auto rows = static_cast<std::size_t>(X.shape(0));
    const auto cols = static_cast<std::size_t>(X.shape(1));
    return {std::span<const double>(X.data(), rows * cols), rows, cols};
}

inline std::span<const double> all_values(const InArray& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }

inline py::array_t<double> to_array(std::span<const double> values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace qeldo_bindings

namespace pybind11::detail {

// array_t's own conversion, except that running out of memory while converting (a
// huge broadcast view, say) is reported as MemoryError, not as an argument mismatch.
template <>
struct type_caster<qeldo_bindings::InArray> {
    using ArrayArg = qeldo_bindings::ArrayArg;
    PYBIND11_TYPE_CASTER(qeldo_bindings::InArray, handle_type_name<ArrayArg>::name);

    bool load(handle src, bool convert) {
        if (!convert && !ArrayArg::check_(src)) {
            return false;
        }
        try {
            value = qeldo_bindings::InArray(reinterpret_borrow<object>(src));
        } catch (error_already_set& e) {
            if (e.matches(PyExc_MemoryError)) {
                throw;
            }
            return false;
        }
        return true;
    }

    static handle cast(const handle& src, return_value_policy, handle) { return src.inc_ref(); }
};

}  // namespace pybind11::detail
