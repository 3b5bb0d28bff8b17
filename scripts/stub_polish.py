"""What pybind11-stubgen cannot say about the kit's modules, said after it ran.

`polish(rel, text)` rewrites the generated stub of one module (`rel` is its path under the
package) so that a strict type checker accepts what the kit accepts:
- `__all__` as the module's list of names;
- parameters typed `int` take any integer (`typing.SupportsIndex`: NumPy integers included),
  dicts passed in are read-only `Mapping`s, and a path is `os.PathLike[str] | os.PathLike[bytes]`;
- parameters with a closed set of string values are `Literal`s;
- module constants holding containers are typed from their live value instead of their repr;
- the members whose binding can only say "object" get the type they return (TYPES);
- the frame-source base declares the members a subclass defines (FRAME_SOURCE_MEMBERS).
"""
import importlib
import re

PACKAGE = "zavo_camera_sdk"

# Parameters whose values are a closed set of strings, by name.
LITERAL_PARAMETERS = {
    "direction": ("forward", "backward"),
    "replay_mode": ("realtime", "every_frame"),
    "output_drop_policy": ("drop_oldest", "block"),
}

_ARRAY = "numpy.ndarray"
_CAL = "zavo_camera_sdk.calibration.base.Calibration"
_INFO = "zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo"
_JSON = "dict[str, typing.Any]"
_HW = "tuple[int, int]"

# Runtime modules without type information that a module keeps as a replaceable handle.
RUNTIME_HANDLES = (("onnxruntime", "ort"), ("openvino", "ov"))

