#!/usr/bin/env python3
"""The frei0r plug-in inside FFmpeg, melt and GStreamer, byte for byte.

    hosts_test.py ffmpeg|mlt|gstreamer|install --plugin kelvane.so --host frei0r_host
        --tool kelvane-sketch --module-dir DIR --photo coffee.png --work DIR [--build DIR]

Every drawing a host makes is compared with kelvane-sketch --raw given the
same settings on the same frames (and, for melt, with the plug-in's own output
on the frames melt hands it). Exit 0 when all agree, 77 (skipped) when the
host program or its frei0r support is missing, 1 otherwise.
"""
import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77

# The documented ranges that frei0r's [0, 1] numbers are mapped onto.
RANGES = {
    "blur": (0, 100), "spread": (0, 20), "line-length": (0, 1000), "level-high": (0, 255),
    "level-low": (0, 255), "direction-threshold": (0, 1000), "strength-gamma": (1, 1000),
    "line-cut": (0, 255), "image-mix": (0, 100), "transparency": (0, 100), "output-gamma": (10, 1000),
}
# Direction flags in the bit order of the tool's mask.
DIRECTIONS = ["vertical", "horizontal", "down-right", "down-left",
              "shallow-right", "steep-right", "steep-left", "shallow-left"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run(command, stdin=None, env=None, stdout=subprocess.PIPE):
    """Runs a command to its end; its standard output, or None after a failure (reported)."""
    source = open(stdin, "rb") if stdin else subprocess.DEVNULL
    try:
        done = subprocess.run(command, stdin=source, stdout=stdout, stderr=subprocess.PIPE, env=env, timeout=600)
    finally:
        if stdin:
            source.close()
    if done.returncode != 0:
        check(False, f"{' '.join(command)} exited with {done.returncode}: {done.stderr.decode(errors='replace')[-800:]}")
        return None
    return done.stdout


class Context:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.env = dict(os.environ)
        self.env["FREI0R_PATH"] = os.path.dirname(os.path.abspath(args.plugin))
        self.params = self.read_params()

    def path(self, name):
        return os.path.join(self.work, name)

    def read_params(self):
        """The plug-in's parameters in order: (name, type, default as frei0r hands it)."""
        out = subprocess.run([self.args.host, "params", self.args.plugin], stdout=subprocess.PIPE, check=True)
        params = []
        for line in out.stdout.decode().splitlines():
            parts = line.split(" ", 2)
            params.append((parts[0], parts[1], parts[2] if len(parts) > 2 else ""))
        return params

    def frames(self, name, source, width, height, count):
        """Raw BGRA frames from an FFmpeg source (a lavfi graph or a still)."""
        target = self.path(name)
        if source.startswith("lavfi:"):
            inputs = ["-f", "lavfi", "-i", source[len("lavfi:"):]]
        else:
            inputs = ["-loop", "1", "-i", source]
        run(["ffmpeg", "-v", "error", "-y"] + inputs + ["-frames:v", str(count), "-vf",
             f"format=bgra,crop={width}:{height}:0:0", "-f", "rawvideo", "-pix_fmt", "bgra", target])
        size = os.path.getsize(target)
        if size != width * height * 4 * count:
            sys.exit(f"{name}: {size} bytes, not {count} frames of {width}x{height}")
        return target

    def tool(self, frames, width, height, tool_args, name):
        """kelvane-sketch --raw on the frames; the drawings' bytes."""
        target = self.path(name)
        with open(target, "wb") as out:
            run([self.args.tool, "--module-dir", self.args.module_dir, "--quiet", "--raw", f"{width}x{height}"] +
                tool_args, stdin=frames, stdout=out)
        return read(target)

    def host_apply(self, frames, width, height, assignments, name):
        """The plug-in alone (the C host) on the frames."""
        target = self.path(name)
        with open(target, "wb") as out:
            run([self.args.host, "apply", self.args.plugin, str(width), str(height)] + assignments, stdin=frames,
                stdout=out)
        return read(target)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def unit(name, value):
    low, high = RANGES[name]
    return repr((value - low) / (high - low))


def colour_unit(hex_text):
    value = int(hex_text, 16)
    return "/".join(repr(((value >> shift) & 255) / 255) for shift in (16, 8, 0))


def frei0r_values(ctx, settings):
    """Every parameter's value as text, in the plug-in's order: the settings
    (in the tool's units) where given, each parameter's own default elsewhere."""
    values = {}
    for name, kind, default in ctx.params:
        if kind == "double":
            values[name] = unit(name, settings[name]) if name in settings else default
        elif kind == "color":
            values[name] = colour_unit(settings[name]) if name in settings else default
        elif kind == "bool":
            # FFmpeg's words for a frei0r flag.
            mask = settings.get("directions", 255)
            values[name] = "y" if mask >> DIRECTIONS.index(name) & 1 else "n"
        else:
            values[name] = settings.get(name, default)
    return values


def tool_args(settings):
    """The same settings as kelvane-sketch options."""
    args = []
    for name, value in settings.items():
        if name == "options":
            for option in value.split():
                key, _, text = option.replace(":", "=", 1).partition("=")
                args += ["--preset", key] if not text else ["--" + key, text]
        else:
            args += ["--" + name, str(value)]
    return args


def compare(label, got, want, frames_bytes, defaults=None):
    check(got is not None and want is not None and len(want) == len(frames_bytes), f"{label}: no output")
    if got is None or want is None:
        return
    if len(got) != len(want):
        check(False, f"{label}: {len(got)} bytes, kelvane-sketch {len(want)}")
    elif got != want:
        first = next(i for i in range(len(got)) if got[i] != want[i])
        check(False, f"{label}: differs from kelvane-sketch from byte {first} (pixel {first // 4}) on")
    check(want != frames_bytes, f"{label}: the drawing is the input itself")
    if defaults is not None:
        check(want != defaults, f"{label}: the settings draw what the defaults draw, so they prove nothing")
    print(f"{label}: {len(got) // 4} pixels, {'identical' if got == want else 'DIFFERENT'}", flush=True)


# Parameter sets that between them set every parameter of the plug-in, in the
# tool's units; FFmpeg hands them over by position.
FFMPEG_TABLE = [
    ("prefilter and levels", {"blur": 10, "spread": 3, "line-length": 20, "level-high": 128, "level-low": 26}),
    ("threshold, curve, cut, solid", {"direction-threshold": 200, "strength-gamma": 150.85, "line-cut": 13,
                                      "mode": "solid", "line-color": "102030"}),
    ("blending and merge", {"image-mix": 30, "transparency": 40, "background-color": "8040ff", "merge": "max",
                            "output-gamma": 208, "directions": 1 | 4 | 16 | 32}),
    ("range ends", {"blur": 0, "spread": 0, "line-length": 0, "strength-gamma": 1000, "output-gamma": 10,
                    "directions": 2 | 8 | 64 | 128}),
    ("high ends", {"blur": 100, "spread": 20, "line-length": 1000, "level-low": 255, "level-high": 0,
                   "direction-threshold": 0, "line-cut": 255, "image-mix": 100, "transparency": 100}),
    ("preset with a parameter", {"preset": "tint", "line-length": 12, "strength-gamma": 80}),
    ("options text over parameters", {"options": "line-length=30 directions=axes", "line-length": 3}),
]


def ffmpeg_case(ctx, frames, width, height, filter_text, want, label, defaults=None):
    target = ctx.path(label.replace(" ", "_") + ".ffmpeg.bgra")
    run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{width}x{height}", "-i",
         frames, "-vf", filter_text, "-f", "rawvideo", "-pix_fmt", "bgra", target], env=ctx.env)
    got = read(target) if os.path.exists(target) else None
    compare("ffmpeg " + label, got, want, read(frames), defaults)


