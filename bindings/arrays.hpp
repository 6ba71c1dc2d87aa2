#pragma once
// What both extension modules do with NumPy arrays: take any array-like as a
// row-major contiguous float64 array (or, for the engine's `X`, keep a float32 one),
// check that `X` is a matrix, and copy results into new arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <variant>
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

// `X` where the core reads float32 as it is: an array that already is row-major
// contiguous float32 is kept, so that a fit makes its own float64 copy of it and no
// other; anything else is taken as an InArray.
using Float32Array = py::array_t<float, py::array::c_style>;
struct InMatrix {
    std::variant<InArray, Float32Array> array;
};

template <class Value>
struct MatrixOf {
    std::span<const Value> data;
    std::size_t rows;
    std::size_t cols;
};
using Matrix = MatrixOf<double>;

template <class Value, int Flags>
MatrixOf<Value> matrix_of(const py::array_t<Value, Flags>& X) {
    if (X.ndim() != 2) {
        throw std::runtime_error(qeldo::messages::kNot2D);
    }
    const auto rows = static_cast<std::size_t>(X.shape(0));
    const auto cols = static_cast<std::size_t>(X.shape(1));
    return {std::span<const Value>(X.data(), rows * cols), rows, cols};
}

inline Matrix as_matrix(const InArray& X) { return matrix_of(X); }

// `read(x)`, with `X` as a MatrixOf<double> or a MatrixOf<float>.
template <class Read>
auto with_matrix(const InMatrix& X, const Read& read) {
    return std::visit([&](const auto& array) { return read(matrix_of(array)); }, X.array);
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

template <>
struct type_caster<qeldo_bindings::InMatrix> {
    using Float32Array = qeldo_bindings::Float32Array;
    using InArray = qeldo_bindings::InArray;
    PYBIND11_TYPE_CASTER(qeldo_bindings::InMatrix,
                         const_name("typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64]"));

    bool load(handle src, bool convert) {
        // Kept as float32 only when it already is that, C-contiguous; all else goes
        // to float64, since converting to float32 could lose precision.
        if (Float32Array::check_(src)) {
            value.array = reinterpret_borrow<Float32Array>(src);
            return true;
        }
        make_caster<InArray> as_float64;
        if (!as_float64.load(src, convert)) {
            return false;
        }
        value.array = cast_op<InArray&&>(std::move(as_float64));
        return true;
    }
};

}  // namespace pybind11::detail
