#!/usr/bin/python3
"""The host streaming `balanced` to a client behind a 4 Mbit/s link: the client runs in a
network namespace of its own, joined to the test environment's namespace by two
vde_switch taps with wirefilter between them (500,000 bytes/s, the bottleneck). The same
clock-stamped 1920x1080 picture as run.py. Reports the frames' age at the client
(timed video), the screen-to-client latency and the host's VORNE_SEND counters.
Runs inside the private test environment, as root (taps and namespaces):

    bash scripts/with-test-env.sh /usr/bin/python3 bench/latency/slow_link.py [--seconds 60]
"""
import argparse
import csv
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchrun import start_demo_editor, start_window_host, stop, test_display_env  # noqa: E402
from procstat import cpu_seconds, peak_rss_mb  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--build", default="build/release")
parser.add_argument("--seconds", type=float, default=60)
parser.add_argument("--out", default="build/latency-bench")
parser.add_argument("--bytes-per-second", default="500000")
parser.add_argument("--quality", default="2", help="level the client asks for (2 balanced)")
args = parser.parse_args()

in_env_message = "run inside scripts/with-test-env.sh (its own namespace and Xvfb)"
if os.environ.get("VORNE_IN_TEST_ENV") != "1":
    sys.exit(in_env_message)
_, env = test_display_env(in_env_message)
os.makedirs(args.out, exist_ok=True)
build = args.build
work = tempfile.mkdtemp(prefix="vorne-slow-")
client_ns = f"vorne-slow-{os.getpid()}"
started = []


def run(*command):
    subprocess.run(command, check=True)


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    rank = max(1, -(-len(values) * p // 100))
    return values[int(rank) - 1]


def cleanup():
    for process in reversed(started):
        stop(process)
    for pidfile in ("switch-a.pid", "switch-b.pid", "wirefilter.pid"):
        try:
            os.kill(int(open(f"{work}/{pidfile}").read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", client_ns], stderr=subprocess.DEVNULL)


try:
    # The link: switch A with its tap here, switch B with its tap in the client's
    # namespace, wirefilter limiting what passes between them.
    run("ip", "netns", "add", client_ns)
    run("vde_switch", "-s", f"{work}/a", "-t", "vslowa", "-d", "-p", f"{work}/switch-a.pid")
    run("ip", "netns", "exec", client_ns, "vde_switch", "-s", f"{work}/b", "-t", "vslowb", "-d",
        "-p", f"{work}/switch-b.pid")
    time.sleep(0.5)
    run("wirefilter", "-v", f"{work}/a:{work}/b", "-b", args.bytes_per_second, "--daemon",
        "--pidfile", f"{work}/wirefilter.pid")
    run("ip", "addr", "add", "10.77.0.1/24", "dev", "vslowa")
    run("ip", "link", "set", "vslowa", "up")
    run("ip", "-n", client_ns, "addr", "add", "10.77.0.2/24", "dev", "vslowb")
    run("ip", "-n", client_ns, "link", "set", "vslowb", "up")
    run("ip", "-n", client_ns, "link", "set", "lo", "up")
    time.sleep(1)

    editor, window = start_demo_editor(build, ["resolve", "--primary", "--clock"], env)
    started.append(editor)
    host_log = open(f"{args.out}/slow-host.log", "w")
    host = start_window_host(build, window, 54581, "Slow Link Host", env, stdout=host_log,
                             stderr=subprocess.STDOUT)
    started.append(host)
    time.sleep(1.5)
    host_cpu0 = cpu_seconds(host.pid)
    view = subprocess.run(
        ["ip", "netns", "exec", client_ns, f"{build}/tools/vorne-view/vorne-view", "--latency",
         "--timed", "--no-window", "--host", "10.77.0.1", "--port", "54581", "--duration",
         str(args.seconds), "--quality", args.quality, "--latency-csv",
         f"{args.out}/slow-q{args.quality}.csv"],
        capture_output=True, text=True)
    time.sleep(2.5)  # one more statistics line
    host_cpu = cpu_seconds(host.pid) - host_cpu0
    host_rss = peak_rss_mb(host.pid)
    host.send_signal(signal.SIGTERM)
    host.wait(10)
    host_log.close()
finally:
    cleanup()

rows = list(csv.DictReader(open(f"{args.out}/slow-q{args.quality}.csv")))
ages = [float(r["frame_age_ms"]) for r in rows if r["frame_age_ms"]]
latencies = [float(r["latency_ms"]) for r in rows if r["latency_ms"]]
sends = re.findall(r"VORNE_SEND sent=(\d+) dropped=(\d+) throttled=(\d+) pending=(\d+) "
                   r"window=(\d+) ackMs=(\d+)", open(f"{args.out}/slow-host.log").read())
if not rows or not sends:
    sys.exit("no frames or no statistics:\n" + view.stdout[-1500:] + view.stderr[-1500:])
last = [int(v) for v in sends[-1]]
windows = sorted({int(s[4]) for s in sends})
kbps = re.findall(r"kbps=(\d+)", view.stdout)
result = {
    "seconds": args.seconds, "link_bytes_per_second": int(args.bytes_per_second),
    "quality": int(args.quality),
    "pictures": len(rows),
    "frame_age_ms": {"median": percentile(ages, 50), "p99": percentile(ages, 99),
                     "max": max(ages) if ages else None},
    "latency_ms": {"median": percentile(latencies, 50), "p99": percentile(latencies, 99)},
    "client_kbps_median": percentile([int(k) for k in kbps], 50) if kbps else None,
    "host": {"sent": last[0], "dropped": last[1], "throttled": last[2], "windows_seen": windows,
             "ack_ms_last": last[5], "statistics_lines": len(sends),
             "cpu_ms_per_picture": host_cpu / max(len(rows), 1) * 1000, "peak_rss_mb": host_rss},
}
json.dump(result, open(f"{args.out}/slow-link-q{args.quality}.json", "w"), indent=2)
print(json.dumps(result, indent=2))
