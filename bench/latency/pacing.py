#!/usr/bin/python3
"""The host's two pacings side by side in one run: --pacing tick (a picture every 1/30 s)
against --pacing content (each picture as it is drawn, at most 30 a second, a repeat after
100 ms without one), on the demo editor (resolve --primary --clock, 1920x1080 on the test
Xvfb) drawing at several rates. Per rate and pacing, alternating, ROUNDS times:

  - latency of new pictures (first sighting of each clock stamp at vorne-view), median/p99;
  - pictures drawn (rate x seconds), new pictures and packets sent;
  - host CPU per packet and per new picture, X server CPU per new picture;
  - judder: the spread of the intervals between new pictures at the client (standard
    deviation, and p1..p99), against the ideal 1000/fps ms.

Writes OUT/pacing.json and prints a Markdown table. Runs inside the test environment:

    bash scripts/with-test-env.sh /usr/bin/python3 bench/latency/pacing.py [--build B] [--seconds S]
"""
import argparse
import csv
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import (free_port, start_demo_editor, start_view, start_window_host, stop,  # noqa: E402
                      test_display_env, xvfb_pid)
from procstat import cpu_seconds  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--build", default="build/release")
parser.add_argument("--seconds", type=float, default=15)
parser.add_argument("--rounds", type=int, default=1)
parser.add_argument("--fps", default="24,25,29.5,29.97,30")
parser.add_argument("--out", default="build/pacing-bench")
args = parser.parse_args()

display, env = test_display_env()
os.makedirs(args.out, exist_ok=True)
build = args.build


def quantile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else None


def one_run(fps, pacing, tag):
    server = xvfb_pid()
    editor, window, _ = start_demo_editor(
        build, ["resolve", "--primary", "--clock", "--fps", fps], env, with_rect=True)
    try:
        port = free_port()
        host = start_window_host(build, window, port, "Pacing Bench", env, pacing=pacing)
        time.sleep(1.5)
        csv_path = f"{args.out}/{tag}.csv"
        view = start_view(build, port, args.seconds + 2, csv_path,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The first two seconds connect and warm up; CPU is counted over the rest only, and
        # so are the rows of the client's table.
        time.sleep(2)
        host_cpu0, x_cpu0 = cpu_seconds(host.pid), (cpu_seconds(server) if server else 0)
        t0 = time.monotonic()
        time.sleep(args.seconds)
        host_cpu = cpu_seconds(host.pid) - host_cpu0
        x_cpu = (cpu_seconds(server) - x_cpu0) if server else None
        span = time.monotonic() - t0
        view.communicate(timeout=30)
        stop(host)
    finally:
        stop(editor)
    rows = [r for r in csv.DictReader(open(csv_path)) if r["latency_ms"]]
    if not rows:
        sys.exit(f"{tag}: vorne-view read no stamped picture")
    start = float(rows[0]["clock_ms"]) + 2000
    rows = [r for r in rows if start <= float(r["clock_ms"]) < start + span * 1000]
    seen, fresh, arrivals = set(), [], []
    for r in rows:
        if r["stamp_ms"] not in seen:
            seen.add(r["stamp_ms"])
            fresh.append(float(r["latency_ms"]))
            arrivals.append(float(r["clock_ms"]))
    intervals = [b - a for a, b in zip(arrivals, arrivals[1:])]
    return {
        "fps": float(fps), "pacing": pacing, "seconds": span,
        "drawn": float(fps) * span, "new_pictures": len(fresh), "packets": len(rows),
        "latency_median_ms": quantile(fresh, 0.5), "latency_p99_ms": quantile(fresh, 0.99),
        "host_cpu_ms_per_packet": host_cpu / max(len(rows), 1) * 1000,
        "host_cpu_ms_per_new_picture": host_cpu / max(len(fresh), 1) * 1000,
        "host_cpu_ms_per_s": host_cpu / span * 1000,
        "x_cpu_ms_per_new_picture": (x_cpu / max(len(fresh), 1) * 1000) if x_cpu is not None else None,
        "judder_stdev_ms": statistics.pstdev(intervals) if len(intervals) > 1 else None,
        "interval_p1_ms": quantile(intervals, 0.01), "interval_p99_ms": quantile(intervals, 0.99),
        "ideal_interval_ms": 1000 / float(fps),
    }


results = []
for round_ in range(args.rounds):
    for fps in args.fps.split(","):
        # Alternating, so that a change of the machine's load hits both pacings.
        order = ("tick", "content") if round_ % 2 == 0 else ("content", "tick")
        for pacing in order:
            r = one_run(fps, pacing, f"r{round_}-{fps}-{pacing}")
            r["round"] = round_
            results.append(r)
            print(json.dumps(r), flush=True)

meta = {"nproc": os.cpu_count(), "load_average_1m_at_end": os.getloadavg()[0],
        "seconds": args.seconds, "rounds": args.rounds}
json.dump({"runs": results, "machine": meta}, open(f"{args.out}/pacing.json", "w"), indent=2)

print("\n| content fps | pacing | latency median / p99 (ms) | drawn / new pictures / packets "
      "| host CPU ms per packet / per new picture / per s | X CPU ms per new picture "
      "| intervals stdev, p1–p99 (ms) |")
print("|---|---|---|---|---|---|---|")
for r in results:
    x = f"{r['x_cpu_ms_per_new_picture']:.2f}" if r["x_cpu_ms_per_new_picture"] is not None else "—"
    print(f"| {r['fps']:g} | {r['pacing']} | {r['latency_median_ms']:.1f} / {r['latency_p99_ms']:.1f} "
          f"| {r['drawn']:.0f} / {r['new_pictures']} / {r['packets']} "
          f"| {r['host_cpu_ms_per_packet']:.2f} / {r['host_cpu_ms_per_new_picture']:.2f} / "
          f"{r['host_cpu_ms_per_s']:.0f} | {x} "
          f"| {r['judder_stdev_ms']:.1f}, {r['interval_p1_ms']:.1f}–{r['interval_p99_ms']:.1f} |")
print(f"\nmachine: {meta}")
