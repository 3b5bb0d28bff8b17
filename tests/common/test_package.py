import importlib
import importlib.machinery
import pathlib

import pytest

BINDINGS = pathlib.Path(__file__).resolve().parents[2] / "bindings"


def _module_names_from_sources():
    # One extension module per binding file; bindings/common and the areas' _glue build libraries.
    names = []
    for path in sorted(BINDINGS.rglob("*.cpp")):
        parts = path.relative_to(BINDINGS).with_suffix("").parts
        if parts[0] == "common" or "_glue" in parts:
            continue
        names.append(".".join(("zavo_camera_sdk",) + parts))
    return names


MODULES = _module_names_from_sources()


@pytest.mark.parametrize("name", MODULES)
def test_module_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), module.__file__


def test_package_root_reexports():
    import zavo_camera_sdk

    assert callable(zavo_camera_sdk.set_cache_dir) and callable(zavo_camera_sdk.get_cache_dir)


def _extension_modules():
    import pkgutil

    import zavo_camera_sdk

    for info in pkgutil.walk_packages(zavo_camera_sdk.__path__, "zavo_camera_sdk."):
        if info.ispkg or any(part.startswith("_") for part in info.name.split(".")[1:]):
            continue
        yield info.name


def test_public_modules_list_only_their_own_names():
    # help() and `from m import *` follow __all__: helpers a module keeps as attributes (np, os,
    # the runtime handles, names imported from other modules) must stay out of it.
    import inspect
    import types

    bad = {}
    for name in _extension_modules():
        module = importlib.import_module(name)
        public = getattr(module, "__all__", None)
        if public is None:
            bad[name] = "no __all__"
            continue
        for attr in public:
            value = getattr(module, attr, None)
            if value is None and not hasattr(module, attr):
                bad[f"{name}.{attr}"] = "listed but missing"
            elif isinstance(value, types.ModuleType):
                bad[f"{name}.{attr}"] = "a module"
            elif (inspect.isclass(value) or inspect.isroutine(value)) and value.__module__ != name:
                bad[f"{name}.{attr}"] = f"imported from {value.__module__}"
    assert not bad, bad



def test_package_lists_no_core_library_as_a_module():
    import pkgutil

    import zavo_camera_sdk

    names = [info.name for info in pkgutil.iter_modules(zavo_camera_sdk.__path__)]
    assert not [n for n in names if "zavo_core" in n], names


def test_modules_import_without_a_future_warning_and_exit_cleanly():
    # pybind11 warns at import about bindings it deprecates, in builds with its checks on.
    import subprocess
    import sys

    names = MODULES + ["zavo_camera_sdk.calibration", "zavo_camera_sdk.inference"]
    script = "import importlib\nfor name in %r:\n    importlib.import_module(name)\n" % (names,)
    done = subprocess.run([sys.executable, "-W", "error::FutureWarning", "-c", script], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
