#!/usr/bin/env python3
"""Runs analysis_bench pinned to one core and prints each detector's median time per call
and its ratio to one full-frame read (a memcpy of the 2560 x 1600 BGRA buffer).

usage: bench/analysis/ratios.py BUILD_DIR [CPU]
"""
import json
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
cpu = sys.argv[2] if len(sys.argv) > 2 else "2"
out = subprocess.run(
    ["taskset", "-c", cpu, f"{build}/bench/analysis/analysis_bench",
     "--benchmark_repetitions=15", "--benchmark_min_time=0.2",
     "--benchmark_report_aggregates_only=true", "--benchmark_format=json"],
    check=True, capture_output=True, text=True).stdout
medians = {b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"]
           if b.get("aggregate_name") == "median"}
read = medians["BM_FullFrameRead"]
print(f"{'benchmark':32} {'median us':>10} {'x frame read':>13}")
for name, t in medians.items():
    print(f"{name:32} {t:10.1f} {t / read:13.3f}")
