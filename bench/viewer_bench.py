#!/usr/bin/python3
"""Speed of the viewer window, measured on a private X server (Xvfb).

Runs the real binary over the benchmark image set and prints, for each goal, the
figures and PASS or FAIL:
  1. first paint of photo12m.jpg against the decode time and against nsxiv and feh
  2. stepping through 20 photos with Space at 4 steps a second
  3. animation timing of the 12-frame GIF at 100 % and 400 %
  4. peak memory showing photo12m.jpg against picture + frame buffer + baseline (median of 3)
In-window times come from the window's trace (TABRIX_VIEW_TRACE).

    /usr/bin/python3 bench/viewer_bench.py [--binary build/release/tabrix] [CORPUS]

Needs Xvfb, xdotool, xwd, nsxiv, feh, djpeg and Pillow. The exit status is 0 even
when a goal fails (the verdicts are in the output); it is 1 only when the
harness itself cannot run.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
FIRSTPAINT = os.environ.get("TABRIX_FIRSTPAINT", "/work/shared/bench/firstpaint.py")
RUNS = 7


def log(*a):
    print(*a, flush=True)


def verdict(ok):
    return "PASS" if ok else "FAIL"


def ms(x):
    return "%.1f" % (x * 1000.0)


def median_min_max(xs):
    bad = sum(1 for x in xs if x != x)
    xs = [x for x in xs if x == x]
    if not xs:
        return "no figure (%d runs failed)" % bad
    return ("%d runs without a figure; " % bad if bad else "") + \
        median_min_max_of(xs)


def median_min_max_of(xs):
    return "median %s ms (min %s, max %s; n=%d)" % (ms(statistics.median(xs)), ms(min(xs)), ms(max(xs)), len(xs))


class Trace:
    """The lines "<monotonic seconds> <event> <rest>" the window appends to its trace file."""

    def __init__(self, path):
        self.path = path
        self.lines = []

    def read(self):
        try:
            with open(self.path) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        lines = []
        for raw in text.splitlines():
            parts = raw.split(" ", 2)
            if len(parts) < 2:
                continue
            try:
                t = float(parts[0])
            except ValueError:
                continue
            lines.append((t, parts[1], parts[2] if len(parts) > 2 else ""))
        self.lines = lines
        return lines

    def wait_for(self, pred, timeout, proc=None):
        """Polls the file until a line satisfies pred; returns it (or None on timeout or exit)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.read():
                if pred(line):
                    return line
            if proc is not None and proc.poll() is not None:
                return None
            time.sleep(0.003)
        return None


def kv(rest):
    """key=value fields of a trace line."""
    out = {}
    for tok in rest.split():
        if "=" in tok:
            k, v = tok.split("=", 1)
            out[k] = v
    return out


