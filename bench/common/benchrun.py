"""What the end-to-end benchmarks start alike: the test environment's X display, a free
loopback port, the demo editor's window, the headless host on it, and stopping children."""
import os
import re
import signal
import socket
import subprocess
import sys


def test_display_env(message="run inside scripts/with-test-env.sh (needs VORNE_TEST_XVFB_DISPLAY)"):
    """The private Xvfb's display and an environment that points DISPLAY at it; exits
    with `message` outside the test environment."""
    display = os.environ.get("VORNE_TEST_XVFB_DISPLAY")
    if not display:
        sys.exit(message)
    return display, dict(os.environ, DISPLAY=display)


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
                      stderr=subprocess.DEVNULL):
    """vorne-monitor --headless following `window`, listening on `port`."""
    return subprocess.Popen(
        [f"{build}/VORNEMonitorHost/vorne-monitor", "--headless", "--window", window, "--port",
         str(port), "--name", name],
        env=env, stdout=stdout, stderr=stderr)
