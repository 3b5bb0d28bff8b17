"""Setup's rebuild decision, on a small tree: the functions of scripts/setup with the build and the
installed-kit lookup replaced, so nothing is built or installed."""
import pathlib
import shutil
import subprocess

import pytest

SETUP = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup"

# Sourced setup; the build only logs, and the installed kit is this tree's once a build ran.
HARNESS = f"""
source {SETUP}
build_kit() {{ echo "build tests=$1" >> builds.log; touch built-once; }}
installed_kit_url() {{ [ -f built-once ] && tree_url; }}
ensure_kit "$1"
"""


@pytest.fixture
def tree(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("needs git")
    root = tmp_path / "tree"
    for rel, text in {"CMakeLists.txt": "project(x)\n", "cpp/src/a.cpp": "int a;\n", "python/p/__init__.py": "",
                      "pyproject.toml": "[project]\n", "README.md": "readme\n", "tests/test_a.py": ""}.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    (root / ".gitignore").write_text("build/\nbuilds.log\nbuilt-once\n")
    subprocess.run(["git", "init", "-q"], cwd=root, check=True)
    subprocess.run(["git", "add", "-A"], cwd=root, check=True)
    subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "init"], cwd=root,
                   check=True)
    return root


def setup(root, with_tests=False):
    """Runs the kit step of setup; returns the builds it started ("build tests=0/1")."""
    log = root / "builds.log"
    before = log.read_text().splitlines() if log.exists() else []
    proc = subprocess.run(["bash", "-c", HARNESS, "harness", "1" if with_tests else "0"], cwd=root,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    after = log.read_text().splitlines() if log.exists() else []
    return after[len(before):]


def test_second_setup_does_not_rebuild_and_a_changed_source_file_does(tree):
    assert setup(tree) == ["build tests=0"]
    assert setup(tree) == []
    # Only the content counts: a new time alone, or a change outside the build's inputs, rebuilds nothing.
    (tree / "cpp/src/a.cpp").touch()
    (tree / "README.md").write_text("changed\n")
    (tree / "tests/test_a.py").write_text("# changed\n")
    assert setup(tree) == []
    for change in (lambda: (tree / "cpp/src/a.cpp").write_text("int a = 1;\n"),     # uncommitted edit
                   lambda: (tree / "cpp/src/b.cpp").write_text("int b;\n"),         # new, untracked file
                   lambda: (tree / "python/p/__init__.py").unlink()):               # deleted file
        change()
        assert setup(tree) == ["build tests=0"]
        assert setup(tree) == []


def test_stamp_tells_a_build_with_tests_from_one_without(tree):
    assert setup(tree) == ["build tests=0"]
    assert setup(tree, with_tests=True) == ["build tests=1"]
    (tree / "build/wheel").mkdir(parents=True)
    (tree / "build/wheel/CTestTestfile.cmake").write_text("")
    assert setup(tree, with_tests=True) == []
    assert setup(tree) == []                    # a kit built with the tests serves a setup without them
    # The test runner's build folder gone: a setup with tests builds again.
    shutil.rmtree(tree / "build/wheel")
    assert setup(tree, with_tests=True) == ["build tests=1"]


def test_a_kit_installed_from_elsewhere_is_rebuilt(tree):
    assert setup(tree) == ["build tests=0"]
    (tree / "built-once").unlink()              # the installed kit now comes from another tree
    assert setup(tree) == ["build tests=0"]
