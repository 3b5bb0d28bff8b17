"""Reads the binding sources: outside bindings/common, C++ reaches Python code only through the
parking-aware helpers of common/gil.hpp (call_python, call_python_with, call_method, attr_of,
from_python, ...), never by a direct call or attribute read; and no binding sets up Python state on
first use (every module is a ZAVO_MODULE, no once-only helper, no static holding a Python object)."""
import pathlib
import re

import pytest

BINDINGS = pathlib.Path(__file__).resolve().parents[2] / "bindings"
COMMON = BINDINGS / "common"

# Shapes of a direct call into Python, each with what to use instead.
DIRECT = [
    (re.compile(r"\.attr\([^()]*\)\s*\("), "obj.attr(...)(...): use call_method"),
    # module_attr(...)(...), builtin("dict")(...), ref.get()(...), py::handle(...)(...)
    (re.compile(r"\b(?!operator\b|attr\()\w+\([^()]*\)\s*\("), "f(...)(...) calls what f returned: use call_python"),
    (re.compile(r"\bpy::(getattr|hasattr)\s*\("), "py::getattr / py::hasattr: use attr_of / has_attr"),
    (re.compile(r"\bPyObject_(Call\w*|Vectorcall\w*|GetAttr\w*|HasAttr\w*)\s*\("),
     "Python C-API call or attribute read: use call_python / attr_of"),
]

# Words that may stand before a call.
KEYWORDS = {"return", "throw", "else", "case", "co_return", "co_await", "not", "and", "or"}

# A variable, parameter or capture that holds a Python object.
PY_DECL = re.compile(r"\bpy::(?:object|function|handle)\b\s*&?\s*(\w+)\s*[=;,){]")


