#pragma once
// The BLAS product behind the exact searches by matrix products: SciPy's dgemm,
// which scipy.linalg.cython_blas exports as a capsule, handed to the core as a plain
// function pointer; and a scope in which that BLAS runs on the calling thread only,
// so that the core's own threads are the only ones.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "qeldo/matrix_search.hpp"
#include "qeldo/run_control.hpp"

namespace qeldo_bindings {

namespace py = pybind11;

// Found once per process; nullptr without SciPy, and then the tree serves every search.
inline qeldo::Dgemm scipy_dgemm() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::uintptr_t> found;
    return reinterpret_cast<qeldo::Dgemm>(
        found
            .call_once_and_store_result([]() -> std::uintptr_t {
                try {
                    const py::object capsule =
                        py::module_::import("scipy.linalg.cython_blas").attr("__pyx_capi__")["dgemm"];
                    void* pointer = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
                    if (pointer == nullptr) {
                        throw py::error_already_set();
                    }
                    return reinterpret_cast<std::uintptr_t>(pointer);
                } catch (const py::error_already_set&) {
                    return 0;
                }
            })
            .get_stored());
}

// "auto", "kd_tree" or "brute", as scikit-learn's neighbour searches name them.
inline qeldo::SearchOptions search_options(const std::string& algorithm) {
    qeldo::SearchOptions options;
    if (algorithm == "auto") {
        options.algorithm = qeldo::Algorithm::automatic;
    } else if (algorithm == "kd_tree") {
        options.algorithm = qeldo::Algorithm::kd_tree;
    } else if (algorithm == "brute") {
        options.algorithm = qeldo::Algorithm::brute;
    } else {
        throw py::value_error("`algorithm` must be \"auto\", \"kd_tree\" or \"brute\"; got \"" + algorithm + "\".");
    }
    options.dgemm = scipy_dgemm();
    if (options.algorithm == qeldo::Algorithm::brute && options.dgemm == nullptr) {
        throw py::value_error("`algorithm` \"brute\" needs SciPy's BLAS, and scipy.linalg.cython_blas did not load.");
    }
    return options;
}

// While it lives, the BLAS libraries of the process use one thread each (through
// threadpoolctl, as scikit-learn does), when the call will multiply matrices: the
// core runs its products on its own threads, which would otherwise each start the
// BLAS's. Made and destroyed with the interpreter lock held.
class OneBlasThread {
public:
    OneBlasThread(const qeldo::SearchOptions& options, std::uint64_t rows, std::uint64_t cols) {
        if (!qeldo::use_matrix_products(options, rows, cols)) {
            return;
        }
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> controller;
        const py::object& c = controller
                                  .call_once_and_store_result([] {
                                      return py::module_::import("threadpoolctl").attr("ThreadpoolController")();
                                  })
                                  .get_stored();
        limiter = c.attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
    }
    ~OneBlasThread() {
        if (limiter) {
            try {
                limiter->attr("restore_original_limits")();
            } catch (const py::error_already_set&) {
                // Nothing to report it to from a destructor; the limits stay lowered.
            }
        }
    }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    std::optional<py::object> limiter;
};

}  // namespace qeldo_bindings
