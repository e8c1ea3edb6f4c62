#!/usr/bin/env python3
"""Drives the real viewer window under a private Xvfb display.

Each check starts the tabrix binary with a trace file (TABRIX_VIEW_TRACE),
sends keys and mouse events with xdotool and compares screenshots (xwd +
ImageMagick) with the pictures it generated. Exit 0 when all selected checks
pass, 1 when one fails, 77 when the tools or the window are missing.
"""

import argparse
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

try:
    from PIL import Image, ImageChops, ImageDraw
except ImportError:  # the caller decides whether a skip is acceptable
    Image = None

SKIP = 77
SCREEN = (1280, 1024)


class CheckFailed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise CheckFailed(what)


def log(text):
    print(text, flush=True)


# ---------------------------------------------------------------- trace

class Trace:
    """The window's trace file: "<seconds> <event>" lines, read as they come."""

    def __init__(self, path):
        self.path = path
        self.mark = 0  # index of the first line a wait looks at

    def lines(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        out = []
        for raw in text.splitlines():
            stamp, _, event = raw.partition(" ")
            try:
                out.append((float(stamp), event))
            except ValueError:
                pass
        return out

    def set_mark(self):
        self.mark = len(self.lines())

    def wait(self, pattern, timeout=10.0, proc=None, since=None):
        """First line at or after the mark (or `since`) matching the regex."""
        rx = re.compile(pattern)
        start = self.mark if since is None else since
        deadline = time.monotonic() + timeout
        while True:
            ls = self.lines()
            for i in range(start, len(ls)):
                m = rx.search(ls[i][1])
                if m:
                    return i, ls[i][0], m
            if time.monotonic() > deadline:
                tail = "\n    ".join(e for _, e in ls[-15:])
                raise CheckFailed(f"no trace line /{pattern}/ within {timeout} s; last lines:\n    {tail}")
            if proc is not None and proc.poll() is not None:
                tail = "\n    ".join(e for _, e in ls[-15:])
                raise CheckFailed(f"tabrix exited ({proc.returncode}) while waiting for /{pattern}/:\n    {tail}")
            time.sleep(0.02)

    def last(self, pattern):
        rx = re.compile(pattern)
        for _, e in reversed(self.lines()):
            m = rx.search(e)
            if m:
                return m
        return None


COMPOSED = (r"composed ms=\S+ frame=(\d+) zoom=(\S+) origin=(-?\d+),(-?\d+) "
            r"displayed=(\d+)x(\d+) client=(\d+)x(\d+) fullscreen=(\d)")


class Composed:
    def __init__(self, m):
        self.frame = int(m.group(1))
        self.zoom = float(m.group(2))
        self.origin = (int(m.group(3)), int(m.group(4)))
        self.displayed = (int(m.group(5)), int(m.group(6)))
        self.client = (int(m.group(7)), int(m.group(8)))
        self.fullscreen = m.group(9) == "1"

    def __str__(self):
        return (f"zoom={self.zoom} origin={self.origin} displayed={self.displayed} "
                f"client={self.client} fullscreen={int(self.fullscreen)}")


# ---------------------------------------------------------------- session

class Session:
    """A private Xvfb, runtime directory and settings file; everything started
    here is killed in close()."""

    def __init__(self, binary):
        self.binary = binary
        self.tmp = tempfile.mkdtemp(prefix="tabrix-window-")
        self.runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(self.runtime, 0o700)
        self.ini = os.path.join(self.tmp, "settings.ini")
        with open(self.ini, "w") as f:
            f.write("")
        self.lsan = os.path.join(self.tmp, "lsan.supp")
        with open(self.lsan, "w") as f:
            f.write("leak:libdbus-1.so\n")
        self.procs = []
        self.xvfb = None
        self.display = None
        self.traces = 0

    def start_x(self):
        rfd, wfd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(wfd)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.xvfb.poll() is not None:
                os.close(rfd)
                raise CheckFailed("Xvfb did not report a display")
            chunk = os.read(rfd, 16)
            if not chunk:
                break
            number += chunk
        os.close(rfd)
        self.display = ":" + number.decode().strip()

    def env(self, trace=None, display=True):
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "TABRIX_VIEW_TRACE"):
            env.pop(k, None)
        if display:
            env["DISPLAY"] = self.display
        env["XDG_RUNTIME_DIR"] = self.runtime
        # No session bus: SDL_Init would otherwise have libdbus fork an
        # autolaunch helper, and under ASan a child forked beside the
        # viewer's worker thread can hang, with SDL_Init waiting on it.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.tmp, "no-session-bus")
        env["TABRIX_INI"] = self.ini
        if trace:
            env["TABRIX_VIEW_TRACE"] = trace
        # Under the sanitizers: where SDL reaches a bus (the system's), the
        # D-Bus library keeps a buffer to the end, which is not ours to fix.
        env["LSAN_OPTIONS"] = "suppressions=" + self.lsan + ":" + env.get("LSAN_OPTIONS", "")
        return env

    def new_trace(self):
        self.traces += 1
        return os.path.join(self.tmp, f"trace{self.traces}.txt")

    def launch(self, args):
        """tabrix ARGS with a fresh trace; returns (process, Trace)."""
        path = self.new_trace()
        errpath = path + ".stderr"
        err = open(errpath, "w")
        proc = subprocess.Popen([self.binary] + list(args), env=self.env(path),
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                                start_new_session=True)
        err.close()
        proc.stderr_path = errpath
        self.procs.append(proc)
        return proc, Trace(path)

    def run(self, args, timeout=30, display=True, trace=None):
        proc = subprocess.Popen([self.binary] + list(args), env=self.env(trace, display),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.procs.append(proc)
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def stop(self, proc):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    def close(self, keep=False):
        for p in self.procs:
            self.stop(p)
        if self.xvfb is not None:
            self.stop(self.xvfb)
        if not keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    # X helpers ------------------------------------------------------

    def x(self, *args, timeout=15):
        r = subprocess.run(list(args), env=self.env(), capture_output=True, timeout=timeout)
        if r.returncode != 0:
            raise CheckFailed(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
        return r.stdout

    def window_id(self, pid):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "Tabrix"],
                               env=self.env(), capture_output=True, timeout=10)
            ids = r.stdout.decode().split()
            if ids:
                return ids[-1]
            time.sleep(0.05)
        raise CheckFailed(f"no visible Tabrix window of pid {pid}")

    def geometry(self, wid):
        out = self.x("xdotool", "getwindowgeometry", "--shell", wid).decode()
        v = dict(line.split("=", 1) for line in out.split())
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])

    def screenshot(self):
        xwd = self.x("xwd", "-root", "-silent", "-display", self.display)
        png = subprocess.run(["convert", "xwd:-", "png:-"], input=xwd, capture_output=True, timeout=30)
        if png.returncode != 0:
            raise CheckFailed("convert xwd -> png failed: " + png.stderr.decode(errors="replace"))
        return Image.open(io.BytesIO(png.stdout)).convert("RGB")

    def move_pointer(self, x, y):
        # mousemove --sync waits for a motion, which never comes when the
        # pointer is already there.
        self.x("xdotool", "mousemove", str(x), str(y))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            v = dict(kv.split(":") for kv in self.x("xdotool", "getmouselocation").decode().split())
            if (int(v["x"]), int(v["y"])) == (x, y):
                return
            time.sleep(0.02)
        raise CheckFailed(f"the pointer did not move to {x},{y}")

    def key(self, wid, *keys):
        # Without a window manager the focus has to be given explicitly.
        self.x("xdotool", "windowfocus", "--sync", wid)
        self.x("xdotool", "key", "--delay", "30", *keys)


