// zavo_camera_sdk.inference.registry: register_inference, build_inference and the backend modules.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/glue.hpp"
#include "inference/_glue/backend_glue.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/log.hpp"
#include "zavo/common/repr.hpp"

// Keeps a dict from backend slug to Python class and builds backends from it. Importing a backend
// module runs the decorator that files its class, so load_backend_modules is what fills the dict
// with the built-in backends. A build then looks up the class by slug, searches its variants for
// the wanted one and calls the class with that variant's arguments. The functions share one dict,
// which the module also exposes as _REGISTRY.
ZAVO_TYPED_OBJECT(BackendClassArg, "type")  // a DepthInferenceBase subclass, checked by the decorator
ZAVO_TYPED_OBJECT(BackendDecorator, "typing.Callable[[type], type]")
ZAVO_TYPED_OBJECT(BuiltBackend, "zavo_camera_sdk.inference.base.DepthInferenceBase")

namespace py = pybind11;
using namespace zavo::pyglue;
using namespace zavo::pyglue::inference;

namespace {

const zavo::log::Logger kLog("zavo_camera_sdk.inference");

// Backends that need nothing beyond OpenCV: a failure to import one is a bug and propagates.
const char* const kClassicalModules[] = {"rectify_only", "sgbm", "stereo_bm"};
// Backends with a runtime of their own: one that cannot load is logged and skipped.
const char* const kNeuralModules[] = {"crestereo_combined", "crestereo_initial", "lightstereo",
                                      "metric3d_v2_vit_small"};

// Joins the reprs with commas for error messages; an empty iterable gives "none", so a message
// never ends in a blank list.
std::string quoted_list(py::iterable items) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out += ", ";
        out += repr_of(item);
    }
    return out.empty() ? "none" : out;
}

std::string name_of(py::handle cls) { return from_python<std::string>(attr_of(cls, "__qualname__", py::str("?"))); }

// Treats two classes as the same when they are one object or agree in both module and qualified
// name. This lets a reloaded module register again, while a namesake from another module still
// counts as different.
bool same_class(py::handle a, py::handle b) {
    if (a.is(b)) return true;  // a reloaded module defines a new class object of the same name
    auto same = [&](const char* name) {
        const py::object left = attr_of(a, name, py::none());
        const py::object right = attr_of(b, name, py::none());
        return parking([&] { return left.equal(right); });
    };
    return same("__module__") && same("__qualname__");
}

// cls.variants() as a list, called and listed inside the parking frame.
py::list variants_of(py::handle cls) {
    const py::object variants = call_method(cls, "variants");
    return parking([&] { return py::list(variants); });
}

// Checks the slug at once but the class only when the returned decorator is applied. The decorator
// captures the dict and the slug by value, which for Python objects means new references, so it
// stays valid after this call and writes to the shared dict.
BackendDecorator register_inference(py::dict registry, const StrArg& slug) {
    if (!py::isinstance<py::str>(slug))
        throw zavo::TypeError("register_inference takes the backend slug as a str; got " +
                              type_name(slug));
    if (str_arg(slug, "slug").empty()) throw zavo::ValueError("register_inference needs a non-empty slug");
    return BackendDecorator(py::cpp_function(
        [registry, slug](BackendClassArg cls) -> BackendClassArg {
            py::object base = module_attr(kInferenceBaseModule, "DepthInferenceBase");
            // PyType_Check runs first because PyObject_IsSubclass expects a class; an instance is
            // refused here with the same TypeError as an unrelated class.
            if (!PyType_Check(cls.ptr()) || PyObject_IsSubclass(cls.ptr(), base.ptr()) != 1)
                throw zavo::TypeError("register_inference(" + repr_of(slug) +
                                      ") decorates DepthInferenceBase subclasses; got " + repr_of(cls));
            if (registry.contains(slug)) {
                py::object taken = registry[slug];
                // A conflict throws before SLUG or the dict is touched, so the earlier
                // registration stays intact. A reloaded class passes and replaces the old object
                // below.
                if (!same_class(taken, cls))
                    throw zavo::ValueError("inference slug " + repr_of(slug) +
                                           " is already registered to " + name_of(taken) + " — register " +
                                           name_of(cls) + " under another slug");
            }
            // Set before the class is filed: if the attribute cannot be set, the exception leaves
            // the registry unchanged.
            set_attr(cls, "SLUG", slug);
            registry[slug] = cls;
            return cls;
        },
        py::arg("cls")));
}