# (module, qualified name) -> what the member returns; ("module", "Qual.name", "param") -> a parameter's type.
TYPES = {
    ("calibration.base", "Calibration.to_dict"): _JSON,
    ("calibration.base", "Calibration.disparity_to_depth"): _ARRAY,
    ("calibration.base", "Calibration.disparity_to_depth", "disparity_canvas_px"): _ARRAY,
    ("calibration.base", "Calibration.depth_to_point_cloud"): _ARRAY,
    ("calibration.base", "Calibration.depth_to_point_cloud", "depth"): _ARRAY,
    ("calibration.opencv_fisheye", "OpenCVFisheyeCalibration.disparity_to_depth"): _ARRAY,
    ("calibration.opencv_fisheye", "OpenCVFisheyeCalibration.disparity_to_depth", "disparity_canvas_px"): _ARRAY,
    ("calibration.opencv_fisheye", "OpenCVFisheyeCalibration.depth_to_point_cloud"): _ARRAY,
    ("calibration.opencv_fisheye", "OpenCVFisheyeCalibration.depth_to_point_cloud", "range_m"): _ARRAY,
    ("calibration.base", "Calibration.canvas_remap"): f"tuple[{_ARRAY}, {_ARRAY} | None]",
    ("calibration.base", "Calibration.canvas_remap", "left"): _ARRAY,
    ("calibration.base", "Calibration.canvas_remap", "right"): f"{_ARRAY} | None",
    ("calibration.base", "Calibration.canvas_layout"): "zavo_camera_sdk.calibration.base.CanvasLayout | None",
    ("calibration.base", "Calibration.image_size"): "tuple[int, int] | None",
    ("cameras.camera_info", "get_connected_zavo_camera_by_serial"): f"{_INFO} | None",
    ("cameras.camera_info", "get_connected_zavo_camera_by_serial", "serial"): "str",
    ("cameras.camera_info", "get_first_connected_zavo_camera"): f"{_INFO} | None",
    ("cameras.camera_info", "list_connected_zavo_cameras"): f"list[{_INFO}]",
    ("cameras.camera_info", "list_connected_zavo_cameras_detailed"): f"tuple[list[{_INFO}], list[typing.Any]]",
    ("pipeline.depth_pipeline", "DepthPipeline.inference_info"): _JSON,
    ("pipeline.depth_pipeline", "DepthPipeline.pipeline_info"): _JSON,
    ("pipeline.depth_pipeline", "DepthPipeline.list_filters"): f"list[{_JSON}]",
    ("pipeline.depth_pipeline", "DepthPipeline.streams_enabled"): "dict[str, bool]",
    ("inference.base", "DepthInferenceBase.input_size"): _HW,
    ("calibration.base", "Calibration.adapt_to_resolution", "eye_w"): "typing.SupportsIndex",
    ("calibration.base", "Calibration.adapt_to_resolution", "eye_h"): "typing.SupportsIndex",
    ("calibration.base", "Calibration.compute_canvas_remap", "canvas_w"): "typing.SupportsIndex",
    ("calibration.base", "Calibration.compute_canvas_remap", "canvas_h"): "typing.SupportsIndex",
    ("calibration.base", "Calibration.apply_update", "patch"): "collections.abc.Mapping[str, typing.Any]",
    ("calibration.base", "Calibration.control_set", "name"): "str",
    ("calibration.base", "Calibration.control_set", "value"): "bool | typing.SupportsIndex | float | str",
    ("calibration.base", "Calibration.control_set"): "bool | int | float | str",
    ("cameras.camera_info", "ZavoCameraInfo.from_dict"): _INFO,
    ("cameras.camera_info", "ZavoCameraInfo.from_dict", "payload"): "collections.abc.Mapping[str, typing.Any]",
    ("cameras.camera_info", "ZavoCameraInfo.from_dict", "os_id"): "str | None",
    ("cameras.camera_info", "ZavoCameraInfo.from_dict", "cls"): "type[zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo]",
    ("cameras.camera_info", "ZavoCameraInfo.to_dict"): _JSON,
    ("filters", "Filter.apply"): _ARRAY,
    ("filters", "Filter.apply", "disparity"): _ARRAY,
    ("sources.base", "FrameSource.camera_controls"): "zavo_camera_sdk.platform.base.CameraControls | None",
    ("sources.base", "FrameSource.t0_utc_ns"): "int | None",
}
# Every backend: its variants and the canvas size it is built for.
_VARIANTS = "tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]"
_CANVAS = "tuple[typing.SupportsIndex, typing.SupportsIndex]"
for _module, _cls in [("inference.base", "DepthInferenceBase"), ("inference.inferences.sgbm", "SgbmInference"),
                      ("inference.inferences.stereo_bm", "StereoBMInference"),
                      ("inference.inferences.rectify_only", "RectifyOnlyInference"),
                      ("inference.inferences.lightstereo", "LightStereoInference"),
                      ("inference.inferences.crestereo_combined", "CREStereoCombinedInference"),
                      ("inference.inferences.crestereo_initial", "CREStereoInitialInference"),
                      ("inference.inferences.metric3d_v2_vit_small", "Metric3DV2VitSmallInference")]:
    TYPES[(_module, f"{_cls}.variants")] = _VARIANTS
    TYPES[(_module, f"{_cls}.__init__", "canvas_size")] = _CANVAS

# Members a FrameSource subclass defines; the base declares them so that a subclass is checked.
FRAME_SOURCE_MEMBERS = '''    def open(self) -> zavo_camera_sdk.sources.types.CameraInfo:
        """Opens the source and returns what it delivers."""
    def close(self) -> None:
        """Closes the source; a second close does nothing."""
    def grab(self, timeout: float = 1.0) -> zavo_camera_sdk.sources.types.RawFrame | None:
        """The next frame, or None when none came within `timeout` seconds."""
    @property
    def is_live(self) -> bool:
        """True for a camera, False for a replay."""
    @property
    def mode_slug(self) -> str | None:
        """The capture mode's slug."""
    @property
    def is_seekable(self) -> bool:
        """True when seek_relative_us and the single-frame steps work."""
    @property
    def t0_monotonic_ns(self) -> int | None:
        """The host monotonic time of the first frame, in ns."""
    @property
    def base_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """The calibration the source was opened with."""
    @property
    def active_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """The calibration of the frame last delivered."""
'''

