#!/usr/bin/env python3
"""Pong flood: a candidate pings the headless host as fast as it can and never reads the
pongs, for the length of the admission deadline; the host's RSS is sampled every 20 ms.
The candidate never says hello, so nothing is encoded: what grows is what the host's send
queue holds for the pongs waiting behind the full socket (most of the flood sits in the
kernel's socket buffers, which RSS does not count). --admitted floods until the send-queue
limit ends the session, with the encoder's memory in the figures. With --compare, a second
executable (e.g. an older build) gets the same floods in the same run and the ratio of the
peak growths is printed.

    bash scripts/with-test-env.sh python3 bench/soak/pong_flood.py --compare OLD/vorne-monitor"""

import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostwire  # noqa: E402


def flood(port, seconds, admitted):
    """Pings without reading for `seconds` or until the host closes; the bytes sent."""
    client = hostwire.Client(port, receive_buffer=4096)
    if admitted:
        client.send(hostwire.hello("Flood"))
        reply = client.next(5)
        if not reply or reply[0] != hostwire.ACCEPTED:
            client.close()
            return 0
    pings = hostwire.packet(hostwire.PING) * 13107  # 64 KiB
    sent = 0
    ends_at = time.monotonic() + seconds
    client.sock.settimeout(1)
    while time.monotonic() < ends_at:
        try:
            client.sock.sendall(pings)
        except OSError:
            break
        sent += len(pings)
    client.close()
    return sent


def measure(executable, rounds, seconds, admitted):
    log = tempfile.NamedTemporaryFile(prefix="vorne-flood-", suffix=".log", delete=False)
    host = hostwire.Host(os.path.abspath(executable), "VORNE Flood", log.name)
    hostwire.Client(host.port).close()  # listening
    time.sleep(2)
    baseline = host.rss_kib() / 1024
    print("%s baseline_rss_mib=%.1f" % (executable, baseline), flush=True)
    peaks = []
    for round_ in range(rounds):
        peak = [0.0]
        done = threading.Event()

        def watch():
            while not done.is_set() and host.alive():
                peak[0] = max(peak[0], host.rss_kib() / 1024)
                time.sleep(0.02)

        watcher = threading.Thread(target=watch)
        watcher.start()
        sent = flood(host.port, seconds, admitted)
        time.sleep(3)  # the host ends the candidate at its deadline
        done.set()
        watcher.join()
        after = host.rss_kib() / 1024 if host.alive() else -1
        peaks.append(peak[0] - baseline)
        print("  round=%d sent_mib=%.1f peak_rss_mib=%.1f peak_growth_mib=%.1f "
              "after_rss_mib=%.1f after_growth_mib=%.1f" % (
                  round_ + 1, sent / 2**20, peak[0], peak[0] - baseline, after,
                  after - baseline), flush=True)
    alive = host.alive()
    host.stop()
    return alive, max(peaks)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=4.5, help="flood length")
    parser.add_argument("--executable", default=os.path.join(
        here, "..", "..", "build", "release", "VORNEMonitorHost", "vorne-monitor"))
    parser.add_argument("--compare", help="a second executable measured the same way")
    parser.add_argument("--admitted", action="store_true",
                        help="say hello first and flood until the host ends the session at "
                             "its send-queue limit (the encoder runs too: compare builds)")
    args = parser.parse_args()

    alive, peak = measure(args.executable, args.rounds, args.seconds, args.admitted)
    ok = alive
    if args.compare:
        other_alive, other_peak = measure(args.compare, args.rounds, args.seconds, args.admitted)
        ok = ok and other_alive
        print("peak_growth_mib=%.1f compare_peak_growth_mib=%.1f difference_mib=%.1f "
              "ratio=%.1f" % (peak, other_peak, other_peak - peak,
                              other_peak / peak if peak > 0 else float("inf")))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
