#!/usr/bin/python3
"""The benchmark matrix: every sender at every size on every kind of content, in one run,
on an Xvfb of its own that is large enough for 4K (the test environment's is 1920x1080).

Senders (each on the same demo-editor window, one after the other):
  host-tick      vorne-monitor --headless --window ID --pacing tick, client vorne-view --latency
  host-content   the same with --pacing content
  ffmpeg         ffmpeg x11grab + libx264 exactly as bench/latency/run.py types it (4:4:4,
                 as many threads as x264 picks), NUT over TCP to vorne-clock-reader
  ffmpeg-420     the same with -pix_fmt yuv420p -threads 4: the fairer peer
  ffmpeg-420-fit the fairer peer scaled (bilinear) into 1920x1080, as the host's stream is:
                 only at sizes above 1080p, where the others encode the window's full size
  gstreamer      gst-launch-1.0 ximagesrc ! videoconvert ! x264enc tune=zerolatency
                 speed-preset=ultrafast ..., matroskamux streamable=true over TCP to
                 vorne-clock-reader (Matroska carries each frame's size, so the reader does
                 not wait for the next frame)
Sizes: 720p, 1080p, 1440p, 4k (the editor's window, at 0,0).
Content: moving (the demo picture drawn at --editor-fps), still (the same picture, the editor
  stopped with SIGSTOP once the sender runs), detailed (vorne-demo-editor --detailed: a panned
  fine texture with grain, moving), detailed-still.

Per cell, over a window of --seconds after --warmup: CPU per frame of the sender and of the
X server (user + system over the frames the client decoded), CPU per second of each, latency
median / p99 of new pictures (the first sighting of each clock stamp), pictures drawn, new
and sent, and the sender's peak RSS (VmHWM). Writes OUT/matrix.{csv,json,md,png} and each
client's table under OUT/cells/. Runs inside the test environment, from the top of the tree:

    bash scripts/with-test-env.sh /usr/bin/python3 bench/latency/matrix.py --build build/release
    ... --quick                      (1080p, moving and still, 3 s: a smoke run of a minute)
    ... --sizes 1080p,4k --senders host-tick,ffmpeg-420 --contents moving --seconds 10
"""
import argparse
import csv
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import (clock_ms, free_port, start_demo_editor, start_view,  # noqa: E402
                      start_window_host, start_xvfb, stop)
from procstat import cpu_seconds, peak_rss_mb  # noqa: E402

SIZES = {"720p": (1280, 720), "1080p": (1920, 1080), "1440p": (2560, 1440), "4k": (3840, 2160)}
SENDERS = ["host-tick", "host-content", "ffmpeg", "ffmpeg-420", "ffmpeg-420-fit", "gstreamer"]
# The host's stream is at most this size; ffmpeg-420-fit scales into it.
STREAM_BOX = (1920, 1080)
CONTENTS = {"moving": ([], True), "still": ([], False), "detailed": (["--detailed"], True),
            "detailed-still": (["--detailed"], False)}
GST_ELEMENTS = ("ximagesrc", "videoconvert", "x264enc", "matroskamux", "tcpclientsink")

parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
parser.add_argument("--build", default="build/release")
parser.add_argument("--out", default="build/matrix-bench")
parser.add_argument("--sizes", default=",".join(SIZES))
parser.add_argument("--senders", default=",".join(SENDERS))
parser.add_argument("--contents", default="moving,still,detailed")
parser.add_argument("--seconds", type=float, default=10, help="measured seconds per cell")
parser.add_argument("--warmup", type=float, default=2, help="seconds before measuring")
parser.add_argument("--rounds", type=int, default=1,
                    help="repeat the matrix, senders in reverse order every other round; "
                         "the tables give each figure's median over rounds")
parser.add_argument("--bitrate", default="5M", help="the peers' target rate")
# Just off 30, so that the phase between drawing and a 30 Hz capture sweeps (run.py).
parser.add_argument("--editor-fps", default="29.5")
parser.add_argument("--from-json", metavar="MATRIX_JSON",
                    help="no run: write the tables and the plot again from an earlier matrix.json")
