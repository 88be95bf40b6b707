#!/usr/bin/env python3
"""The host's CPU while it streams a still picture, against the same host streaming the
moving picture, in one run per size: the demo editor draws at 30 fps, then freezes its
picture ("still on") but keeps repainting it, as editors do; then a window that is drawn
once and never again (xmessage) of the same size. vorne-view stays connected throughout, so
the host sends a frame on every tick in every phase. Also the host's peak resident memory.
Runs inside the private test environment:

    bash scripts/with-test-env.sh python3 bench/encoding/still_vs_moving.py [BUILD] [SECONDS] [SIZES]

SIZES is a comma-separated list (default 1920x1080,3840x2160).
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import free_port, start_window_host, stop, test_display_env  # noqa: E402
from procstat import cpu_seconds, peak_rss_mb  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
sizes = (sys.argv[3] if len(sys.argv) > 3 else "1920x1080,3840x2160").split(",")
display, env = test_display_env()
settle = 2.0


def host_cpu_per_second(host, port):
    """CPU seconds per second of `host` while vorne-view is connected."""
    view = subprocess.Popen(
        [f"{build}/tools/vorne-view/vorne-view", "--host", "127.0.0.1", "--port", str(port),
         "--duration", str(settle + seconds + 1), "--no-window"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        before = cpu_seconds(host.pid)
        time.sleep(seconds)
        return (cpu_seconds(host.pid) - before) / seconds
    finally:
        view.kill()
        view.wait()


def measure_undrawn(size):
    width, height = size.split("x")
    message = subprocess.Popen(
        ["xmessage", "-geometry", f"{size}+0+0", "-title", "vorne-still-bench",
         "a picture drawn once"], env=env)
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^vorne-still-bench$"],
                               env=env, capture_output=True, text=True, timeout=20)
        window = hex(int(found.stdout.split()[0]))
        port = free_port()
        host = start_window_host(build, window, port, "Bench Host", env)
        try:
            time.sleep(1)
            return host_cpu_per_second(host, port)
        finally:
            stop(host)
    finally:
        stop(message)


def measure(size):
    editor = subprocess.Popen(
        [f"{build}/tools/vorne-demo-editor/vorne-demo-editor", "jianying", "--size", size,
         "--position", "0,0"],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    window = None
    for line in editor.stdout:
        if line.startswith("window="):
            window = line.strip().split("=", 1)[1]
            break
    if not window:
        stop(editor)
        sys.exit("the demo editor opened no window")
    port = free_port()
    host = start_window_host(build, window, port, "Bench Host", env)
    view = None
    try:
        time.sleep(1)
        total = 2 * (settle + seconds) + 1
        view = subprocess.Popen(
            [f"{build}/tools/vorne-view/vorne-view", "--host", "127.0.0.1", "--port", str(port),
             "--duration", str(total), "--no-window"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(settle)
        before = cpu_seconds(host.pid)
        time.sleep(seconds)
        moving = (cpu_seconds(host.pid) - before) / seconds
        editor.stdin.write("still on\n")
        editor.stdin.flush()
        time.sleep(settle)
        before = cpu_seconds(host.pid)
        time.sleep(seconds)
        still = (cpu_seconds(host.pid) - before) / seconds
        rss = peak_rss_mb(host.pid)
        out, _ = view.communicate(timeout=total + 10)
        packets = re.search(r"end packets=(\d+)", out)
        frames = int(packets.group(1)) if packets else 0
    finally:
        if view and view.poll() is None:
            view.kill()
        stop(host)
        stop(editor)
    return moving, still, rss, frames / total


print(f"{'size':>10} {'moving':>8} {'repainted still':>16} {'ratio':>6} {'undrawn still':>14} "
      f"{'ratio':>6} {'frames/s':>9} {'peak RSS MB':>12}   (ms of CPU per second)")
for size in sizes:
    moving, still, rss, rate = measure(size)
    undrawn = measure_undrawn(size)
    print(f"{size:>10} {moving * 1000:8.1f} {still * 1000:16.1f} {still / moving:6.3f} "
          f"{undrawn * 1000:14.1f} {undrawn / moving:6.3f} {rate:9.1f} {rss:12.0f}", flush=True)
