#!/usr/bin/env python3
"""What the X server spends per frame on each way of reading a window, in one run on one
private Xvfb (1920x1080x24, Composite) with a full-screen vorne-demo-editor window drawing
at 30 fps:

  - host       platform_capture_cost --mode window: the host's grabber (Composite + MIT-SHM)
  - composite  platform_read_source: the window redirected, its pixmap read with MIT-SHM
  - redirect   the window redirected, nothing read
  - root       the same area read from the root with MIT-SHM, the window not redirected
  - none       nothing reads

Each is measured for the same time, in alternating order over ROUNDS rounds; the server's
CPU (from /proc) is divided by the frames the editor drew in that time. Prints a table with
the reader's own time and CPU per read, and the server's ms per frame against `none`.

  bench/platform/root_vs_composite.py BUILD_DIR [--seconds 8] [--rounds 3]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import start_xvfb  # noqa: E402
from procstat import cpu_seconds as cpu_of  # noqa: E402

MODES = ("none", "root", "composite", "redirect", "host")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--fps", type=float, default=30)
    args = parser.parse_args()
    demo_path = os.path.join(args.build_dir, "tools/vorne-demo-editor/vorne-demo-editor")
    reader = os.path.join(args.build_dir, "bench/platform/platform_read_source")
    host = os.path.join(args.build_dir, "bench/platform/platform_capture_cost")

    xvfb, display = start_xvfb(1920, 1080)
    demo = None
    try:
        demo = subprocess.Popen([demo_path, "resolve", "--primary", "--display", display,
                                 "--fps", str(args.fps)], stdout=subprocess.PIPE, text=True)
        line = demo.stdout.readline().strip()
        if not line.startswith("window="):
            sys.exit(f"root_vs_composite: demo editor said {line!r}")
        window = line.split("=", 1)[1]
        time.sleep(1)

        server = {m: [] for m in MODES}
        per_read = {m: [] for m in MODES}
        for round_ in range(args.rounds):
            order = MODES if round_ % 2 == 0 else tuple(reversed(MODES))
            for mode in order:
                if mode == "host":
                    command = [host, "--display", display, "--window", window, "--mode", "window",
                               "--seconds", str(args.seconds), "--fps", str(args.fps)]
                else:
                    command = [reader, "--display", display, "--window", window, "--mode", mode,
                               "--seconds", str(args.seconds), "--fps", str(args.fps)]
                before, t0 = cpu_of(xvfb.pid), time.monotonic()
                out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
                spent, span = cpu_of(xvfb.pid) - before, time.monotonic() - t0
                server[mode].append(spent * 1000 / (span * args.fps))
                values = dict(item.split("=", 1) for item in out.split())
                if mode != "none" and mode != "redirect":
                    cpu_key = "cpu_ms_per_read" if mode != "host" else "cpu_ms_per_picture"
                    per_read[mode].append((float(values["median_ms"]), float(values[cpu_key])))
                time.sleep(0.5)

        print(f"Xvfb {display}, 1920x1080, demo picture drawn at {args.fps:g} fps, "
              f"{args.seconds:g} s per mode, {args.rounds} rounds, "
              f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs")
        print("| reader | X server ms per frame (median of rounds; each round) | over nothing "
              "| reader's read ms (median) | reader's CPU ms per read |")
        print("|---|---|---|---|---|")
        base = statistics.median(server["none"])
        for mode in MODES:
            s = statistics.median(server[mode])
            rounds = ", ".join(f"{v:.2f}" for v in server[mode])
            if per_read[mode]:
                wall = statistics.median(w for w, _ in per_read[mode])
                cpu = statistics.median(c for _, c in per_read[mode])
                reads = f"{wall:.2f} | {cpu:.2f}"
            else:
                reads = "— | —"
            print(f"| {mode} | {s:.2f} ({rounds}) | {s - base:+.2f} | {reads} |")
    finally:
        if demo:
            demo.terminate()
            demo.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
