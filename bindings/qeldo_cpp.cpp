// Python bindings: convert arguments, check the shape of `X`, call the native
// detector and copy its scores into new NumPy arrays. No computation happens here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "arrays.hpp"
#include "blas.hpp"
#include "instance.hpp"
#include "qeldo/qeldo.hpp"

namespace py = pybind11;
using qeldo_bindings::all_values;
using qeldo_bindings::as_matrix;
using qeldo_bindings::InArray;
using qeldo_bindings::Matrix;
using qeldo_bindings::OneBlasThread;
using Instance = qeldo_bindings::Self<qeldo::QELDO>;
using qeldo_bindings::to_array;

namespace {

// A control per call: each call draws its bars with a bar of its own. Ctrl-C: the
// interpreter only notes the signal, and runs its handler when asked; these calls
// hold the interpreter lock throughout, so asking is safe and cheap.
qeldo::RunControl interruptible() {
    qeldo::RunControl control;
    control.poll = [] {
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
    return control;
}

// The searches choose between the tree and matrix products as the engine's do, on
// this thread.
qeldo::SearchOptions automatic_search() { return qeldo_bindings::search_options("auto"); }

}  // namespace

PYBIND11_MODULE(qeldo_cpp, m) {
    m.doc() = "QELDO (Quantified Epsilon-Level Density Outliers) Python binding";

    m.def(
        "qeldo",
        [](const InArray& X, const InArray& eps_space, std::size_t min_pts) {
            const Matrix x = as_matrix(X);
            const qeldo::RunControl control = interruptible();
            const qeldo::SearchOptions search = automatic_search();
            const OneBlasThread blas(search, x.rows, x.cols);
            return to_array(qeldo::qeldo(x.data, x.rows, x.cols, all_values(eps_space), min_pts, control, search));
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
            [](const Instance& self, const InArray& X) {
                const Matrix x = as_matrix(X);
                const qeldo::RunControl control = interruptible();
                const qeldo::SearchOptions search = automatic_search();
                const OneBlasThread blas(search, x.rows, x.cols);
                self.get().fit(x.data, x.rows, x.cols, control, search);
                return self;
            },
            py::arg("X"), py::return_value_policy::reference_internal)
        .def(
            "fit_predict",
            [](const Instance& self, const InArray& X) {
                const Matrix x = as_matrix(X);
                const qeldo::RunControl control = interruptible();
                const qeldo::SearchOptions search = automatic_search();
                const OneBlasThread blas(search, x.rows, x.cols);
                return to_array(self.get().fit_predict(x.data, x.rows, x.cols, control, search));
            },
            py::arg("X"), py::return_value_policy::reference_internal)
        .def(
            "predict",
            [](const Instance& self, const InArray& X) {
                const Matrix x = as_matrix(X);
                const qeldo::RunControl control = interruptible();
                const qeldo::SearchOptions search = automatic_search();
                const OneBlasThread blas(search, x.rows, x.cols);
                return to_array(self.get().predict(x.data, x.rows, x.cols, control, search));
            },
            py::arg("X"), py::return_value_policy::reference_internal)
        .def_property_readonly("outlierness_score",
                               [](const Instance& self) { return to_array(self.get().outlierness_score); })
        // Without this, pickle's protocols 0 and 1 construct pybind11's base class on
        // the way to a refusal, which aborts the process; every protocol now gets the
        // refusal the others give.
        .def("__reduce_ex__", [](const py::handle& self, const py::handle&) -> py::object {
            throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
        });
}
