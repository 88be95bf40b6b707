#!/usr/bin/env python3
"""Soak: the headless host streams its test pattern to a client that reconnects every
minute; the host's RSS and descriptor count are sampled every 10 s. Prints one line per
sample and a summary; exit status 1 when the host died or a session did not stream.

    bash scripts/with-test-env.sh python3 bench/soak/soak.py --minutes 30

Runs inside the test environment (the host advertises itself on its avahi-daemon);
loopback only."""

import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostwire  # noqa: E402


def stream_sessions(port, session_seconds, stop, stats):
    """One session after another, each `session_seconds` long, until `stop` is set."""
    while not stop.is_set():
        client = hostwire.Client(port)
        client.send(hostwire.hello("Soak Viewer"))
        reply = client.next(5)
        if not reply or reply[0] != hostwire.ACCEPTED:
            stats["refused"] += 1
            client.close()
            time.sleep(0.5)
            continue
        stats["sessions"] += 1
        frames = 0
        ends_at = time.monotonic() + session_seconds
        next_ping = time.monotonic() + 2
        while not stop.is_set() and time.monotonic() < ends_at:
            got = client.next(1)
            if got is None:
                if client.ended:
                    stats["dropped"] += 1
                    break
                continue
            if got[0] in hostwire.MEDIA:
                frames += 1
                client.send(hostwire.packet(hostwire.ACK))
            if time.monotonic() >= next_ping:
                client.send(hostwire.packet(hostwire.PING))
                next_ping += 2
        stats["frames"] += frames
        stats["last_session_fps"] = frames / session_seconds
        if frames == 0:
            stats["empty"] += 1
        client.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--reconnect", type=float, default=60, help="seconds per session")
    parser.add_argument("--sample", type=float, default=10, help="seconds between samples")
    parser.add_argument("--executable", default=os.path.join(
        here, "..", "..", "build", "release", "VORNEMonitorHost", "vorne-monitor"))
    args = parser.parse_args()

    log = tempfile.NamedTemporaryFile(prefix="vorne-soak-", suffix=".log", delete=False)
    host = hostwire.Host(os.path.abspath(args.executable), "VORNE Soak", log.name)
    stats = dict(sessions=0, refused=0, dropped=0, empty=0, frames=0, last_session_fps=0.0)
    stop = threading.Event()
    viewer = threading.Thread(target=stream_sessions,
                              args=(host.port, args.reconnect, stop, stats), daemon=True)
    viewer.start()

    samples = []
    started = time.monotonic()
    ends_at = started + args.minutes * 60
    print("t_s rss_mib fds sessions fps", flush=True)
    while time.monotonic() < ends_at and host.alive():
        time.sleep(max(0.0, started + (len(samples) + 1) * args.sample - time.monotonic()))
        if not host.alive():
            break
        sample = (time.monotonic() - started, host.rss_kib() / 1024, host.descriptors())
        samples.append(sample)
        print("%.0f %.1f %d %d %.1f" % (sample + (stats["sessions"], stats["last_session_fps"])),
              flush=True)
    stop.set()
    viewer.join(args.reconnect + 10)
    alive = host.alive()
    status = host.stop()

    if not samples:
        print("SOAK failed: no samples (host status %s)" % status)
        return 1
    # The first session warms up the encoder and the pools; growth counts from its end.
    warm = next((s for s in samples if s[0] >= args.reconnect), samples[0])
    last = samples[-1]
    peak = max(s[1] for s in samples)
    print("SOAK minutes=%.1f sessions=%d dropped=%d empty=%d refused=%d "
          "rss_first_mib=%.1f rss_after_first_session_mib=%.1f rss_last_mib=%.1f "
          "rss_peak_mib=%.1f growth_mib=%.1f fds_first=%d fds_last=%d fd_growth=%d "
          "host_alive=%s log=%s" % (
              (last[0]) / 60, stats["sessions"], stats["dropped"], stats["empty"],
              stats["refused"], samples[0][1], warm[1], last[1], peak, last[1] - warm[1],
              samples[0][2], last[2], last[2] - samples[0][2], alive, log.name))
    ok = alive and stats["empty"] == 0 and stats["dropped"] == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