FROM_DICT = '''    @classmethod
    def from_dict(cls, d: collections.abc.Mapping[str, typing.Any]) -> zavo_camera_sdk.calibration.base.Calibration:
'''


def polish(rel, text):
    module = ".".join(rel.with_suffix("").parts)
    live = importlib.import_module(f"{PACKAGE}.{module}")
    text = _typed_all(live, text)
    text = re.sub(r"^\s*(def |\w+: ).*$", _generic_pathlike, text, flags=re.M)
    text = _typed_constants(live, text)
    text = _dataclass_records(live, text)
    text = _per_member(module, text)
    text = _builtin_bytes(text)
    text = re.sub(r"^(\s+)__hash__: typing.ClassVar\[None\] = None$",
                  r"\1__hash__: typing.ClassVar[None]  # type: ignore[assignment]", text, flags=re.M)
    text = re.sub(r"^(\s*(?:def |\w+: ).*)$", _parametrized_generics, text, flags=re.M)
    if module == "sources.base":
        text = _insert_after_docstring(text, "class FrameSource:", FRAME_SOURCE_MEMBERS)
        text = _need_import(text, "zavo_camera_sdk.calibration.base")
    for runtime, alias in RUNTIME_HANDLES:
        if re.search(rf"^import {runtime} as {alias}$", text, re.M):
            text = re.sub(rf"^import {runtime} as {alias}$", f"{alias}: types.ModuleType", text, flags=re.M)
            text = _need_import(text, "types")
    return _imports(text)


def _typed_all(live, text):
    """`__all__` as a list of str (stubgen writes a one-name tuple as a bare string)."""
    def rewrite(m):
        names = getattr(live, "__all__", None)
        if names is None:
            names = re.findall(r"'([^']*)'", m.group(1))
        return f"__all__: list[str] = {list(names)!r}"
    return re.sub(r"^__all__: .* = (.*)$", rewrite, text, count=1, flags=re.M)


def _generic_pathlike(m):
    return re.sub(r"\bos\.PathLike\b(?!\[)", "os.PathLike[str] | os.PathLike[bytes]", m.group(0))


_BARE = {"tuple": "tuple[typing.Any, ...]", "list": "list[typing.Any]", "dict": "dict[typing.Any, typing.Any]",
         "set": "set[typing.Any]", "frozenset": "frozenset[typing.Any]", "type": "type[typing.Any]",
         "types.MappingProxyType": "types.MappingProxyType[typing.Any, typing.Any]"}


def _parametrized_generics(m):
    """A bare container type takes its arguments (a tuple of names is a tuple of str)."""
    line = m.group(0)
    const = re.match(r"^(\s*\w+: typing\.ClassVar\[)tuple\] = (\(.*\)|tuple\(\))$", line)
    if const:
        return f"{const.group(1)}tuple[str, ...]]"
    head, sep, rest = (re.split(r'("""|#)', line, maxsplit=1) + ["", ""])[:3]
    head = re.sub(r"(?<![\w.'\"])(tuple|list|dict|set|frozenset|type|types\.MappingProxyType)(?![\w\[(])(?=\s*(?:[,|)\]=:]|$| \|))",
                  lambda g: _BARE[g.group(1)], head)
    head = _untyped_parameters(head)
    return head + sep + rest


def _untyped_parameters(line):
    """A def whose parameters or result carry no type: typing.Any (None for __init__)."""
    m = re.match(r"^(\s*)def (\w+)\((.*)\)( -> .*)?:(\s*)$", line)
    if not m:
        return line
    indent, name, params, result, tail = m.groups()
    typed = []
    for i, p in enumerate(_split(params)):
        p = p.strip()
        if ":" in p or p in ("self", "cls", "*", "/") or (i == 0 and p in ("self", "cls")):
            typed.append(p)
        elif "=" in p:
            n, d = p.split("=", 1)
            typed.append(f"{n.strip()}: typing.Any = {d.strip()}")
        else:
            typed.append(f"{p}: typing.Any")
    if result is None:
        result = " -> None" if name == "__init__" else " -> typing.Any"
    return f"{indent}def {name}({', '.join(typed)}){result}:{tail}"


