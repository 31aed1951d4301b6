#!/usr/bin/python3
"""Time Kelvane's drawing against a few well-known pencil filters, on one picture, in one run.

Run by hand (never by CI), with Debian's Python so that its OpenCV is found:

    apt-get install -y python3-opencv python3-numpy gmic luajit
    cmake -S . -B build && cmake --build build -j"$(nproc)"
    /usr/bin/python3 bench/compare_peers.py [--size 1920x1080] [--repeat 7] [--module-dir build]

Measured, each with all threads and with one thread:
  kelvane        SetPublicImage + LineExt under luajit (the bench's parameters), on a fresh copy of
                 the box-blurred picture; decoding, blurring and copying are not timed.
  cv2 dodge      grey, invert, GaussianBlur 21x21, cv2.divide(grey, 255 - blur, scale=256).
  cv2 pencil     cv2.pencilSketch with its default parameters.
  gmic pencilbw  'pencilbw 0.3,60', timed by G'MIC's own tic/toc around the filter alone, so start-up
                 and decoding are left out (toc reports whole milliseconds).
One thread means OMP_NUM_THREADS=1 for luajit and gmic, cv2.setNumThreads(1) for OpenCV; all threads
means OMP_NUM_THREADS unset and OpenCV's default. Every measurement runs once untimed, then --repeat
times; the table gives the median and the minimum in ms and the median as a multiple of Kelvane's
median at the same thread setting (above 1 means slower than Kelvane).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    import cv2
    import numpy as np
except ImportError as error:
    sys.exit(f"compare_peers: {error}; install python3-opencv and python3-numpy and run with /usr/bin/python3")

ROOT = Path(__file__).resolve().parent.parent

# The benchmark's drawing parameters (bench/kelvane_bench.cpp, CallParams), in LineExt's order.
LINE_EXT_ARGS = "20, 230, 20, 12, 120, 30, false, 30, 0, 0x202020, 0xF8F4EC, 1, 120, 255"

# Runs inside luajit. Pixel memory must be a light userdata, which plain FFI cdata is not, so the
# buffers come from the project's kelvane_image module (or the test-only pixelbuf) and FFI copies.
LUA_TIMER = r"""
local ffi = require "ffi"
ffi.cdef [[
  typedef struct { long tv_sec; long tv_nsec; } kv_timespec;
  int clock_gettime(int clock, kv_timespec* ts);
]]
local ts = ffi.new("kv_timespec")
local function now_ms()
  ffi.C.clock_gettime(1, ts)  -- CLOCK_MONOTONIC
  return tonumber(ts.tv_sec) * 1e3 + tonumber(ts.tv_nsec) * 1e-6
end

local ref_path, blur_path, w, h, runs = arg[1], arg[2], tonumber(arg[3]), tonumber(arg[4]), tonumber(arg[5])
local bytes = w * h * 4

-- Another build may be relinking the module right now: give it a few seconds.
local ok, Kelvane
for _ = 1, 20 do
  ok, Kelvane = pcall(require, "Kelvane")
  if ok then break end
  package.loaded.Kelvane = nil
  os.execute("sleep 0.5")
end
if not ok then io.stderr:write("cannot load Kelvane: ", tostring(Kelvane), "\n") os.exit(3) end

local function read(path)
  local f = assert(io.open(path, "rb"))
  local s = f:read("*a")
  f:close()
  return s
end