parser.add_argument("--quick", action="store_true",
                    help="1080p, moving and still, 3 s cells: a smoke run")
args = parser.parse_args()
if args.quick:
    args.sizes, args.contents, args.seconds, args.warmup = "1080p", "moving,still", 3, 1.5

build = args.build
sizes = [s.strip().lower() for s in args.sizes.split(",") if s.strip()]
senders = [s.strip() for s in args.senders.split(",") if s.strip()]
contents = [c.strip() for c in args.contents.split(",") if c.strip()]
for name, known, what in ((sizes, SIZES, "size"), (senders, SENDERS, "sender"),
                          (contents, CONTENTS, "content")):
    unknown = [n for n in name if n not in known]
    if unknown:
        sys.exit(f"unknown {what} {', '.join(unknown)}; known: {', '.join(known)}")
os.makedirs(f"{args.out}/cells", exist_ok=True)
kbit = int(float(args.bitrate.rstrip("Mm")) * 1000) if args.bitrate[-1] in "Mm" else \
    int(float(args.bitrate.rstrip("kK")))


def missing_reason(sender):
    """Why a sender cannot run here, or None."""
    if sender.startswith("host"):
        for path in ("VORNEMonitorHost/vorne-monitor", "tools/vorne-view/vorne-view"):
            if not os.access(f"{build}/{path}", os.X_OK):
                return f"{build}/{path} not built"
        return None
    if not os.access(f"{build}/bench/latency/vorne-clock-reader", os.X_OK):
        return f"{build}/bench/latency/vorne-clock-reader not built"
    if sender.startswith("ffmpeg"):
        return None if shutil.which("ffmpeg") else "ffmpeg not installed"
    if not shutil.which("gst-launch-1.0") or not shutil.which("gst-inspect-1.0"):
        return "gst-launch-1.0 not installed (gstreamer1.0-tools, scripts/deps/bench.txt)"
    for element in GST_ELEMENTS:
        if subprocess.run(["gst-inspect-1.0", element], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            return f"GStreamer element {element} missing (x264enc: gstreamer1.0-plugins-ugly)"
    return None


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


class Meter:
    """CPU of the sender and of the X server over the measured window."""

    def __init__(self, sender_pid, server_pid):
        self.pids = (sender_pid, server_pid)

    def __enter__(self):
        self.cpu0 = [cpu_seconds(p) for p in self.pids]
        self.t0, self.m0 = clock_ms(), time.monotonic()
        self.load0 = os.getloadavg()[0]
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.cpu = [cpu_seconds(p) - c for p, c in zip(self.pids, self.cpu0)]
            self.t1, self.span = clock_ms(), time.monotonic() - self.m0
            self.rss = peak_rss_mb(self.pids[0])
            self.load1 = os.getloadavg()[0]


def peer_command(sender, display, rect, port, seconds):
    x, y, w, h = rect
    if sender == "gstreamer":
        return ["gst-launch-1.0", "-q", "-e", "ximagesrc", f"display-name={display}",
                f"startx={x}", f"starty={y}", f"endx={x + w - 1}", f"endy={y + h - 1}",
                "use-damage=false", "show-pointer=false", f"num-buffers={int(seconds * 30)}",
                "!", "video/x-raw,framerate=30/1", "!", "videoconvert", "!",
                "video/x-raw,format=I420", "!", "x264enc", "tune=zerolatency",
                "speed-preset=ultrafast", f"bitrate={kbit}", "key-int-max=30", "bframes=0",
                "vbv-buf-capacity=1000", "!", "matroskamux", "streamable=true", "!",
                "tcpclientsink", "host=127.0.0.1", f"port={port}", "sync=false"]
    # As bench/latency/run.py types it; the fairer peer adds 4:2:0 and four threads.
    fair = ["-pix_fmt", "yuv420p", "-threads", "4"] if sender.startswith("ffmpeg-420") else []
    if sender == "ffmpeg-420-fit":
        scale = min(STREAM_BOX[0] / w, STREAM_BOX[1] / h)
        fair += ["-vf", f"scale={int(w * scale) // 2 * 2}:{int(h * scale) // 2 * 2}:flags=bilinear"]
    return ["ffmpeg", "-hide_banner", "-nostats", "-f", "x11grab", "-framerate", "30",
            "-video_size", f"{w}x{h}", "-i", f"{display}+{x},{y}", "-t", str(seconds),
            "-c:v", "libx264", *fair, "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
            "-g", "30", "-b:v", args.bitrate, "-maxrate", args.bitrate, "-bufsize", args.bitrate,
            "-flush_packets", "1", "-f", "nut", f"tcp://127.0.0.1:{port}"]


def measure(sender, editor, window, rect, moving, env, display, server_pid, csv_path, log_path):
    """Runs one sender with its client on the editor's window; returns the Meter."""
    port = free_port()
    total = args.warmup + args.seconds + 1.5
    freeze = (lambda: editor.send_signal(signal.SIGSTOP)) if not moving else (lambda: None)
    log = open(log_path, "w")
    if sender.startswith("host"):
        sending = start_window_host(build, window, port, "Matrix Bench", env,
                                    stderr=log, pacing=sender.split("-", 1)[1])
        try:
            time.sleep(1.5)
            client = start_view(build, port, total, csv_path, stdout=log, stderr=log)
            time.sleep(args.warmup)
            freeze()
            with Meter(sending.pid, server_pid) as meter:
                time.sleep(args.seconds)
            client.wait(timeout=total + 20)
        finally:
            stop(sending)
        return meter
    fmt = "matroska" if sender == "gstreamer" else "nut"
    client = subprocess.Popen(
        [f"{build}/bench/latency/vorne-clock-reader", str(port), csv_path, str(total + 15), fmt],
        stdout=log, stderr=log)
    try:
        time.sleep(0.5)
        sending = subprocess.Popen(peer_command(sender, display, rect, port, total), env=env,
                                   stdout=log, stderr=log)
        try:
            time.sleep(args.warmup)
            freeze()
            with Meter(sending.pid, server_pid) as meter:
                time.sleep(args.seconds)
            sending.wait(timeout=total + 30)
        finally:
            stop(sending)
        client.wait(timeout=30)
    finally:
        stop(client)
    return meter


def applies(sender, size):
    width, height = SIZES[size]
    return sender != "ffmpeg-420-fit" or width > STREAM_BOX[0] or height > STREAM_BOX[1]


def one_cell(sender, size, content, server_pid, display, env, tag):
    width, height = SIZES[size]
    extra, moving = CONTENTS[content]
    editor, window, rect = start_demo_editor(
        build, ["resolve", "--primary", "--clock", "--fps", args.editor_fps, "--size",
                f"{width}x{height}", "--position", "0,0", *extra], env, with_rect=True)
    csv_path = f"{args.out}/cells/{tag}.csv"
    try:
        meter = measure(sender, editor, window, rect, moving, env, display, server_pid, csv_path,
                        f"{args.out}/cells/{tag}.log")
    finally:
        editor.send_signal(signal.SIGCONT)
        stop(editor)
    rows = list(csv.DictReader(open(csv_path))) if os.path.exists(csv_path) else []
    seen, fresh, packets, unread = set(), [], 0, 0
    for r in rows:
        inside = meter.t0 <= float(r["clock_ms"]) < meter.t1
        packets += inside
        if not r["latency_ms"]:
            unread += inside
            continue
        if r["stamp_ms"] not in seen:
            seen.add(r["stamp_ms"])
            if inside:
                fresh.append(float(r["latency_ms"]))
    sender_cpu, x_cpu = meter.cpu
    per_frame = 1000 / packets if packets else None
    return {
        "size": size, "content": content, "sender": sender, "seconds": meter.span,
        "drawn": float(args.editor_fps) * meter.span if moving else 0,
        "new_pictures": len(fresh), "sent": packets, "unread": unread,
        "sender_cpu_ms_per_frame": sender_cpu * per_frame if per_frame else None,
        "x_cpu_ms_per_frame": x_cpu * per_frame if per_frame else None,
        "sender_cpu_ms_per_s": sender_cpu / meter.span * 1000,
        "x_cpu_ms_per_s": x_cpu / meter.span * 1000,
        "latency_median_ms": quantile(fresh, 0.5) if moving else None,
        "latency_p99_ms": quantile(fresh, 0.99) if moving else None,
        "peak_rss_mb": meter.rss, "load_1m": (meter.load0 + meter.load1) / 2,
    }


FIELDS = ["size", "content", "sender", "seconds", "drawn", "new_pictures", "sent", "unread",
          "sender_cpu_ms_per_frame", "x_cpu_ms_per_frame", "sender_cpu_ms_per_s",
          "x_cpu_ms_per_s", "latency_median_ms", "latency_p99_ms", "peak_rss_mb", "load_1m"]

if args.from_json:
    # Only the tables and the plot again, from an earlier run's figures.
    earlier = json.load(open(args.from_json))
    cells, skipped, failures = earlier["cells"], earlier["skipped"], earlier["failures"]
    machine, settings = earlier["machine"], earlier["settings"]
    sizes = [z for z in SIZES if any(c["size"] == z for c in cells)]
    contents = [k for k in CONTENTS if any(c["content"] == k for c in cells)]
    runnable = [s for s in SENDERS if any(c["sender"] == s for c in cells)]
    args.editor_fps = str(settings["editor_fps"])
else:
    skipped = {}
    for sender in senders:
        reason = missing_reason(sender)
        if reason:
            print(f"skipping {sender}: {reason}", flush=True)
            skipped[sender] = reason
    runnable = [s for s in senders if s not in skipped]

    widest = max(SIZES[s][0] for s in sizes), max(SIZES[s][1] for s in sizes)
    server, display = start_xvfb(*widest)
    env = dict(os.environ, DISPLAY=display)
    print(f"Xvfb {widest[0]}x{widest[1]} on {display} (pid {server.pid}); "
          f"{sum(applies(s, z) for s in runnable for z in sizes) * len(contents) * args.rounds}"
          " cells of "
          f"{args.seconds:g} s", flush=True)
    cells, failures = [], []
    started = time.time()
    try:
        for round_ in range(args.rounds):
            order = runnable if round_ % 2 == 0 else runnable[::-1]
            for size in sizes:
                for content in contents:
                    for sender in (s for s in order if applies(s, size)):
                        tag = f"r{round_}-{size}-{content}-{sender}"
                        try:
                            cell = one_cell(sender, size, content, server.pid, display, env, tag)
                        except Exception as error:  # one broken cell must not end the matrix
                            print(f"{tag}: failed: {error!r} (see {args.out}/cells/{tag}.log)",
                                  flush=True)
                            failures.append({"cell": tag, "error": repr(error)})
                            continue
                        cell["round"] = round_
                        cells.append(cell)
                        print(json.dumps(cell), flush=True)
    finally:
        stop(server)


def combined(size, content, sender):
    """The cell's figures, each the median over rounds."""
    runs = [c for c in cells if (c["size"], c["content"], c["sender"]) == (size, content, sender)]
    if not runs:
        return None
    out = dict(runs[0])
    for key in FIELDS[3:]:
        values = [r[key] for r in runs if r[key] is not None]
        out[key] = statistics.median(values) if values else None
    out["rounds"] = len(runs)
    return out


table = [c for c in (combined(z, k, s) for z in sizes for k in contents for s in runnable) if c]
with open(f"{args.out}/matrix.csv", "w", newline="") as f:
    writer = csv.DictWriter(f, fieldnames=["round", *FIELDS])
    writer.writeheader()
    for c in cells:
        writer.writerow({k: c.get(k) for k in ["round", *FIELDS]})
if not args.from_json:
    machine = {
        "nproc": os.cpu_count(),
        "cpu": next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                     if l.startswith("model name")), "?"),
        "load_average_1m_at_end": os.getloadavg()[0], "minutes": (time.time() - started) / 60,
    }
    settings = {"seconds": args.seconds, "warmup": args.warmup, "rounds": args.rounds,
                "editor_fps": float(args.editor_fps), "bitrate": args.bitrate,
                "xvfb": f"{widest[0]}x{widest[1]}x24", "command": " ".join(sys.argv)}
