#!/usr/bin/env python3
"""Capture cost per picture beside ffmpeg's x11grab, in one run on one private Xvfb.

Starts Xvfb (1920x1080x24, Composite), a full-screen vorne-demo-editor window at 30 fps,
then measures, one after the other for the same time:
  - platform_capture_cost --mode window   (the window through XComposite + MIT-SHM)
  - platform_capture_cost --mode display  (the monitor composed from that application)
  - ffmpeg -f x11grab -framerate 30 -video_size 1920x1080 -i :N -c:v rawvideo -f null -
and prints time and CPU per picture with the ratio against ffmpeg.

  bench/platform/capture-vs-ffmpeg.py BUILD_DIR [--seconds 10] [--demo-fps 30]
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import time


def cpu_of(pid):
    """User + system seconds of a process from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def start_xvfb():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-screen", "0", "1920x1080x24", "+extension", "Composite", "-nolisten", "tcp",
         "-displayfd", str(write_end)],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = os.read(read_end, 64).decode().strip()
    os.close(read_end)
    if not number:
        sys.exit("capture-vs-ffmpeg: Xvfb did not start")
    return xvfb, ":" + number


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--demo-fps", type=float, default=30,
                        help="frame rate of the demo picture (1: a nearly still screen, the capture alone)")
    args = parser.parse_args()
    demo_path = os.path.join(args.build_dir, "tools/vorne-demo-editor/vorne-demo-editor")
    bench_path = os.path.join(args.build_dir, "bench/platform/platform_capture_cost")
    fps = 30

    xvfb, display = start_xvfb()
    demo = None
    try:
        demo = subprocess.Popen([demo_path, "resolve", "--primary", "--display", display, "--fps", str(args.demo_fps)],
                                stdout=subprocess.PIPE, text=True)
        line = demo.stdout.readline().strip()
        if not line.startswith("window="):
            sys.exit(f"capture-vs-ffmpeg: demo editor said {line!r}")
        window = line.split("=", 1)[1]
        time.sleep(0.5)

        results = []
        for mode in ("window", "display"):
            server_before = cpu_of(xvfb.pid)
            out = subprocess.run([bench_path, "--display", display, "--window", window, "--mode", mode,
                                  "--seconds", str(args.seconds), "--fps", str(fps)],
                                 check=True, capture_output=True, text=True).stdout
            server = cpu_of(xvfb.pid) - server_before
            values = dict(item.split("=", 1) for item in out.split())
            pictures = int(values["pictures"])
            if int(values.get("idle", 0)):
                print(f"note: {mode}: {values['idle']} of {pictures} ticks found the window unchanged")
            results.append((f"vorne {mode}", float(values["median_ms"]), float(values["p99_ms"]),
                            float(values["process_cpu_ms_per_picture"]), server * 1000 / pictures))

        server_before = cpu_of(xvfb.pid)
        cpu_before = children_cpu()
        ffmpeg = subprocess.run(
            ["ffmpeg", "-hide_banner", "-nostats", "-loglevel", "info", "-f", "x11grab", "-framerate", str(fps),
             "-video_size", "1920x1080", "-i", display, "-t", str(args.seconds), "-c:v", "rawvideo", "-f", "null", "-"],
            capture_output=True, text=True)
        ffmpeg_cpu = children_cpu() - cpu_before
        server = cpu_of(xvfb.pid) - server_before
        frames = re.findall(r"frame=\s*(\d+)", ffmpeg.stderr)
        pictures = int(frames[-1]) if frames else int(args.seconds * fps)
        if ffmpeg.returncode != 0 or pictures == 0:
            sys.exit("capture-vs-ffmpeg: ffmpeg failed:\n" + ffmpeg.stderr[-2000:])
        ffmpeg_row = ("ffmpeg x11grab", None, None, ffmpeg_cpu * 1000 / pictures, server * 1000 / pictures)

        print(f"Xvfb {display}, 1920x1080 at {fps} fps, demo picture at {args.demo_fps:g} fps, "
              f"{args.seconds:g} s each, load average {os.getloadavg()[0]:.1f}")
        print(f"{'capture':<16} {'median ms':>10} {'p99 ms':>8} {'CPU ms/pic':>11} {'Xvfb ms/pic':>12} "
              f"{'CPU ratio':>10} {'CPU+Xvfb ratio':>15}")
        base_cpu, base_total = ffmpeg_row[3], ffmpeg_row[3] + ffmpeg_row[4]
        for name, median, p99, cpu, server_cpu in results + [ffmpeg_row]:
            median_text = f"{median:10.3f}" if median is not None else f"{'-':>10}"
            p99_text = f"{p99:8.3f}" if p99 is not None else f"{'-':>8}"
            print(f"{name:<16} {median_text} {p99_text} {cpu:11.3f} {server_cpu:12.3f} "
                  f"{cpu / base_cpu:10.2f} {(cpu + server_cpu) / base_total:15.2f}")
    finally:
        if demo:
            demo.terminate()
            demo.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
