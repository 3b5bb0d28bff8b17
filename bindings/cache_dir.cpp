// The cache root for model caches: "./zavo_sdk_cache/" under the working directory unless the
// host calls set_cache_dir.
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/args.hpp"
#include "common/glue.hpp"

namespace py = pybind11;
using zavo::pyglue::module_attr;

ZAVO_TYPED_OBJECT(PathResult, "pathlib.Path")
using zavo::pyglue::PathResult;

namespace {

// Guards g_root and is held only to copy or assign it. No Python call may run under it: such a
// call can give up the GIL, and a thread that then took the GIL and waited for this mutex would
// deadlock.
std::mutex g_mutex;
std::optional<std::string> g_root;  // the chosen root as the OS's bytes; unset means the default

// The default is worked out on each call, so it follows a later chdir: in /data it gives
// /data/zavo_sdk_cache. Nothing is created on disk.
PathResult get_cache_dir() {
    py::object path_type = module_attr("pathlib", "Path");
    std::optional<std::string> root;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        root = g_root;
    }
    if (root) return PathResult(zavo::pyglue::call_python(path_type, zavo::pyglue::path_str(*root)));
    py::object cwd = zavo::pyglue::call_python(path_type, zavo::pyglue::call_python(module_attr("os", "getcwd")));
    return PathResult(zavo::pyglue::parking([&] { return cwd / py::str("zavo_sdk_cache"); }));
}

// The argument is checked in full before the lock is taken, so a rejected path leaves the earlier
// root in force.
void set_cache_dir(const zavo::pyglue::OptionalPathArg& path) {
    std::optional<std::string> root;
    if (!path.is_none()) root = zavo::pyglue::path_arg(path, "path");
    if (root && root->empty())
        throw py::value_error("set_cache_dir: path is empty; pass a directory (\".\" for the working directory) or "
                              "None for the default ./zavo_sdk_cache/");
    std::lock_guard<std::mutex> lock(g_mutex);
    // None arrives here as an empty optional, which clears the choice.
    g_root = root;
}

}  // namespace

ZAVO_MODULE(cache_dir, m) {
    m.doc() = "Cache root of the kit (model caches live below it).";
    m.attr("__all__") = py::make_tuple("get_cache_dir", "set_cache_dir");
    m.def("get_cache_dir", &get_cache_dir, "The cache root as a pathlib.Path; it need not exist yet.");
    m.def("set_cache_dir", &set_cache_dir, py::arg("path"),
          "Sets the cache root (str, bytes or os.PathLike); None restores the default ./zavo_sdk_cache/.");
}
