"""Starts the real quorvel binary on a free loopback port and talks to it over real sockets."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("QUORVEL_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "quorvel"))
DEFAULT_CONFIG = "http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
IDENTITY = {"MIVO_RSU_NR": "1234", "MIVO_RSU_QVR_TYPE": "tx", "MIVO_RSU_QVR_SUBTYPE": "tx-2"}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One running quorvel process with its own configuration file and captured output."""

    def __init__(self, config_text=None, port=None, args=None, env=None, wait_for_port=True):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-test-")
        self.port = port if port is not None else free_port()
        if config_text is None:
            config_text = DEFAULT_CONFIG
        self.config_path = os.path.join(self.dir.name, "quorvel.yml")
        with open(self.config_path, "w") as f:
            f.write(config_text.format(port=self.port, dir=self.dir.name))
        self.stdout_path = os.path.join(self.dir.name, "stdout")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        full_env = dict(os.environ)
        full_env.update(IDENTITY)
        full_env.update(env or {})
        for key, value in list(full_env.items()):
            if value is None:
                del full_env[key]
        if args is None:
            args = ["-config", "{config}"]
        argv = [BINARY] + [a.replace("{config}", self.config_path) for a in args]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(argv, env=full_env, cwd=self.dir.name, stdout=out, stderr=err)
        if wait_for_port:
            self.wait_until_listening()

    def wait_until_listening(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("quorvel ended early with %s:\n%s" % (self.process.returncode, self.stderr()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("quorvel did not listen on port %d" % self.port)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def output(self):
        return self.stdout() + self.stderr()

    def wait_for_output(self, pattern, timeout=5):
        """Waits until stdout or stderr matches the regular expression; returns the match."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, self.output())
            if match or time.monotonic() > deadline:
                return match
            time.sleep(0.02)

    def signal(self, signum=signal.SIGTERM):
        self.process.send_signal(signum)

    def wait(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.dir.cleanup()

    def connect(self):
        return Client(self.port)


def wait_for_close(sock, timeout):
    """Reads until the peer closes the connection (EOF or reset) or the timeout passes; returns whether
    it closed and the bytes that came before."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return True, data
            data += chunk
    except ConnectionResetError:
        return True, data
    except socket.timeout:
        return False, data


class Response:
    def __init__(self, status, reason, headers, body, version):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.version = version

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_values(self, name):
        return [value for key, value in self.headers if key.lower() == name.lower()]


class Client:
    """A raw HTTP/1.1 client: exact bytes out, one parsed response at a time, keep-alive by default."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, body=b"", headers=None, send_length=True):
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
        for name, value in (headers or []):
            lines.append("%s: %s" % (name, value))
        if send_length and (body or method in ("POST", "PUT")):
            lines.append("Content-Length: %d" % len(body))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body
        self.send(data)
        return self.read_response(method == "HEAD")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head_bytes, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = []
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.append((name, value.strip()))
        response = Response(int(status), reason, headers, b"", version)
        status = int(status)
        if head or status in (204, 304) or 100 <= status < 200:
            return response
        length = response.header("Content-Length")
        if length is None:
            raise AssertionError("response without Content-Length")
        length = int(length)
        while len(self.buffer) < length:
            self._fill()
        response.body, self.buffer = self.buffer[:length], self.buffer[length:]
        return response

    def closed_by_peer(self, timeout=2):
        closed, data = wait_for_close(self.sock, timeout)
        self.buffer += data
        return closed


def request(port, method, target, body=b"", headers=None):
    with Client(port) as client:
        return client.request(method, target, body, headers)


class ServiceTestCase(unittest.TestCase):
    """A test case with one service shared by its tests."""

    config_text = None

    @classmethod
    def setUpClass(cls):
        cls.service = Service(cls.config_text)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def post_json(self, body, target="/", content_type="application/json", method="POST"):
        headers = [("Content-Type", content_type)] if content_type is not None else []
        return request(self.service.port, method, target, body, headers)
