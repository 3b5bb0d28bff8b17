"""What the benchmarks share: building a bare C++ baseline, making test frames and recordings, and
the machine-readable line per figure that benchmarks/run_all gathers into a table.

A benchmark run as `python3 benchmarks/bench_<name>.py` finds this module beside it.
"""
import json
import pathlib
import shlex
import subprocess
import sys
import sysconfig
import time

HERE = pathlib.Path(__file__).resolve().parent
MARK = "BENCH-RESULT "


def report(workload, kit, baseline, ratio, target, unit=""):
    """`kit` and `baseline` are the two measured figures (same unit), `ratio` how the kit compares,
    `target` the goal as text such as ">= 0.9"."""
    print(MARK + json.dumps({"workload": workload, "kit": kit, "baseline": baseline, "ratio": ratio,
                             "target": target, "unit": unit}), flush=True)


def best(fn, rounds):
    """The highest of `rounds` calls of fn()."""
    return max(fn() for _ in range(rounds))


def build_baseline(workdir, name, packages, python_module=False):
    """Compiles benchmarks/<name>.cpp with the system compiler against the pkg-config `packages`:
    an executable, or with `python_module` a pybind11 extension module, imported and returned.
    Returns the executable's path otherwise."""
    workdir = pathlib.Path(workdir)
    flags = shlex.split(subprocess.run(["pkg-config", "--cflags", "--libs", *packages], check=True,
                                       capture_output=True, text=True).stdout)
    source = HERE / f"{name}.cpp"
    if not python_module:
        exe = workdir / name
        subprocess.run(["c++", "-O2", "-std=c++17", str(source), "-o", str(exe), *flags], check=True)
        return exe
    import pybind11
    target = workdir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["c++", "-O3", "-shared", "-fPIC", "-std=c++17", "-I" + pybind11.get_include(),
                    "-I" + sysconfig.get_paths()["include"], str(source), "-o", str(target), *flags], check=True)
    sys.path.insert(0, str(workdir))
    return __import__(name)


def testsrc_jpegs(folder, width, height, count, rate=30, quality=4, pix_fmt=None):
    """`count` JPEG frames of ffmpeg's testsrc2 pattern, as bytes, made in `folder`."""
    folder = pathlib.Path(folder)
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={rate}",
           "-frames:v", str(count), "-c:v", "mjpeg", "-q:v", str(quality)]
    if pix_fmt:
        cmd += ["-pix_fmt", pix_fmt]
    subprocess.run(cmd + ["-f", "image2", str(folder / "f%05d.jpg")], check=True)
    frames = sorted(folder.glob("f*.jpg"))
    data = [p.read_bytes() for p in frames]
    for p in frames:
        p.unlink()
    return data


def new_recorder(path, width, height, fps=30, camera_info=None, **options):
    """The kit's recorder for side-by-side MJPG frames of width x height at `fps`; `options` go to it."""
    from zavo_camera_sdk.pipeline.recorder import MkvRecorder

    info = {"serial_number": "BENCH", "sku": "", "model_name": "bench"}
    info.update(camera_info or {})
    return MkvRecorder(path=str(path), width=width, height=height, clock_domain="linux_monotonic",
                       camera_info_payload=info, t0_monotonic_ns_provider=lambda: 1,
                       camera_controls_provider=lambda: {},
                       capture_mode_slug=f"{width // 2}x{height}@{fps:g}/MJPG/stereo", **options)


def write_recording(path, jpegs, width, height, fps=30, camera_info=None):
    """Records `jpegs`, one frame every 1/fps s, feeding them as fast as the recorder takes them
    (unbounded queue). Returns the seconds from start() until the file is closed."""
    from zavo_camera_sdk.sources.types import RawFrame

    raws = [RawFrame(payload=jpeg, pts_us=i * int(1e6 / fps), sequence=i + 1) for i, jpeg in enumerate(jpegs)]
    rec = new_recorder(path, width, height, fps, camera_info, max_queue=0)
    started = time.perf_counter()
    rec.start()
    for raw in raws:
        rec.feed(raw)
    result = rec.stop()
    elapsed = time.perf_counter() - started
    assert result.error is None and result.frames == len(jpegs), result
    return elapsed


def recording(path, frames, width, height, fps=30, camera_info=None, **jpeg_options):
    """write_recording of `frames` testsrc2 JPEGs."""
    path = pathlib.Path(path)
    jpegs = testsrc_jpegs(path.parent, width, height, frames, rate=fps, **jpeg_options)
    write_recording(path, jpegs, width, height, fps, camera_info)
