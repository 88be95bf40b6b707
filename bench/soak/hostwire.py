"""The host process and a stream client for the soak benchmarks, in plain Python: the wire
framing written out here (kind byte, 32-bit big-endian length, payload), loopback only."""

import os
import select
import socket
import struct
import subprocess
import time

HELLO, ACCEPTED, STATUS, PING, PONG, KEYFRAME, DELTA, ACK, BUSY = 1, 2, 5, 6, 7, 8, 9, 10, 11
MEDIA = {8, 9, 12, 13}


def packet(kind, payload=b""):
    return struct.pack(">BI", kind, len(payload)) + payload


def hello(name):
    return packet(HELLO, ('{"version":1,"id":"3A1C5E2B-7D4F-4B6A-8E9C-1F2A3B4C5D6E",'
                          '"name":"%s"}' % name).encode())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """vorne-monitor --headless --test-pattern, its diagnostic lines written to a file."""

    def __init__(self, executable, name, log_path):
        self.port = free_port()
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(
            [executable, "--headless", "--test-pattern", "--port", str(self.port),
             "--name", name],
            stdout=self.log, stderr=subprocess.DEVNULL)

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


class Client:
    """Connects, says hello and reads; acknowledges media as an honest client does."""

    def __init__(self, port, receive_buffer=0, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket()
                if receive_buffer:
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sock.connect(("127.0.0.1", port))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buffer = bytearray()
        self.ended = False

    def send(self, data):
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            self.ended = True
            return False

    def next(self, timeout):
        """The next (kind, payload), or None on timeout or end."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buffer) >= 5:
                kind, length = struct.unpack(">BI", self.buffer[:5])
                if len(self.buffer) >= 5 + length:
                    payload = bytes(self.buffer[5:5 + length])
                    del self.buffer[:5 + length]
                    return kind, payload
            left = deadline - time.monotonic()
            if self.ended or left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                self.ended = True
                return None
            self.buffer += chunk

    def close(self):
        self.sock.close()
