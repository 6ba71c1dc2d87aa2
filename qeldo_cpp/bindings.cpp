// Python bindings: convert arguments, check the shape of `X`, call the native
// detector and copy its scores into new NumPy arrays. No computation happens here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "qeldo.hpp"

namespace py = pybind11;

namespace {

// Any array-like becomes a row-major contiguous float64 array; one that already is
// one is passed through without a copy.
using InArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Matrix {
    std::span<const double> data;
    std::size_t rows;
    std::size_t cols;
};

Matrix as_matrix(const InArray& X) {
    if (X.ndim() != 2) {
        throw std::runtime_error("`X` must be a 2D array");
    }
    const auto rows = static_cast<std::size_t>(X.shape(0));
    const auto cols = static_cast<std::size_t>(X.shape(1));
    return {std::span<const double>(X.data(), rows * cols), rows, cols};
}

std::span<const double> all_values(const InArray& a) {
    return {a.data(), static_cast<std::size_t>(a.size())};
}

py::array_t<double> to_array(const std::vector<double>& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace

PYBIND11_MODULE(qeldo_cpp, m) {
    m.doc() = "QELDO (Quantified Epsilon-Level Density Outliers) Python binding";

    m.def(
        "qeldo",
        [](const InArray& X, const InArray& eps_space, std::size_t min_pts) {
            const Matrix x = as_matrix(X);
            return to_array(qeldo::qeldo(x.data, x.rows, x.cols, all_values(eps_space), min_pts));
        },
        py::arg("X"), py::arg("eps_space"), py::arg("min_pts"),
        "Calculates normalized outlierness scores using QELDO algorithm.");

    py::class_<qeldo::QELDO>(m, "QELDO")
        .def(py::init([](const InArray& eps_space, std::size_t min_pts) {
                 return qeldo::QELDO(all_values(eps_space), min_pts);
             }),
             py::arg("eps_space"), py::arg("min_pts"))
        .def(
            "fit",
            [](qeldo::QELDO& self, const InArray& X) -> qeldo::QELDO& {
                const Matrix x = as_matrix(X);
                return self.fit(x.data, x.rows, x.cols);
            },
            py::arg("X"), py::return_value_policy::reference_internal)
        .def(
            "fit_predict",
            [](qeldo::QELDO& self, const InArray& X) {
                const Matrix x = as_matrix(X);
                return to_array(self.fit_predict(x.data, x.rows, x.cols));
            },
            py::arg("X"), py::return_value_policy::reference_internal)
        .def(
            "predict",
            [](qeldo::QELDO& self, const InArray& X) {
                const Matrix x = as_matrix(X);
                return to_array(self.predict(x.data, x.rows, x.cols));
            },
            py::arg("X"), py::return_value_policy::reference_internal)
        .def_property_readonly("outlierness_score",
                               [](const qeldo::QELDO& self) { return to_array(self.outlierness_score); });
}
