#!/usr/bin/env python3
"""Frame age on loopback: the headless host streams the test pattern (1920x1080, balanced)
and vorne-view, on the same machine, logs for every timed frame the time between the host
handing the picture to its encoder and its arrival. Prints median, 99th percentile and max.

    python3 bench/capture/frame_age.py [BUILD_DIR] [SECONDS]
"""
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


port = free_port()
host = subprocess.Popen(
    [f"{build}/VORNEMonitorHost/vorne-monitor", "--headless", "--test-pattern", "--port",
     str(port), "--name", "Bench Host"],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    time.sleep(0.5)
    with tempfile.NamedTemporaryFile("r", suffix=".txt") as ages:
        subprocess.run(
            [f"{build}/tools/vorne-view/vorne-view", "--host", "127.0.0.1", "--port", str(port),
             "--timed", "--duration", str(seconds), "--ages", ages.name, "--no-window"],
            check=True, stdout=subprocess.DEVNULL)
        values = sorted(float(line) for line in ages if line.strip())
finally:
    host.send_signal(signal.SIGTERM)
    host.wait()

if not values:
    sys.exit("no timed frames arrived")
p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
print(f"frames={len(values)} seconds={seconds:g} cores={os.cpu_count()}")
print(f"frame age ms: median={statistics.median(values):.2f} p99={p99:.2f} max={values[-1]:.2f}")
print(f"frames older than 50 ms: {sum(v > 50 for v in values)}")