class Bench:
    def __init__(self, args):
        self.binary = os.path.abspath(args.binary)
        self.corpus = args.corpus
        self.tmp = tempfile.mkdtemp(prefix="tabrix-viewer-bench-")
        self.ini = os.path.join(self.tmp, "private.ini")
        open(self.ini, "w").close()
        self.xvfb = None
        self.display = None
        self.procs = []
        self.summary = []

    # --- X server and processes -------------------------------------------------------
    def start_xvfb(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            num += chunk
        os.close(r)
        if not num.strip():
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + num.decode().strip()
        log("X server: Xvfb %s (1280x1024x24), pid %d" % (self.display, self.xvfb.pid))

    def env(self, trace=None):
        e = dict(os.environ, DISPLAY=self.display, TABRIX_INI=self.ini, XDG_RUNTIME_DIR=self.tmp)
        e.pop("WAYLAND_DISPLAY", None)
        e.pop("TABRIX_VIEW_TRACE", None)
        if trace:
            e["TABRIX_VIEW_TRACE"] = trace
        return e

    def viewer(self, args, trace):
        if os.path.exists(trace):
            os.unlink(trace)
        p = subprocess.Popen([self.binary] + args, env=self.env(trace),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def cleanup(self):
        for p in list(self.procs):
            self.stop(p)
        if self.xvfb is not None:
            self.xvfb.send_signal(signal.SIGTERM)
            try:
                self.xvfb.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
        if not os.environ.get("TABRIX_BENCH_KEEP"):
            shutil.rmtree(self.tmp, ignore_errors=True)
        else:
            log("kept %s" % self.tmp)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env(), capture_output=True, text=True)

    def window_id(self, pid):
        # The window is mapped once the first picture is painted; take the visible one of our process.
        for _ in range(200):
            r = self.xdotool("search", "--onlyvisible", "--pid", str(pid))
            ids = r.stdout.split()
            if ids:
                return ids[-1]
            time.sleep(0.02)
        return None

    def photo(self, name):
        return os.path.join(self.corpus, name)

    # --- 1. first paint ----------------------------------------------------------------
    def first_paint(self):
        log("\n== 1. First paint of photo12m.jpg (4000x3000 JPEG) ==")
        pic = self.photo("photo12m.jpg")
        # Alone in its folder, so the viewer has nothing to preload beside it.
        folder = os.path.join(self.tmp, "fp")
        os.makedirs(folder, exist_ok=True)
        link = os.path.join(folder, "photo12m.jpg")
        if not os.path.exists(link):
            os.symlink(pic, link)

        decode, djpeg = [], []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            r = subprocess.run([self.binary, "--decode", pic, "-o", "/dev/null"], capture_output=True)
            decode.append(time.perf_counter() - t0)
            if r.returncode != 0:
                raise RuntimeError("tabrix --decode failed: " + r.stderr.decode(errors="replace"))
            if shutil.which("djpeg"):
                t0 = time.perf_counter()
                subprocess.run(["djpeg", "-pnm", "-outfile", "/dev/null", pic], capture_output=True)
                djpeg.append(time.perf_counter() - t0)
        log("decode  tabrix --decode -o /dev/null: " + median_min_max(decode))
        if djpeg:
            log("decode  djpeg -pnm (reference):       " + median_min_max(djpeg))

        peers = {"tabrix": [self.binary, link], "nsxiv": ["nsxiv", link], "feh": ["feh", "-.", link]}
        times = {k: [] for k in peers}
        own, parts = [], []
        names = list(peers)
        for i in range(RUNS):
            # Interleaved, and each in turn goes first, so that none always follows the same one.
            for name in names[i % 3:] + names[:i % 3]:
                cmd = peers[name]
                if name != "tabrix" and not shutil.which(cmd[0]):
                    continue
                trace = os.path.join(self.tmp, "fp.trace")
                if os.path.exists(trace):
                    os.unlink(trace)
                r = subprocess.run([sys.executable, FIRSTPAINT, self.display] + cmd,
                                   env=self.env(trace if name == "tabrix" else None),
                                   capture_output=True, text=True, timeout=60)
                try:
                    times[name].append(float(r.stdout.split()[-1]))
                except (ValueError, IndexError):
                    times[name].append(float("nan"))
                if name == "tabrix":
                    lines = Trace(trace).read()
                    fp = [l for l in lines if l[1] == "first-paint"]
                    if fp:
                        own.append(float(fp[0][2]))
                    first = {}
                    for l in lines:
                        first.setdefault(l[1], l[0])
                    if all(k in first for k in ("start", "ready", "shown", "composed", "painted")):
                        parts.append((first["ready"] - first["start"], first["shown"] - first["start"],
                                      first["composed"] - first["shown"], first["painted"] - first["composed"]))
        for name, xs in times.items():
            if xs:
                log("screen  %-7s (firstpaint.py): %s   runs: %s" % (name, median_min_max(xs), " ".join(ms(x) for x in xs)))
        if own:
            log("trace   tabrix first-paint (start to present): " + median_min_max(own))
        if parts:
            # Loading starts with "start", beside the window's set-up (start->ready).
            log("trace   medians: start->ready (window set-up) %s ms, start->shown (loading) %s ms, "
                "shown->composed %s ms, composed->painted %s ms" %
                tuple(ms(statistics.median(x[i] for x in parts)) for i in range(4)))
        def med(xs):
            # A run firstpaint.py gave up on counts as never painted.
            return statistics.median([x if x == x else float("inf") for x in xs])
        t = med(times["tabrix"])
        d = med(decode)
        checks = ["tabrix %s <= decode %s + 60 = %s ms" % (ms(t), ms(d), ms(d + 0.060))]
        ok = t <= d + 0.060
        for peer in ("nsxiv", "feh"):
            if times[peer]:
                p = med(times[peer])
                checks.append("tabrix %s < %s %s ms" % (ms(t), peer, ms(p)))
                ok = ok and t < p
            else:
                checks.append("%s not installed" % peer)
        log("goal: " + "; ".join(checks) + " -> " + verdict(ok))
        self.summary.append(("1. first paint", ok))

    # --- 2. stepping -------------------------------------------------------------------
    def step_photos(self):
        """The larger single-frame photos of the set, interleaved by kind, 20 of them."""
        groups = {}
        with open(self.photo("MANIFEST.tsv")) as f:
            next(f)
            for row in f:
                cols = row.rstrip("\n").split("\t")
                if len(cols) < 5 or not cols[4].startswith("photo") or cols[3] != "1":
                    continue
                w, _, h = cols[2].partition("x")
                if not (w.isdigit() and h.isdigit()) or int(w) * int(h) < 3000000:
                    continue
                if not os.path.exists(self.photo(cols[0])):
                    continue
                groups.setdefault(cols[0].split("-")[0].split(".")[0], []).append(cols[0])
        # Only what this build loads: a file it refuses is an error message, not a step.
        every = [n for v in groups.values() for n in v]
        r = subprocess.run([self.binary, "--info", "--full", "--json"] + [self.photo(n) for n in every],
                           capture_output=True, text=True)
        refused = set()
        for row in r.stdout.splitlines():
            try:
                rec = json.loads(row)
            except ValueError:
                continue
            if rec.get("message_id"):
                refused.add(os.path.basename(rec.get("file", "")))
        for k in groups:
            groups[k] = [n for n in groups[k] if n not in refused]
        order = []
        lists = [sorted(v) for _, v in sorted(groups.items())]
        while any(lists):
            for l in lists:
                if l:
                    order.append(l.pop(0))
        distinct = len(order)
        while order and len(order) < 20:
            order += order[: 20 - len(order)]
        return order[:20], distinct, sorted(refused)

    def stepping(self):
        log("\n== 2. Stepping: Space every 250 ms through 20 photos ==")
        names, distinct, refused = self.step_photos()
        if refused:
            log("left out, as this build does not load them: " + " ".join(refused))
        if len(names) < 2:
            log("not enough photos in the set: skipped")
            return
        folder = os.path.join(self.tmp, "step")
        os.makedirs(folder, exist_ok=True)
        files = []
        for i, n in enumerate(names):
            link = os.path.join(folder, "%02d-%s" % (i + 1, n))
            os.symlink(self.photo(n), link)
            files.append(link)
        log("folder: %d links to %d distinct photos%s, in this order:" %
            (len(files), distinct, " (some repeated)" if distinct < len(files) else ""))
        log("  " + " ".join(os.path.basename(f) for f in files))

        trace = Trace(os.path.join(self.tmp, "step.trace"))
        p = self.viewer([files[0]], trace.path)
        if not trace.wait_for(lambda l: l[1] == "painted", 20, p):
            raise RuntimeError("the viewer did not paint the first photo")
        wid = self.window_id(p.pid)
        if wid is None:
            raise RuntimeError("no window found for the viewer")
        time.sleep(0.5)  # let the preloader catch up, as a user looking at the first photo would
        steps = len(files) - 1
        t0 = time.monotonic()
        for k in range(steps):
            delay = t0 + 0.25 * k - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.xdotool("key", "--window", wid, "space")
        last = files[-1]
        trace.wait_for(lambda l: l[1] == "shown" and l[2].startswith(last + " "), 20, p)
        time.sleep(0.3)
        lines = trace.read()
        self.stop(p)

        keys = [i for i, l in enumerate(lines) if l[1] == "key" and l[2].split()[-1:] == ["Next"]]
        log("keys seen by the window: %d of %d" % (len(keys), steps))
        lat, preloaded = [], 0
        log("step  file                      key->shown shown->composed (compose ms=) composed->painted  total (ms)")
        for n, ki in enumerate(keys):
            tk = lines[ki][0]
            nxt = keys[n + 1] if n + 1 < len(keys) else len(lines)
            # Key n moves to files[n + 1]; a key pressed while the previous picture is still
            # loading must not be credited with that picture.
            want = files[n + 1] + " " if n + 1 < len(files) else None
            si = next((i for i in range(ki + 1, len(lines))
                       if lines[i][1] == "shown" and want and lines[i][2].startswith(want)), None)
            if si is None:
                log("%4d  %s was never shown after this key" % (n + 1, os.path.basename(want or "?")))
                lat.append(float("inf"))
                continue
            ci = next((i for i in range(si + 1, len(lines)) if lines[i][1] == "composed"), None)
            pi = next((i for i in range(si + 1, len(lines)) if lines[i][1] == "painted"), None)
            if pi is None:
                log("%4d  shown but never painted" % (n + 1))
                lat.append(float("inf"))
                continue
            ts, tp = lines[si][0], lines[pi][0]
            tc = lines[ci][0] if ci is not None and ci < pi else tp
            cms = kv(lines[ci][2]).get("ms", "?") if ci is not None and ci < pi else "-"
            shown_rest = lines[si][2].split()
            pre = shown_rest[-1] == "preloaded"
            result = shown_rest[shown_rest.index("result") + 1] if "result" in shown_rest else "?"
            preloaded += pre
            # SDL_WINDOWEVENT_SIZE_CHANGED (6): the window took the new picture's size; every
            # compose until the next key is work this step cost.
            upto = max(nxt, pi + 1)
            resized = any(l[1] == "window-event" and l[2].split()[:1] == ["6"] for l in lines[si:upto])
            composes = sum(1 for l in lines[si:upto] if l[1] == "composed")
            status = next((l[0] for l in lines[ci + 1:pi] if l[1] == "status"), None) if ci is not None else None
            note = (" preloaded" if pre else "") + (" NOT LOADED (result %s)" % result if result != "0" else "") + (" resized" if resized else "") + \
                (" composes=%d" % composes if composes != 1 else "") + \
                (" status-bar %s" % ms(status - tc) if status else "") + \
                (" (after the next key)" if si > nxt else "")
            lat.append(tp - tk)
            log("%4d  %-24s %10s %15s %6s %17s %10s%s" % (
                n + 1, os.path.basename(shown_rest[0]), ms(ts - tk), ms(tc - ts), cms, ms(tp - tc), ms(tp - tk), note))
        if not lat:
            log("no steps measured -> FAIL")
            self.summary.append(("2. stepping", False))
            return
        worst = max(lat)
        ok = worst <= 0.016 and len(keys) == steps
        log("steps: %d, preloaded: %d; latency key->painted median %s ms, worst %s ms" %
            (len(lat), preloaded, ms(statistics.median(lat)), ms(worst)))
        log("goal: worst %s <= 16 ms -> %s" % (ms(worst), verdict(ok)))
        self.summary.append(("2. stepping", ok))

    # --- 3. animation ------------------------------------------------------------------
    def animation(self):
        log("\n== 3. Animation: 12-frame GIF for 10 s at 100 % and 400 % ==")
        gif, delays = None, None
        for name in ("anim-flower.gif", "anim-patches.gif"):
            path = self.photo(name)
            if not os.path.exists(path):
                continue
            with Image.open(path) as im:
                if getattr(im, "n_frames", 1) == 12:
                    d = []
                    for i in range(im.n_frames):
                        im.seek(i)
                        d.append(im.info.get("duration", 0) or 0)
                    gif, delays = path, [(x if x >= 20 else 100) / 1000.0 for x in d]
                    break
        if gif is None:
            log("no 12-frame GIF in the set: skipped")
            return
        log("%s: delays %s ms" % (os.path.basename(gif), " ".join("%g" % (x * 1000) for x in delays)))
        folder = os.path.join(self.tmp, "anim")
        os.makedirs(folder, exist_ok=True)
        link = os.path.join(folder, os.path.basename(gif))
        if not os.path.exists(link):
            os.symlink(gif, link)
        ok_all = True
        for zoom in (100, 400):
            trace = Trace(os.path.join(self.tmp, "anim%d.trace" % zoom))
            p = self.viewer(["/ZOO=%d" % zoom, link], trace.path)
            first = trace.wait_for(lambda l: l[1] == "painted", 20, p)
            if first is None:
                raise RuntimeError("the viewer did not paint the GIF")
            end = first[0] + 10.0
            trace.wait_for(lambda l: l[0] >= end, 15, p)
            lines = trace.read()
            self.stop(p)
            comp = [kv(l[2]) for l in lines if l[1] == "composed"]
            shown_zoom = comp[0].get("zoom", "?") if comp else "?"
            painted = [(l[0], int(kv(l[2]).get("frame", "0"))) for l in lines if l[1] == "painted" and l[0] <= end]
            # A repaint of the same frame is not a new frame.
            frames = [x for i, x in enumerate(painted) if i == 0 or x[1] != painted[i - 1][1]]
            n = len(delays)
            due = frames[0][0]
            late, skipped = [], 0
            for (tprev, fprev), (t, f) in zip(frames, frames[1:]):
                # Counter is 1-based and wraps; add the delays of every frame from the previous one on.
                step = (f - fprev) % n or n
                skipped += step - 1
                for j in range(step):
                    due += delays[(fprev - 1 + j) % n]
                late.append(t - due)
            if not late:
                log("zoom %d%%: fewer than two frames painted -> FAIL" % zoom)
                ok_all = False
                continue
            worst = max(late, key=abs)
            over = sum(1 for x in late if abs(x) > 0.005)
            early = sum(1 for x in late if x < -0.005)
            ok = over == 0 and skipped == 0
            ok_all = ok_all and ok
            log("zoom %d%% (composed zoom=%s, %s): %d frames after the first, %d skipped" %
                (zoom, shown_zoom, "displayed=" + comp[0].get("displayed", "?") if comp else "", len(late), skipped))
            log("  lateness (painted - due) median %s ms, worst %s ms, over 5 ms: %d (of them early: %d)" %
                (ms(statistics.median(late)), ms(worst), over, early))
            log("  first frames' lateness: " + " ".join(ms(x) for x in late[:14]))
            # Frame-to-frame error shows whether lateness is a fixed offset from the first frame or jitter.
            gaps = [(t - tp) - sum(delays[(fp - 1 + j) % n] for j in range((f - fp) % n or n))
                    for (tp, fp), (t, f) in zip(frames, frames[1:])]
            log("  interval error (gap - delay): first %s ms, the others median %s ms, worst %s ms" %
                (ms(gaps[0]), ms(statistics.median(gaps[1:])) if gaps[1:] else "-",
                 ms(max(gaps[1:], key=abs)) if gaps[1:] else "-"))
            log("  goal: every frame within 5 ms -> " + verdict(ok))
        self.summary.append(("3. animation", ok_all))

    # --- 4. memory ---------------------------------------------------------------------
    def peak_rss(self, picture):
        folder = os.path.join(self.tmp, "mem-" + os.path.basename(picture))
        os.makedirs(folder, exist_ok=True)
        link = os.path.join(folder, os.path.basename(picture))
        if not os.path.exists(link):
            os.symlink(os.path.abspath(picture), link)
        trace = Trace(os.path.join(self.tmp, "mem.trace"))
        p = self.viewer([link], trace.path)
        if trace.wait_for(lambda l: l[1] == "painted", 20, p) is None:
            raise RuntimeError("the viewer did not paint " + picture)
        time.sleep(0.3)  # status bar and anything else that follows the first paint
        mem = {}
        with open("/proc/%d/status" % p.pid) as f:
            for row in f:
                if row.startswith(("VmHWM:", "VmRSS:", "RssAnon:", "RssFile:", "RssShmem:")):
                    mem[row.split(":")[0]] = int(row.split()[1]) * 1024
        comp = [kv(l[2]) for l in trace.read() if l[1] == "composed"]
        self.stop(p)
        return mem, comp[0] if comp else {}

    def memory(self):
        log("\n== 4. Peak memory showing photo12m.jpg ==")
        # The baseline shows a tiny picture of the same kind (a lossless crop of the
        # same JPEG), so both runs go through the same decoder and drawing code.
        tiny = os.path.join(self.tmp, "photo12m-crop.jpg")
        subprocess.run(["jpegtran", "-crop", "64x48+0+0", "-copy", "all", "-outfile", tiny,
                        self.photo("photo12m.jpg")], check=True)
        # Code pages of the program and its libraries come and go by a few hundred
        # kilobytes between runs of the same picture: the median of three, interleaved.
        bases, peaks = [], []
        for _ in range(3):
            bases.append(self.peak_rss(tiny))
            peaks.append(self.peak_rss(self.photo("photo12m.jpg")))
        median_of = lambda runs: sorted(runs, key=lambda r: r[0]["VmHWM"])[len(runs) // 2]
        basemem, _ = median_of(bases)
        peakmem, comp = median_of(peaks)
        base, peak = basemem["VmHWM"], peakmem["VmHWM"]
        with Image.open(self.photo("photo12m.jpg")) as im:
            w, h = im.size
        picture = ((w * 3 + 3) & ~3) * h
        # The one frame buffer is the window's surface: the client area and the
        # status bar below it.
        cw, _, ch = comp.get("surface", comp.get("client", "0x0")).partition("x")
        texture = int(cw) * int(ch) * 4
        mb = lambda x: "%.1f MB" % (x / 1048576.0)
        log("baseline VmHWM (64x48 crop):          %s  (runs %s)" %
            (mb(base), " ".join(mb(r[0]["VmHWM"]) for r in bases)))
        log("peak VmHWM (photo12m.jpg):          %s  (runs %s)" %
            (mb(peak), " ".join(mb(r[0]["VmHWM"]) for r in peaks)))
        parts = lambda m: "anon %s, file %s, shared memory %s" % (mb(m["RssAnon"]), mb(m["RssFile"]), mb(m["RssShmem"]))
        log("  resident now, baseline: %s; photo12m.jpg: %s" % (parts(basemem), parts(peakmem)))
        private = (peakmem["RssAnon"] + peakmem["RssShmem"]) - (basemem["RssAnon"] + basemem["RssShmem"])
        log("  private memory (anon + shared) above the baseline: %s" % mb(private))
        log("decoded picture %dx%d x3 (rows padded to 4): %s" % (w, h, mb(picture)))
        log("frame buffer (window surface) %sx%s x4: %s" % (cw, ch, mb(texture)))
        ok = peak - base <= picture + texture
        log("goal: peak - baseline %s <= picture + frame buffer %s -> %s" %
            (mb(peak - base), mb(picture + texture), verdict(ok)))
        self.summary.append(("4. memory", ok))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("corpus", nargs="?", default=os.environ.get("TABRIX_BENCH_CORPUS", "/tmp/tabrix-bench-corpus"))
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "release", "tabrix"))
    ap.add_argument("--only", default="1234", help="which goals to measure, e.g. 23")
    args = ap.parse_args()
    if not os.path.isfile(os.path.join(args.corpus, "photo12m.jpg")):
        log("viewer_bench: no benchmark image set at %s (make it with make-bench-corpus.sh): skipped" % args.corpus)
        return 0
    if not os.access(args.binary, os.X_OK):
        log("viewer_bench: no binary at %s (build the release tree first)" % args.binary)
        return 1
    missing = [t for t in ("Xvfb", "xdotool", "xwd") if not shutil.which(t)]
    if missing or not os.path.exists(FIRSTPAINT):
        log("viewer_bench: missing %s" % ", ".join(missing + ([] if os.path.exists(FIRSTPAINT) else [FIRSTPAINT])))
        return 1
    b = Bench(args)
    started = time.monotonic()
    try:
        b.start_xvfb()
        steps = {"1": b.first_paint, "2": b.stepping, "3": b.animation, "4": b.memory}
        for k in args.only:
            steps[k]()
    finally:
        b.cleanup()
    log("\n== Summary (%.0f s) ==" % (time.monotonic() - started))
    for name, ok in b.summary:
        log("%-16s %s" % (name, verdict(ok)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
