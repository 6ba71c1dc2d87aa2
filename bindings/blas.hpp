#pragma once
// The BLAS product behind the exact searches by matrix products: SciPy's dgemm,
// which scipy.linalg.cython_blas exports as a capsule, handed to the core as a plain
// function pointer; and a scope in which the process's BLAS libraries run each
// product on the calling thread only, so that the core's own threads are the only ones.
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qeldo/cell_search.hpp"
#include "qeldo/search.hpp"

namespace qeldo_bindings {

namespace py = pybind11;

// A function that scipy.linalg.cython_blas exports as a capsule, as a plain
// pointer; 0 without SciPy.
inline std::uintptr_t scipy_blas_function(const char* name) {
    try {
        const py::object capsule = py::module_::import("scipy.linalg.cython_blas").attr("__pyx_capi__")[name];
        void* pointer = PyCapsule_GetPointer(capsule.ptr(), PyCapsule_GetName(capsule.ptr()));
        if (pointer == nullptr) {
            throw py::error_already_set();
        }
        return reinterpret_cast<std::uintptr_t>(pointer);
    } catch (const py::error_already_set&) {
        return 0;
    }
}

// Found once per process; nullptr without SciPy, and then the tree serves every search.
inline qeldo::Dgemm scipy_dgemm() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::uintptr_t> found;
    return reinterpret_cast<qeldo::Dgemm>(
        found.call_once_and_store_result([] { return scipy_blas_function("dgemm"); }).get_stored());
}

// The same for the float32 products of the approximate index's cells; nullptr without SciPy.
inline qeldo::Sgemm scipy_sgemm() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::uintptr_t> found;
    return reinterpret_cast<qeldo::Sgemm>(
        found.call_once_and_store_result([] { return scipy_blas_function("sgemm"); }).get_stored());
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

// The names of a BLAS library's functions that read and set its thread count, as
// threadpoolctl knows them (OpenBLAS's symbols carry the prefix and suffix of its build).
inline std::vector<std::pair<std::string, std::string>> blas_thread_functions(const std::string& internal_api) {
    if (internal_api == "openblas") {
        std::vector<std::pair<std::string, std::string>> names;
        for (const char* prefix : {"", "scipy_"}) {
            for (const char* suffix : {"", "64_", "_64"}) {
                const std::string p(prefix);
                names.emplace_back(p + "openblas_get_num_threads" + suffix, p + "openblas_set_num_threads" + suffix);
            }
        }
        return names;
    }
    if (internal_api == "mkl") {
        return {{"MKL_Get_Max_Threads", "MKL_Set_Num_Threads"}};
    }
    if (internal_api == "blis") {
        return {{"bli_thread_get_num_threads", "bli_thread_set_num_threads"}};
    }
    if (internal_api == "flexiblas") {
        return {{"flexiblas_get_num_threads", "flexiblas_set_num_threads"}};
    }
    return {};
}

// One BLAS library's own functions for its number of threads. BLIS counts in 64-bit
// integers, the others in ints.
class BlasThreadCount {
public:
    BlasThreadCount(std::uintptr_t get, std::uintptr_t set, bool wide) : get_(get), set_(set), wide_(wide) {}

    long long get() const {
        return wide_ ? reinterpret_cast<std::int64_t (*)()>(get_)() : reinterpret_cast<int (*)()>(get_)();
    }
    void set(long long n) const {
        if (wide_) {
            reinterpret_cast<void (*)(std::int64_t)>(set_)(n);
        } else {
            reinterpret_cast<void (*)(int)>(set_)(static_cast<int>(n));
        }
    }

private:
    std::uintptr_t get_;
    std::uintptr_t set_;
    bool wide_;
};

