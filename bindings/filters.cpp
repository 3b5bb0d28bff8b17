// zavo_camera_sdk.filters: the Filter base (Python may subclass it), the speckle and temporal
// filters, and default_filter_chain().
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/controls_glue.hpp"
#include "common/glue.hpp"
#include "common/trampoline.hpp"
#include "common/ndarray.hpp"
#include "common/gil.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/pipeline/filters.hpp"

namespace py = pybind11;
using namespace zavo::pyglue;
using zavo::pipeline::Filter;
using zavo::pipeline::SpeckleFilter;
using zavo::pipeline::TemporalFilter;

namespace {

// A Python subclass of Filter seen from the core: each override runs with the GIL taken for the
// call only; once the interpreter is finalizing the filter leaves the map as it is.
class FilterTrampoline : public ControlOwnerTrampoline<Filter> {
public:
    // All three descriptors are looked up again on each call, so a class attribute reassigned from
    // Python shows in the next one.
    std::string slug() const override { return class_text("SLUG"); }
    std::string label() const override { return class_text("LABEL"); }
    std::string operates_on() const override { return class_text("OPERATES_ON"); }

    cv::Mat apply(const cv::Mat& disparity) override {
        if (!interpreter_alive()) return disparity;
        // An empty optional means the Python class has no apply() of its own; the base version
        // then runs after this block has ended.
        auto applied = with_gil([&]() -> std::optional<cv::Mat> {
            py::function override = python_override<Filter>(this, "apply");
            if (!override) return std::nullopt;
            py::object result = call_python(override, mat_to_array(disparity));
            // The input's rows and columns are passed as the expected shape: for a 480 x 640 map
            // the override has to return 480 x 640 too. slug() enters with_gil again from inside
            // this block.
            cv::Mat out = float_map_from_python(result, disparity.rows, disparity.cols,
                                                "filter " + py::repr(py::str(slug())).cast<std::string>() + " apply()",
                                                "the shape it was given");
            // An override that hands back its input's own buffer costs no copy. Any other result
            // is cloned, because the Python object behind its pixels may be released when this
            // block ends.
            return out.data == disparity.data ? out : out.clone();  // owned beyond the array
        });
        return applied ? *applied : Filter::apply(disparity);
    }

    void reset() override {
        if (!interpreter_alive()) return;
        // The qualified call matters: a plain reset() would dispatch back to this override and
        // recurse.
        override_or<void>(this, "reset", [&] { Filter::reset(); });
    }

private:
    // Reads the attribute from the type, not the instance, so inherited values count and one set
    // on a single object is ignored. A missing or non-string value gives an empty string, as does
    // a filter without a Python object.
    std::string class_text(const char* name) const {
        if (!interpreter_alive()) return {};
        return with_gil([&]() -> std::string {
            py::handle self = python_self<Filter>(this);
            if (!self) return {};
            py::object value = attr_of(py::type::handle_of(self), name, py::none());
            return py::isinstance<py::str>(value) ? value.cast<std::string>() : std::string();
        });
    }
};

// Shared entry check of apply() and _apply_chain(): the map is converted and checked before any
// filter sees it. It touches Python objects, so it needs the GIL.
cv::Mat disparity_from_python(const py::object& obj) {
    cv::Mat disparity = array_to_mat(py::array::ensure(obj));
    zavo::pipeline::check_disparity(disparity);
    return disparity;
}

// A built-in filter: made with its defaults, SLUG and LABEL as the core names it, descriptors for
// the controls it adds to the base's.
template <class Core>
void bind_builtin(py::module_& m, const char* name, const char* doc) {
    py::class_<Core, Filter, py::smart_holder> cls(m, name, doc);
    cls.def(py::init([] {
        auto f = std::make_shared<Core>();
        f->seed_control_defaults();
        return f;
    }));
    // The names come from member functions, so one throwaway instance is made to read them.
    const Core named;
    cls.attr("SLUG") = named.slug();
    cls.attr("LABEL") = named.label();
    cls.attr("OPERATES_ON") = named.operates_on();
    const auto& specs = Core::specs();
    // Relies on Core::specs() listing the base's controls first: with 1 base spec and 3 in total,
    // only indexes 1 and 2 are exposed here. The base's descriptors are inherited from Filter.
    expose_controls(cls, {specs.begin() + static_cast<std::ptrdiff_t>(Filter::base_specs().size()), specs.end()});
}

}  // namespace