def positional(ctx, settings):
    values = frei0r_values(ctx, settings)
    names = [name for name, _, _ in ctx.params]
    given = [i for i, name in enumerate(names) if name in settings or
             (name in DIRECTIONS and "directions" in settings)]
    last = max(given) if given else -1
    return "|".join(values[name] for name in names[:last + 1])


def test_ffmpeg(ctx):
    filters = subprocess.run(["ffmpeg", "-hide_banner", "-filters"], stdout=subprocess.PIPE).stdout.decode()
    if " frei0r " not in filters:
        print("skipped: this FFmpeg has no frei0r filter")
        return SKIP
    w, h = 320, 240
    frames = ctx.frames("testsrc2.bgra", f"lavfi:testsrc2=size={w}x{h}:rate=25", w, h, 6)
    frames_bytes = read(frames)
    defaults = ctx.tool(frames, w, h, [], "defaults.tool.bgra")
    ffmpeg_case(ctx, frames, w, h, "frei0r=kelvane", defaults, "defaults")
    ink = ctx.tool(frames, w, h, ["--preset", "ink"], "ink.tool.bgra")
    ffmpeg_case(ctx, frames, w, h, "frei0r=kelvane:|ink", ink, "preset parameter ink", defaults)
    ffmpeg_case(ctx, frames, w, h, "frei0r=kelvane:ink", ink, "bare preset in the options text", defaults)
    ffmpeg_case(ctx, frames, w, h, "frei0r=filter_name=kelvane:filter_params=line-length=20 preset=tint",
                ctx.tool(frames, w, h, ["--line-length", "20", "--preset", "tint"], "options.tool.bgra"),
                "options text", defaults)

    # Numbers as Lua's tonumber reads them on the tool's command line.
    forms = "line-length=0x10 level-high=1e2 blur=+5 strength-gamma=125.5 line-color=#a0b0c0 directions=0xF0"
    ffmpeg_case(ctx, frames, w, h, "frei0r=filter_name=kelvane:filter_params=" + forms,
                ctx.tool(frames, w, h, tool_args({"options": forms}), "forms.tool.bgra"), "the tool's number forms",
                defaults)

    # The table sets every parameter at least once.
    reached = set()
    for label, settings in FFMPEG_TABLE:
        reached |= set(settings) | ({name for name in DIRECTIONS} if "directions" in settings else set())
        args = tool_args({k: v for k, v in settings.items() if k != "directions"})
        if "directions" in settings:
            args += ["--directions", str(settings["directions"])]
        if label == "options text over parameters":
            # The text wins over the parameter it names.
            args = ["--line-length", "30", "--directions", "axes"]
        want = ctx.tool(frames, w, h, args, label.replace(" ", "_") + ".tool.bgra")
        ffmpeg_case(ctx, frames, w, h, "frei0r=filter_name=kelvane:filter_params=" + positional(ctx, settings), want,
                    label, defaults)
    missing = [name for name, _, _ in ctx.params if name not in reached]
    check(not missing, f"the table never sets {missing}")

    # A size of odd height (FFmpeg hands frei0r rows padded to 16 pixels, so
    # the width stays a multiple of 16), and 4K.
    for (w2, h2, count, label) in [(336, 239, 3, "odd height 336x239"), (3840, 2160, 2, "4K")]:
        more = ctx.frames(f"{w2}x{h2}.bgra", f"lavfi:testsrc2=size={w2}x{h2 + h2 % 2}:rate=25", w2, h2, count)
        ffmpeg_case(ctx, more, w2, h2, "frei0r=kelvane", ctx.tool(more, w2, h2, [], f"{w2}x{h2}.tool.bgra"),
                    label + " defaults")
        settings = {"line-length": 14, "preset": "ink", "blur": 7}
        ffmpeg_case(ctx, more, w2, h2, "frei0r=kelvane:" + positional(ctx, settings),
                    ctx.tool(more, w2, h2, tool_args(settings), f"{w2}x{h2}.ink.tool.bgra"), label + " ink")

    # The photo as a still, cut to a width of a multiple of 16.
    still = ctx.frames("photo.bgra", ctx.args.photo, 592, 400, 2)
    ffmpeg_case(ctx, still, 592, 400, "frei0r=kelvane", ctx.tool(still, 592, 400, [], "photo.tool.bgra"),
                "photo still")
    return 0


