#!/usr/bin/env python3
"""CPU of vorne-view's window against ffplay playing the same recorded stream, in one run.

Records a stream from the headless host (test pattern), then plays it twice on the test
environment's Xvfb in windows of the same size: once through vorne-view (served over
loopback by vorne-transport-demo, the real StreamServer, at 30 frames a second) and once
with ffplay from the file at 30 frames a second. Both draw through SDL2 on the same X
server. Prints each one's CPU seconds (user + system) and their ratio.

    bash scripts/with-test-env.sh python3 bench/viewer/cpu_vs_ffplay.py [BUILD] [SECONDS]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import free_port, stop, test_display_env  # noqa: E402
from procstat import children_cpu_seconds  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
display, env = test_display_env()
size = (1280, 720)


with tempfile.TemporaryDirectory() as work:
    clip = os.path.join(work, "stream.h264")

    # 1. The recorded stream: what the host sends, as it arrived.
    port = free_port()
    host = subprocess.Popen(
        [f"{build}/VORNEMonitorHost/vorne-monitor", "--headless", "--test-pattern", "--port",
         str(port), "--name", "Bench Host"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        subprocess.run(
            [f"{build}/tools/vorne-view/vorne-view", "--no-window", "--host", "127.0.0.1",
             "--port", str(port), "--quality", "4", "--duration", str(seconds + 1),
             "--record", clip], check=True, stdout=subprocess.DEVNULL)
    finally:
        stop(host)

    # 2. vorne-view's window, the stream served by the real StreamServer.
    port = free_port()
    demo = subprocess.Popen(
        [f"{build}/tools/vorne-view/vorne-transport-demo", "--clip", clip, "--size", "1920x1080",
         "--port", str(port), "--name", "Bench Clip"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        before = children_cpu_seconds()
        view = subprocess.run(
            [f"{build}/tools/vorne-view/vorne-view", "--window", "--host", "127.0.0.1", "--port",
             str(port), "--size", f"{size[0]}x{size[1]}", "--duration", str(seconds)],
            env=env, capture_output=True, text=True, check=True)
        view_cpu = children_cpu_seconds() - before
    finally:
        stop(demo)
    view_frames = int(re.search(r"end packets=(\d+)", view.stdout).group(1))
    renderer = re.search(r"^renderer (\S+)", view.stdout, re.M)

    # 3. ffplay, the same stream from the file at the same rate and window size.
    before = children_cpu_seconds()
    started = time.monotonic()
    subprocess.run(
        ["ffplay", "-hide_banner", "-loglevel", "error", "-f", "h264", "-framerate", "30",
         "-i", clip, "-t", str(seconds), "-x", str(size[0]), "-y", str(size[1]), "-an", "-sn",
         "-autoexit"], env=env, check=True, stdout=subprocess.DEVNULL)
    ffplay_wall = time.monotonic() - started
    ffplay_cpu = children_cpu_seconds() - before
    ffplay_frames = round(seconds * 30)

print(f"stream: test pattern, 1920x1080, {seconds:g} s at 30 fps; window {size[0]}x{size[1]} "
      f"on Xvfb; SDL renderer {renderer.group(1) if renderer else '?'}; cores {os.cpu_count()}")
print(f"vorne-view: {view_cpu:.2f} s CPU for {view_frames} frames "
      f"({1000 * view_cpu / max(1, view_frames):.2f} ms a frame)")
print(f"ffplay:     {ffplay_cpu:.2f} s CPU for ~{ffplay_frames} frames in {ffplay_wall:.1f} s "
      f"({1000 * ffplay_cpu / max(1, ffplay_frames):.2f} ms a frame)")
ratio = (view_cpu / max(1, view_frames)) / (ffplay_cpu / max(1, ffplay_frames))
print(f"ratio vorne-view / ffplay (CPU a frame): {ratio:.2f}")
