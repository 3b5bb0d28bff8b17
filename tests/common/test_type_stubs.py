"""The type stubs shipped with the package match the modules they describe."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_stubs_in_the_tree_match_the_built_modules():
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs"), "--check"], capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_package_says_it_is_typed():
    assert (ROOT / "python" / "zavo_camera_sdk" / "py.typed").is_file()