def melt_run(ctx, source, profile, filter_args, name):
    """melt on the source with the filter's properties (none: no filter), or
    on a project file when `profile` is None."""
    target = ctx.path(name + ".mkv")
    command = ["melt", "-quiet", source] + (["-profile", profile] if profile else [])
    if filter_args is not None:
        command += ["-filter", "frei0r.kelvane"] + filter_args
    command += ["-consumer", "avformat:" + target, "vcodec=ffv1", "pix_fmt=bgra", "mlt_image_format=rgba", "an=1"]
    run(command, env=ctx.env)
    return target


def decoded(ctx, video, name):
    target = ctx.path(name + ".bgra")
    run(["ffmpeg", "-v", "error", "-y", "-i", video, "-f", "rawvideo", "-pix_fmt", "bgra", target])
    return target


def frame_count(video):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", video], stdout=subprocess.PIPE)
    text = out.stdout.decode().strip()
    return int(text) if text.isdigit() else -1


def test_mlt(ctx):
    if shutil.which("melt") is None:
        print("skipped: no melt (Debian package melt)")
        return SKIP
    listed = subprocess.run(["melt", "-query", "filters"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=ctx.env).stdout.decode()
    check("frei0r.kelvane" in listed, "melt -query filters does not list frei0r.kelvane")
    w, h, count = 320, 240, 12
    source = ctx.path("source.mkv")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate=25", "-frames:v",
         str(count), "-pix_fmt", "bgra", "-c:v", "ffv1", source])
    profile = ctx.path("profile")
    with open(profile, "w") as f:
        f.write(f"description=test\nframe_rate_num=25\nframe_rate_den=1\nwidth={w}\nheight={h}\nprogressive=1\n"
                "sample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=4\ndisplay_aspect_den=3\n"
                "colorspace=601\n")
    # The frames melt hands a filter: the same chain without one.
    plain_video = melt_run(ctx, source, profile, None, "plain")
    check(frame_count(plain_video) == count, f"melt without the filter wrote {frame_count(plain_video)} frames")
    plain = decoded(ctx, plain_video, "plain")
    plain_bytes = read(plain)
    check(len(plain_bytes) == w * h * 4 * count, "melt's plain frames have the wrong size")

    cases = [
        ("defaults", [], [], []),
        ("parameters by name", ["preset=ink", "line-length=0.02", "line-color=0x102030ff", "merge=max",
                                "vertical=0"],
         ["preset=ink", "line-length=0.02", "line-color=0.0627451/0.1254902/0.1882353", "merge=max", "vertical=0"],
         ["--preset", "ink", "--line-length", "20", "--line-color", "102030", "--merge", "max", "--directions",
          "254"]),
        # MLT reads "=" in a text property as a keyframe's time: the options text takes ":" too.
        ("parameters by index and the options text", ["0=blur:8 directions:axes", "8=" + unit("strength-gamma", 300)],
         ["options=blur=8 directions=axes", "strength-gamma=" + unit("strength-gamma", 300)],
         ["--blur", "8", "--directions", "axes", "--strength-gamma", "300"]),
    ]
    # A project file, as Kdenlive and Shotcut write them: MLT reads "=" in a
    # text property as a keyframe's time, so the options text uses ":".
    project = ctx.path("project.mlt")
    with open(project, "w") as f:
        f.write(f"""<?xml version="1.0" encoding="utf-8"?>
<mlt>
  <profile width="{w}" height="{h}" frame_rate_num="25" frame_rate_den="1" progressive="1"
    sample_aspect_num="1" sample_aspect_den="1" display_aspect_num="4" display_aspect_den="3" colorspace="601"/>
  <producer id="clip">
    <property name="resource">{source}</property>
    <filter mlt_service="frei0r.kelvane">
      <property name="options">line-length:20 directions:axes</property>
      <property name="preset">tint</property>
      <property name="level-low">{unit("level-low", 20)}</property>
    </filter>
  </producer>
</mlt>
""")
    cases.append(("project file", None, ["options=line-length:20 directions:axes", "preset=tint",
                                         "level-low=" + unit("level-low", 20)],
                  ["--line-length", "20", "--directions", "axes", "--preset", "tint", "--level-low", "20"]))
    defaults = None
    for label, melt_args, host_args, args in cases:
        if melt_args is None:
            video = melt_run(ctx, project, None, None, label.replace(" ", "_"))
        else:
            video = melt_run(ctx, source, profile, melt_args, label.replace(" ", "_"))
        check(frame_count(video) == count, f"melt {label}: {frame_count(video)} frames, not {count}")
        got_path = decoded(ctx, video, label.replace(" ", "_"))
        got = read(got_path)
        own = ctx.host_apply(plain, w, h, host_args, label.replace(" ", "_") + ".own.bgra")
        check(got == own, f"melt {label}: not the plug-in's own output on the frames melt hands it")
        want = ctx.tool(plain, w, h, args, label.replace(" ", "_") + ".tool.bgra")
        compare("melt " + label, got, want, plain_bytes, defaults)
        if defaults is None:
            defaults = want
    return 0