json.dump({"cells": cells, "table": table, "skipped": skipped, "failures": failures,
           "machine": machine, "settings": settings},
          open(f"{args.out}/matrix.json", "w"), indent=2)


def fmt(value, digits=1):
    return "—" if value is None else f"{value:.{digits}f}"


def cell_of(size, content, sender):
    return next((c for c in table if (c["size"], c["content"], c["sender"]) ==
                 (size, content, sender)), None)


def pivot(title, row_contents, text):
    """A table with a row per content and sender, a column per size; text(cell) fills it."""
    out = [f"\n**{title}**\n", "| content | sender | " + " | ".join(sizes) + " |",
           "|---|---|" + "---|" * len(sizes)]
    for content in row_contents:
        for sender in runnable:
            row = [text(cell_of(z, content, sender), z, content, sender) for z in sizes]
            out.append(f"| {content} | {sender} | " + " | ".join(row) + " |")
    return out


moving_contents = [k for k in contents if CONTENTS[k][1]]
still_contents = [k for k in contents if not CONTENTS[k][1]]
peers = [s for s in runnable if not s.startswith("host")]


def still_of(content):
    """The moving content a still one is the frozen picture of."""
    return "moving" if content == "still" else content.removesuffix("-still")


lines = []
lines += pivot("CPU per frame, sender / X server (ms)", moving_contents,
               lambda c, *_: f"{fmt(c['sender_cpu_ms_per_frame'], 2)} / "
                             f"{fmt(c['x_cpu_ms_per_frame'], 2)}" if c else "—")
