#!/usr/bin/python3
"""Screen-to-client latency, CPU per delivered frame and peak memory, end to end on a
private X server, of the host against the pipeline a Linux user would reach for instead:

  (a) vorne-monitor --headless capturing the demo editor, vorne-view --latency as client;
  (b) ffmpeg -f x11grab ... -c:v libx264 -preset ultrafast -tune zerolatency, sending NUT
      over loopback TCP to vorne-clock-reader (libavcodec, low delay).

Both see the same moving 1920x1080 picture (vorne-demo-editor resolve --primary --clock,
full screen on the test Xvfb), one after the other in the same run, and both clients read
the same clock stamp with the same code. Then (c) vorne-screen-probe reads the stamp
straight back from the X server: the floor under both. Writes host.csv, ffmpeg.csv,
screen.csv, summary.json and latency.png to OUT. Runs inside the private test environment:

    bash scripts/with-test-env.sh /usr/bin/python3 bench/latency/run.py [--build B] [--seconds S] [--out DIR]
"""
import argparse
import csv
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import (free_port, start_demo_editor, start_view, start_window_host, stop,  # noqa: E402
                      test_display_env, xvfb_pid)
from procstat import cpu_seconds, peak_rss_mb  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--build", default="build/release")
parser.add_argument("--seconds", type=float, default=30)
parser.add_argument("--out", default="build/latency-bench")
parser.add_argument("--bitrate", default="5M", help="ffmpeg's target rate (-b:v)")
# The editor and both senders tick at 30 Hz on steady clocks, so the phase between drawing
# and capture, worth up to a frame interval of latency, stays what it was at the start of
# a run. A rate just off 30 (29.5: the phase sweeps a full interval every 2 s) averages it.
parser.add_argument("--editor-fps", default="30", help="the demo editor's drawing rate")
args = parser.parse_args()

display, env = test_display_env()
os.makedirs(args.out, exist_ok=True)
build = args.build


def summary_line(text):
    m = re.search(r"latency read=(\d+) unread=(\d+) median=([\d.]+) p90=([\d.]+) p99=([\d.]+)",
                  text)
    if not m:
        return None
    read, unread = int(m.group(1)), int(m.group(2))
    return {"read": read, "unread": unread, "median_ms": float(m.group(3)),
            "p90_ms": float(m.group(4)), "p99_ms": float(m.group(5))}


server = xvfb_pid()
editor, window, rect = start_demo_editor(
    build, ["resolve", "--primary", "--clock", "--fps", args.editor_fps], env, with_rect=True)

results = {}
try:
    # (a) The host and vorne-view.
    port = free_port()
    host = start_window_host(build, window, port, "Bench Host", env)
    time.sleep(1.5)
    host_cpu0 = cpu_seconds(host.pid)
    x_cpu0 = cpu_seconds(server) if server else 0
    view = start_view(build, port, args.seconds, f"{args.out}/host.csv",
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    view_out, view_err = view.communicate()
    host_cpu = cpu_seconds(host.pid) - host_cpu0
    x_cpu_host = (cpu_seconds(server) - x_cpu0) if server else None
    host_rss = peak_rss_mb(host.pid)
    stop(host)
    a = summary_line(view_out)
    if view.returncode != 0 or not a:
        sys.exit("vorne-view failed:\n" + view_out[-2000:] + view_err[-2000:])
    a.update(cpu_s=host_cpu, x_server_cpu_s=x_cpu_host, peak_rss_mb=host_rss)
    results["host"] = a

    # (b) ffmpeg and its reader, on the same picture rectangle.
    port = free_port()
    reader = subprocess.Popen(
        [f"{build}/bench/latency/vorne-clock-reader", str(port), f"{args.out}/ffmpeg.csv",
         str(args.seconds + 10)], stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    x, y, w, h = rect
    x_cpu0 = cpu_seconds(server) if server else 0
    ffmpeg = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-stats_period", "2", "-f", "x11grab", "-framerate", "30",
         "-video_size", f"{w}x{h}", "-i", f"{display}+{x},{y}", "-t", str(args.seconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
         "-g", "30", "-b:v", args.bitrate, "-maxrate", args.bitrate, "-bufsize", args.bitrate,
         "-flush_packets", "1", "-f", "nut", f"tcp://127.0.0.1:{port}"],
        env=env, stdout=subprocess.DEVNULL, stderr=open(f"{args.out}/ffmpeg.log", "w"))
    # Its CPU is read from /proc just before it exits: poll until only the tail is left.
    ffmpeg_cpu = 0
    while ffmpeg.poll() is None:
        try:
            ffmpeg_cpu = cpu_seconds(ffmpeg.pid)
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.1)
    x_cpu_ffmpeg = (cpu_seconds(server) - x_cpu0) if server else None
    reader_out, _ = reader.communicate(timeout=30)
    b = summary_line(reader_out)
    if ffmpeg.returncode != 0 or not b:
        sys.exit("ffmpeg pipeline failed:\n" + open(f"{args.out}/ffmpeg.log").read()[-2000:] +
                 reader_out)
    b.update(cpu_s=ffmpeg_cpu, x_server_cpu_s=x_cpu_ffmpeg)
    results["ffmpeg"] = b

    # (c) The floor: the stamp read straight back from the X server.
    probe = subprocess.run(
        [f"{build}/bench/latency/vorne-screen-probe", str(x), str(y), str(w), str(h),
         str(min(args.seconds, 10)), f"{args.out}/screen.csv"],
        env=env, capture_output=True, text=True)
    results["screen"] = summary_line(probe.stdout)