def gst_case(ctx, frames, width, height, properties, want, label, defaults=None):
    target = ctx.path(label.replace(" ", "_") + ".gst.bgra")
    run(["gst-launch-1.0", "-q", "filesrc", f"location={frames}", "!", "rawvideoparse", f"width={width}",
         f"height={height}", "format=bgra", "framerate=25/1", "!", "frei0r-filter-kelvane"] + properties +
        ["!", "filesink", f"location={target}"], env=ctx.env)
    got = read(target) if os.path.exists(target) else None
    compare("gstreamer " + label, got, want, read(frames), defaults)


def test_gstreamer(ctx):
    if shutil.which("gst-launch-1.0") is None:
        print("skipped: no gst-launch-1.0 (Debian package gstreamer1.0-tools)")
        return SKIP
    # A registry of its own, so that the plug-in folder is scanned afresh.
    ctx.env["GST_REGISTRY"] = ctx.path("registry.bin")
    inspect = subprocess.run(["gst-inspect-1.0", "frei0r-filter-kelvane"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=ctx.env)
    if inspect.returncode != 0:
        if subprocess.run(["gst-inspect-1.0", "frei0r"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=ctx.env).returncode != 0:
            print("skipped: GStreamer has no frei0r plug-in (Debian package gstreamer1.0-plugins-bad)")
            return SKIP
        check(False, "GStreamer's frei0r plug-in does not offer frei0r-filter-kelvane")
        return 1
    w, h = 321, 239
    frames = ctx.frames("odd.bgra", f"lavfi:testsrc2=size=322x240:rate=25", w, h, 4)
    defaults = ctx.tool(frames, w, h, [], "odd.tool.bgra")
    gst_case(ctx, frames, w, h, [], defaults, "odd size 321x239 defaults")
    gst_case(ctx, frames, w, h, ["preset=ink", "line-length=" + unit("line-length", 20), "merge=max",
                                 "horizontal=false", "steep-left=false", "line-color-r=" + repr(0x80 / 255),
                                 "line-color-g=0", "line-color-b=1.0", "strength-gamma=" + unit("strength-gamma", 250)],
             ctx.tool(frames, w, h, ["--preset", "ink", "--line-length", "20", "--merge", "max", "--directions",
                                     str(255 - 2 - 64), "--line-color", "8000ff", "--strength-gamma", "250"],
                      "odd.ink.tool.bgra"), "odd size properties and preset", defaults)
    gst_case(ctx, frames, w, h, ["options=line-length=25 level-high=100 mode=solid", "mode=blended"],
             ctx.tool(frames, w, h, ["--line-length", "25", "--level-high", "100", "--mode", "solid"],
                      "odd.options.tool.bgra"), "odd size options text", defaults)
    photo = ctx.frames("photo.bgra", ctx.args.photo, 600, 400, 1)
    photo_defaults = ctx.tool(photo, 600, 400, [], "photo.tool.bgra")
    gst_case(ctx, photo, 600, 400, [], photo_defaults, "photo 600x400 defaults")
    gst_case(ctx, photo, 600, 400, ["preset=tint", "image-mix=" + unit("image-mix", 70),
                                    "background-color-r=" + repr(0xf0 / 255)],
             ctx.tool(photo, 600, 400, ["--preset", "tint", "--image-mix", "70", "--background-color", "f0ffff"],
                      "photo.tint.tool.bgra"), "photo 600x400 tint", photo_defaults)
    return 0


def test_install(ctx):
    prefix = ctx.path("prefix")
    run(["cmake", "--install", ctx.args.build, "--prefix", prefix])
    installed = os.path.join(prefix, "lib", "frei0r-1", "kelvane.so")
    check(os.path.isfile(installed), "cmake --install did not put kelvane.so into lib/frei0r-1")
    if not os.path.isfile(installed):
        return 1
    # Hosts find it there: the installed copy draws what the tool draws.
    w, h = 320, 240
    frames = ctx.frames("frames.bgra", f"lavfi:testsrc2=size={w}x{h}:rate=25", w, h, 2)
    ctx.env["FREI0R_PATH"] = os.path.dirname(installed)
    ffmpeg_case(ctx, frames, w, h, "frei0r=kelvane:ink", ctx.tool(frames, w, h, ["--preset", "ink"], "ink.bgra"),
                "installed plug-in")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host_program", choices=["ffmpeg", "mlt", "gstreamer", "install"])
    for option in ("--plugin", "--host", "--tool", "--module-dir", "--photo", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--build")
    args = parser.parse_args()
    if shutil.which("ffmpeg") is None:
        print("skipped: no ffmpeg to make the test frames")
        return SKIP
    ctx = Context(args)
    status = {"ffmpeg": test_ffmpeg, "mlt": test_mlt, "gstreamer": test_gstreamer,
              "install": test_install}[args.host_program](ctx)
    if status == SKIP:
        return SKIP
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all identical")
    return 0


if __name__ == "__main__":
    sys.exit(main())
