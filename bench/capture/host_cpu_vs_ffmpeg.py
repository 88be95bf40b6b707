#!/usr/bin/env python3
"""CPU per delivered frame of the whole host streaming a 1920x1080 window at 30 fps
(balanced), against ffmpeg grabbing the same screen area and encoding it with x264 at the
same rate, in one run on the same X server and content. Also the host's peak resident
memory. Runs inside the private test environment (its Xvfb, its network namespace):

    bash scripts/with-test-env.sh python3 bench/capture/host_cpu_vs_ffmpeg.py [BUILD] [SECONDS]
"""
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import free_port, start_demo_editor, start_window_host, stop, test_display_env  # noqa: E402
from procstat import children_cpu_seconds, cpu_seconds, peak_rss_mb  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
display, env = test_display_env()
editor, window = start_demo_editor(
    build, ["jianying", "--size", "1920x1080", "--position", "0,0"], env)

try:
    # The host, with vorne-view as its client.
    port = free_port()
    host = start_window_host(build, window, port, "Bench Host", env)
    time.sleep(1)
    start_cpu = cpu_seconds(host.pid)
    view = subprocess.run(
        [f"{build}/tools/vorne-view/vorne-view", "--host", "127.0.0.1", "--port", str(port),
         "--duration", str(seconds), "--no-window"], capture_output=True, text=True, check=True)
    host_cpu = cpu_seconds(host.pid) - start_cpu
    host_rss = peak_rss_mb(host.pid)
    stop(host)
    host_frames = int(re.search(r"end packets=(\d+)", view.stdout).group(1))

    # ffmpeg into a TCP sink on loopback. Children's CPU is counted once they are waited
    # for, so the difference around the run is ffmpeg's own.
    sink = socket.socket()
    sink.bind(("127.0.0.1", 0))
    sink.listen(1)

    def drain():
        connection, _ = sink.accept()
        while connection.recv(1 << 16):
            pass

    threading.Thread(target=drain, daemon=True).start()
    before = children_cpu_seconds()
    ffmpeg = subprocess.run(
        ["ffmpeg", "-hide_banner", "-f", "x11grab", "-framerate", "30",
         "-video_size", "1920x1080", "-i", f"{display}+0,0", "-t", str(seconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
         "-g", "30", "-b:v", "5M", "-maxrate", "7.5M", "-bufsize", "7.5M", "-f", "mpegts",
         f"tcp://127.0.0.1:{sink.getsockname()[1]}"],
        env=env, capture_output=True, text=True)
    after = children_cpu_seconds()
    frames = re.findall(r"frame=\s*(\d+)", ffmpeg.stderr)
    if ffmpeg.returncode != 0 or not frames:
        sys.exit("ffmpeg failed:\n" + ffmpeg.stderr[-2000:])
    ffmpeg_frames = int(frames[-1])
    ffmpeg_cpu = after - before
finally:
    stop(editor)

host_per_frame = host_cpu / max(host_frames, 1) * 1000
ffmpeg_per_frame = ffmpeg_cpu / max(ffmpeg_frames, 1) * 1000
print(f"host:   {host_frames} frames, {host_cpu:.2f} s CPU, {host_per_frame:.2f} ms CPU/frame, "
      f"peak RSS {host_rss:.0f} MB")
print(f"ffmpeg: {ffmpeg_frames} frames, {ffmpeg_cpu:.2f} s CPU, {ffmpeg_per_frame:.2f} ms CPU/frame")
print(f"ratio host/ffmpeg CPU per frame: {host_per_frame / ffmpeg_per_frame:.2f}")