finally:
    stop(editor)

for name in ("host", "ffmpeg"):
    r = results[name]
    r["cpu_ms_per_frame"] = r["cpu_s"] / max(r["read"] + r["unread"], 1) * 1000
    if r["x_server_cpu_s"] is not None:
        r["x_server_cpu_ms_per_frame"] = r["x_server_cpu_s"] / max(r["read"] + r["unread"], 1) * 1000
def median(values):
    values = sorted(values)
    return values[(len(values) - 1) // 2] if values else None


# Where the time goes: the host's timed video gives each frame's age from the encoder's
# hand-over to its arrival (same uptime clock), the clients time their decoding.
for name in ("host", "ffmpeg"):
    rows = [row for row in csv.DictReader(open(f"{args.out}/{name}.csv")) if row["latency_ms"]]
    split = {"decode_ms": median([float(r["decode_ms"]) for r in rows if r["decode_ms"]])}
    aged = [r for r in rows if r["frame_age_ms"] and r["decode_ms"]]
    if aged:
        split["encoder_to_arrival_ms"] = median([float(r["frame_age_ms"]) for r in aged])
        split["screen_to_encoder_ms"] = median(
            [float(r["latency_ms"]) - float(r["frame_age_ms"]) - float(r["decode_ms"]) for r in aged])
    results[name]["split"] = split
    # A picture the sender sent again (the editor had drawn nothing new by its tick) shows
    # an older stamp; the first sighting of each stamp is the latency of a new picture.
    seen, fresh = set(), []
    for r in rows:
        if r["stamp_ms"] not in seen:
            seen.add(r["stamp_ms"])
            fresh.append(float(r["latency_ms"]))
    fresh.sort()
    results[name]["new_pictures"] = {
        "count": len(fresh),
        **{f"{k}_ms": fresh[min(len(fresh) - 1, int(q * len(fresh)))] if fresh else None
           for k, q in (("median", 0.5), ("p90", 0.9), ("p99", 0.99))}}

results["cpu_ratio_host_to_ffmpeg"] = (results["host"]["cpu_ms_per_frame"] /
                                       results["ffmpeg"]["cpu_ms_per_frame"])
results["seconds"] = args.seconds
results["editor_fps"] = float(args.editor_fps)
results["picture"] = f"{rect[2]}x{rect[3]}"
results["machine"] = {"nproc": os.cpu_count(), "cpu": next(
    (l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?"),
    "load_average_1m_at_end": os.getloadavg()[0]}
json.dump(results, open(f"{args.out}/summary.json", "w"), indent=2)

for name, label in (("host", "host + vorne-view"), ("ffmpeg", "ffmpeg x11grab + libx264")):
    r = results[name]
    print(f"{label}: {r['read']} pictures read ({r['unread']} unread), latency median "
          f"{r['median_ms']:.1f} ms, p90 {r['p90_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms; "
          f"{r['cpu_ms_per_frame']:.2f} ms CPU per delivered frame"
          + (f" (X server {r['x_server_cpu_ms_per_frame']:.2f} ms)" if "x_server_cpu_ms_per_frame" in r else ""))
if results.get("screen"):
    r = results["screen"]
    print(f"floor, stamp readable from the X server: median {r['median_ms']:.1f} ms, "
          f"p99 {r['p99_ms']:.1f} ms ({r['read']} stamps)")
for name in ("host", "ffmpeg"):
    print(f"{name} medians: " + ", ".join(f"{k} {v:.1f}" for k, v in results[name]["split"].items()
                                            if v is not None))
for name in ("host", "ffmpeg"):
    n = results[name]["new_pictures"]
    if n["count"]:
        print(f"{name} new pictures only: {n['count']}, median {n['median_ms']:.1f} ms, "
              f"p90 {n['p90_ms']:.1f} ms, p99 {n['p99_ms']:.1f} ms")
print(f"host peak RSS {results['host']['peak_rss_mb']:.0f} MB")
print(f"ratio host/ffmpeg CPU per delivered frame: {results['cpu_ratio_host_to_ffmpeg']:.2f}")

try:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    sys.exit("no plot: install python3-matplotlib (scripts/deps/bench.txt)")
fig, ax = plt.subplots(figsize=(10, 4.5), dpi=100)
for name, label in (("host", "VORNE host → vorne-view"), ("ffmpeg", "ffmpeg x11grab + libx264 → reader")):
    rows = [row for row in csv.DictReader(open(f"{args.out}/{name}.csv")) if row["latency_ms"]]
    if not rows:
        continue
    t0 = float(rows[0]["clock_ms"])
    ax.plot([(float(r["clock_ms"]) - t0) / 1000 for r in rows],
            [float(r["latency_ms"]) for r in rows], linewidth=0.8,
            label=f"{label} (median {results[name]['median_ms']:.0f} ms, p99 {results[name]['p99_ms']:.0f} ms)")
ax.axhline(35, color="grey", linestyle="--", linewidth=0.8)
ax.axhline(60, color="grey", linestyle=":", linewidth=0.8)
ax.set_xlabel("seconds into the run")
ax.set_ylabel("screen-to-client latency (ms)")
ax.set_title(f"{results['picture']} drawn at {args.editor_fps} fps, sent at 30 fps, Xvfb, loopback; "
             "dashed: 35 ms median target, dotted: 60 ms p99", fontsize=10)
ax.set_ylim(bottom=0)
ax.legend(loc="upper right", fontsize=8)
fig.tight_layout()
fig.savefig(f"{args.out}/latency.png")
print(f"wrote {args.out}/latency.png")