ZAVO_MODULE(filters, m) {
    m.doc() = "Filters applied to the disparity before depth, and the default chain.";
    m.attr("__all__") = py::make_tuple("Filter", "SpeckleFilter", "TemporalFilter", "default_filter_chain");
    // pybind11 needs a base class registered before a class that derives from it, so this import
    // must stay ahead of the Filter binding, which names ControlOwner as its base.
    py::module_::import("zavo_camera_sdk._controls");

    py::class_<Filter, zavo::ControlOwner, FilterTrampoline, py::smart_holder> filter(
        m, "Filter",
        "Base of the disparity filters: a ControlOwner with SLUG, LABEL and OPERATES_ON class attributes, an "
        "`enabled` control (off by default), apply(disparity) returning the filtered 2-D float32 map, and "
        "reset() clearing what it carries from frame to frame. Pixels at or below DISPARITY_VALID_PX have no "
        "match.");
    // pybind11 builds a plain Filter for Filter() itself and a FilterTrampoline when a Python
    // subclass is instantiated.
    filter.def(py::init<>())
        .def(
            "apply",
            [](Filter& self, const py::object& disparity) {
                cv::Mat in = disparity_from_python(disparity);
                return mat_to_array(self.apply(in));
            },
            py::arg("disparity"), "The filtered map; the input is left as it is.")
        .def("reset", &Filter::reset, "Forgets everything carried from frame to frame.");
    expose_controls(filter, Filter::base_specs());
    // Defaults that a Python subclass inherits, and class_text() finds, when it sets none of its
    // own.
    filter.attr("SLUG") = "";
    filter.attr("LABEL") = "";
    filter.attr("OPERATES_ON") = "disparity";

    bind_builtin<SpeckleFilter>(
        m, "SpeckleFilter",
        "Speckle removal (\"speckle\"): connected blobs of at most max_speckle_size pixels whose neighbouring "
        "disparities differ by at most max_diff pixels, set apart from their surroundings, become 0.0 (no "
        "match).");
    bind_builtin<TemporalFilter>(
        m, "TemporalFilter",
        "Temporal smoothing (\"temporal\"): each pixel becomes alpha * new + (1 - alpha) * previous; a pixel "
        "whose change exceeds delta, or that had no match in the previous frame, restarts from the new value; "
        "pixels without a match pass through. reset() forgets the history.");

    m.def(
        "_apply_chain",
        [](const std::vector<std::shared_ptr<Filter>>& chain, const py::object& disparity) {
            cv::Mat in = disparity_from_python(disparity);
            // Input conversion comes first because it needs the GIL, which is released while the
            // chain runs; a filter written in Python takes it back in FilterTrampoline.
            cv::Mat out = without_gil([&] { return zavo::pipeline::apply_filter_chain(chain, in); });
            // When the chain hands back its input's buffer, the clone keeps the returned array
            // from sharing pixels with the caller's.
            return mat_to_array(out.data == in.data ? out.clone() : out);
        },
        py::arg("filters"), py::arg("disparity"),
        "Runs the enabled filters of a chain in order, through the core, as the pipeline does.");
    m.def(
        "default_filter_chain",
        [] {
            py::list chain;
            // Filter is polymorphic, so the cast yields the registered derived class, such as
            // SpeckleFilter, and Python shares ownership of the object.
            for (const auto& f : zavo::pipeline::default_filter_chain()) chain.append(py::cast(f));
            return chain;
        },
        "A new list of the default filters in the order they apply: \"speckle\", then \"temporal\"; both off.");
}
