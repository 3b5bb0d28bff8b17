// zavo_camera_sdk.engines.base: futures, the abort error and the engine interface.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <optional>

#include "common/args.hpp"
#include "common/base_init.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "engines/_glue/engine_args.hpp"
#include "engines/_glue/future_glue.hpp"
#include "zavo/engines/engine.hpp"

// set_error's argument: checked by the binding, which names what came.
ZAVO_TYPED_OBJECT(ExceptionObjectArg, "BaseException")

namespace py = pybind11;
using zavo::engines::EventFuture;
using zavo::engines::InferenceEngine;
using namespace zavo::pyglue;
using namespace zavo::pyglue::engines;

namespace {

// A Python subclass's engine: submit(*blobs), input_shapes, abort() and shutdown(abandon).
class InferenceEngineTrampoline : public InferenceEngine, public py::trampoline_self_life_support {
public:
    std::shared_ptr<EventFuture> submit(const std::vector<std::any>& blobs) override {
        // The core may call from a thread that does not hold the GIL. The lookup, the blob
        // conversion, the call and the release of the temporaries all need it, so all of them stay
        // inside the lambda.
        return with_gil([&] {
            py::function override = python_override<InferenceEngine>(this, "submit");
            if (!override) throw zavo::NotImplementedError("InferenceEngine subclasses implement submit(*blobs)");
            py::tuple args(blobs.size());
            // Undoes blobs_from_python: a blob that came from Python is passed on as the same
            // object, a cv::Mat as an array and an empty any as None. Two blobs thus arrive as
            // submit(a, b).
            for (std::size_t i = 0; i < blobs.size(); ++i) args[i] = any_to_python(blobs[i]);
            // The result is checked here, so a subclass returning, say, a list gets a TypeError
            // that names submit() instead of a bare cast error.
            return future_from_python(call_python_with(override, std::move(args)), "submit()");
        });
    }
    std::vector<std::vector<std::int64_t>> input_shapes() const override {
        return with_gil([&] {
            // The value found is converted as it is and not called, so a subclass defines
            // input_shapes as a property or a plain attribute, not as a method. There is no base
            // fallback: without a definition the call raises.
            py::object shapes = python_attribute_override<InferenceEngine>(this, "input_shapes");
            if (!shapes) throw zavo::NotImplementedError("InferenceEngine subclasses define input_shapes");
            return from_python<std::vector<std::vector<std::int64_t>>>(shapes);
        });
    }
    void abort() override {
        // Unlike submit and input_shapes, abort and shutdown are optional for a subclass: the
        // lambda runs the base version when Python defines none.
        override_or<void>(this, "abort", [&] { InferenceEngine::abort(); });
    }
    void shutdown(bool abandon) override {
        override_or<void>(this, "shutdown", [&] { InferenceEngine::shutdown(abandon); }, abandon);
    }
};

// The smart_holder lets a future constructed in Python be shared with the core as a shared_ptr,
// which future_from_python relies on.
void bind_future(py::module_& m) {
    py::class_<EventFuture, py::smart_holder>(
        m, "EventFuture",
        "A future completed once, from any thread, with set_result(value) or set_error(exc); the first "
        "completion wins. done() never blocks, wait(timeout=...) waits with the GIL released, result() waits for "
        "completion likewise and returns the value or raises the stored exception object itself.")
        .def(py::init<>())
        .def(
            "set_result", [](EventFuture& self, py::object value) { return self.set_result(python_to_any(value)); },
            py::arg("value"), "Completes the future with a value; False when it was already complete.")
        .def(
            "set_error",
            [](EventFuture& self, ExceptionObjectArg exc) {
                // Only an instance passes: ValueError("x") is accepted, while the class ValueError
                // is refused, since a class is not itself an instance of BaseException.
                if (!py::isinstance(exc, py::handle(PyExc_BaseException)))
                    throw zavo::TypeError("set_error expects an exception object; got " + type_name(exc));
                return self.set_error(foreign_error(exc));
            },
            py::arg("exc"), "Completes the future with an exception object; False when it was already complete.")
        .def("done", &EventFuture::done, "True once the future is complete; never blocks.")
        .def(
            "wait",
            [](const EventFuture& self, TimeoutArg timeout) {
                // The timeout is converted before the state is looked at, so a value that
                // timeout_arg refuses raises even when the future is already complete.
                const auto limit = timeout_arg(timeout, "timeout");
                if (self.done()) return true;
                // A timeout of 0 is a plain poll: a complete future has returned True above, and a
                // pending one gives False without entering the wait.
                if (limit <= std::chrono::nanoseconds(0)) return false;
                return wait_sliced(limit, [&](std::chrono::milliseconds slice) { return self.wait(slice); });
            },
            py::arg("timeout") = py::none(),
            "Blocks until the future is complete or `timeout` seconds have passed (None waits for ever); True "
            "when complete.")
        .def(
            "result",
            [](EventFuture& self) {
                // future_result runs with the GIL held, so the waiting has to be over before it is
                // called. A future that is already complete skips the wait entirely.
                if (!self.done()) wait_sliced(zavo::kForever, [&](std::chrono::milliseconds slice) { return self.wait(slice); });
                return future_result(self);
            },
            "The value, or the stored error raised; waits for completion first (with the GIL released; Ctrl-C "
            "interrupts the wait).")
        .def("__repr__", [](const EventFuture& self) {
            // Pending is settled first, because the absence of an error alone would not tell a
            // pending future from a successful one.
            if (!self.done()) return std::string("<EventFuture pending>");
            return std::string(self.error() ? "<EventFuture failed>" : "<EventFuture done>");
        });
    // Both names refer to one class object, so isinstance checks and subclasses work the same with
    // either.
    m.attr("InferenceFuture") = m.attr("EventFuture");
}

// submit keeps the GIL because turning its arguments into blobs needs it. abort and shutdown are
// bound through wrappers that let it go, and the trampoline takes it again when the engine is a
// Python subclass.
void bind_engine(py::module_& m) {
    py::class_<InferenceEngine, InferenceEngineTrampoline, py::smart_holder>(
        m, "InferenceEngine",
        "Engine interface: submit(*blobs) returns a future at once; input_shapes; abort() ends in-flight runs "
        "with AbortedInference; shutdown(abandon) stops the engine.",
        guard_base_init())
        .def(py::init<>())
        .def(
            "submit",
            [](InferenceEngine& self, py::args blobs) { return self.submit(blobs_from_python(blobs)); },
            "Hands one set of input blobs to the engine; returns an EventFuture.")
        .def_property_readonly("input_shapes",
                               [](const InferenceEngine& self) {
                                   // Builds a tuple of tuples, so callers cannot alter the shapes
                                   // in place: one input of {1, 3, 640, 640} comes out as ((1, 3,
                                   // 640, 640),). release() and reinterpret_steal hand the single
                                   // reference over to the typed result without changing the
                                   // count.
                                   py::list shapes;
                                   for (const auto& shape : self.input_shapes()) shapes.append(py::tuple(py::cast(shape)));
                                   return py::reinterpret_steal<EngineShapesResult>(py::tuple(shapes).release());
                               },
                               "One static shape per model input, in input order.")
        .def("abort", zavo::pyglue::releasing_gil(&InferenceEngine::abort),
             "Ends in-flight runs; later runs fail with AbortedInference.")
        .def("shutdown", &zavo::pyglue::shutdown_releasing_gil<InferenceEngine>, py::arg("abandon") = false,
             "Stops the engine; with abandon, queued runs are dropped instead of awaited.");
}

}  // namespace

ZAVO_MODULE(base, m) {
    m.doc() = "Futures, the abort error and the inference-engine interface.";
    m.attr("__all__") = py::make_tuple("AbortedInference", "EventFuture", "InferenceEngine", "InferenceFuture");
    // The Python type of the AbortedInference kind; the process-wide translator raises it.
    py::exception<zavo::engines::AbortedInference>(m, "AbortedInference", PyExc_Exception);
    m.attr("AbortedInference").attr("__doc__") =
        "The error of a future whose run failed after its engine or backend was aborted.";
    // Futures are registered before the engine, because pybind11 writes a function's signature
    // when it is defined: submit's docstring can then show the Python name EventFuture instead of
    // the C++ type.
    bind_future(m);
    bind_engine(m);
}
