#!/usr/bin/python3
"""End-to-end checks of the browser viewer: a headless host with the test pattern, a real
headless Chromium driven over the DevTools protocol (or Firefox ESR over WebDriver BiDi), on the test namespace's non-loopback
address (VORNE_TEST_WEB_ADDRESS). One scenario per run; exit status 0 when it holds.

  viewer_check.py SCENARIO --monitor PATH [--view PATH] [--browser chromium|firefox]
  scenarios: bars, busy, refused, insecure, reconnect, abuse, switch (the model host with
  demo editors on VORNE_TEST_XORG_DISPLAY; needs --demo-editor PATH)
"""
import argparse
import asyncio
import base64
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

BARS = [(255, 255, 255), (255, 217, 0), (0, 255, 255), (0, 255, 0),
        (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]
TOLERANCE = 40  # per channel, after H.264 and the BT.709 round trip


class Failure(Exception):
    pass


def log(*parts):
    print("viewer_check:", *parts, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


class Host:
    """vorne-monitor --headless --test-pattern (or, with a display, the model host that
    follows the editors) with its own data directory."""

    def __init__(self, monitor, data_home, web_port, native_port, display=None):
        self.monitor, self.data_home = monitor, data_home
        self.web_port, self.native_port = web_port, native_port
        self.display = display
        self.process = None
        self.lines = []

    def start(self):
        self.lines = []
        env = dict(os.environ, XDG_DATA_HOME=self.data_home)
        source = ["--test-pattern"]
        if self.display:
            env["DISPLAY"] = self.display
            env.pop("WAYLAND_DISPLAY", None)
            source = []
        self.process = subprocess.Popen(
            [self.monitor, "--headless", *source, "--port", str(self.native_port),
             "--web-port", str(self.web_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 20
        os.set_blocking(self.process.stdout.fileno(), False)
        buffer = ""
        while time.monotonic() < deadline:
            buffer += self._read()
            match = re.search(r"VORNE_WEB url=(\S+) fingerprint=(SHA256:[0-9A-F:]+)", buffer)
            if match and ("已就绪" in buffer or (self.display and "请选择" in buffer)):
                self.url, self.fingerprint = match.group(1), match.group(2)
                self.token = re.search(r"\?t=([A-Za-z0-9_-]+)", self.url).group(1)
                self.lines.append(buffer)
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise Failure("host did not start:\n" + buffer)

    def command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait_for_output(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            time.sleep(0.1)
        return False

    def _read(self):
        try:
            return (self.process.stdout.read() or b"").decode("utf-8", "replace")
        except (ValueError, OSError):
            return ""

    def output(self):
        if self.process and self.process.stdout:
            self.lines.append(self._read())
        return "".join(self.lines)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode if self.process else None


class Browser:
    """Headless Chromium with a fresh profile, driven over the DevTools protocol."""

    def __init__(self, profile):
        self.profile = profile
        self.process = None
        self.next_id = 0
        self.pending = {}

    async def start(self):
        binary = shutil.which("chromium") or shutil.which("chromium-browser")
        if not binary:
            raise Failure("chromium is not installed (scripts/deps/web.txt)")
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--ignore-certificate-errors", "--remote-debugging-port=0",
                 "--user-data-dir=" + self.profile, "--window-size=1280,800", "about:blank"]
        if os.geteuid() == 0:
            flags.insert(0, "--no-sandbox")
        self.process = subprocess.Popen([binary] + flags, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise Failure("chromium did not start")
            await asyncio.sleep(0.05)
        await asyncio.sleep(0.1)
        port, path = open(port_file).read().split()[:2]
        self.socket = await websockets.connect("ws://127.0.0.1:%s%s" % (port, path),
                                               max_size=64 << 20)
        self.reader = asyncio.ensure_future(self._read())

    async def _read(self):
        async for message in self.socket:
            reply = json.loads(message)
            future = self.pending.pop(reply.get("id"), None)
            if future and not future.done():
                future.set_result(reply)

    async def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        future = asyncio.get_event_loop().create_future()
        self.pending[self.next_id] = future
        await self.socket.send(json.dumps(message))
        reply = await asyncio.wait_for(future, 30)
        if "error" in reply:
            raise Failure("%s: %s" % (method, reply["error"]))
        return reply["result"]

    async def open(self, url):
        target = await self.call("Target.createTarget", {"url": url})
        attached = await self.call("Target.attachToTarget",
                                   {"targetId": target["targetId"], "flatten": True})
        return Page(self, target["targetId"], attached["sessionId"])

    async def stop(self):
        try:
            await self.socket.close()
        except Exception:
            pass
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class PageChecks:
    """What the scenarios ask of a page, over either protocol's evaluate()."""

    async def state(self):
        return await self.evaluate("window.vorneViewer ? JSON.parse(JSON.stringify(window.vorneViewer)) : null")

    async def wait_for(self, expression, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if await self.evaluate(expression):
                    return
            except Failure:
                pass
            await asyncio.sleep(0.1)
        raise Failure("timed out waiting for %s; viewer state: %s" % (what, await self.state()))


class Page(PageChecks):
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    async def evaluate(self, expression):
        result = await self.browser.call(
            "Runtime.evaluate", {"expression": expression, "returnByValue": True}, self.session)
        if "exceptionDetails" in result:
            raise Failure("page: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    async def close(self):
        await self.browser.call("Target.closeTarget", {"targetId": self.target})

    async def screenshot(self, path):
        shot = await self.browser.call("Page.captureScreenshot", {"format": "png"}, self.session)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


FIREFOX_PREFS = {
    # A fresh profile that asks nothing, fetches nothing and stays off QUIC.
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "app.update.disabledForTesting": True,
    "app.normandy.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "extensions.update.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.http.http3.enable": False,
    "browser.newtabpage.enabled": False,
    "services.settings.server": "",
}


class Firefox:
    """Headless Firefox ESR with a fresh profile, driven over WebDriver BiDi."""

    def __init__(self, profile):
        self.profile = profile
        self.process = None
        self.next_id = 0
        self.pending = {}

    async def start(self):
        binary = shutil.which("firefox-esr") or shutil.which("firefox")
        if not binary:
            raise Failure("firefox-esr is not installed (scripts/deps/web.txt)")
        os.makedirs(self.profile, exist_ok=True)
        with open(os.path.join(self.profile, "user.js"), "w") as prefs:
            for name, value in FIREFOX_PREFS.items():
                prefs.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self.process = subprocess.Popen(
            [binary, "--headless", "--no-remote", "--profile", self.profile,
             "--remote-debugging-port", "0", "--window-size", "1280,800"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1"))
        deadline = time.monotonic() + 60
        address = None
        os.set_blocking(self.process.stderr.fileno(), False)
        seen = ""
        while address is None:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise Failure("firefox did not start:\n" + seen)
            seen += (self.process.stderr.read() or b"").decode("utf-8", "replace")
            match = re.search(r"WebDriver BiDi listening on (ws://\S+)", seen)
            if match:
                address = match.group(1)
            await asyncio.sleep(0.05)
        self.socket = await websockets.connect(address.rstrip("/") + "/session", max_size=64 << 20)
        self.reader = asyncio.ensure_future(self._read())
        await self.call("session.new",
                        {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": True}}})

    async def _read(self):
        async for message in self.socket:
            reply = json.loads(message)
            future = self.pending.pop(reply.get("id"), None)
            if future and not future.done():
                future.set_result(reply)

    async def call(self, method, params=None):
        self.next_id += 1
        future = asyncio.get_event_loop().create_future()
        self.pending[self.next_id] = future
        await self.socket.send(json.dumps({"id": self.next_id, "method": method,
                                           "params": params or {}}))
        reply = await asyncio.wait_for(future, 30)
        if reply.get("type") == "error":
            raise Failure("%s: %s %s" % (method, reply.get("error"), reply.get("message")))
        return reply["result"]

    async def open(self, url):
        created = await self.call("browsingContext.create", {"type": "tab"})
        context = created["context"]
        await self.call("browsingContext.navigate", {"context": context, "url": url,
                                                     "wait": "none"})
        return FirefoxPage(self, context)

    async def stop(self):
        try:
            await self.call("session.end")
            await self.socket.close()
        except Exception:
            pass
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()


class FirefoxPage(PageChecks):
    def __init__(self, browser, context):
        self.browser, self.context = browser, context

    async def evaluate(self, expression):
        # Values come back as JSON text: BiDi's own value form is not worth decoding here.
        result = await self.browser.call("script.evaluate", {
            "expression": "JSON.stringify((%s) ?? null)" % expression,
            "target": {"context": self.context}, "awaitPromise": False})
        if result.get("type") == "exception":
            raise Failure("page: %s" % result.get("exceptionDetails", {}).get("text"))
        return json.loads(result["result"].get("value", "null"))

    async def close(self):
        await self.browser.call("browsingContext.close", {"context": self.context})

    async def screenshot(self, path):
        shot = await self.browser.call("browsingContext.captureScreenshot",
                                       {"context": self.context})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def secure_url(address, host, token=None):
    return "https://%s:%d/?t=%s" % (address, host.web_port, host.token if token is None else token)


async def check_bars(page, size=None):
    await page.wait_for("window.vorneViewer && window.vorneViewer.framesDrawn >= 10", 20,
                        "ten pictures drawn")
    if size:
        await page.wait_for("document.getElementById('picture').width === %d && "
                            "document.getElementById('picture').height === %d" % size, 20,
                            "a %dx%d picture" % size)
    samples = await page.evaluate("""(() => {
        const c = document.getElementById('picture');
        const g = c.getContext('2d');
        const out = [];
        for (let i = 0; i < 8; i++) {
          const d = g.getImageData(Math.floor((i + 0.5) * c.width / 8), Math.floor(c.height * 0.3), 1, 1).data;
          out.push([d[0], d[1], d[2]]);
        }
        return {width: c.width, height: c.height, samples: out};
    })()""")
    log("canvas", samples["width"], "x", samples["height"], samples["samples"])
    if samples["width"] < 16 or samples["height"] < 16:
        raise Failure("canvas has no picture size: %s" % samples)
    if size and (samples["width"], samples["height"]) != size:
        raise Failure("canvas is %dx%d, want %dx%d" % ((samples["width"], samples["height"]) + size))
    for i, (got, want) in enumerate(zip(samples["samples"], BARS)):
        if any(abs(g - w) > TOLERANCE for g, w in zip(got, want)):
            raise Failure("bar %d is %s, want %s (±%d)" % (i, got, want, TOLERANCE))


def run_view(view, address, port, *extra, timeout=30):
    result = subprocess.run([view, "--no-window", "--host", address, "--port", str(port)] +
                            list(extra), capture_output=True, text=True, timeout=timeout)
    return result.returncode, result.stdout + result.stderr


# --- raw WebSocket handshakes, for what a browser would not send -------------------------

def tls_connect(address, port):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection((address, port), timeout=10)
    return context.wrap_socket(raw, server_hostname=address)


def upgrade_request(address, port, token, origin):
    lines = ["GET /ws?t=%s HTTP/1.1" % token, "Host: %s:%d" % (address, port),
             "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Version: 13",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]
    if origin is not None:
        lines.append("Origin: " + origin)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def status_of(sock, request):
    sock.sendall(request)
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    match = re.match(rb"HTTP/1\.1 (\d+)", reply)
    return int(match.group(1)) if match else None


def ws_frame(payload, opcode=2, fin=True):
    header = bytes([(0x80 if fin else 0) | opcode])
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        header += bytes([0x80 | n])
    elif n < 65536:
        header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def packet(kind, payload=b""):
    return bytes([kind]) + len(payload).to_bytes(4, "big") + payload


def hello(name):
    return packet(1, json.dumps({"version": 1, "id": "5F0C4D43-8E5B-4E0C-9D1B-3C1E2C8A9B10",
                                 "name": name}).encode())


def open_socket(address, port, token):
    sock = tls_connect(address, port)
    origin = "https://%s:%d" % (address, port)
    code = status_of(sock, upgrade_request(address, port, token, origin))
    if code != 101:
        raise Failure("the upgrade with the right token and origin got %s" % code)
    return sock


def closed_within(sock, seconds):
    sock.settimeout(0.5)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except (ssl.SSLError, OSError):
            return True
    return False


# --- scenarios ---------------------------------------------------------------------------

async def scenario_bars(args, host, browser, address):
    page = await browser.open(secure_url(address, host))
    await check_bars(page, (1920, 1080))
    state = await page.state()
    if not state["codec"] or not state["codec"].startswith("avc1."):
        raise Failure("no avc1 codec string: %s" % state)
    # The light level is a smaller picture on the same connection (its coded height is
    # larger than 720): the page follows the size and still shows the bars.
    await page.evaluate("(() => { const q = document.getElementById('quality'); q.value = '1';"
                        " q.dispatchEvent(new Event('change')); return true; })()")
    await page.wait_for("window.vorneViewer.status && window.vorneViewer.status.quality === 1",
                        15, "the light level's status")
    drawn = await page.evaluate("window.vorneViewer.framesDrawn")
    await page.wait_for("window.vorneViewer.framesDrawn > %d + 10" % drawn, 15,
                        "pictures of the light level")
    await check_bars(page, (1280, 720))
    if (await page.state())["connections"] != 1:
        raise Failure("the quality change took a new connection")
    await page.evaluate("(() => { const q = document.getElementById('quality'); q.value = '2';"
                        " q.dispatchEvent(new Event('change')); return true; })()")
    await check_bars(page, (1920, 1080))
    if args.screenshot:
        # With the figures, as a user sees them after a tap in full screen.
        await page.evaluate("document.getElementById('show-figures').click()")
        await asyncio.sleep(2.2)
        await page.screenshot(args.screenshot)


async def scenario_busy(args, host, browser, address):
    page = await browser.open(secure_url(address, host))
    await page.wait_for("window.vorneViewer && window.vorneViewer.framesDrawn >= 3", 20,
                        "pictures in the browser")
    code, out = run_view(args.view, address, host.native_port, "--frames", "3")
    if code != 3:
        raise Failure("a native client while the browser watches: exit %d, want 3 (busy)\n%s"
                      % (code, out))
    await page.close()
    # The browser's session ends; the native client gets in and keeps the host.
    deadline = time.monotonic() + 10
    native = None
    while time.monotonic() < deadline:
        native = subprocess.Popen([args.view, "--no-window", "--host", address, "--port",
                                   str(host.native_port), "--duration", "15"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(2)
        if native.poll() is None:
            break
        native = None
    if native is None:
        raise Failure("the native client did not get in after the browser left")
    try:
        page = await browser.open(secure_url(address, host))
        await page.wait_for("window.vorneViewer && window.vorneViewer.busyCount >= 1", 15,
                            "the browser told busy")
        state = await page.state()
        if state["framesDrawn"] != 0 or "另一台设备" not in state["banner"]:
            raise Failure("a busy browser should show the busy banner and no picture: %s" % state)
    finally:
        native.terminate()
        native.wait()
    # Once the native client has gone, the browser gets in by itself (back-off retry).
    await page.wait_for("window.vorneViewer && window.vorneViewer.framesDrawn >= 3", 20,
                        "the browser getting in after the native client left")


async def scenario_refused(args, host, browser, address):
    port = host.web_port
    good_origin = "https://%s:%d" % (address, port)
    cases = [
        ("wrong token", "x" * len(host.token), good_origin, 403),
        ("no token", "", good_origin, 403),
        ("foreign origin", host.token, "https://evil.example", 403),
        ("no origin", host.token, None, 403),
        ("http origin on https", host.token, "http://%s:%d" % (address, port), 403),
        ("right token and origin", host.token, good_origin, 101),
    ]
    for name, token, origin, want in cases:
        with tls_connect(address, port) as sock:
            got = status_of(sock, upgrade_request(address, port, token, origin))
        log(name, "->", got)
        if got != want:
            raise Failure("%s: got %s, want %s" % (name, got, want))
    # A page opened with a wrong token never gets a session.
    page = await browser.open(secure_url(address, host, token="y" * len(host.token)))
    await asyncio.sleep(3)
    state = await page.state()
    if state is None or state["everConnected"] or state["framesDrawn"]:
        raise Failure("a wrong token got a session: %s" % state)


async def scenario_insecure(args, host, browser, address):
    page = await browser.open("http://%s:%d/?t=%s" % (address, host.web_port, host.token))
    await page.wait_for("!!document.getElementById('insecure-notice')", 15,
                        "the plain-HTTP explanation")
    link = await page.evaluate("document.getElementById('secure-link').href")
    if not link.startswith("https://%s:%d/" % (address, host.web_port)):
        raise Failure("the explanation links to %s" % link)
    if await page.evaluate("!!window.vorneViewer"):
        raise Failure("the viewer ran over plain HTTP from a LAN address")
    with socket.create_connection((address, host.web_port), timeout=10) as sock:
        got = status_of(sock, upgrade_request(address, host.web_port, host.token,
                                              "http://%s:%d" % (address, host.web_port)))
    if got != 403:
        raise Failure("a plain ws upgrade from a LAN address got %s, want 403" % got)
    # Loopback is a secure context: plain HTTP serves the viewer there.
    await page.close()
    page = await browser.open("http://127.0.0.1:%d/?t=%s" % (host.web_port, host.token))
    await check_bars(page)


async def scenario_reconnect(args, host, browser, address):
    page = await browser.open(secure_url(address, host))
    await page.wait_for("window.vorneViewer && window.vorneViewer.framesDrawn >= 3", 20,
                        "pictures before the restart")
    before = await page.state()
    host.stop()
    await page.wait_for("window.vorneViewer.phase === 'lost'", 10, "the lost banner")
    host.start()
    await page.wait_for("window.vorneViewer.framesDrawn > %d && window.vorneViewer.phase === 'showing'"
                        % (before["framesDrawn"] + 3), 20, "pictures after the restart")
    state = await page.state()
    if state["connections"] < 2:
        raise Failure("no new connection after the restart: %s" % state)


DEMO_BARS = [(192, 192, 192), (192, 192, 0), (0, 192, 192), (0, 192, 0), (192, 0, 192),
             (192, 0, 0), (0, 0, 192)]


async def demo_bars(page):
    """The demo editor's seven bars across the top of the canvas, within the tolerance."""
    samples = await page.evaluate("""(() => {
        const c = document.getElementById('picture');
        const g = c.getContext('2d');
        const out = [];
        for (let i = 0; i < 7; i++) {
          const d = g.getImageData(Math.floor((i + 0.5) * c.width / 7), Math.floor(c.height * 0.3), 1, 1).data;
          out.push([d[0], d[1], d[2]]);
        }
        return {width: c.width, height: c.height, samples: out};
    })()""")
    good = all(all(abs(g - w) <= TOLERANCE for g, w in zip(got, want))
               for got, want in zip(samples["samples"], DEMO_BARS))
    return good, samples


async def wait_for_demo_picture(page, aspect, seconds, what):
    deadline = time.monotonic() + seconds
    samples = None
    while time.monotonic() < deadline:
        good, samples = await demo_bars(page)
        if good and abs(samples["width"] / samples["height"] - aspect) < 0.03:
            log(what, samples["width"], "x", samples["height"], samples["samples"])
            return
        await asyncio.sleep(0.2)
    raise Failure("no %s in the browser: %s; viewer state: %s" % (what, samples, await page.state()))


def start_demo(args, display, *arguments, wait=True):
    # Premiere's window waits for its output display, which the host makes later.
    editor = subprocess.Popen([args.demo_editor, *arguments], env=dict(os.environ, DISPLAY=display),
                              stdout=subprocess.PIPE if wait else subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, text=True)
    if not wait:
        return editor
    for line in editor.stdout:
        if line.startswith("window="):
            subprocess.Popen(["cat"], stdin=editor.stdout, stdout=subprocess.DEVNULL)
            return editor
    raise Failure("the demo editor %s opened no window" % arguments[0])


async def scenario_switch(args, host, browser, address):
    """The model host follows a demo Jianying, then a demo Premiere Pro: the browser keeps
    its WebSocket, shows the switch note, and then the new editor's cropped picture."""
    editors = host.editors
    host.command("select jianying")
    if not host.wait_for_output("已就绪", 20):
        raise Failure("the host never got ready for Jianying")
    page = await browser.open(secure_url(address, host))
    await page.wait_for("window.vorneViewer && window.vorneViewer.framesDrawn >= 5", 20,
                        "pictures of Jianying")
    await wait_for_demo_picture(page, 16 / 9, 15, "Jianying's cropped picture")
    host.command("select premiere")
    await page.wait_for("window.vorneViewer.notesShown.some(n => n.startsWith('正在切换'))", 15,
                        "the switch note over the picture")
    await wait_for_demo_picture(page, 4 / 3, 30, "Premiere Pro's cropped picture")
    state = await page.state()
    if state["connections"] != 1:
        raise Failure("the switch took a new connection: %s" % state)
    if state["note"] is not None:
        raise Failure("the note stayed after the new source's pictures: %s" % state)
    log("notes shown:", state["notesShown"])
    del editors


async def scenario_abuse(args, host, browser, address):
    port = host.web_port

    def native_serves():
        # Busy or served, the native port answers throughout.
        code, out = run_view(args.view, address, host.native_port, "--frames", "2", timeout=30)
        if code not in (0, 3):
            raise Failure("the native port did not serve: exit %d\n%s" % (code, out))
        return code

    # An oversized message ends that client, not the host.
    sock = open_socket(address, port, host.token)
    try:
        sock.sendall(ws_frame(b"\0" * (200 * 1024)))
    except OSError:
        pass  # closed while the message was still going out: what this wants
    if not closed_within(sock, 10):
        raise Failure("an oversized message did not end the connection")
    sock.close()
    native_serves()

    # A hello in many fragments is still a hello.
    sock = open_socket(address, port, host.token)
    data = hello("fragmented")
    pieces = [data[i:i + 7] for i in range(0, len(data), 7)]
    for i, piece in enumerate(pieces):
        sock.sendall(ws_frame(piece, opcode=2 if i == 0 else 0, fin=i == len(pieces) - 1))
    sock.settimeout(5)
    reply = sock.recv(64)
    if len(reply) < 2 or reply[0] & 0x0F != 2 or reply[2] != 2:
        raise Failure("the fragmented hello was not accepted: %r" % reply[:16])
    if native_serves() != 3:
        raise Failure("the native client was not told busy while the browser client was admitted")
    sock.close()

    # TLS garbage and a handshake that never finishes end without harm.
    with socket.create_connection((address, port), timeout=10) as raw:
        raw.sendall(b"\x16\x03\x01\x02\x00" + os.urandom(600))
        if not closed_within(raw, 12):
            raise Failure("TLS garbage did not end the connection")
    slow = [socket.create_connection((address, port), timeout=10) for _ in range(8)]
    for s in slow:
        s.sendall(b"\x16\x03")
    native_serves()
    for s in slow:
        if not closed_within(s, 14):
            raise Failure("a handshake that never finished was kept open")
        s.close()

    # A client that stops reading and pings on, many pings to a message: the pongs pile up
    # in the host's send queue, whose limit must end the session.
    sock = open_socket(address, port, host.token)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.sendall(ws_frame(hello("stops-reading")))
    pings = ws_frame(packet(6) * 10000)
    dropped = False
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not dropped:
        try:
            sock.sendall(pings)
        except OSError:
            dropped = True
        time.sleep(0.02)
        dropped = dropped or "监看发送队列超出限制" in host.output()
    sock.close()
    if not dropped:
        raise Failure("a browser client that stopped reading was not dropped")
    if native_serves() != 0:
        raise Failure("the native client did not get in after the stalled browser client")

    # And the viewer page still works afterwards.
    page = await browser.open(secure_url(address, host))
    await check_bars(page)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario")
    parser.add_argument("--monitor", required=True)
    parser.add_argument("--view")
    parser.add_argument("--screenshot")
    parser.add_argument("--browser", choices=["chromium", "firefox"], default="chromium")
    parser.add_argument("--demo-editor")
    args = parser.parse_args()
    address = os.environ.get("VORNE_TEST_WEB_ADDRESS")
    if not address:
        print("viewer_check: no VORNE_TEST_WEB_ADDRESS (run inside scripts/with-test-env.sh)")
        return 77
    work = tempfile.mkdtemp(prefix="vorne-web-check.")
    display = None
    editors = []
    if args.scenario == "switch":
        display = os.environ.get("VORNE_TEST_XORG_DISPLAY")
        if not display or not args.demo_editor:
            print("viewer_check: switch needs VORNE_TEST_XORG_DISPLAY and --demo-editor")
            return 77
    host = Host(args.monitor, os.path.join(work, "data"), free_port(), free_port(), display)
    browser = (Firefox if args.browser == "firefox" else Browser)(os.path.join(work, "profile"))
    try:
        if display:
            editors.append(start_demo(args, display, "jianying", "--size", "1000x600",
                                      "--position", "60,60"))
            editors.append(start_demo(args, display, "premiere", "--aspect", "4:3", wait=False))
        host.editors = editors
        host.start()
        log("host", host.url, host.fingerprint)
        await browser.start()
        await globals()["scenario_" + args.scenario](args, host, browser, address)
        log(args.scenario, "ok")
        return 0
    except Failure as failure:
        log("FAILED:", failure)
        log("host output:\n" + host.output())
        return 1
    finally:
        await browser.stop()
        if display and host.process and host.process.poll() is None:
            host.command("quit")
            try:
                host.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        code = host.stop()
        for editor in editors:
            editor.terminate()
            editor.wait()
        shutil.rmtree(work, ignore_errors=True)
        # A host that does not end in order (or a sanitizer's report at exit) fails the run.
        if code not in (0, None):
            log("FAILED: host ended with", code)
            log("host output:\n" + host.output())
            return 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