if "host-tick" in runnable and peers:
    lines += ["\n**host-tick's CPU per frame over each peer's (sender only; with the X "
              "server's in brackets)**\n",
              "| content | peer | " + " | ".join(sizes) + " |", "|---|---|" + "---|" * len(sizes)]
    for content in moving_contents:
        for peer in peers:
            row = []
            for z in sizes:
                h, p_ = cell_of(z, content, "host-tick"), cell_of(z, content, peer)
                if not h or not p_ or not p_["sender_cpu_ms_per_frame"]:
                    row.append("—")
                    continue
                both = ((h["sender_cpu_ms_per_frame"] + h["x_cpu_ms_per_frame"]) /
                        (p_["sender_cpu_ms_per_frame"] + p_["x_cpu_ms_per_frame"]))
                row.append(f"{h['sender_cpu_ms_per_frame'] / p_['sender_cpu_ms_per_frame']:.2f}"
                           f" ({both:.2f})")
            lines.append(f"| {content} | {peer} | " + " | ".join(row) + " |")
lines += pivot("Latency of new pictures, median / p99 (ms)", moving_contents,
               lambda c, *_: f"{fmt(c['latency_median_ms'])} / {fmt(c['latency_p99_ms'])}"
               if c else "—")
lines += pivot("Pictures drawn / new / sent", moving_contents,
               lambda c, *_: f"{c['drawn']:.0f} / {c['new_pictures']:.0f} / {c['sent']:.0f}"
               if c else "—")


