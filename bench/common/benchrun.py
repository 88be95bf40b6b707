"""What the end-to-end benchmarks start alike: the test environment's X display (or an X
server of their own), a free loopback port, the demo editor's window, the headless host on
it, and stopping children."""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time


def test_display_env(message="run inside scripts/with-test-env.sh (needs VORNE_TEST_XVFB_DISPLAY)"):
    """The private Xvfb's display and an environment that points DISPLAY at it; exits
    with `message` outside the test environment."""
    display = os.environ.get("VORNE_TEST_XVFB_DISPLAY")
    if not display:
        sys.exit(message)
    return display, dict(os.environ, DISPLAY=display)


def xvfb_pid():
    """The test environment's Xvfb (scripts/env/xservers.sh keeps its pid); None outside it.
    Other test environments' servers share the PID space, so it is not looked up by name."""
    try:
        return int(open(f"{os.environ['VORNE_TEST_RUNTIME_DIR']}/x/xvfb.pid").read())
    except (KeyError, OSError, ValueError):
        return None


def start_xvfb(width, height, depth=24, timeout=20):
    """An Xvfb of our own with one screen of width x height, Composite and MIT-SHM, on a
    display number it picks itself (-displayfd, so that parallel runs never collide).
    Returns (process, ":N"); stop it with stop(process)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x{depth}",
         "+extension", "Composite", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number, deadline = b"", time.monotonic() + timeout
    try:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
    finally:
        os.close(read_end)
    if not number.strip().isdigit():
        stop(server)
        sys.exit(f"Xvfb {width}x{height} did not start")
    return server, f":{number.strip().decode()}"


def clock_ms():
    """The clock the stamps and the clients' tables use: CLOCK_REALTIME in ms modulo 2^40."""
    return (time.time() * 1000) % (1 << 40)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process, seconds=10):
    """SIGTERM and a wait; SIGKILL when it has not ended within `seconds`."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_demo_editor(build, arguments, env, with_rect=False):
    """vorne-demo-editor with `arguments`, and the window id it prints ("0x...").
    With `with_rect`, also waits for its first picture rectangle (x, y, w, h) and
    returns (editor, window, rect). Exits when the editor opens no window."""
    editor = subprocess.Popen([f"{build}/tools/vorne-demo-editor/vorne-demo-editor", *arguments],
                              env=env, stdout=subprocess.PIPE, text=True)
    window, rect = None, None
    for line in editor.stdout:
        if line.startswith("window="):
            window = line.strip().split("=", 1)[1]
            if not with_rect:
                break
        m = re.search(r"rect=(\d+),(\d+),(\d+),(\d+)", line)
        if with_rect and m:
            rect = tuple(int(v) for v in m.groups())
            break
    if not window or (with_rect and not rect):
        stop(editor)
        sys.exit("the demo editor opened no window")
    return (editor, window, rect) if with_rect else (editor, window)


def start_window_host(build, window, port, name, env, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, pacing=None):
    """vorne-monitor --headless following `window`, listening on `port`; with `pacing`
    ("tick" or "content"), that --pacing, else the host's default."""
    return subprocess.Popen(
        [f"{build}/VORNEMonitorHost/vorne-monitor", "--headless", "--window", window, "--port",
         str(port), "--name", name, *(["--pacing", pacing] if pacing else [])],
        env=env, stdout=stdout, stderr=stderr)


def start_view(build, port, seconds, csv_path, **popen):
    """vorne-view as the latency benchmarks' client: no window, every picture's stamp and
    timing written to `csv_path`, ending after `seconds`."""
    return subprocess.Popen(
        [f"{build}/tools/vorne-view/vorne-view", "--latency", "--timed", "--no-window", "--host",
         "127.0.0.1", "--port", str(port), "--duration", str(seconds), "--latency-csv", csv_path],
        **popen)
