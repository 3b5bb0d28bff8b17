// zavo_camera_sdk.pipeline.metrics: MetricsCollector and its rolling counters and latency rings.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "common/int_arg.hpp"
#include "zavo/pipeline/metrics.hpp"

namespace py = pybind11;
using zavo::pipeline::PipelineMetrics;
using zavo::pipeline::LatencyRing;
using zavo::pipeline::MetricsCollector;
using zavo::pipeline::RollingCounter;

using namespace zavo::pyglue;

namespace {

// Makes RollingCounter, LatencyRing and MetricsCollector usable from Python; the arithmetic stays
// in the core classes, and the code here checks arguments and converts results. The first two get
// names with a leading underscore and are left out of __all__, so MetricsCollector is the public
// entry. Its drop, gauge, latency and freeze calls convert their arguments before they call the
// core, so a value that cannot be converted raises and changes nothing. Results travel the other
// way: the core's shared const record passes through record_of() and reaches Python as a
// PipelineMetrics object.
std::int64_t count_arg(const IntArg& n) { return int_arg<std::int64_t>(n, "n"); }

// The record as its Python class (PipelineMetrics, bound immutable).
std::shared_ptr<PipelineMetrics> record_of(std::shared_ptr<const PipelineMetrics> m) {
    // Only the pointer's constness is dropped and nothing is copied, so Python shares the record
    // with the core. A frozen collector can hand out one snapshot repeatedly, so the Python class
    // must stay without setters.
    return std::const_pointer_cast<PipelineMetrics>(std::move(m));
}

}  // namespace

ZAVO_MODULE(metrics, m) {
    m.doc() = "Pipeline rates, drops and stage latencies, delivered as PipelineMetrics records.";
    m.attr("__all__") = py::make_tuple("MetricsCollector");
    // pybind11 can convert a returned record only once its class is registered, so the types
    // module is loaded before metrics() can be called.
    py::module_::import("zavo_camera_sdk.pipeline.types");

    // The value is copied into a Python float at import; assigning to the module attribute later
    // does not change the C++ constant.
    m.attr("_WINDOW_S") = zavo::pipeline::WINDOW_S;

    // rate() is a method rather than a property because reading it can roll the window and so
    // change the state. The underscored properties expose that state, and two of them can be set,
    // which lets a caller place the window's start time and the smoothed rate directly.
    py::class_<RollingCounter, py::smart_holder>(
        m, "_RollingCounter",
        "A cumulative counter with a smoothed rate; reads roll the window once it has lasted _WINDOW_S.")
        .def(py::init<double>(), py::arg("alpha") = 0.85)
        .def("tick", &RollingCounter::tick, py::arg("n") = 1, "Adds n to the count.")
        .def_property_readonly("count", &RollingCounter::count)
        .def("rate", &RollingCounter::rate, "The smoothed rate in events per second, rolling the window first.")
        .def("reset", &RollingCounter::reset)
        .def_property_readonly("_alpha", &RollingCounter::alpha)
        .def_property_readonly("_count", &RollingCounter::count)
        .def_property_readonly("_last_window_count", &RollingCounter::last_window_count)
        .def_property("_last_window_t", &RollingCounter::last_window_t, &RollingCounter::set_last_window_t)
        .def_property("_smoothed_rate", &RollingCounter::smoothed_rate, &RollingCounter::set_smoothed_rate);

    // As an example of the percentile rule, six samples and p = 0.5 give 0.5 * 5 = 2.5; the tie
    // goes to the even index 2, the third smallest sample.
    py::class_<LatencyRing, py::smart_holder>(m, "_LatencyRing",
                                              "The newest n latency samples in microseconds.")
        .def(py::init<std::size_t>(), py::arg("n") = 256)
        .def("add", &LatencyRing::add, py::arg("us"), "Appends a sample; 0 or below is stored as 1, above 2**62 as 2**62; NaN and infinities are a ValueError.")
        .def("percentile", &LatencyRing::percentile, py::arg("p"),
             "The sample at index round(p * (m - 1)) of the sorted ring (ties to even); 0 when empty.")
        .def("reset", &LatencyRing::reset)
        .def_property_readonly("_buf", &LatencyRing::samples, "The samples, oldest first (a copy).")
        .def_property_readonly("_dirty", &LatencyRing::dirty);

    py::class_<MetricsCollector, py::smart_holder>(
        m, "MetricsCollector",
        "Rates, drops and latency percentiles of a pipeline: written by its worker, read from any thread. "
        "Frozen while the source is paused: updates are ignored and metrics() returns the snapshot taken "
        "at freezing.")
        .def(py::init<>())
        .def("on_camera_frame", &MetricsCollector::on_camera_frame)
        .def("on_inference_done", &MetricsCollector::on_inference_done)
        .def(
            "on_camera_drop", [](MetricsCollector& self, const IntArg& n) { self.on_camera_drop(count_arg(n)); },
            py::arg("n") = 1)
        .def(
            "on_output_drop", [](MetricsCollector& self, const IntArg& n) { self.on_output_drop(count_arg(n)); },
            py::arg("n") = 1)
        .def(
            "set_inflight",
            [](MetricsCollector& self, const IntArg& n) { self.set_inflight(int_arg<std::int64_t>(n, "n")); },
            py::arg("n"))
        .def(
            "add_latency",
            [](MetricsCollector& self, const StrArg& stage, const FloatArg& us) {
                // Both conversions run before the core looks at the stage, so a bad sample value
                // raises even when the stage name is one that would be ignored.
                self.add_latency(str_arg(stage, "stage"), float_arg(us, "us"));
            },
            py::arg("stage"), py::arg("us"),
            "Adds a sample in microseconds to the ring of \"decode\", \"rectify\", \"inference\", "
            "\"postprocess\" or \"worker_loop\"; any other stage is ignored.")
        .def(
            "metrics", [](MetricsCollector& self) { return record_of(self.metrics()); },
            "A PipelineMetrics record: the frozen snapshot while frozen, else computed now.")
        .def("_live_metrics", [](MetricsCollector& self) { return record_of(self.live_metrics()); })
        .def(
            "set_frozen", [](MetricsCollector& self, const BoolArg& frozen) { self.set_frozen(bool_arg(frozen, "frozen")); },
            py::arg("frozen"))
        .def_property_readonly("_frozen", &MetricsCollector::frozen)
        .def("reset", &MetricsCollector::reset,
             "Drop totals, rates and rings back to zero; the in-flight gauge and the frozen state stay.");
}