def still_text(c, size, content, sender):
    if not c:
        return "—"
    moving = cell_of(size, still_of(content), sender)
    ratio = (f" ({c['sender_cpu_ms_per_s'] / moving['sender_cpu_ms_per_s']:.2f})"
             if moving and moving["sender_cpu_ms_per_s"] else "")
    return f"{fmt(c['sender_cpu_ms_per_s'], 0)} / {fmt(c['x_cpu_ms_per_s'], 0)}{ratio}"


lines += pivot("Still: CPU per second, sender / X server (ms), and the sender's ratio to the "
               "same picture moving", still_contents, still_text)
lines += pivot("Peak RSS of the sender (MB)", contents,
               lambda c, *_: fmt(c["peak_rss_mb"], 0) if c else "—")
lines += ["\n### Every cell"]
for content in contents:
    _, moving = CONTENTS[content]
    lines += [f"\n**{content}**\n",
              "| size | sender | CPU/frame sender | CPU/frame X server | CPU ms/s sender / X "
              "| latency median / p99 | drawn / new / sent | peak RSS |",
              "|---|---|---|---|---|---|---|---|"]
    for c in (c for c in table if c["content"] == content):
        latency = (f"{fmt(c['latency_median_ms'])} / {fmt(c['latency_p99_ms'])} ms"
                   if moving else "—")
        lines.append(
            f"| {c['size']} | {c['sender']} | {fmt(c['sender_cpu_ms_per_frame'], 2)} ms "
            f"| {fmt(c['x_cpu_ms_per_frame'], 2)} ms "
            f"| {fmt(c['sender_cpu_ms_per_s'], 0)} / {fmt(c['x_cpu_ms_per_s'], 0)} "
            f"| {latency} | {c['drawn']:.0f} / {c['new_pictures']:.0f} / {c['sent']:.0f} "
            f"| {fmt(c['peak_rss_mb'], 0)} MB |")
