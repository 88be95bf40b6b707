#!/usr/bin/env python3
"""Two builds of the host streaming the same window, alternating in one run: CPU per frame
of the host and of the X server, and the host's peak resident memory. The window is the
demo editor's Jianying player (drawing at 30 fps) at SIZE, captured with --window, with
vorne-view connected. For a change of the picture path, against the build before it:

    git worktree add --detach ../before HEAD~1 && cmake -S ../before -B ../before/build \
        -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF && cmake --build ../before/build
    bash scripts/with-test-env.sh python3 bench/capture/host_vs_host.py \
        ../before/build build/release [SIZE] [SECONDS] [ROUNDS]

SIZE defaults to 3840x2160; the figures printed are medians over ROUNDS (default 3).
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import free_port, start_demo_editor, start_window_host, stop, test_display_env  # noqa: E402
from procstat import cpu_seconds, peak_rss_mb  # noqa: E402

if len(sys.argv) < 3:
    sys.exit(__doc__)
builds = sys.argv[1:3]
size = sys.argv[3] if len(sys.argv) > 3 else "3840x2160"
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 8
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3
display, env = test_display_env()
try:
    server = int(open(f"{os.environ['VORNE_TEST_RUNTIME_DIR']}/x/xvfb.pid").read())
except (KeyError, OSError, ValueError):
    sys.exit("no Xvfb pid in the test environment")
fps = 30

editor, window = start_demo_editor(
    builds[1], ["jianying", "--size", size, "--position", "0,0"], env)

figures = {build: [] for build in builds}
try:
    for _ in range(rounds):
        for build in builds:
            port = free_port()
            host = start_window_host(build, window, port, "Bench Host", env)
            time.sleep(1)
            view = subprocess.Popen(
                [f"{builds[1]}/tools/vorne-view/vorne-view", "--host", "127.0.0.1", "--port",
                 str(port), "--duration", str(seconds + 3), "--no-window"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(2)
            host0, server0 = cpu_seconds(host.pid), cpu_seconds(server)
            time.sleep(seconds)
            host_ms = (cpu_seconds(host.pid) - host0) / seconds / fps * 1000
            server_ms = (cpu_seconds(server) - server0) / seconds / fps * 1000
            rss = peak_rss_mb(host.pid)
            view.wait()
            stop(host)
            figures[build].append((host_ms, server_ms, rss))
            print(f"{size} {build}: host {host_ms:.2f} ms/frame, X server {server_ms:.2f} "
                  f"ms/frame, peak RSS {rss:.0f} MB", flush=True)
finally:
    stop(editor)

medians = {b: [statistics.median(v[i] for v in figures[b]) for i in range(3)] for b in builds}
(h0, s0, r0), (h1, s1, r1) = medians[builds[0]], medians[builds[1]]
print(f"\nmedians at {size} ({rounds} rounds of {seconds:g} s, the X server's figure includes "
      "the editor's drawing):")
for b in builds:
    h, s, r = medians[b]
    print(f"  {b}: host {h:.2f}, X server {s:.2f}, together {h + s:.2f} ms/frame; {r:.0f} MB")
print(f"  ratio second/first: host {h1 / h0:.2f}, X server {s1 / s0:.2f}, together "
      f"{(h1 + s1) / (h0 + s0):.2f}, peak RSS {r1 / r0:.2f}")