# ---------------------------------------------------------------- pictures

def pattern_picture(w, h, seed):
    """Every pixel differs from its neighbours, so an offset of one shows."""
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 7 + seed) % 256, (y * 5 + 3 * seed) % 256, (x * 3 + y * 11 + 91 * seed) % 256)
                for y in range(h) for x in range(w)])
    return im


def fit_picture(w, h):
    """Large picture for the fit check: gradients, flat blocks with hard edges
    and a one-pixel checkerboard (grey when averaged, black or white when
    merely sampled)."""
    gx = Image.linear_gradient("L").rotate(90).resize((w, h))
    gy = Image.linear_gradient("L").resize((w, h))
    blocks = Image.new("L", (w, h))
    d = ImageDraw.Draw(blocks)
    for by in range(0, h, 250):
        for bx in range(0, w, 250):
            d.rectangle([bx, by, bx + 249, by + 249], fill=((bx // 250) * 40 + (by // 250) * 90) % 256)
    im = Image.merge("RGB", (gx, gy, blocks))
    cw, ch = w // 5, h // 5
    checker = Image.new("RGB", (cw, ch))
    checker.putdata([(255, 255, 255) if (x + y) % 2 else (0, 0, 0) for y in range(ch) for x in range(cw)])
    im.paste(checker, (w // 2, h // 2))
    return im


def blocks_picture(w, h, size):
    """Flat squares of distinct colours."""
    im = Image.new("RGB", (w, h))
    d = ImageDraw.Draw(im)
    for by in range(0, h, size):
        for bx in range(0, w, size):
            i, j = bx // size, by // size
            d.rectangle([bx, by, bx + size - 1, by + size - 1],
                        fill=((i * 67 + 30) % 256, (j * 89 + 60) % 256, ((i + j) * 41 + 10) % 256))
    return im


def uniform(im):
    """The colour of a picture of one colour, else None."""
    ext = im.getextrema()
    return tuple(lo for lo, _ in ext) if all(lo == hi for lo, hi in ext) else None


def diff_stats(a, b):
    """(max channel difference, mean channel difference) of two same-size pictures."""
    d = ImageChops.difference(a, b)
    hist = d.histogram()
    n = a.size[0] * a.size[1] * 3
    mx = 0
    total = 0
    for ch in range(3):
        h = hist[ch * 256:(ch + 1) * 256]
        for v, c in enumerate(h):
            if c:
                mx = max(mx, v)
                total += v * c
    return mx, total / n


def client_shot(s, wid, comp):
    """The picture as displayed, cut out of a root screenshot."""
    wx, wy, ww, wh = s.geometry(wid)
    shot = s.screenshot()
    x0, y0 = wx + comp.origin[0], wy + comp.origin[1]
    return shot.crop((x0, y0, x0 + comp.displayed[0], y0 + comp.displayed[1])), shot, (wx, wy, ww, wh)


def settle(tr, proc, quiet=0.3, timeout=10):
    """Wait until the trace stops growing (the window has painted what it had)."""
    deadline = time.monotonic() + timeout
    n = len(tr.lines())
    last_change = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        m = len(tr.lines())
        if m != n:
            n, last_change = m, time.monotonic()
        elif time.monotonic() - last_change >= quiet:
            return
        if proc.poll() is not None:
            raise CheckFailed(f"tabrix exited ({proc.returncode})")


def open_picture(s, args):
    proc, tr = s.launch(args)
    tr.wait(r"^painted frame=", 20, proc)
    settle(tr, proc)
    wid = s.window_id(proc.pid)
    comp = Composed(tr.last(COMPOSED))
    return proc, tr, wid, comp


# ---------------------------------------------------------------- checks

def check_zoom100(s, d):
    a = os.path.join(d, "pics", "a.png")
    proc, tr, wid, comp = open_picture(s, [a])
    geo = s.geometry(wid)
    log(f"  composed {comp}; window geometry {geo}")
    expect(comp.displayed == (300, 200) and abs(comp.zoom - 1) < 1e-9, f"a 300x200 picture is not shown at 100 %: {comp}")
    expect(comp.client == (300, 200) and comp.origin == (0, 0), f"the client area is not the picture's size: {comp}")
    got, _, _ = client_shot(s, wid, comp)
    mx, mean = diff_stats(got, Image.open(a).convert("RGB"))
    log(f"  screenshot vs picture: max diff {mx}, mean {mean:.3f}")
    expect(mx == 0, f"the window's picture differs from the file (max {mx})")


def check_fit(s, d):
    big = os.path.join(d, "big.png")
    proc, tr, wid, comp = open_picture(s, [big])
    geo = s.geometry(wid)
    log(f"  composed {comp}; window geometry {geo}")
    expect(comp.displayed[0] <= SCREEN[0] and comp.displayed[1] <= SCREEN[1] and comp.displayed[0] < 3000,
           f"3000x2000 picture not shrunk to the screen: {comp}")
    ratio = 3000 / 2000
    expect(abs(comp.displayed[0] / comp.displayed[1] - ratio) < 0.01, f"aspect ratio lost: {comp.displayed}")
    got, _, _ = client_shot(s, wid, comp)
    ref = Image.open(big).convert("RGB").resize(comp.displayed, Image.Resampling.BOX)
    mx, mean = diff_stats(got, ref)
    # The window averages whole source pixels per screen pixel, so a pixel
    # straddling a hard edge may differ from the exact box average (the
    # block edges make about 1 % of the screen): judge the share of such
    # pixels and the mean, not the largest difference.
    dw, dh = comp.displayed
    cx0, cy0, cx1, cy1 = dw // 2 + 2, dh // 2 + 2, dw // 2 + dw // 5 - 2, dh // 2 + dh // 5 - 2
    masked_got, masked_ref = got.copy(), ref.copy()
    masked_got.paste((0, 0, 0), (cx0 - 4, cy0 - 4, cx1 + 4, cy1 + 4))
    masked_ref.paste((0, 0, 0), (cx0 - 4, cy0 - 4, cx1 + 4, cy1 + 4))
    mx, mean = diff_stats(masked_got, masked_ref)
    far = max(sum(band.histogram()[9:]) for band in ImageChops.difference(masked_got, masked_ref).split())
    share = far / (dw * dh)
    # The checkerboard must come out grey: sampling would give black and white.
    lo, hi = got.crop((cx0, cy0, cx1, cy1)).convert("L").getextrema()
    log(f"  screenshot vs Pillow BOX resize to {comp.displayed}, outside the checkerboard: max diff {mx}, "
        f"mean {mean:.3f}, {far} pixels ({100 * share:.2f} %) off by more than 8 in a channel; "
        f"checkerboard grey levels {lo}..{hi}")
    expect(mean <= 1.0 and share <= 0.02,
           f"fit rendering too far from a box average (mean {mean:.3f}, {100 * share:.2f} % off by more than 8)")
    expect(lo >= 80 and hi <= 175, f"the one-pixel checkerboard is not averaged to grey ({lo}..{hi})")


def check_next(s, d):
    a = os.path.join(d, "pics", "a.png")
    b = os.path.join(d, "pics", "b.png")
    proc, tr, wid, comp = open_picture(s, [a])
    got, _, _ = client_shot(s, wid, comp)
    mx_a, _ = diff_stats(got, Image.open(a).convert("RGB"))
    tr.set_mark()
    s.key(wid, "space")
    _, _, m = tr.wait(r"^shown (\S+) result (\d+)", 10, proc)
    log(f"  after Space: shown {m.group(1)} result {m.group(2)}")
    expect(m.group(1).endswith("/b.png") and m.group(2) == "0", f"Space showed {m.group(0)}")
    tr.wait(r"^painted", 10, proc)
    settle(tr, proc)
    comp = Composed(tr.last(COMPOSED))
    got, _, _ = client_shot(s, wid, comp)
    mx_b, _ = diff_stats(got, Image.open(b).convert("RGB"))
    mx_ab, _ = diff_stats(got, Image.open(a).convert("RGB"))
    log(f"  screenshot: before = a.png (max diff {mx_a}), after = b.png (max diff {mx_b}), after vs a.png max diff {mx_ab}")
    expect(mx_a == 0 and mx_b == 0 and mx_ab > 0, "screenshots do not show a.png then b.png")


def zoom_at_pointer(s, pic, src):
    """Ctrl+wheel up with the pointer over picture pixel src."""
    im = Image.open(pic).convert("RGB")
    proc, tr, wid, before = open_picture(s, [pic])
    wx, wy, ww, wh = s.geometry(wid)
    log(f"  before: {before}; window at {wx},{wy} {ww}x{wh}")
    sx = wx + before.origin[0] + int((src[0] + 0.5) * before.displayed[0] / im.size[0])
    sy = wy + before.origin[1] + int((src[1] + 0.5) * before.displayed[1] / im.size[1])
    colour_before = s.screenshot().getpixel((sx, sy))
    s.move_pointer(sx, sy)
    s.x("xdotool", "windowfocus", "--sync", wid)
    tr.set_mark()
    s.x("xdotool", "keydown", "ctrl", "click", "4", "keyup", "ctrl")
    tr.wait(COMPOSED, 10, proc)
    settle(tr, proc)
    after = Composed(tr.last(COMPOSED))
    wx2, wy2, ww2, wh2 = s.geometry(wid)
    log(f"  after Ctrl+wheel up: {after}; window at {wx2},{wy2} {ww2}x{wh2}")
    expect(after.zoom > before.zoom, f"Ctrl+wheel up did not zoom in ({before.zoom} -> {after.zoom})")

    def under(comp, wx, wy):
        return ((sx - wx - comp.origin[0]) * im.size[0] / comp.displayed[0],
                (sy - wy - comp.origin[1]) * im.size[1] / comp.displayed[1])

    p0, p1 = under(before, wx, wy), under(after, wx2, wy2)
    colour_after = s.screenshot().getpixel((sx, sy))
    log(f"  pointer at screen {sx},{sy}: picture pixel {p0[0]:.2f},{p0[1]:.2f} before, {p1[0]:.2f},{p1[1]:.2f} after; "
        f"screen colour {colour_before} before, {colour_after} after (picture: {im.getpixel(src)})")
    expect(abs(p0[0] - p1[0]) <= 1 and abs(p0[1] - p1[1]) <= 1, "the pixel under the pointer moved")
    expect(colour_before == im.getpixel(src) and colour_after == colour_before, "the colour under the pointer changed")


def check_zoom_pointer(s, d):
    # Shown at fit in a window as large as the screen: zooming scrolls.
    # The point is in a flat 250x250 square, off the centre, so a zoom about
    # the centre or the corner would move it.
    zoom_at_pointer(s, os.path.join(d, "big-blocks.png"), (1120, 620))


def check_zoom_pointer_grow(s, d):
    # Shown at 100 % in a small window, which grows as the picture does.
    zoom_at_pointer(s, os.path.join(d, "blocks.png"), (125, 75))


def check_fullscreen(s, d):
    pic = os.path.join(d, "blocks.png")
    im = Image.open(pic).convert("RGB")
    proc, tr, wid, comp = open_picture(s, [pic])
    tr.set_mark()
    s.key(wid, "F11")
    tr.wait(COMPOSED.replace(r"fullscreen=(\d)", "fullscreen=(1)"), 10, proc)
    settle(tr, proc)
    comp = Composed(tr.last(COMPOSED))
    log(f"  after F11: {comp}; X window geometry {s.geometry(wid)}")
    expect(comp.fullscreen and comp.client == SCREEN, f"not full screen: {comp}")
    shot = s.screenshot()
    (ox, oy), (dw, dh) = comp.origin, comp.displayed
    # Everything outside the picture is the background (black), the bottom
    # rows included: no status bar.
    outside = shot.copy()
    outside.paste((0, 0, 0), (ox, oy, ox + dw, oy + dh))
    outside_colour = uniform(outside)
    # Inside, each flat square shows its colour (the scaling filter only
    # touches the squares' edges).
    wrong = []
    for by in range(0, im.size[1], 50):
        for bx in range(0, im.size[0], 50):
            x0, y0 = ox + (bx + 5) * dw // im.size[0], oy + (by + 5) * dh // im.size[1]
            x1, y1 = ox + (bx + 45) * dw // im.size[0], oy + (by + 45) * dh // im.size[1]
            got = shot.crop((x0, y0, x1, y1))
            if uniform(got) != im.getpixel((bx, by)):
                wrong.append(((bx, by), uniform(got) or got.getextrema()))
    log(f"  root screenshot: outside the picture {outside_colour or outside.getextrema()}; "
        f"squares shown wrong {len(wrong)} of {(im.size[0] // 50) * (im.size[1] // 50)} {wrong[:3]}")
    expect(outside_colour == (0, 0, 0), "the screen outside the picture is not the background")
    expect(shot.getbbox() == (ox, oy, ox + dw, oy + dh),
           f"the picture covers {shot.getbbox()} of the screen, not {(ox, oy, ox + dw, oy + dh)}")
    expect(not wrong, "the picture's squares are not shown in full screen")


def check_animation(s, d):
    gif = os.path.join(d, "anim.gif")
    proc, tr, wid, comp = open_picture(s, [gif])
    colours = {(255, 0, 0): "red", (0, 0, 255): "blue"}
    seen = []
    frames = []
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        comp = Composed(tr.last(COMPOSED))
        got, _, _ = client_shot(s, wid, comp)
        seen.append(got.getpixel((got.size[0] // 2, got.size[1] // 2)))
        frames = [int(m) for m in re.findall(r"painted frame=(\d+)", "\n".join(e for _, e in tr.lines()))]
        if len(set(seen)) == 2 and len(frames) >= 4:
            break
        time.sleep(0.25)
    log(f"  centre colours over time: {seen}; painted frame counters {frames[:12]}{'...' if len(frames) > 12 else ''}")
    expect(all(c in colours for c in seen), "a screenshot shows a colour that is not a frame")
    expect(len(set(seen)) == 2, "two screenshots never showed different frames")
    # The counter is the shown frame's index + 1: it must go 1, 2, 1, ...
    steps = [(p, q) for p, q in zip(frames, frames[1:]) if p != q]
    expect(len(steps) >= 2 and all(q == p % 2 + 1 for p, q in steps),
           "painted frame= counters do not step through the two frames")


def check_slideshow(s, d):
    a = os.path.join(d, "pics", "a.png")
    b = os.path.join(d, "pics", "b.png")
    show = os.path.join(d, "two.SHW")
    # Full screen is the full screen check's business.
    proc, tr = s.launch(["--set", "Slideshow\\FullScreen=0", show])
    i1, t1, _ = tr.wait(r"^slide 1$", 20, proc)
    i1, _, _ = tr.wait(r"^shown \S+/a.png result 0", 10, proc, since=i1)
    tr.wait(r"^painted", 10, proc, since=i1)
    wid = s.window_id(proc.pid)
    comp = Composed(tr.last(COMPOSED))
    got, _, _ = client_shot(s, wid, comp)
    mx1, _ = diff_stats(got, Image.open(a).convert("RGB"))
    i2, t2, _ = tr.wait(r"^slide 2$", 10, proc)
    tr.wait(r"^shown \S+/b.png result 0", 10, proc, since=i2 - 5 if i2 > 5 else 0)
    tr.wait(r"^painted", 10, proc, since=i2)
    settle(tr, proc, quiet=0.2)
    comp = Composed(tr.last(COMPOSED))
    got, _, _ = client_shot(s, wid, comp)
    mx2, _ = diff_stats(got, Image.open(b).convert("RGB"))
    log(f"  slide 1 at {t1:.3f}, slide 2 at {t2:.3f} (+{t2 - t1:.3f} s); "
        f"screenshot vs a.png max diff {mx1} on slide 1, vs b.png {mx2} on slide 2")
    expect(0.8 <= t2 - t1 <= 2.0, f"slide 2 came {t2 - t1:.3f} s after slide 1, DisplayTime is 1")
    expect(mx1 == 0 and mx2 == 0, "the screenshots do not show the two slides")


def check_status(s, d):
    b = os.path.join(d, "pics", "b.png")
    proc, tr, wid, comp = open_picture(s, [b])
    m = tr.last(r"^status (.*)$")
    text = m.group(1) if m else ""
    log(f"  status: {text!r}")
    parts = [p.strip() for p in text.split("|")]
    expect("b.png" in parts and "300 x 200" in parts and "100%" in parts and "2/3" in parts,
           "status bar lacks the name, the size, the zoom or the position 2/3")
    wx, wy, ww, wh = s.geometry(wid)
    shot = s.screenshot()
    bar = shot.crop((wx, wy + comp.client[1], wx + ww, wy + wh))
    ncolours = len(bar.getcolors(1 << 16) or [])
    log(f"  status bar strip {bar.size[0]}x{bar.size[1]} below the client area has {ncolours} colours")
    expect(bar.size[1] >= 10 and ncolours >= 3, "no status bar text drawn below the picture")


def check_nodisplay(s, d):
    a = os.path.join(d, "pics", "a.png")
    t0 = time.monotonic()
    rc, out, err = s.run(["--view", a], display=False)
    log(f"  exit {rc} after {time.monotonic() - t0:.2f} s; stderr {err.strip()!r}")
    expect(rc == 1 and "no display" in err, "no 'no display' message with exit 1")


def check_single_instance(s, d):
    a = os.path.join(d, "pics", "a.png")
    b = os.path.join(d, "pics", "b.png")
    c = os.path.join(d, "pics", "c.png")
    proc, tr, wid, comp = open_picture(s, ["/SIN", a])
    tr.set_mark()
    t0 = time.monotonic()
    rc, out, err = s.run(["/SIN", b], timeout=15)
    dt = time.monotonic() - t0
    log(f"  second instance: exit {rc} after {dt:.2f} s {err.strip()!r}")
    expect(rc == 0 and dt < 5, "the second instance did not hand over and exit 0 quickly")
    tr.wait(r"^handed 1 files$", 10, proc)
    _, _, m = tr.wait(r"^shown (\S+) result (\d+)", 10, proc)
    log(f"  first window: handed 1 files, then {m.group(0)}")
    expect(m.group(1) == b, f"the first window showed {m.group(1)}, not b.png")
    expect(len(s.x("xdotool", "search", "--onlyvisible", "--name", "Tabrix").split()) == 1,
           "more than one Tabrix window")

    names = [c] + [os.path.join(d, f"missing-{i:05d}.png") for i in range(4999)]
    tr.set_mark()
    t0 = time.monotonic()
    rc, out, err = s.run(["/SIN"] + names, timeout=30)
    dt = time.monotonic() - t0
    log(f"  second instance with {len(names)} names ({sum(len(n) + 1 for n in names)} bytes): exit {rc} after {dt:.2f} s")
    expect(rc == 0, "the second instance with many names failed")
    _, _, m = tr.wait(r"^handed (\d+) files$", 15, proc)
    log(f"  first window: {m.group(0)}")
    expect(m.group(1) == "5000", "not all names were handed over")
    _, _, m = tr.wait(r"^shown (\S+) result (\d+)", 15, proc)
    log(f"  then {m.group(0)}")
    expect(m.group(1) == c and m.group(2) == "0", "the first handed file was not shown")
    settle(tr, proc)
    tr.set_mark()
    s.key(wid, "space")
    _, _, m = tr.wait(r"^key (\S+)", 10, proc)
    _, _, shown = tr.wait(r"^shown (\S+) result (\d+)", 15, proc)
    status = tr.wait(r"^status (.*)$", 10, proc)[2].group(1)
    log(f"  after Space: {m.group(0)}; {shown.group(0)}; status {status!r}")
    expect(proc.poll() is None, "the first window died")
    expect(shown.group(1).endswith("missing-00000.png") and shown.group(2) != "0",
           "Space did not go on to the first missing file")


def check_bad_file(s, d):
    folder = os.path.join(d, "bad")
    proc, tr, wid, comp = open_picture(s, [os.path.join(folder, "a-good.png")])
    for expected_name, good in (("b-truncated.png", False), ("c-garbage.png", False), ("d-good.png", True)):
        tr.set_mark()
        s.key(wid, "space")
        _, _, m = tr.wait(r"^shown (\S+) result (\d+)", 10, proc)
        settle(tr, proc, quiet=0.2)
        st = tr.last(r"^status (.*)$").group(1)
        msg = tr.last(r"^message (.*)$")
        log(f"  Space -> {m.group(0)}; status {st!r}")
        expect(os.path.basename(m.group(1)) == expected_name, f"Space showed {m.group(1)}, not {expected_name}")
        if good:
            expect(m.group(2) == "0", f"{expected_name} failed to load")
        else:
            expect(m.group(2) != "0", f"{expected_name} loaded without an error")
            expect(msg is not None and msg.group(1) in st and expected_name in st,
                   f"the status bar does not show the load message for {expected_name}")
    comp = Composed(tr.last(COMPOSED))
    got, _, _ = client_shot(s, wid, comp)
    mx, _ = diff_stats(got, Image.open(os.path.join(folder, "d-good.png")).convert("RGB"))
    log(f"  d-good.png on screen: max diff {mx}")
    expect(mx == 0 and proc.poll() is None, "the window is not usable after the failures")


def make_screenshot(s, path, sample, zoom_steps):
    # A small sample zoomed in, smoothed rather than in blocks.
    proc, tr, wid, comp = open_picture(s, ["--set", "View\\SharpZoomIn=0", sample])
    for _ in range(zoom_steps):
        tr.set_mark()
        s.key(wid, "plus")
        tr.wait(r"^painted", 10, proc)
    settle(tr, proc)
    wx, wy, ww, wh = s.geometry(wid)
    shot = s.screenshot().crop((wx, wy, wx + ww, wy + wh))
    shot.save(path)
    log(f"  saved {path}: {ww}x{wh}, {Composed(tr.last(COMPOSED))}; status {tr.last(r'^status (.*)$').group(1)!r}")


CHECKS = {
    "zoom100": check_zoom100,
    "fit": check_fit,
    "next": check_next,
    "zoom_pointer": check_zoom_pointer,
    "zoom_pointer_grow": check_zoom_pointer_grow,
    "fullscreen": check_fullscreen,
    "animation": check_animation,
    "slideshow": check_slideshow,
    "status": check_status,
    "nodisplay": check_nodisplay,
    "single_instance": check_single_instance,
    "bad_file": check_bad_file,
}


def make_fixtures(d):
    pics = os.path.join(d, "pics")
    os.mkdir(pics)
    pattern_picture(300, 200, 0).save(os.path.join(pics, "a.png"))
    pattern_picture(300, 200, 1).save(os.path.join(pics, "b.png"))
    pattern_picture(300, 200, 2).save(os.path.join(pics, "c.png"))
    fit_picture(3000, 2000).save(os.path.join(d, "big.png"))
    blocks_picture(400, 300, 50).save(os.path.join(d, "blocks.png"))
    blocks_picture(3000, 2000, 250).save(os.path.join(d, "big-blocks.png"))
    frames = [Image.new("RGB", (120, 80), c) for c in ((255, 0, 0), (0, 0, 255))]
    frames[0].save(os.path.join(d, "anim.gif"), save_all=True, append_images=frames[1:], duration=400, loop=0)
    with open(os.path.join(d, "two.SHW"), "w", newline="") as f:
        f.write("Tabrix SlideShow\r\nBeginShow\r\n")
        for name in ("a.png", "b.png"):
            f.write(f"BeginImage\r\nFileName {os.path.join(pics, name)}\r\nUseTimer Yes\r\nDisplayTime 1\r\nEndImage\r\n")
        f.write("EndShow\r\n")
    bad = os.path.join(d, "bad")
    os.mkdir(bad)
    pattern_picture(300, 200, 3).save(os.path.join(bad, "a-good.png"))
    with open(os.path.join(pics, "a.png"), "rb") as f:
        data = f.read()
    with open(os.path.join(bad, "b-truncated.png"), "wb") as f:
        f.write(data[:len(data) // 3])
    with open(os.path.join(bad, "c-garbage.png"), "wb") as f:
        # Recognised by its signature, so stepping stops on it and the
        # decoder has to fail.
        f.write(data[:33] + bytes((i * 37 + 11) % 256 for i in range(5000)))
    pattern_picture(300, 200, 4).save(os.path.join(bad, "d-good.png"))


def quit_viewers(s):
    """q in each window still open: it must close cleanly, without a
    sanitizer report (which the sanitizer trees turn into an exit code)."""
    for p in s.procs:
        if p.poll() is not None or not hasattr(p, "stderr_path"):
            continue
        wid = s.window_id(p.pid)
        s.key(wid, "q")
        try:
            rc = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"pid {p.pid} did not quit on q")
        with open(p.stderr_path, errors="replace") as f:
            err = f.read()
        bad = [w for w in ("Sanitizer", "runtime error") if w in err]
        log(f"  q: pid {p.pid} exited {rc}{' with ' + ', '.join(bad) + ' in stderr' if bad else ''}")
        expect(rc == 0 and not bad, f"tabrix did not quit cleanly (exit {rc}):\n{err[-3000:]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--only", action="append", help="check to run (repeatable); default all")
    ap.add_argument("--screenshot", metavar="PATH", help="save a PNG of the window showing SAMPLE")
    ap.add_argument("--sample", help="picture for --screenshot (default samples/photo.jpg)")
    ap.add_argument("--zoom-steps", type=int, default=4, help="+ presses before --screenshot")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()

    if Image is None:
        log("SKIP: Pillow is not installed for " + sys.executable)
        return SKIP
    missing = [t for t in ("Xvfb", "xdotool", "xwd", "convert") if shutil.which(t) is None]
    if missing:
        log("SKIP: not installed: " + ", ".join(missing))
        return SKIP
    names = args.only or ([] if args.screenshot else list(CHECKS))
    unknown = [n for n in names if n not in CHECKS]
    if unknown:
        log("unknown check(s): " + ", ".join(unknown) + "; known: " + ", ".join(CHECKS))
        return 2

    s = Session(os.path.abspath(args.binary))
    failed = []
    try:
        # A build without the window says so (before it looks for a display).
        rc, out, err = s.run(["--view", "/nonexistent.png"], display=False, timeout=30)
        if "this build has no viewer window" in err:
            log(f"SKIP: {err.strip()}")
            return SKIP
        s.start_x()
        log(f"Xvfb on {s.display}, files in {s.tmp}")
        make_fixtures(s.tmp)
        for name in names:
            log(f"[{name}]")
            t0 = time.monotonic()
            try:
                CHECKS[name](s, s.tmp)
                quit_viewers(s)
                log(f"  ok ({time.monotonic() - t0:.2f} s)")
            except Exception as e:  # a crash in a check fails that check only
                failed.append(name)
                if isinstance(e, CheckFailed):
                    log(f"  FAILED: {e}")
                else:
                    log("  FAILED with an exception:\n" + traceback.format_exc())
                for p in s.procs:
                    if p.poll() is None and shutil.which("gdb") and "no trace line" in str(e):
                        # A window that stopped answering: where is it?
                        stacks = os.path.join(s.tmp, f"stacks-{p.pid}.txt")
                        with open(stacks, "w") as f:
                            subprocess.run(["gdb", "-batch", "-p", str(p.pid), "-ex", "thread apply all bt"],
                                           stdout=f, stderr=subprocess.STDOUT, timeout=60)
                        log(f"  pid {p.pid} still running: its threads' stacks are in {stacks}")
                    path = getattr(p, "stderr_path", None)
                    if path and os.path.exists(path) and os.path.getsize(path):
                        with open(path, errors="replace") as f:
                            log(f"  stderr of pid {p.pid}:\n" + f.read()[-3000:])
            for p in s.procs:
                s.stop(p)
            s.procs.clear()
        if args.screenshot:
            sample = args.sample or os.path.join(os.path.dirname(__file__), "..", "..", "samples", "photo.jpg")
            make_screenshot(s, args.screenshot, os.path.abspath(sample), args.zoom_steps)
    finally:
        s.close(keep=args.keep or bool(failed))
    if failed:
        log("failed: " + ", ".join(failed) + f" (files kept in {s.tmp})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
