// qeldo._engine: the detector for the `qeldo` package. Like qeldo_cpp's bindings it
// converts, checks shapes, calls and copies; besides, it lets the core run without
// the interpreter lock, taking it back only to report progress and to let signal
// handlers run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "arrays.hpp"
#include "blas.hpp"
#include "instance.hpp"
#include "qeldo/cell_search.hpp"
#include "qeldo/messages.hpp"
#include "qeldo/qeldo.hpp"
#include "qeldo/scaling.hpp"
#include "qeldo/shared_detector.hpp"
#include "qeldo/tiles.hpp"

namespace py = pybind11;
using qeldo_bindings::all_values;
using qeldo_bindings::as_matrix;
using qeldo_bindings::InArray;
using qeldo_bindings::InMatrix;
using qeldo_bindings::Matrix;
using qeldo_bindings::with_matrix;
using Engine = qeldo_bindings::Self<qeldo::SharedDetector>;
using qeldo_bindings::to_array;

namespace {

// The layout of a pickled detector; a change to it gets a new number. Version 2 adds
// the checksum, as a ninth item; a state of version 1, written before it, still loads.
constexpr int kStateVersion = 2;
// Used in state_items alone: get_state writes kStateVersion and never this number. A state that
// carries it has eight items, and its checksum stays unset on loading.
constexpr int kUncheckedStateVersion = 1;

// scikit-learn's n_jobs: None is one thread, -1 every core, -2 all but one, ...
unsigned threads_for(std::optional<long long> n_jobs) {
    if (!n_jobs) {
        return 1;
    }
    // Zero is refused here because the last formula would otherwise accept it: with 8 cores, 8 + 1
    // + 0 would quietly give 9 threads.
    if (*n_jobs == 0) {
        throw py::value_error("`n_jobs` == 0 has no meaning: give None, a positive count, or -1 for every core.");
    }
    if (*n_jobs > 0) {
        // The cap is applied while the count is still a long long, so a huge request ends at 1024.
        // Cast first, 2^40 would lose its high bits and become 0 threads on a platform with 32-bit
        // unsigned.
        return static_cast<unsigned>(std::min<long long>(*n_jobs, 1024));
    }
    const long long cores = qeldo::usable_cores();
    // With 8 usable cores, -1 gives 8 + 1 - 1 = 8 threads, -2 gives 7 and -8 gives 1. A value
    // further down, such as -20, comes to -11 and is raised to 1, so the result is at least one
    // thread however negative `n_jobs` is.
    return static_cast<unsigned>(std::max(1LL, cores + 1 + *n_jobs));
}

// Made and destroyed with the interpreter lock held: it holds a reference to `progress`.
qeldo::RunControl control_for(std::optional<long long> n_jobs, const py::object& progress) {
    qeldo::RunControl control;
    control.threads = threads_for(n_jobs);
    control.progress = nullptr;
    // None has to be told apart here: wrapped in the callback like any other object, it would be
    // called at the first report and raise a TypeError.
    if (!progress.is_none()) {
        // `progress` is captured by value, so the callback owns a reference of its own and does
        // not depend on the caller's variable. Copying or destroying the callback changes a Python
        // reference count, which is why the control must be made and dropped with the interpreter
        // lock held.
        control.progress = [progress](qeldo::Stage stage, std::uint64_t done, std::uint64_t total) {
            // The bindings release the interpreter lock before they enter the core, so the
            // callback has to take it back before it touches `progress` or builds the arguments.
            // It is given up again when the callback returns or throws.
            py::gil_scoped_acquire with_lock;
            progress(qeldo::stage_name(stage), done, total);
        };
    }
    // Set whether or not there is a `progress`, so a call that reports nothing can still be
    // stopped from the keyboard.
    control.poll = [] {
        py::gil_scoped_acquire with_lock;
        // PyErr_CheckSignals runs the pending Python signal handlers, which Python does on its
        // main thread only, and returns nonzero when one of them raised, as the default Ctrl-C
        // handler does with KeyboardInterrupt. The pending exception is then carried through the
        // core as a C++ exception.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
    return control;
}

// What one call runs with: its control, its searches' options, and one BLAS thread
// while it may multiply matrices. Made and destroyed with the interpreter lock held.
struct Call {
    // Members are initialised in the order of their declaration, so `search` is complete when
    // `blas` reads it. An `n_jobs` of 0 or an unknown `algorithm` throws before `blas` is made,
    // and then no library's thread count has been touched.
    Call(std::optional<long long> n_jobs, const py::object& progress, const std::string& algorithm, std::uint64_t rows,
         std::uint64_t cols)
        : control(control_for(n_jobs, progress)),
          search(qeldo_bindings::search_options(algorithm)),
          blas(search, rows, cols) {}

    const qeldo::RunControl control;
    const qeldo::SearchOptions search;
    // Has to stay declared after `search`, from which it is built. Being last it is also destroyed
    // first, so the hold on the BLAS libraries ends before the control and options go.
    const qeldo_bindings::OneBlasThread blas;
};

// Runs `read`, which takes the detector's lock, without the interpreter lock: a fit
// holds the detector's lock while it takes the interpreter lock to report progress
// and check for signals, so waiting for the one while holding the other deadlocks.
template <class Read>
auto without_interpreter_lock(const Read& read) {
    // The lock is taken back when this object is destroyed, after the result of `read` has been
    // made and also when `read` throws. So `read` must not touch Python objects and must return
    // plain C++ data, which callers turn into arrays afterwards.
    py::gil_scoped_release without_lock;
    return read();
}

// An approximate search's proposals, one row of fitted row numbers per point.
using CandidateArray = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
// Row numbers or stored positions, as the core counts them.
using IndexArray = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// The span views the array's own buffer and copies nothing, so the caller's array must outlive it.
// A plain IndexArray may be passed too: the temporary optional made for it shares the same buffer,
// and its end leaves the span valid while the caller still holds the array. None and an empty
// array both give a span of size 0.
std::span<const std::uint64_t> all_indices(const std::optional<IndexArray>& values) {
    if (!values) {
        return {};
    }
    // The span has no shape, so without this check a 2 by 3 array would pass for a list of six
    // numbers.
    if (values->ndim() != 1) {
        throw py::value_error("Row numbers and positions must come as 1D arrays.");
    }
    return {values->data(), static_cast<std::size_t>(values->size())};
}

// Flattens the proposals without a copy and sends the width along, so that the core can find each
// row again: a 100 by 5 array becomes 500 numbers of width 5, with the proposals for point i
// starting at number i * 5. The numbers stay signed, so negative ones reach the core as they came.
// `candidates` must outlive the result.
qeldo::CandidateRows candidate_rows(const CandidateArray& candidates) {
    if (candidates.ndim() != 2) {
        throw py::value_error("`candidates` must be a 2D array of row numbers.");
    }
    return {std::span(candidates.data(), static_cast<std::size_t>(candidates.size())),
            static_cast<std::uint64_t>(candidates.shape(1))};
}

// Rows of a tile as NumPy's int64, -1 for kNoRow; `width` columns when given.
py::array_t<std::int64_t> tile_rows(const std::vector<std::uint64_t>& rows, std::optional<std::uint64_t> width = {}) {
    const auto count = static_cast<py::ssize_t>(rows.size());
    // The row count follows from the length: 12 numbers with a `width` of 3 make a 4 by 3 array,
    // and without a `width` they make a 1D array of 12. A width of 0 is handled apart, since it
    // would divide by zero, and gives a 0 by 0 array. The length must be a multiple of the width,
    // because the loop below writes `rows.size()` numbers whatever the shape.
    py::array_t<std::int64_t> out =
        width ? py::array_t<std::int64_t>(
                    {*width == 0 ? 0 : count / static_cast<py::ssize_t>(*width), static_cast<py::ssize_t>(*width)})
              : py::array_t<std::int64_t>(count);
    std::transform(rows.begin(), rows.end(), out.mutable_data(), [](std::uint64_t r) {
        // The marker is compared by name before the cast, so the -1 that Python sees does not
        // depend on which value kNoRow has.
        return r == qeldo::tiles::kNoRow ? std::int64_t{-1} : static_cast<std::int64_t>(r);
    });
    return out;
}

// Turns the core's explanation into named NumPy columns with one entry per explained point. It
// creates Python objects, so explain calls it after its scopes without the interpreter lock have
// ended.
py::dict explanation_columns(const qeldo::Explanation& e, bool fitted) {
    py::dict out;
    out["outlierness"] = to_array(e.outlierness);
    out["reach_radius"] = to_array(e.reach_radius);
    // to_array makes float64 arrays, so the row numbers are copied separately to stay integers
    // that can index an array.
    py::array_t<std::int64_t> reached_by(static_cast<py::ssize_t>(e.reached_by.size()));
    std::copy(e.reached_by.begin(), e.reached_by.end(), reached_by.mutable_data());
    out["reached_by"] = reached_by;
    if (fitted) {
        // Present for the fitted points alone. For new points the key is missing altogether, so
        // Python code must test for it and not expect an empty column.
        out["core_radius"] = to_array(e.core_radius);
    }
    return out;
}

// Copies a flat row-major vector into a new 2D array of the same value type, so float points stay
// float32. `values` must hold exactly rows * cols numbers: the array is sized by the shape, while
// the copy runs over the whole vector.
template <class Value>
py::array_t<Value> as_matrix_array(const std::vector<Value>& values, std::uint64_t rows, std::uint64_t cols) {
    py::array_t<Value> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Python's pickling reaches this through `__getstate__`, and set_state reads the tuple back by
// position. A detector that was never fitted takes the same path, with whatever its saved_state
// returns.
py::tuple get_state(const Engine& self) {
    const qeldo::SharedDetector& detector = self.get();
    // The state is taken in one call, so its parts belong to the same fit even when another thread
    // fits the detector meanwhile. The arrays are built from this copy afterwards, with the
    // interpreter lock held again.
    const qeldo::SavedState s = without_interpreter_lock([&] { return detector.saved_state(); });
    py::array_t<std::uint64_t> order(static_cast<py::ssize_t>(s.order.size()));
    std::copy(s.order.begin(), s.order.end(), order.mutable_data());
    // Points that are floats are saved as float32: half the file.
    const py::object points = s.float_points.empty() ? py::object(as_matrix_array(s.points, s.rows, s.cols))
                                                     : py::object(as_matrix_array(s.float_points, s.rows, s.cols));
    // The positions are the format: 0 version, 1 radii, 2 `min_pts`, 3 scale, 4 points, 5 core
    // thresholds, 6 scores, 7 order, 8 checksum. Moving or adding an item means changing set_state
    // and the counts in state_items too. `value()` throws if saved_state left the checksum unset,
    // so no state is written without one.
    return py::make_tuple(kStateVersion, to_array(s.eps_space), s.min_pts, s.scale, points, to_array(s.core_threshold),
                          to_array(s.outlierness_score), order, s.checksum.value());
}

// How many items a state of this version holds, 0 for a version this one cannot read.
// Compared as Python objects: a version number too large for a C++ int is just
// another version.
std::size_t state_items(const py::tuple& t) {
    // The empty tuple is tested first, since it has no item 0 to look at. A first item that is not
    // an integer counts as an unknown version, which set_state refuses with the same message.
    if (t.empty() || !py::isinstance<py::int_>(t[0])) {
        return 0;
    }
    const py::object version = t[0];
    if (version.equal(py::int_(kStateVersion))) {
        return 9;
    }
    // Version 1 ends with the order at position 7, so it has one item fewer.
    return version.equal(py::int_(kUncheckedStateVersion)) ? 8 : 0;
}

// Loads in three stages: the version and length are checked, each item is converted to plain C++
// data, and from_saved_state builds the detector from the result. Errors of the first two stages
// come out as ValueError, apart from Python errors that do not concern the items, such as running
// out of memory.
std::unique_ptr<qeldo::SharedDetector> set_state(const py::tuple& t) {
    const std::size_t items = state_items(t);
    // The length is settled before any item is read, so the fixed positions used below exist. A
    // version 2 tuple with 8 items is refused here and is not taken for a version 1 state.
    if (items == 0 || t.size() != items) {
        throw py::value_error("This saved detector was written by another version of qeldo and cannot be loaded.");
    }
    // Returns the exception instead of throwing it, so each use reads `throw refuse(...)` and
    // visibly ends its path.
    auto refuse = [](const char* what) {
        return py::value_error(std::string(qeldo::messages::kBadState) + what + ".");
    };
    qeldo::SavedState s;
    try {
        // float32 points as they are (saved so where they are floats), all else as float64.
        const auto points = t[4].cast<qeldo_bindings::InMatrix>();
        // Checked before with_matrix is called, because matrix_of would answer a wrong shape with
        // its message about `X`, which means little to someone loading a file.
        const bool matrix = std::visit([](const auto& a) { return a.ndim() == 2; }, points.array);
        if (!matrix) {
            // A value_error is neither a cast_error nor an error_already_set, so it passes both
            // handlers below and keeps this text.
            throw refuse("points of another shape");
        }
        // The converted array is kept in a named variable while its numbers are copied: the span
        // from all_values points into that array, which may be a fresh conversion that nothing
        // else holds. An array of more dimensions is read flat, in row order.
        auto values = [](const py::handle& h) {
            const auto a = h.cast<InArray>();
            const auto v = all_values(a);
            return std::vector<double>(v.begin(), v.end());
        };
        // Filled by position, so the order must match the members of SavedState. The two zeros,
        // the empty vectors and the unset checksum are placeholders for the shape, the points, the
        // order and the checksum, which are set below.
        s = qeldo::SavedState{
            values(t[1]), t[2].cast<std::uint64_t>(), t[3].cast<double>(), 0, 0, {}, {}, values(t[5]), values(t[6]), {},
            std::nullopt};
        with_matrix(points, [&](const auto& x) {
            s.rows = x.rows;
            // Without rows the column count is set to 0 whatever the array's second dimension
            // says: points of shape (0, 3) are read as 0 by 0.
            s.cols = x.rows == 0 ? 0 : x.cols;
            using Value = typename std::remove_cvref_t<decltype(x.data)>::value_type;
            // The lambda is compiled once for float and once for double, and each version fills
            // its own vector. The other vector stays empty, and an empty `float_points` is how
            // get_state tells that the points have to be written as float64.
            if constexpr (std::is_same_v<Value, float>) {
                s.float_points.assign(x.data.begin(), x.data.end());
            } else {
                s.points.assign(x.data.begin(), x.data.end());
            }
        });
        // Converted into a local array and then copied, since the array ends with this block while
        // the state lives on.
        const auto order = t[7].cast<py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>>();
        s.order.assign(order.data(), order.data() + order.size());
        // For a version 1 state the checksum stays unset, which differs from a checksum of 0: the
        // optional tells from_saved_state that none was recorded.
        if (items == 9) {
            s.checksum = t[8].cast<std::uint64_t>();
        }
    } catch (const py::cast_error&) {
        // A negative `min_pts`, text for a number: not what get_state writes.
        throw refuse("an item of the wrong type");
    } catch (const py::error_already_set& e) {
        // NumPy's own complaint about an item it cannot make an array of.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
            // Other Python errors, MemoryError or KeyboardInterrupt for instance, say nothing
            // about the saved items and go on unchanged.
            throw;
        }
        throw refuse("an item of the wrong type");
    }
    // Built after the try block, so an error that from_saved_state throws keeps its own message
    // and is not reported as an item of the wrong type. By now the state holds plain C++ data
    // alone, and it is moved in to spare a second copy of the points.
    return std::make_unique<qeldo::SharedDetector>(qeldo::QELDO::from_saved_state(std::move(s)));
}

}  // namespace

// The bindings that take `n_jobs` all work in one order. They make views of the arguments, the
// control and any BLAS hold with the interpreter lock held, release the lock in a scope around the
// core's call, and build Python results once that scope has ended. New bindings need the same
// order, since the callbacks retake the lock and NumPy arrays must not be made without it.
PYBIND11_MODULE(_engine, m) {
    m.doc() = "The native engine of qeldo: the detector, run on several threads, stoppable with Ctrl-C.";

    // No constructor is bound: Python gets such an object from core_distances or
    // listed_core_distances and hands it to fit or fit_predict. It is registered before the
    // functions that use it, so that their generated signatures show its Python name.
    py::class_<qeldo::CoreDistances>(m, "CoreDistances",
                                     "Each point's distance to its `min_pts`-th nearest other point.")
        .def_property_readonly(
            "distances", [](const qeldo::CoreDistances& self) { return to_array(self.distances()); },
            "The distances, one per row, infinite where a row has fewer than `min_pts` other rows.")
        .def_readonly("min_pts", &qeldo::CoreDistances::min_pts);

    m.def(
        "core_distances",
        [](const InMatrix& X, std::uint64_t min_pts, std::optional<long long> n_jobs, const py::object& progress,
           const std::string& algorithm) {
            // with_matrix picks the float or the double version of the lambda, so a float32 `X`
            // reaches the core without a conversion on the way. An `X` that is not 2D is refused
            // before any search options are made.
            return with_matrix(X, [&](const auto& x) {
                const Call call(n_jobs, progress, algorithm, x.rows, x.cols);
                // Declared after `call` and therefore destroyed before it. The interpreter lock is
                // back by the time Call's destructor drops its reference to `progress`, also when
                // the core throws; swapping the two lines would break that.
                py::gil_scoped_release without_lock;
                return qeldo::core_distances(x.data, x.rows, x.cols, min_pts, call.control, call.search);
            });
        },
        py::arg("X"), py::arg("min_pts"), py::kw_only(), py::arg("n_jobs") = py::none(),
        py::arg("progress") = py::none(), py::arg("algorithm") = "auto",
        "Each row's distance to its `min_pts`-th nearest other row, for choosing radii; a fit on the same "
        "`X` and `min_pts` can take the result instead of searching for it again.");
    m.def(
        "listed_core_distances",
        [](const InMatrix& X, std::uint64_t min_pts, const CandidateArray& candidates, std::optional<long long> n_jobs,
           const py::object& progress) {
            const qeldo::CandidateRows rows = candidate_rows(candidates);
            return with_matrix(X, [&](const auto& x) {
                // A bare control is enough and no Call is made: the distances are taken over the
                // given candidates, so there is no `algorithm` to choose and no BLAS hold to take.
                const qeldo::RunControl control = control_for(n_jobs, progress);
                py::gil_scoped_release without_lock;
                return qeldo::core_distances(x.data, x.rows, x.cols, min_pts, rows, control);
            });
        },
        py::arg("X"), py::arg("min_pts"), py::arg("candidates"), py::kw_only(), py::arg("n_jobs") = py::none(),
        py::arg("progress") = py::none(),
        "core_distances taken over each row's `candidates` (rows of `X`, one row of them per row) and the row "
        "itself: never below the exact ones. A fit takes them as it takes those.");

    // The steps of a fit on data split into tiles (qeldo.dask); see tiles.hpp.
    m.def(
        "scale_for", [](double largest_magnitude) { return qeldo::power_of_two_scale(largest_magnitude); },
        py::arg("largest_magnitude"),
        "The power of two by which data whose largest absolute value is `largest_magnitude` is scaled.");
    // `points` holds the tile's own rows first and then the rows it borrows from its surroundings;
    // `own` says where the first part ends. The results describe the own rows alone.
    m.def(
        "tile_fit",
        [](const InArray& points, std::uint64_t own, double scale, std::uint64_t min_pts, double max_eps,
           std::optional<long long> n_jobs, const std::string& algorithm) {
            const Matrix x = as_matrix(points);
            // Progress is None for the tile functions, but the control still polls for signals, so
            // a long tile can be interrupted.
            const Call call(n_jobs, py::none(), algorithm, x.rows, x.cols);
            // Declared outside the inner block so that the result outlives it. The block's end
            // takes the interpreter lock back, which the arrays made from `fit` below need.
            qeldo::tiles::OwnFit fit;
            {
                py::gil_scoped_release without_lock;
                fit = qeldo::tiles::fit_own(x.data, x.rows, x.cols, own, scale, min_pts, max_eps, call.control,
                                            call.search);
            }
            py::array_t<bool> settled(static_cast<py::ssize_t>(fit.settled.size()));
            // The core keeps the flags as bytes, and any nonzero byte becomes True.
            std::transform(fit.settled.begin(), fit.settled.end(), settled.mutable_data(),
                           [](std::uint8_t s) { return s != 0; });
            // The open rows' neighbours as row numbers, -1 after the last.
            const auto width = static_cast<py::ssize_t>(fit.list_width);
            // There is one list per open row and not one per own row: 10 numbers with a width of 5
            // make two lists, which belong to the first and second own row whose `settled` is
            // False. A width of 0 means that no lists were kept and gives a 0 by 0 array instead
            // of a division by zero.
            py::array_t<std::int64_t> lists(
                {width == 0 ? 0 : static_cast<py::ssize_t>(fit.open_lists.size()) / width, width});
            std::transform(fit.open_lists.begin(), fit.open_lists.end(), lists.mutable_data(), [](std::uint64_t r) {
                return r == qeldo::tiles::kNoRow ? std::int64_t{-1} : static_cast<std::int64_t>(r);
            });
            return py::make_tuple(to_array(fit.thresholds), to_array(fit.reach), settled, lists);
        },
        py::arg("points"), py::arg("own"), py::arg("scale"), py::arg("min_pts"), py::arg("max_eps"), py::kw_only(),
        py::arg("n_jobs") = py::none(), py::arg("algorithm") = "auto",
        "Core thresholds of a tile's first `own` rows; their reach where their nearest neighbours are all own "
        "rows (NaN elsewhere); where that is so; and for the other own rows, in order, those neighbours' rows "
        "(-1 after the last; no columns when the lists were too large to keep, and then no row is settled).");
    m.def(
        "tile_reach",
        [](const InArray& points, std::uint64_t own, double scale, const InArray& thresholds, double max_eps,
           std::optional<long long> n_jobs, const std::string& algorithm) {
            const Matrix x = as_matrix(points);
            const Call call(n_jobs, py::none(), algorithm, x.rows, x.cols);
            std::vector<double> out;
            {
                py::gil_scoped_release without_lock;
                // all_values reads just the pointer and the size of an array and changes no
                // reference count, so it may be called here without the interpreter lock.
                // `thresholds` itself is kept alive by the caller's arguments.
                out = qeldo::tiles::reach_values(x.data, x.rows, x.cols, own, scale, all_values(thresholds), max_eps,
                                                 call.control, call.search);
            }
            return to_array(out);
        },
        py::arg("points"), py::arg("own"), py::arg("scale"), py::arg("thresholds"), py::arg("max_eps"), py::kw_only(),
        py::arg("n_jobs") = py::none(), py::arg("algorithm") = "auto", "Reach of a tile's first `own` rows.");
    m.def(
        "tile_query_reach",
        [](const InArray& points, double scale, const InArray& thresholds, double max_eps, const InArray& queries,
           std::optional<long long> n_jobs, const std::string& algorithm) {
            const Matrix x = as_matrix(points);
            const Matrix q = as_matrix(queries);
            // Whether matrix products may be used is judged by the size of the tile that is
            // searched, not by the number of queries.
            const Call call(n_jobs, py::none(), algorithm, x.rows, x.cols);
            std::vector<double> out;
            {
                py::gil_scoped_release without_lock;
                out = qeldo::tiles::query_reach(x.data, x.rows, x.cols, scale, all_values(thresholds), max_eps, q.data,
                                                q.rows, call.control, call.search);
            }
            return to_array(out);
        },
        py::arg("points"), py::arg("scale"), py::arg("thresholds"), py::arg("max_eps"), py::arg("queries"),
        py::kw_only(), py::arg("n_jobs") = py::none(), py::arg("algorithm") = "auto",
        "Reach of new points from a tile's points.");
    m.def(
        "tile_scores",
        [](const InArray& reach, const InArray& eps_space, double scale) {
            // Runs with the interpreter lock held from start to end. It takes no control, so it
            // neither reports progress nor looks for signals.
            return to_array(qeldo::tiles::scores(all_values(reach), all_values(eps_space), scale));
        },
        py::arg("reach"), py::arg("eps_space"), py::arg("scale"), "Scores of the given reaches.");
    m.def(
        "tile_query_sources",
        [](const InArray& points, double scale, const InArray& thresholds, double max_eps, const InArray& queries,
           const std::optional<InArray>& reach, std::optional<long long> n_jobs, const std::string& algorithm) {
            const Matrix x = as_matrix(points);
            const Matrix q = as_matrix(queries);
            const Call call(n_jobs, py::none(), algorithm, x.rows, x.cols);
            // An empty span stands for "not given" and makes the core work out the reach from
            // these points. The span views the array inside `reach`, which lives as long as the
            // call.
            const std::span<const double> given = reach ? all_values(*reach) : std::span<const double>();
            qeldo::tiles::QuerySources found;
            {
                py::gil_scoped_release without_lock;
                found = qeldo::tiles::query_sources(x.data, x.rows, x.cols, scale, all_values(thresholds), max_eps,
                                                    q.data, q.rows, given, call.control, call.search);
            }
            // The three results run in parallel, with one entry per query in the order of
            // `queries`. The sources get an integer array of their own, so that they can be used
            // as row numbers in Python.
            py::array_t<std::int64_t> source(static_cast<py::ssize_t>(found.source.size()));
            std::transform(found.source.begin(), found.source.end(), source.mutable_data(), [](std::uint64_t r) {
                return r == qeldo::tiles::kNoRow ? std::int64_t{-1} : static_cast<std::int64_t>(r);
            });
            return py::make_tuple(to_array(found.reach), source, to_array(found.dist2));
        },
        py::arg("points"), py::arg("scale"), py::arg("thresholds"), py::arg("max_eps"), py::arg("queries"),
        py::arg("reach") = py::none(), py::kw_only(), py::arg("n_jobs") = py::none(), py::arg("algorithm") = "auto",
        "What reaches new points from a tile's points: each one's reach (`reach` when given, else its reach from "
        "these points), the row attaining it (-1 for none) and that row's squared distance (NaN for none).");

    // The same steps for tiles searched through proposed rows; see tiles.hpp.
    m.def(
        "tile_listed_fit",
        [](const InArray& points, double scale, std::uint64_t min_pts, double max_eps, const CandidateArray& candidates,
           std::optional<long long> n_jobs) {
            const Matrix x = as_matrix(points);
            const qeldo::CandidateRows proposed = candidate_rows(candidates);
            // Like listed_core_distances this needs a control only, since the candidates take the
            // place of a search with options.
            const qeldo::RunControl control = control_for(n_jobs, py::none());
            qeldo::tiles::ListedFit fit;
            {
                py::gil_scoped_release without_lock;
                fit = qeldo::tiles::fit_listed(x.data, x.rows, x.cols, scale, min_pts, max_eps, proposed, control);
            }
            py::array_t<double> dist2 = to_array(fit.list_dist2);
            // Gives the flat distances the shape of the lists beside them: with 4 rows and a list
            // width of 3, the 12 numbers become a 4 by 3 array. Entry [i, j] is then the squared
            // distance for entry [i, j] of the row numbers.
            dist2.resize({static_cast<py::ssize_t>(x.rows), static_cast<py::ssize_t>(fit.list_width)});
            return py::make_tuple(to_array(fit.thresholds), tile_rows(fit.lists, fit.list_width), dist2);
        },
        py::arg("points"), py::arg("scale"), py::arg("min_pts"), py::arg("max_eps"), py::arg("candidates"),
        py::kw_only(), py::arg("n_jobs") = py::none(),
        "Each row's threshold among itself and its `candidates` (rows of `points`, one row of them per row), and "
        "its min_pts + 1 nearest there as rows (-1 after the last) with their squared distances (NaN after it).");
    m.def(
        "tile_listed_reach",
        [](const InArray& own_thresholds, const InArray& entry_thresholds, const InArray& entry_dist2, double scale,
           double max_eps) {
            // Both arrays are handed on flat, and the width is read from the second dimension, so
            // the check has to come before `shape(1)` is used.
            if (entry_thresholds.ndim() != 2 || entry_dist2.ndim() != 2) {
                throw py::value_error("List entries must come as 2D arrays, one row per row.");
            }
            // One width serves both flat arrays: entry j of row i is number i * width + j in each,
            // so the thresholds and the squared distances must be laid out alike.
            const auto width = static_cast<std::uint64_t>(entry_thresholds.shape(1));
            const qeldo::tiles::ListedReach found =
                qeldo::tiles::reach_from_lists(all_values(own_thresholds), all_values(entry_thresholds),
                                               all_values(entry_dist2), width, scale, max_eps);
            // No width is given to tile_rows, so the attaining entries come back as a 1D array
            // with one number per row.
            return py::make_tuple(to_array(found.reach), tile_rows(found.entry));
        },
        py::arg("own_thresholds"), py::arg("entry_thresholds"), py::arg("entry_dist2"), py::arg("scale"),
        py::arg("max_eps"),
        "Each row's reach from its own threshold and its list entries' thresholds and squared distances, and the "
        "entry attaining it (-1: none, or only its own threshold).");
    m.def(
        "tile_listed_query_sources",
        [](const InArray& points, double scale, const InArray& thresholds, double max_eps, const InArray& queries,
           const CandidateArray& candidates, std::optional<long long> n_jobs) {
            const Matrix x = as_matrix(points);
            const Matrix q = as_matrix(queries);
            // Has one row of proposals per query, while the numbers in it refer to rows of
            // `points`.
            const qeldo::CandidateRows proposed = candidate_rows(candidates);
            const qeldo::RunControl control = control_for(n_jobs, py::none());
            qeldo::tiles::QuerySources found;
            {
                py::gil_scoped_release without_lock;
                found = qeldo::tiles::listed_query_sources(x.data, x.rows, x.cols, scale, all_values(thresholds),
                                                           max_eps, q.data, q.rows, proposed, control);
            }
            return py::make_tuple(to_array(found.reach), tile_rows(found.source), to_array(found.dist2));
        },
        py::arg("points"), py::arg("scale"), py::arg("thresholds"), py::arg("max_eps"), py::arg("queries"),
        py::arg("candidates"), py::kw_only(), py::arg("n_jobs") = py::none(),
        "tile_query_sources with each query's reach over its `candidates` (rows of `points`) alone.");

    // The approximate index's search among its cells; see cell_search.hpp.
    m.def(
        "cell_nearest",
        [](const py::array_t<float, py::array::c_style | py::array::forcecast>& rows, const IndexArray& starts,
           const IndexArray& probes, const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& asking,
           std::uint64_t k, std::optional<long long> n_jobs, const py::object& progress) {
            // Rows of another type are converted to float32 on the way in, as this search works in
            // float32. matrix_of refuses anything that is not 2D.
            const auto x = qeldo_bindings::matrix_of(rows);
            // `probes` must be known to be 2D before its second dimension is read as the number of
            // probes per cell. `starts` needs no test here, because all_indices refuses it unless
            // it is 1D.
            if (probes.ndim() != 2 || asking.ndim() != 1) {
                throw py::value_error("`probes` must be a 2D array and `asking` a 1D one, one row or flag per cell.");
            }
            // Holds views only and owns none of the numbers; the arrays behind them are this
            // call's arguments and outlive the search.
            const qeldo::CellRows cells{x.data,
                                        x.cols,
                                        all_indices(starts),
                                        {probes.data(), static_cast<std::size_t>(probes.size())},
                                        static_cast<std::uint64_t>(probes.shape(1))};
            const std::span<const std::uint8_t> asks(asking.data(), static_cast<std::size_t>(asking.size()));
            // The result array is created before the interpreter lock is released, and the core
            // writes straight into its buffer, which saves a copy. For 1000 rows and a `k` of 10
            // it has 1000 by 10 entries.
            py::array_t<std::int64_t> out({static_cast<py::ssize_t>(x.rows), static_cast<py::ssize_t>(k)});
            const std::span<std::int64_t> nearest(out.mutable_data(), static_cast<std::size_t>(out.size()));
            const qeldo::RunControl control = control_for(n_jobs, progress);
            // This is null without SciPy and is passed on as it is, so the choice of what to do
            // then lies with the core.
            const qeldo::Sgemm sgemm = qeldo_bindings::scipy_sgemm();
            // There are no SearchOptions here from which the need for matrix products could be
            // judged, so the hold is asked for outright. It lasts until the lambda returns, past
            // the end of the search.
            const qeldo_bindings::OneBlasThread blas(true);
            {
                py::gil_scoped_release without_lock;
                qeldo::cell_nearest(cells, asks, k, sgemm, control, nearest);
            }
            return out;
        },
        py::arg("rows"), py::arg("starts"), py::arg("probes"), py::arg("asking"), py::arg("k"), py::kw_only(),
        py::arg("n_jobs") = py::none(), py::arg("progress") = py::none(),
        "For each row of an asking cell, its `k` nearest rows (-1 after the last) among the rows of the cells its "
        "cell probes, by float32 squared distance, then by row; -1 throughout for the rows of other cells. A cell's "
        "rows are rows[starts[c]:starts[c + 1]].");

    py::class_<qeldo::SharedDetector>(m, "Detector", "The QELDO detector; safe to use from several threads at once.")
        .def(py::init([](const InArray& eps_space, std::uint64_t min_pts) {
                 return std::make_unique<qeldo::SharedDetector>(all_values(eps_space), min_pts);
             }),
             py::arg("eps_space"), py::arg("min_pts"))
        .def(
            "fit",
            [](const Engine& self, const InMatrix& X, std::optional<long long> n_jobs, const py::object& progress,
               const std::string& algorithm, const qeldo::CoreDistances* core_distances,
               const std::optional<IndexArray>& layout, bool tree) {
                qeldo::SharedDetector& detector = self.get();
                // Without a `layout` this is an empty span. Like the view of `X`, it is made
                // before the interpreter lock is released, so a wrong shape raises its error
                // before the detector is touched.
                const std::span<const std::uint64_t> order = all_indices(layout);
                with_matrix(X, [&](const auto& x) {
                    const Call call(n_jobs, progress, algorithm, x.rows, x.cols);
                    // `call.search` is const, so the options are copied to set the one that
                    // belongs to this binding, whether the fit keeps its tree.
                    qeldo::SearchOptions options = call.search;
                    options.fitted_tree = tree;
                    // This must come before detector.fit, which takes the detector's own lock.
                    // Waiting for that lock with the interpreter lock held could deadlock with a
                    // fit on another thread, as described at without_interpreter_lock.
                    py::gil_scoped_release without_lock;
                    detector.fit(x.data, x.rows, x.cols, call.control, options, core_distances, order);
                });
                // Returning the detector lets Python chain calls on the result of fit.
                return self;
            },
            py::arg("X"), py::kw_only(), py::arg("n_jobs") = py::none(), py::arg("progress") = py::none(),
            py::arg("algorithm") = "auto", py::arg("core_distances") = py::none(), py::arg("layout") = py::none(),
            py::arg("tree") = true,
            "Fits on `X`; with `layout` (every row once), its points are stored in that order, for stored_rows. "
            "Without a `tree` the detector keeps no bounding boxes (unless its fit must search: `core_distances` "
            "without lists) and is to be searched through candidates only.")
        .def(
            "fit_predict",
            [](const Engine& self, const InMatrix& X, std::optional<long long> n_jobs, const py::object& progress,
               const std::string& algorithm, const qeldo::CoreDistances* core_distances) {
                qeldo::SharedDetector& detector = self.get();
                // to_array runs after with_matrix has returned. By then the lambda's scope has
                // ended and the interpreter lock is held again, as making an array requires.
                return to_array(with_matrix(X, [&](const auto& x) {
                    const Call call(n_jobs, progress, algorithm, x.rows, x.cols);
                    py::gil_scoped_release without_lock;
                    return detector.fit_predict(x.data, x.rows, x.cols, call.control, call.search, core_distances);
                }));
            },
            py::arg("X"), py::kw_only(), py::arg("n_jobs") = py::none(), py::arg("progress") = py::none(),
            py::arg("algorithm") = "auto", py::arg("core_distances") = py::none())
        .def(
            "predict",
            [](const Engine& self, const InMatrix& X, std::optional<long long> n_jobs, const py::object& progress,
               const std::string& algorithm, const std::optional<CandidateArray>& candidates) {
                const qeldo::SharedDetector& detector = self.get();
                return to_array(with_matrix(X, [&](const auto& x) {
                    // With candidates the search is replaced by the given rows, so this branch
                    // makes neither search options nor a BLAS hold, and `algorithm` plays no part
                    // in it.
                    if (candidates) {
                        const qeldo::CandidateRows rows = candidate_rows(*candidates);
                        const qeldo::RunControl control = control_for(n_jobs, progress);
                        py::gil_scoped_release without_lock;
                        return detector.predict(x.data, x.rows, x.cols, rows, control);
                    }
                    const Call call(n_jobs, progress, algorithm, x.rows, x.cols);
                    py::gil_scoped_release without_lock;
                    return detector.predict(x.data, x.rows, x.cols, call.control, call.search);
                }));
            },
            py::arg("X"), py::kw_only(), py::arg("n_jobs") = py::none(), py::arg("progress") = py::none(),
            py::arg("algorithm") = "auto", py::arg("candidates") = py::none(),
            "Scores of new points; with `candidates` (fitted rows, one row of them per point), each point's "
            "reach is taken over its candidates only.")
        .def(
            "explain",
            [](const Engine& self, const std::optional<InMatrix>& X, std::optional<long long> n_jobs,
               const py::object& progress, const std::string& algorithm,
               const std::optional<CandidateArray>& candidates) {
                const qeldo::SharedDetector& detector = self.get();
                // Converted once, before either branch, so a wrong shape is refused before the
                // interpreter lock is released. The row numbers are viewed in place, in the array
                // that `candidates` keeps.
                const std::optional<qeldo::CandidateRows> rows =
                    candidates ? std::optional(candidate_rows(*candidates)) : std::nullopt;
                // The BLAS's threads depend on the coordinates only; an unfitted detector
                // is refused by the call itself.
                qeldo::Explanation e;
                if (X) {
                    e = with_matrix(*X, [&](const auto& x) {
                        // The row count is given as 1 because it has no influence here, and the
                        // column count is raised to at least 1, so an `X` without columns is
                        // judged as if it had one. Unlike in predict, a Call is made with
                        // candidates too, so `algorithm` is checked in both cases.
                        const Call call(n_jobs, progress, algorithm, 1, std::max<std::uint64_t>(x.cols, 1));
                        py::gil_scoped_release without_lock;
                        return rows ? detector.explain(x.data, x.rows, x.cols, *rows, call.control)
                                    : detector.explain(x.data, x.rows, x.cols, call.control, call.search);
                    });
                } else {
                    // Reading the column count takes the detector's lock, so it gets a short
                    // release of its own, and the interpreter lock is back before Call is made.
                    // Before the first fit the count is 0, which the next line raises to 1. It
                    // serves the BLAS decision and nothing else.
                    const std::uint64_t cols = without_interpreter_lock([&] { return detector.n_features(); });
                    const Call call(n_jobs, progress, algorithm, 1, std::max<std::uint64_t>(cols, 1));
                    py::gil_scoped_release without_lock;
                    e = rows ? detector.explain_fitted(*rows, call.control)
                             : detector.explain_fitted(call.control, call.search);
                }
                // Without `X` the explained points are the fitted ones, and the result then
                // includes their core radii.
                return explanation_columns(e, !X);
            },
            py::arg("X") = py::none(), py::kw_only(), py::arg("n_jobs") = py::none(), py::arg("progress") = py::none(),
            py::arg("algorithm") = "auto", py::arg("candidates") = py::none(),
            "Why points score as they do: for `X`, or for the fitted points when `X` is None; with `candidates` "
            "(fitted rows, one row of them per point), from those only.")
        .def(
            "stored_rows",
            [](const Engine& self, const IndexArray& begin, const IndexArray& end) {
                const qeldo::SharedDetector& detector = self.get();
                const std::span<const std::uint64_t> from = all_indices(begin);
                const std::span<const std::uint64_t> to = all_indices(end);
                // Works in two steps, since the array has to be made with the interpreter lock
                // held and its size is known only to the detector. Runs of 3 and 2 stored rows,
                // for example, ask for an array of 5 rows.
                const auto [rows, cols] = without_interpreter_lock([&] { return detector.stored_run_shape(from, to); });
                py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
                // Written in place: the rows are copied once, not once more into the array.
                const std::span<float> values(out.mutable_data(), static_cast<std::size_t>(rows * cols));
                {
                    // Released a second time for the copy, which takes the detector's lock as
                    // well. The inner block gives the interpreter lock back before `out` is
                    // returned.
                    py::gil_scoped_release without_lock;
                    detector.copy_stored(from, to, values);
                }
                return out;
            },
            py::arg("begin"), py::arg("end"),
            "The fitted points stored at positions begin[i] to end[i] (the rows of the fit's `layout` there), one "
            "run after the other, as float32 rows in the fit's units: the data times scale_for(its largest "
            "magnitude).")
        .def_property_readonly(
            "outlierness_score",
            [](const Engine& self) {
                const qeldo::SharedDetector& detector = self.get();
                // The scores are fetched without the interpreter lock, since a fit on another
                // thread may hold the detector's lock for long. The array is made afterwards, with
                // the interpreter lock held again.
                return to_array(without_interpreter_lock([&] { return detector.outlierness_score(); }));
            })
        .def_property_readonly(
            "core_thresholds",
            [](const Engine& self) {
                const qeldo::SharedDetector& detector = self.get();
                return to_array(without_interpreter_lock([&] { return detector.fitted_thresholds(); }));
            },
            "Each fitted point's squared core distance in the fit's scaled units, NaN beyond the largest radius.")
        .def_property_readonly("eps_space",
                               [](const Engine& self) {
                                   const qeldo::SharedDetector& detector = self.get();
                                   return to_array(without_interpreter_lock([&] { return detector.eps_space(); }));
                               })
        .def_property_readonly("min_pts",
                               [](const Engine& self) {
                                   const qeldo::SharedDetector& detector = self.get();
                                   // Even a single number is read this way, because the read may
                                   // have to wait for a running fit that needs the interpreter
                                   // lock to report progress.
                                   return without_interpreter_lock([&] { return detector.min_pts(); });
                               })
        .def_property_readonly(
            "n_features",
            [](const Engine& self) {
                const qeldo::SharedDetector& detector = self.get();
                return without_interpreter_lock([&] { return detector.n_features(); });
            },
            "Coordinates per fitted point; 0 before the first fit.")
        .def(py::pickle(&get_state, &set_state))
        // What protocol 2 does, for every protocol: protocols 0 and 1 would otherwise
        // construct pybind11's base class on the way, which aborts the process.
        .def("__reduce__", [](const py::handle& self) {
            // On loading, `copyreg.__newobj__` makes an object of the given type without calling
            // its `__init__`, and the third item goes to `__setstate__`, which runs set_state.
            // Taking the type from `self` lets a Python subclass come back as that subclass.
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                                  self.attr("__getstate__")());
        });
}