// The BLAS libraries loaded in the process, as threadpoolctl finds them, with their
// thread-count functions; found once per process, after SciPy's BLAS has loaded.
// They are called directly rather than through threadpoolctl's limits, which take
// effect from one Python thread only (for OpenBLAS, the first that set a limit and
// has not left a `with` block) and, on leaving, restore what another call may still
// need.
inline const std::vector<BlasThreadCount>& blas_thread_counts() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<BlasThreadCount>> found;
    return found
        .call_once_and_store_result([] {
            std::vector<BlasThreadCount> counts;
            const py::module_ ctypes = py::module_::import("ctypes");
            auto address = [&](const py::handle& dynlib, const std::string& name) -> std::uintptr_t {
                if (!py::hasattr(dynlib, name.c_str())) {
                    return 0;
                }
                const py::object value =
                    ctypes.attr("cast")(dynlib.attr(name.c_str()), ctypes.attr("c_void_p")).attr("value");
                return value.is_none() ? 0 : value.cast<std::uintptr_t>();
            };
            const py::object blas = py::module_::import("threadpoolctl")
                                        .attr("ThreadpoolController")()
                                        .attr("select")(py::arg("user_api") = "blas");
            const py::list libraries = blas.attr("lib_controllers");
            for (const py::handle lib : libraries) {
                // An OpenMP build (faiss's OpenBLAS, for one) keeps a count per thread:
                // one set here would reach neither the core's threads nor, put back
                // from another thread, the caller's, whose count it would change.
                const py::object layer = py::getattr(lib, "threading_layer", py::none());
                if (!layer.is_none() && layer.cast<std::string>() == "openmp") {
                    continue;
                }
                const auto api = lib.attr("internal_api").cast<std::string>();
                for (const auto& [get, set] : blas_thread_functions(api)) {
                    const std::uintptr_t get_at = address(lib.attr("dynlib"), get);
                    const std::uintptr_t set_at = address(lib.attr("dynlib"), set);
                    if (get_at != 0 && set_at != 0) {
                        counts.emplace_back(get_at, set_at, api == "blis");
                        break;
                    }
                }
            }
            return counts;
        })
        .get_stored();
}

// The process's hold on the BLAS libraries' thread counts, shared by every call
// that multiplies, on any thread and in either module: the first to come lowers
// each library to one thread, noting its count; the last to leave puts the noted
// counts back. A per-call limit cannot serve calls that overlap: the first to end
// would restore the counts while the others still multiply. The counts are
// process-wide in the BLAS builds that threadpoolctl can limit from any thread.
struct BlasThreadHold {
    std::mutex mutex;
    unsigned holders = 0;
    std::vector<std::pair<BlasThreadCount, long long>> noted;  // each library, with its count before
};

// While it lives, the BLAS libraries of the process use one thread each, when the
// call may multiply matrices: the core runs its products on its own threads, which
// would otherwise each start the BLAS's. Made with the interpreter lock held.
class OneBlasThread {
public:
    OneBlasThread(const qeldo::SearchOptions& options, std::uint64_t rows, std::uint64_t cols)
        : OneBlasThread(qeldo::may_use_matrix_products(options, rows, cols)) {}
    explicit OneBlasThread(bool multiplies) {
        if (!multiplies) {
            return;
        }
        const std::vector<BlasThreadCount>& counts = blas_thread_counts();
        // Shared across modules through pybind11's internals; its lock is never held
        // while Python runs, so waiting for it with the interpreter lock held is safe.
        hold = &py::get_or_create_shared_data<BlasThreadHold>("qeldo.blas_thread_hold");
        const std::lock_guard lock(hold->mutex);
        if (hold->holders++ == 0) {
            hold->noted.clear();
            for (const BlasThreadCount& count : counts) {
                hold->noted.emplace_back(count, count.get());
                count.set(1);
            }
        }
    }
    ~OneBlasThread() {
        if (hold == nullptr) {
            return;
        }
        const std::lock_guard lock(hold->mutex);
        if (--hold->holders == 0) {
            for (const auto& [count, before] : hold->noted) {
                count.set(before);
            }
        }
    }
    OneBlasThread(const OneBlasThread&) = delete;
    OneBlasThread& operator=(const OneBlasThread&) = delete;

private:
    BlasThreadHold* hold = nullptr;
};

}  // namespace qeldo_bindings