def _typed_constants(live, text):
    """A module constant holding a container gets its type from the live value, not its repr."""
    def rewrite(m):
        name, value = m.group(1), getattr(live, m.group(1), None)
        if name == "__all__" or not isinstance(value, (dict, tuple, list, set, frozenset)):
            return m.group(0)
        return f"{name}: {_annotation_of(value)}"
    return re.sub(r"^([A-Za-z_]\w*): [\w.\[\], ]+ = .*$", rewrite, text, flags=re.M)


def _annotation_of(value):
    if isinstance(value, bool):
        return "bool"
    if value is None:
        return "None"
    if isinstance(value, (int, float, str, bytes)):
        return type(value).__name__
    if isinstance(value, type):
        return f"type[{_common_base([value])}]"
    if isinstance(value, dict):
        return f"dict[{_union(value.keys())}, {_union(value.values())}]"
    if isinstance(value, (list, set, frozenset)):
        return f"{type(value).__name__}[{_union(value)}]"
    if isinstance(value, tuple):
        return f"tuple[{_union(value)}, ...]" if value else "tuple[()]"
    return "typing.Any"


def _union(values):
    values = list(values)
    if values and all(isinstance(v, type) for v in values):
        return f"type[{_common_base(values)}]"
    kinds = []
    for v in values:
        a = _annotation_of(v)
        if a not in kinds:
            kinds.append(a)
    return " | ".join(kinds) if kinds else "typing.Any"


def _common_base(classes):
    for base in classes[0].__mro__:
        if all(issubclass(c, base) for c in classes):
            return "type" if base is object else f"{base.__module__}.{base.__qualname__}"
    return "type"


_DATACLASS_NOISE = re.compile(
    r"^    (__dataclass_fields__|__dataclass_params__): .*\n"
    r"|^    def (__delattr__|__eq__|__getstate__|__hash__|__repr__|__setattr__|__setstate__)\(self[^)]*\):\n        \.\.\.\n"
    r"|^    @staticmethod\n    def __post_init__\(.*\n        \.\.\.\n",
    re.M)


def _dataclass_records(live, text):
    """A record made with dataclasses.make_dataclass: a dataclass stub with its fields."""
    def rewrite(m):
        cls = getattr(live, m.group(1), None)
        params = getattr(cls, "__dataclass_params__", None)
        if params is None:
            return m.group(0)
        fields = "".join(f"    {name}: {_type_name(t, live.__name__)}\n" for name, t in cls.__annotations__.items())
        frozen = ", frozen=True" if params.frozen else ""
        head = f"@dataclasses.dataclass(init=False{frozen})\n{m.group(0)}"
        return head + fields
    text = re.sub(r'^class (\w+)\b.*:\n((?:    """\n(?:.*\n)*?    """\n)?)', rewrite, text, flags=re.M)
    return _need_import(_DATACLASS_NOISE.sub("", text), "dataclasses") if "@dataclasses.dataclass" in text else text


def _type_name(t, here):
    if isinstance(t, str):
        return t
    if isinstance(t, type):
        return t.__qualname__ if t.__module__ in ("builtins", here) else f"{t.__module__}.{t.__qualname__}"
    return repr(t).replace("NoneType", "None").replace(f"{here}.", "")


def _builtin_bytes(text):
    """In a module with a member named `bytes`, the type is spelt builtins.bytes."""
    if not re.search(r"^\s+def bytes\(", text, re.M):
        return text
    text = re.sub(r"^(\s*def \w+\(.*)$",
                  lambda m: re.sub(r"(?<![\w.])bytes(?![\w(]|\s*:)", "builtins.bytes", m.group(1)), text, flags=re.M)
    return _need_import(text, "builtins")