local have_image, image = pcall(require, "kelvane_image")
local have_pb, pixelbuf = pcall(require, "pixelbuf")
local keep = {}
local function buffer(data)  -- -> light userdata leading to a copy of data
  local ptr
  if have_image then
    local img = assert(image.from_bytes(data, w, h))
    keep[#keep + 1] = img
    ptr = img:pointer()
  elseif have_pb then
    local buf = pixelbuf.new(w * h)
    keep[#keep + 1] = buf
    ptr = pixelbuf.ptr(buf)
    ffi.copy(ffi.cast("uint8_t*", ptr), data, bytes)
  else
    io.stderr:write("need kelvane_image.so or pixelbuf.so beside Kelvane.so for pixel memory\n")
    os.exit(3)
  end
  return ptr
end

local ref = buffer(read(ref_path))
local blurred = buffer(read(blur_path))
local work = buffer(read(blur_path))
for i = 0, runs do  -- run 0 is the untimed warm-up
  ffi.copy(ffi.cast("uint8_t*", work), ffi.cast("uint8_t*", blurred), bytes)
  local t0 = now_ms()
  Kelvane.SetPublicImage(ref, w, h)
  local done = Kelvane.LineExt(work, w, h, LINE_EXT_ARGS)
  local t1 = now_ms()
  if done == nil then io.stderr:write("LineExt refused the call\n") os.exit(3) end
  if i > 0 then print(string.format("%.3f", t1 - t0)) end
end
""".replace("LINE_EXT_ARGS", LINE_EXT_ARGS)


class Missing(Exception):
    """A peer that cannot be run here; the message says why."""


def thread_env(one_thread):
    env = dict(os.environ)
    env.pop("OMP_NUM_THREADS", None)
    if one_thread:
        env["OMP_NUM_THREADS"] = "1"
    return env


def make_picture(path, width, height):
    """BGR picture: the bundled photo scaled to the size, or a synthetic one if it is not there."""
    photo = cv2.imread(str(path), cv2.IMREAD_COLOR) if path and Path(path).is_file() else None
    if photo is not None:
        interpolation = cv2.INTER_AREA if width < photo.shape[1] else cv2.INTER_CUBIC
        return cv2.resize(photo, (width, height), interpolation=interpolation)
    print(f"note: {path} not found, using a synthetic picture", file=sys.stderr)
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    base = 90 + 60 * np.sin(x / 97.0) * np.cos(y / 61.0) + 40 * ((x // 240 + y // 180) % 2)
    picture = np.stack([base * 0.8, base, base * 1.1], axis=2) + rng.normal(0, 6, (height, width, 3))
    cv2.circle(picture, (width // 3, height // 2), height // 4, (30, 40, 60), -1)
    cv2.rectangle(picture, (width // 2, height // 5), (width * 5 // 6, height * 3 // 4), (210, 200, 190), -1)
    return np.clip(picture, 0, 255).astype(np.uint8)


def time_python(function, picture, runs):
    function(picture)  # warm-up: first-call allocations, thread pool start
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        function(picture)
        times.append((time.perf_counter() - t0) * 1e3)
    return times


def cv2_dodge(bgr):
    grey = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    blur = cv2.GaussianBlur(255 - grey, (21, 21), 0)
    return cv2.divide(grey, 255 - blur, scale=256)


def cv2_pencil(bgr):
    return cv2.pencilSketch(bgr)


def time_opencv(function, picture, runs, one_thread, default_threads):
    cv2.setNumThreads(1 if one_thread else default_threads)
    try:
        return time_python(function, picture, runs)
    finally:
        cv2.setNumThreads(default_threads)


def find_module_dir(module_dir):
    candidates = [Path(module_dir)] if module_dir else [ROOT / "build", ROOT / "build-peers"]
    for folder in candidates:
        if (folder / "Kelvane.so").is_file():
            return folder
    raise Missing("Kelvane.so not found in " + " or ".join(map(str, candidates)) + " (build it, or give --module-dir)")


def time_kelvane(work, picture, runs, one_thread, module_dir):
    luajit = shutil.which("luajit")
    if not luajit:
        raise Missing("luajit not found (apt-get install luajit)")
    folder = find_module_dir(module_dir)
    height, width = picture.shape[:2]
    ref_path, blur_path, script = work / "reference.bgra", work / "blurred.bgra", work / "time_kelvane.lua"
    if not script.exists():
        bgra = cv2.cvtColor(picture, cv2.COLOR_BGR2BGRA)
        ref_path.write_bytes(bgra.tobytes())
        # The host's prefilter as in the C++ bench: box blur of radius 2, edges clamped.
        blur_path.write_bytes(cv2.blur(bgra, (5, 5), borderType=cv2.BORDER_REPLICATE).tobytes())
        script.write_text(LUA_TIMER)
    env = thread_env(one_thread)
    env["LUA_CPATH"] = ";".join(str(folder / sub / "?.so") for sub in (".", "host", "tests")) + ";;"
    result = subprocess.run([luajit, str(script), str(ref_path), str(blur_path), str(width), str(height), str(runs)],
                            env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise Missing(f"luajit run failed: {result.stderr.strip()}")
    return [float(line) for line in result.stdout.split()]


def time_gmic(work, picture, runs, one_thread):
    gmic = shutil.which("gmic")
    if not gmic:
        raise Missing("gmic not found (apt-get install gmic)")
    png = work / "picture.png"
    if not png.exists():
        cv2.imwrite(str(png), picture)
    # 'repeat' includes one warm-up pass; '[0]' copies the decoded picture before the timer starts.
    command = [gmic, "-v", "-1", str(png), "repeat", str(runs + 1), "[0]", "tic", "pencilbw.", "0.3,60", "toc",
               "rm.", "done"]
    result = subprocess.run(command, env=thread_env(one_thread), capture_output=True, text=True)
    times = [float(s) * 1e3 for s in re.findall(r"Elapsed time: ([0-9.]+) s", result.stdout + result.stderr)]
    if result.returncode != 0 or len(times) != runs + 1:
        raise Missing(f"gmic run failed: {(result.stderr or result.stdout).strip()[-300:]}")
    return times[1:]


def parse_size(text):
    match = re.fullmatch(r"(\d+)x(\d+)", text)
    if not match or min(map(int, match.groups())) < 16:
        raise argparse.ArgumentTypeError("expected WxH, both at least 16, e.g. 1920x1080")
    return int(match.group(1)), int(match.group(2))


def print_table(rows, kelvane):
    header = f"{'':16}{'all threads: median':>20}{'min':>9}{'x kelvane':>11}{'1 thread: median':>19}{'min':>9}{'x kelvane':>11}"
    print(header)
    print("-" * len(header))
    for name, cells in rows:
        line = f"{name:16}"
        for column, (one_thread, times) in enumerate(cells):
            width = 20 if column == 0 else 19
            if isinstance(times, str):
                line += f"{'n/a':>{width}}{'':9}{'':11}"
                continue
            median = statistics.median(times)
            base = kelvane.get(one_thread)
            ratio = f"{median / base:.2f}" if base else "n/a"
            line += f"{median:>{width}.1f}{min(times):>9.1f}{ratio:>11}"
        print(line)
    for name, cells in rows:
        for one_thread, times in cells:
            if isinstance(times, str):
                print(f"{name} ({'1 thread' if one_thread else 'all threads'}): {times}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=parse_size, default=(1920, 1080), help="picture size WxH (default 1920x1080)")
    parser.add_argument("--repeat", type=int, default=7, help="timed runs per measurement (default 7)")
    parser.add_argument("--image", default=str(ROOT / "samples" / "coffee.png"), help="photo to scale (default samples/coffee.png)")
    parser.add_argument("--module-dir", help="folder holding Kelvane.so (default build/, else build-peers/)")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")

    width, height = args.size
    picture = make_picture(args.image, width, height)
    default_threads = cv2.getNumThreads()
    print(f"{width}x{height}, {args.repeat} runs each, {os.cpu_count()} CPUs, OpenCV {cv2.__version__} "
          f"({default_threads} threads by default), load average {os.getloadavg()[0]:.1f}")

    with tempfile.TemporaryDirectory(prefix="kelvane-peers-") as folder:
        work = Path(folder)
        measurements = [
            ("kelvane", lambda one: time_kelvane(work, picture, args.repeat, one, args.module_dir)),
            ("cv2 dodge", lambda one: time_opencv(cv2_dodge, picture, args.repeat, one, default_threads)),
            ("cv2 pencil", lambda one: time_opencv(cv2_pencil, picture, args.repeat, one, default_threads)),
            ("gmic pencilbw", lambda one: time_gmic(work, picture, args.repeat, one)),
        ]
        rows = []
        for name, measure in measurements:
            cells = []
            for one_thread in (False, True):
                try:
                    cells.append((one_thread, measure(one_thread)))
                except Missing as missing:
                    cells.append((one_thread, str(missing)))
            rows.append((name, cells))

    kelvane = {one: statistics.median(t) for one, t in rows[0][1] if not isinstance(t, str)}
    print_table(rows, kelvane)


if __name__ == "__main__":
    main()
