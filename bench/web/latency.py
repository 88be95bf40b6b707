#!/usr/bin/python3
"""Screen-to-picture latency of the browser viewer against vorne-view, in one run, and the
host's CPU per delivered frame with each kind of client.

One host follows the demo editor (vorne-demo-editor resolve --primary --clock, full screen
on the test Xvfb); vorne-view --latency watches it for S seconds, then headless Chromium
opens the viewer page with latency=1 for S seconds. Both read the same clock stamp from the
decoded picture (vorne-view in C++, the page from the canvas) against the same wall clock.
Writes summary.json and browser.csv to OUT. Runs inside the private test environment:

    bash scripts/with-test-env.sh /usr/bin/python3 bench/web/latency.py [--build B] [--seconds S] [--out DIR]
"""
import argparse
import asyncio
import json
import os
import re
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "web"))
from benchrun import free_port, start_demo_editor, stop, test_display_env  # noqa: E402
from procstat import cpu_seconds  # noqa: E402
import viewer_check  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--build", default="build/release")
parser.add_argument("--seconds", type=float, default=20)
parser.add_argument("--out", default="build/web-latency-bench")
args = parser.parse_args()

display, env = test_display_env()
os.makedirs(args.out, exist_ok=True)
build = args.build


def quantile(values, q):
    values = sorted(values)
    return values[int((len(values) - 1) * q)] if values else None


async def browser_run(url, seconds):
    profile = tempfile.mkdtemp(prefix="vorne-web-bench.")
    browser = viewer_check.Browser(profile)
    await browser.start()
    try:
        page = await browser.open(url)
        await page.wait_for("window.vorneViewer && window.vorneViewer.latencies.length > 0", 20,
                            "the first stamp read in the browser")
        await page.evaluate("window.vorneViewer.latencies.length = 0")
        frames0 = await page.evaluate("window.vorneViewer.framesDrawn")
        await asyncio.sleep(seconds)
        state = await page.state()
        return state["latencies"], state["framesDrawn"] - frames0, state["unreadStamps"]
    finally:
        await browser.stop()


editor, window, rect = start_demo_editor(build, ["resolve", "--primary", "--clock"], env,
                                         with_rect=True)
results = {}
try:
    port, web_port = free_port(), free_port()
    host = subprocess.Popen(
        [f"{build}/VORNEMonitorHost/vorne-monitor", "--headless", "--window", window, "--port",
         str(port), "--web-port", str(web_port), "--name", "Bench Host"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    token = None
    for line in host.stdout:
        m = re.search(r"VORNE_WEB url=\S+\?t=([A-Za-z0-9_-]+)", line)
        if m:
            token = m.group(1)
            break
    if not token:
        sys.exit("the host printed no VORNE_WEB line")
    # Keep the host's output drained.
    subprocess.Popen(["cat"], stdin=host.stdout, stdout=subprocess.DEVNULL)
    time.sleep(1.5)

    cpu0 = cpu_seconds(host.pid)
    view = subprocess.run(
        [f"{build}/tools/vorne-view/vorne-view", "--latency", "--no-window", "--host",
         "127.0.0.1", "--port", str(port), "--duration", str(args.seconds)],
        capture_output=True, text=True)
    cpu = cpu_seconds(host.pid) - cpu0
    m = re.search(r"latency read=(\d+) unread=(\d+) median=([\d.]+) p90=([\d.]+) p99=([\d.]+)",
                  view.stdout)
    if not m:
        sys.exit("vorne-view failed:\n" + view.stdout[-2000:] + view.stderr[-2000:])
    frames = int(m.group(1)) + int(m.group(2))
    results["vorne-view"] = {"median_ms": float(m.group(3)), "p90_ms": float(m.group(4)),
                             "frames": frames, "host_cpu_ms_per_frame": cpu / max(frames, 1) * 1000}
    time.sleep(1)

    address = os.environ.get("VORNE_TEST_WEB_ADDRESS", "127.0.0.1")
    url = "https://%s:%d/?t=%s&latency=1" % (address, web_port, token)
    cpu0 = cpu_seconds(host.pid)
    latencies, frames, unread = asyncio.run(browser_run(url, args.seconds))
    cpu = cpu_seconds(host.pid) - cpu0
    with open(f"{args.out}/browser.csv", "w") as f:
        f.write("latency_ms\n" + "".join("%g\n" % v for v in latencies))
    results["chromium"] = {"median_ms": quantile(latencies, 0.5), "p90_ms": quantile(latencies, 0.9),
                           "frames": frames, "unread": unread,
                           "host_cpu_ms_per_frame": cpu / max(frames, 1) * 1000}
    stop(host)
finally:
    stop(editor)

results["median_difference_ms"] = results["chromium"]["median_ms"] - results["vorne-view"]["median_ms"]
with open(f"{args.out}/summary.json", "w") as f:
    json.dump(results, f, indent=2)
print("client      median ms  p90 ms  frames  host CPU ms/frame")
for name in ("vorne-view", "chromium"):
    r = results[name]
    print("%-10s  %9.1f  %6.1f  %6d  %17.2f" % (name, r["median_ms"], r["p90_ms"], r["frames"],
                                              r["host_cpu_ms_per_frame"]))
print("chromium - vorne-view at the median: %+.1f ms (target: within 10 ms)" %
      results["median_difference_ms"])