_DEF = re.compile(r"^(\s*)def (\w+)\((.*)\)( -> (.*))?:(\s*)$")


def _per_member(module, text):
    """Parameter and return types, walking the classes by indentation."""
    out, classes = [], []
    lines = text.split("\n")
    for i, line in enumerate(lines):
        m_cls = re.match(r"^(\s*)class (\w+)", line)
        if m_cls:
            depth = len(m_cls.group(1)) // 4
            classes[depth:] = [m_cls.group(2)]
        m = _DEF.match(line)
        if not m:
            out.append(line)
            continue
        indent, name, params, _, result, tail = m.groups()
        depth = len(indent) // 4
        qual = ".".join(classes[:depth] + [name])
        if (module, qual) == ("calibration.base", "Calibration.from_dict") and params.startswith("*args"):
            if out and out[-1].strip() == "@staticmethod":
                out.pop()
            out.append(FROM_DICT.rstrip("\n"))
            continue
        params = ", ".join(_parameter(module, qual, p) for p in _split(params))
        if not (out and out[-1].strip().endswith(".setter")):
            result = TYPES.get((module, qual), result)
        out.append(f"{indent}def {name}({params})" + (f" -> {result}" if result else "") + f":{tail}")
    return "\n".join(out)


def _parameter(module, qual, param):
    m = re.match(r"^(\*{0,2}\w+)(: ([^=]+?))?( = (.*))?$", param.strip())
    if not m or not m.group(3):
        return param.strip()
    name, annotation, default = m.group(1), m.group(3), m.group(4) or ""
    if (module, qual, name) in TYPES:
        annotation = TYPES[(module, qual, name)]
    elif name in LITERAL_PARAMETERS and re.fullmatch(r"str( \| None)?", annotation):
        literal = "typing.Literal[" + ", ".join(repr(v) for v in LITERAL_PARAMETERS[name]) + "]"
        annotation = annotation.replace("str", literal, 1)
    else:
        annotation = re.sub(r"(?<![\w.])int(?![\w\[])", "typing.SupportsIndex", annotation)
        annotation = re.sub(r"(?<![\w.])dict\[", "collections.abc.Mapping[", annotation)
    return f"{name}: {annotation}{default}"


def _split(params):
    """Top-level comma split of a parameter list."""
    parts, depth, cur = [], 0, ""
    for ch in params:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return parts


def _insert_after_docstring(text, header, members):
    start = text.index(header) + len(header) + 1
    if text[start:].lstrip().startswith('"""'):
        open_q = text.index('"""', start)
        close_q = text.index('"""', open_q + 3) + 3
        start = text.index("\n", close_q) + 1
    return text[:start] + members + text[start:]


def _need_import(text, module):
    return text if re.search(rf"^import {re.escape(module)}$", text, re.M) else _add_import(text, module)


def _add_import(text, module):
    m = re.search(r"^import .*$", text, re.M) or re.search(r"^from __future__ import annotations$", text, re.M)
    at = m.start() if m and m.group(0).startswith("import") else (m.end() + 1 if m else 0)
    return text[:at] + f"import {module}\n" + text[at:]


def _imports(text):
    """Adds the imports the rewritten annotations name."""
    for module in ("typing", "collections.abc", "numpy", "zavo_camera_sdk.cameras.camera_info",
                   "zavo_camera_sdk.calibration.base", "zavo_camera_sdk.inference.base", "zavo_camera_sdk.platform.base"):
        body = re.sub(r"^import .*$", "", text, flags=re.M)
        if re.search(rf"(?<![\w.]){re.escape(module)}\.\w", body) and not re.search(rf"^import {re.escape(module)}$", text, re.M):
            text = _add_import(text, module)
    return text