lines.append(f"\nmachine: {machine}; settings: {settings}")
if skipped:
    lines.append(f"skipped: {skipped}")
if failures:
    lines.append(f"failed cells: {failures}")
open(f"{args.out}/matrix.md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("no plot: install python3-matplotlib (scripts/deps/bench.txt)")

panels = [(k, "sender_cpu_ms_per_frame", "x_cpu_ms_per_frame", "CPU per frame (ms)")
          for k in contents if CONTENTS[k][1]]
panels += [(k, "sender_cpu_ms_per_s", "x_cpu_ms_per_s", "CPU per second (ms)")
           for k in contents if not CONTENTS[k][1]]
panels += [(k, "latency_median_ms", "latency_p99_ms", "latency, new pictures (ms)")
           for k in contents if CONTENTS[k][1]]
columns = min(3, len(panels)) or 1
rows_ = (len(panels) + columns - 1) // columns or 1
fig, axes = plt.subplots(rows_, columns, figsize=(4.2 * columns, 3.2 * rows_), dpi=80,
                         squeeze=False)
colours = dict(zip(SENDERS, ["#1f77b4", "#17becf", "#d62728", "#ff7f0e", "#ffbb78",
                             "#2ca02c"]))
width = 0.8 / max(len(runnable), 1)
for ax, (content, key, second, label) in zip(axes.flat, panels):
    for i, sender in enumerate(runnable):
        xs, first, extra = [], [], []
        for j, size in enumerate(sizes):
            c = next((c for c in table if (c["size"], c["content"], c["sender"]) ==
                      (size, content, sender)), None)
            if c and c[key] is not None:
                xs.append(j + (i - (len(runnable) - 1) / 2) * width)
                first.append(c[key])
                extra.append(c[second] or 0)
        if key == "latency_median_ms":
            # The bar is the median, the tick above it the p99.
            ax.bar(xs, first, width, color=colours[sender], label=sender)
            ax.scatter(xs, extra, marker="_", color="black", s=40, zorder=3)
        else:
            # The sender's CPU with the X server's stacked on it, lighter.
            ax.bar(xs, first, width, color=colours[sender], label=sender)
            ax.bar(xs, extra, width, bottom=first, color=colours[sender], alpha=0.35)
    ax.set_xticks(range(len(sizes)), sizes)
    ax.set_title(f"{content}: {label}", fontsize=9)
    ax.tick_params(labelsize=8)
for ax in list(axes.flat)[len(panels):]:
    ax.axis("off")
axes.flat[0].legend(fontsize=7, loc="upper left")
fig.suptitle("Light: the X server's share on top; black tick: p99. "
             f"Content drawn at {args.editor_fps} fps, senders at 30 fps, Xvfb, loopback",
             fontsize=9)
fig.tight_layout()
fig.savefig(f"{args.out}/matrix.png")
print(f"wrote {args.out}/matrix.{{csv,json,md,png}}")
