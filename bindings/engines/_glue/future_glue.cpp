/*
 * Moves values and errors between Python and the core's futures. A Python object travels inside a
 * std::any as an OwnedRef, and any_to_python unwraps it to the same object. Errors take a parallel
 * path: foreign_error wraps a Python exception for the future to carry, and future_result raises
 * it again. These functions touch Python objects directly, so they run with the GIL held.
 */
#include "engines/_glue/future_glue.hpp"

#include <string>

#include "common/error_glue.hpp"
#include "common/glue.hpp"
#include "common/ndarray.hpp"
#include "zavo/common/errors.hpp"

namespace zavo::pyglue::engines {

std::any python_to_any(py::handle obj) {
    if (obj.is_none()) return {};
    return OwnedRef(py::reinterpret_borrow<py::object>(obj));
}

std::vector<std::any> blobs_from_python(py::handle blobs) {
    std::vector<std::any> values;
    for (auto blob : blobs) values.push_back(python_to_any(blob));
    return values;
}

py::object any_to_python(const std::any& value) {
    if (!value.has_value()) return py::none();
    // The pointer form of any_cast yields null on another type instead of throwing, so the types
    // can be tried in turn.
    if (const auto* ref = std::any_cast<OwnedRef>(&value)) return ref->get();
    if (const auto* mat = std::any_cast<cv::Mat>(&value)) return mat_to_array(*mat);
    throw TypeError(std::string("a future holds a value Python cannot see (") + value.type().name() + ")");
}

std::exception_ptr foreign_error(py::handle exc) { return std::make_exception_ptr(carried_error(exc)); }

py::object future_result(zavo::engines::EventFuture& future) {
    const std::any* value = nullptr;
    try {
        value = &future.result();
    } catch (const ForeignError& e) {
        raise_carried(e);
    } catch (...) {
        // An exception met while the future is still pending is not its outcome, so it passes on
        // and nothing is stored.
        if (!future.done()) throw;
        // The Python exception the error is raised as, kept so that every later result() raises it.
        const py::object exc = exception_object(std::current_exception());
        // From now on the future holds a ForeignError, so the next call takes the first catch and
        // skips this conversion.
        future.replace_error(foreign_error(exc));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
    return any_to_python(*value);
}

std::shared_ptr<zavo::engines::EventFuture> future_from_python(py::handle obj, const char* who) {
    try {
        return from_python<std::shared_ptr<zavo::engines::EventFuture>>(obj);
    } catch (const py::cast_error&) {
        throw TypeError(std::string(who) + " must return an EventFuture; got " + type_name(obj));
    }
}

}  // namespace zavo::pyglue::engines
