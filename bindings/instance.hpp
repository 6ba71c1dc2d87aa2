#pragma once
// `self` of a bound method, whose native object is reached only once it is known to
// exist. An instance made by __new__ alone, or kept after its __init__ raised, holds
// none, and pybind11 would hand its methods uninitialised storage.
#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace qeldo_bindings {

namespace py = pybind11;

template <class T>
struct Self {
    py::handle self;

    T& get() const {
        auto v_h = reinterpret_cast<py::detail::instance*>(self.ptr())
                       ->get_value_and_holder(py::detail::get_type_info(typeid(T)));
        if (!v_h.holder_constructed()) {
            const auto name = py::type::handle_of<T>().attr("__name__").template cast<std::string>();
            throw py::type_error(name + ".__init__() was not called: this instance holds no detector.");
        }
        return *static_cast<T*>(v_h.value_ptr());
    }
};

}  // namespace qeldo_bindings

namespace pybind11::detail {

template <class T>
struct type_caster<qeldo_bindings::Self<T>> {
    PYBIND11_TYPE_CASTER(qeldo_bindings::Self<T>, make_caster<T>::name);

    bool load(handle src, bool) {
        if (!isinstance<T>(src)) {
            return false;
        }
        value = qeldo_bindings::Self<T>{src};
        return true;
    }

    // Returning the instance itself: `fit` chains.
    static handle cast(const qeldo_bindings::Self<T>& src, return_value_policy, handle) { return src.self.inc_ref(); }
};

}  // namespace pybind11::detail