def strip(text):
    """The source with comments and string literals blanked out, line numbers kept."""
    out = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    out = re.sub(r"/\*(?:.|\n)*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), out)
    out = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', out)
    out = re.sub(r"'(?:\\.|[^'\\\n])*'", "''", out)
    return re.sub(r"//[^\n]*", "", out)


def direct_calls(text):
    """(line number, what) for each direct call into Python in one source text."""
    code = strip(text)
    found = []
    names = set(PY_DECL.findall(code))
    # name(...) where name holds a Python object, not a declaration `py::object name(...)`.
    calls = re.compile(r"(?<![\w.>:&*])(" + "|".join(map(re.escape, sorted(names))) + r")\s*\(") if names else None
    for number, line in enumerate(code.splitlines(), 1):
        for pattern, what in DIRECT:
            if pattern.search(line):
                found.append((number, what))
        if calls:
            for m in calls.finditer(line):
                before, after = line[: m.start()], line[m.end():]
                # A declaration (`py::object name(...)`, `Type name() const`) or a member initializer.
                word = re.search(r"(\w+)>*[\s&*]+$", before)
                if word and word.group(1) not in KEYWORDS:
                    continue
                if re.match(r"\s*(std::move\(|" + m.group(1) + r"\))", after) and re.search(r"(^|[:,])\s*$", before):
                    continue
                found.append((number, f"{m.group(1)}(...) calls a Python object: use call_python"))
    return found


def binding_sources():
    return sorted(p for p in BINDINGS.rglob("*") if p.suffix in (".cpp", ".hpp") and COMMON not in p.parents)


@pytest.mark.parametrize("snippet, caught", [
    ('x.attr("start")();', True),
    ('x.attr(name)(arg, py::arg("k") = 1);', True),
    ('zavo::pyglue::module_attr("os", "fsdecode")(path)', True),
    ("self.provider.get()()", True),
    ("py::handle(PyExc_OSError)(1, text)", True),
    ('py::list items = builtin("list")(value);', True),
    ("void operator()(const RawFramePtr& frame) override;", False),
    ('py::getattr(obj, "x", py::none())', True),
    ("PyObject_CallObject(fn, args)", True),
    ('PyObject_GetAttrString(obj, "x")', True),
    ("py::object fn = f();\nfn(1);", True),
    ("void run(const py::object& cb) { cb(); }", True),
    ('call_method(x, "start");', False),
    ('py::object value = attr_of(obj, "x");', False),
    ('m.attr("X") = 1;', False),
    ("py::object info(handle);", False),
    ('// x.attr("start")();', False),
    ('throw Error("x.attr(\\"a\\")()");', False),
    ("py::object out; out.attr_count(); run(out);", False),
    ("py::object status; RecordingStatus status() const;", False),
    ("Holder(py::object cb) : Base(), cb(cb), next(std::move(other.next)) {}", False),
    ("py::object eye;\nstd::optional<std::pair<int, int>> eye() override;", False),
    ("py::object cb, next; return cb(1);", True),
    ("py::object get; x.get();", False),
])
def test_the_check_tells_direct_calls_from_routed_ones(snippet, caught):
    assert bool(direct_calls(snippet)) == caught, direct_calls(snippet)


def test_bindings_reach_python_only_through_the_parking_helpers():
    faults = [f"{path.relative_to(BINDINGS.parent)}:{number}: {what}"
              for path in binding_sources() for number, what in direct_calls(path.read_text())]
    assert not faults, "direct calls into Python outside bindings/common:\n" + "\n".join(faults)


# One-time set-ups that a kit call must never run first: pybind11's own release and retake the GIL
# outside the parking frame, and CPython ends a daemon thread inside them at exit. Each shape with
# what to do instead.
LAZY = [
    (re.compile(r"\bPYBIND11_MODULE\s*\("), "PYBIND11_MODULE: use ZAVO_MODULE, which sets up NumPy at import"),
    (re.compile(r"\bgil_safe_call_once_and_store\b|\bstd::call_once\b"), "a once-only set-up: do it at import"),
    # A static that holds Python state: `static py::object x = ...;`, `static py::dict* d;`.
    (re.compile(r"\bstatic\s+(?:const\s+)?(?:py|pybind11)::[\w:<>, ]*?[\s*&]+\w+\s*(?:=|;|\{|\(\s*[\"\w:]*\s*[\")])"),
     "a static holding Python state: set it up at import or read it at use"),
    (re.compile(r"\bstatic\s+(?:const\s+)?auto\b[^;]*=[^;]*(?:\bpy::|\bmodule_attr\b|\battr_of\b|\bcall_\w+\()"),
     "a static holding Python state: set it up at import or read it at use"),
]


def lazy_state(text):
    """(line number, what) for each Python state set up on first use in one source text."""
    return [(number, what) for number, line in enumerate(strip(text).splitlines(), 1)
            for pattern, what in LAZY if pattern.search(line)]


@pytest.mark.parametrize("snippet, caught", [
    ("PYBIND11_MODULE(base, m) {", True),
    ("ZAVO_MODULE(base, m) {", False),
    ("PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Types> storage;", True),
    ("std::call_once(flag, [] { init(); });", True),
    ('static py::object cls = module_attr("m", "C");', True),
    ("static py::dict* r = new py::dict();", True),
    ("static const py::handle tp;", True),
    ('static py::str key("name");', True),
    ("static py::object tensor_to_python(const Tensor& t) {", False),
    ('static auto cls = zavo::pyglue::module_attr("m", "C");', True),
    ("static const auto& logger = zavo::immortal(zavo::log::Logger(\"x\"));", False),
    ("py::dict* lens_models = nullptr;", False),
    ("// static py::object meta = f();", False),
])
def test_the_check_tells_lazy_python_state(snippet, caught):
    assert bool(lazy_state(snippet)) == caught, lazy_state(snippet)


def test_bindings_set_up_python_state_at_import():
    glue = COMMON / "glue.hpp"
    faults = [f"{path.relative_to(BINDINGS.parent)}:{number}: {what}"
              for path in sorted(p for p in BINDINGS.rglob("*") if p.suffix in (".cpp", ".hpp") and p != glue)
              for number, what in lazy_state(path.read_text())]
    assert not faults, "Python state set up on first use instead of at import:\n" + "\n".join(faults)