// Walks the class's variants and builds from the first whose slug equals the requested one. The
// slugs passed over are collected in known, so a failed search can list what would have been
// accepted.
BuiltBackend build_inference(py::dict registry, const StrArg& slug, const StrArg& variant) {
    if (!registry.contains(slug))
        throw zavo::KeyError("unknown inference backend " + repr_of(slug) +
                             " — registered: " + quoted_list(call_method(registry, "keys")));
    py::object cls = registry[slug];
    py::list known;
    for (auto v : variants_of(cls)) {
        py::object record = py::reinterpret_borrow<py::object>(v);
        py::object record_slug = attr_of(record, "slug");
        if (parking([&] { return record_slug.equal(variant); })) {
            py::object kwargs = attr_of(record, "inference_kwargs");
            // The length picks the way of building: {"a": 1} calls cls(a=1), while an empty
            // mapping calls cls(variant=record). inference_kwargs must therefore have a length, so
            // a variant without arguments needs an empty mapping and not None.
            if (parking([&] { return py::len(kwargs); }) > 0)
                return BuiltBackend(call_python_with(cls, py::tuple(), parking([&] { return py::dict(kwargs); })));
            // backends built from the variant itself
            return BuiltBackend(call_python_with(cls, py::tuple(), py::dict(py::arg("variant") = record)));
        }
        known.append(record_slug);
    }
    throw zavo::KeyError("unknown variant " + repr_of(variant) + " of inference backend " + repr_of(slug) +
                         " — available: " + quoted_list(known));
}

// build_inference for a (backend slug, variant slug) tuple handed in as the argument `argument`:
// a tuple of another length is refused with what it accepts (for a lone known slug, its variants).
BuiltBackend build_inference_pair(py::dict registry, py::tuple pair, const std::string& argument) {
    // Exactly two items go straight to build_inference, whose KeyErrors pass through; what follows
    // only assembles the message for other lengths.
    if (py::len(pair) == 2) return build_inference(registry, StrArg(py::object(pair[0])), StrArg(py::object(pair[1])));
    std::string message = argument + " takes a (backend slug, variant slug) pair such as ('sgbm', '360x640'); got " +
                          repr_of(pair);
    // Only a one-item tuple can name a backend whose variants are worth listing. ("sgbm",) gets
    // sgbm's variants once it is registered, whereas () or three items get the list of backends.
    py::object slug = py::len(pair) == 1 ? py::object(pair[0]) : py::object(py::none());
    bool known = false;
    try {
        known = !slug.is_none() && registry.contains(slug);
    } catch (py::error_already_set& e) {  // an unhashable item names no backend
        // Hashing an item such as a list raises TypeError, which leaves known false; other Python
        // errors are passed on.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    if (known) {
        py::list variants;
        for (auto v : variants_of(registry[slug])) variants.append(attr_of(v, "slug"));
        message += ", which names no variant — the variants of " + repr_of(slug) + ": " + quoted_list(variants);
    } else {
        message += " — registered backends: " + quoted_list(call_method(registry, "keys"));
    }
    throw zavo::ValueError(message);
}

// Imports the backend modules for their side effect of registering classes. The classical ones
// come first and outside a try block, so a failure there stops the loading; each neural one is
// guarded on its own, so one failure does not keep the next from loading.
void load_backend_modules() {
    const std::string package = "zavo_camera_sdk.inference.inferences.";
    for (const char* name : kClassicalModules) py::module_::import((package + name).c_str());
    for (const char* name : kNeuralModules) {
        const std::string module = package + name;
        try {
            py::module_::import(module.c_str());
        } catch (py::error_already_set& e) {
            // The missing module's name tells two cases apart. If it is the backend module itself,
            // that backend was not built and a debug line is enough. If the backend exists but
            // something it imports is missing, the name differs and the warning below logs the
            // exception.
            if (e.matches(PyExc_ModuleNotFoundError) &&
                attr_of(e.value(), "name", py::none()).equal(py::str(module))) {
                kLog.debug("depth backend module %s is not built — skipped", module);
                continue;
            }
            kLog.exception(zavo::log::WARNING, std::current_exception(),
                           "depth backend %s cannot be loaded (non-fatal) — the other backends stay available",
                           module);
        }
    }
}

}  // namespace

ZAVO_MODULE(registry, m) {
    m.doc() = "The registry of depth backends by slug, and the factory that builds one from a variant.";
    m.attr("__all__") = py::make_tuple("build_inference", "register_inference");
    py::module_::import(kInferenceBaseModule);
    // The lambdas below capture this handle by value, which copies the reference and not the dict,
    // so a class registered through one is visible to the others.
    py::dict registry;
    m.attr("_REGISTRY") = registry;
    m.def(
        "register_inference", [registry](const StrArg& slug) { return register_inference(registry, slug); },
        py::arg("slug"),
        "Class decorator: files a DepthInferenceBase subclass under `slug`, sets its SLUG and returns the class. "
        "ValueError when another class holds the slug.");
    m.def(
        "build_inference",
        [registry](const StrArg& slug, const StrArg& variant) { return build_inference(registry, slug, variant); },
        py::arg("slug"), py::arg("variant"),
        "A new backend for (backend slug, variant slug), built from the variant's inference_kwargs (or, for a "
        "variant without them, from the variant itself as `variant=`); loads no model. KeyError listing what "
        "is registered for an unknown slug or variant.");
    m.def(
        "_build_inference_pair",
        [registry](py::tuple pair, const std::string& argument) { return build_inference_pair(registry, pair, argument); },
        py::arg("pair"), py::arg("argument") = "inference",
        "build_inference(*pair) for a tuple given as `argument`; ValueError saying what it takes (and, for a lone "
        "backend slug, its variants) when the tuple does not hold exactly two items.");
    m.def("_load_backend_modules", &load_backend_modules,
          "Imports every backend module; a backend whose runtime is missing is logged and skipped.");
}
