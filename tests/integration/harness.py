"""Starts the real quorvel binary on a free loopback port and talks to it over real sockets."""

import asyncio
import http.client
import json
import os
import re
import resource
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("QUORVEL_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "quorvel"))
# The program that runs a binary built for another architecture, such as "qemu-aarch64-static -L /" (make
# test-arm64); COMMAND starts the binary, after any wrapper of a test's own. The process is the binary's.
RUNNER = shlex.split(os.environ.get("QUORVEL_RUNNER", ""))
COMMAND = RUNNER + [BINARY]
DEFAULT_CONFIG = "http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
IDENTITY = {"MIVO_RSU_NR": "1234", "MIVO_RSU_QVR_TYPE": "tx", "MIVO_RSU_QVR_SUBTYPE": "tx-2"}


def free_port():
    """A port free at this moment only: another process may take it before it is used (see Service)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refusing_port(test):
    """A loopback port that refuses connections until the test ends. It stays bound without listening,
    so no other process can listen there meanwhile, nor take it for an outgoing connection."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    test.addCleanup(holder.close)
    return holder.getsockname()[1]


def listens_on(pid, port):
    """Whether process pid itself holds a socket listening on the TCP port: one of the process's socket
    descriptors is a listening row for the port in the process's own network tables. A connection that
    succeeds proves less: it may reach another process that took the port first."""
    fd_dir = "/proc/%d/fd" % pid
    sockets = set()
    try:
        names = os.listdir(fd_dir)
    except OSError:
        return False
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            sockets.add(target[len("socket:["):-1])
    # The tables are slow to read on a busy machine: only once the process has sockets at all.
    if not sockets:
        return False
    for table in ("tcp6", "tcp"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local address (hex address:hex port), remote address, state (0A: listening), ..., inode
            if (len(fields) > 9 and fields[3] == "0A" and fields[9] in sockets
                    and int(fields[1].rsplit(":", 1)[1], 16) == port):
                return True
    return False


# How the service says that it could not listen; it keeps running after it.
LISTEN_FAILURE = re.compile(r'msg="http server exited with error" error="([^"]*)"')
PORT_ATTEMPTS = 5


class PortTaken(AssertionError):
    pass


class Service:
    """One running quorvel process with its own configuration file and captured output.

    Without a port it gets a free one. Between finding the port free and the service binding it another
    process may take it; the service then logs its listen failure, and it is stopped and started afresh
    on another port (its folder and output start afresh too)."""

    def __init__(self, config_text=None, port=None, args=None, env=None, wait_for_port=True, wrapper=None,
                 stdout_pipe=False):
        """wrapper: a command line that runs the binary, whose own arguments follow it; it must end by
        executing the binary in the same process, so that the process is the service's.
        stdout_pipe: standard output goes to a pipe, process.stdout; until the service listens it is read
        into stdout(), then it is left to the test."""
        attempts = PORT_ATTEMPTS if port is None and wait_for_port else 1
        for attempt in range(1, attempts + 1):
            self._launch(config_text, port if port is not None else free_port(), args, env, wrapper, stdout_pipe)
            if not wait_for_port:
                return
            try:
                self.wait_until_listening()
                return
            except AssertionError as failure:
                self.stop()
                if not isinstance(failure, PortTaken) or attempt == attempts:
                    raise
                print("%s; trying another port" % failure, file=sys.stderr)

    def _launch(self, config_text, port, args, env, wrapper, stdout_pipe):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-test-")
        self.port = port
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
        argv = list(wrapper or []) + COMMAND + [a.replace("{config}", self.config_path) for a in args]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(argv, env=full_env, cwd=self.dir.name,
                                            stdout=subprocess.PIPE if stdout_pipe else out, stderr=err)

    def wait_until_listening(self, timeout=10):
        """Returns once the process itself listens on its port; raises PortTaken at once when it says that
        it could not listen because the port is in use."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._copy_stdout_pipe()
            if self.process.poll() is not None:
                raise AssertionError("quorvel ended early with %s:\n%s" % (self.process.returncode, self.stderr()))
            if listens_on(self.process.pid, self.port):
                return
            failure = LISTEN_FAILURE.search(self.output())
            if failure:
                kind = PortTaken if "address already in use" in failure.group(1).lower() else AssertionError
                raise kind("quorvel could not listen on port %d: %s" % (self.port, failure.group(1)))
            time.sleep(0.02)
        raise AssertionError("quorvel did not listen on port %d:\n%s" % (self.port, self.output()))

    def _copy_stdout_pipe(self):
        pipe = self.process.stdout
        if pipe is None or pipe.closed:
            return
        with open(self.stdout_path, "ab") as f:
            while select.select([pipe], [], [], 0)[0]:
                chunk = os.read(pipe.fileno(), 65536)
                if not chunk:
                    return
                f.write(chunk)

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
        if self.process.stdout is not None:
            self.process.stdout.close()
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


# Figures of a running process, read from /proc.

def process_status(pid, key):
    """A number from /proc/<pid>/status, such as VmRSS (in kB) or Threads."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == key:
                return int(value.split()[0])
    raise KeyError(key)


def rss_kib(pid):
    return process_status(pid, "VmRSS")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def raise_open_file_limit(wanted):
    """Raises this process's soft limit on open files towards wanted (never above the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


_sanitized = None


def binary_is_sanitized():
    """Whether the binary under test carries a sanitizer, whose allocator holds freed memory back."""
    global _sanitized
    if _sanitized is None:
        _sanitized = False
        with open(BINARY, "rb") as f:
            tail = b""
            for chunk in iter(lambda: f.read(1 << 20), b""):
                if b"__asan_init" in tail + chunk or b"__tsan_init" in tail + chunk:
                    _sanitized = True
                    break
                tail = chunk[-16:]
    return _sanitized


def under_emulation():
    """Whether the binary runs under an emulator (QUORVEL_RUNNER): its resident memory includes the
    emulator's own and its translated code, and it is several times slower."""
    return bool(RUNNER)


def emulation_memory_kib():
    """What an emulator adds to the resident growth of the binary it runs, for bounds on that growth: its
    translated code grows as the relay runs code it had not run before (0 for a native binary)."""
    return 16 * 1024 if under_emulation() else 0


def clock_shifted_env(offset):
    """The environment that runs the service with its wall clock shifted by offset (Debian's faketime,
    "-5y", "+2d"), its monotonic clock left as it is; for Service(env=...), which keeps the process the
    service's own (the faketime command would start it as its child)."""
    env = {"LD_PRELOAD": "/usr/$LIB/faketime/libfaketime.so.1", "FAKETIME": offset,
           "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    if binary_is_sanitized():
        # The sanitizer's runtime wants to come first; the preloaded clock has nothing for it to watch.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


def wait_until(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it returns a true value or the timeout passes; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


# Relay clients for tests with many subscribers and producers.

def canonical(payload):
    """What subscribers receive for a payload of plain keys, ASCII texts and integers: compact JSON, keys
    sorted (websocket messages add a line feed)."""
    return json.dumps(payload, separators=(",", ":"), sort_keys=True).encode()


class Producer(threading.Thread):
    """Posts statuses one after another over one keep-alive connection, at most one per interval seconds.
    posted holds (monotonic time just before the request, payload) for every status answered 204; the
    first other outcome ends the thread and is kept in error."""

    def __init__(self, port, payloads, interval=0.0, timeout=30):
        super().__init__(daemon=True)
        self.port = port
        self.payloads = payloads
        self.interval = interval
        self.timeout = timeout
        self.posted = []
        self.error = None

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        next_at = time.monotonic()
        try:
            for payload in self.payloads:
                if self.interval:
                    delay = next_at - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    next_at = max(next_at + self.interval, time.monotonic() - self.interval)
                body = b'{"MivoStatus":' + canonical(payload) + b"}"
                sent = time.monotonic()
                connection.request("POST", "/", body, {"Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                if response.status != 204:
                    self.error = "status %d for %r" % (response.status, payload)
                    return
                self.posted.append((sent, payload))
        except Exception as error:  # the test reports it; a thread cannot raise into it
            self.error = "%s after %d statuses: %r" % (type(error).__name__, len(self.posted), error)
        finally:
            connection.close()


def masked_frame(opcode, payload=b""):
    """A final client frame with a zero mask (payload unchanged), under 126 bytes of payload."""
    return struct.pack("!BB", 0x80 | opcode, 0x80 | len(payload)) + b"\0\0\0\0" + payload


class AsyncWsSubscriber(asyncio.Protocol):
    """A raw websocket subscriber on an asyncio loop: the handshake, then every text message kept in
    arrival order with the monotonic time of the read that brought it. Pings are answered. Cheap enough
    to run hundreds of them in one test process."""

    HANDSHAKE = ("GET /subscribe_ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                 "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n")

    def __init__(self, port):
        loop = asyncio.get_running_loop()
        self.port = port
        self.transport = None
        self.local_port = None
        self.buffer = bytearray()
        self.upgraded = False
        self.messages = []
        self.arrivals = []
        self.problems = []  # anything a correct server never sends
        self.joined = loop.create_future()
        self.lost = loop.create_future()
        self._waiters = []  # (count, future)

    @classmethod
    async def join(cls, port, timeout=30):
        loop = asyncio.get_running_loop()
        _, subscriber = await asyncio.wait_for(
            loop.create_connection(lambda: cls(port), "127.0.0.1", port), timeout)
        await asyncio.wait_for(asyncio.shield(subscriber.joined), timeout)
        return subscriber

    @classmethod
    async def join_many(cls, port, count, concurrency=50, timeout=60):
        """Joins count subscribers, at most concurrency handshakes at a time."""
        gate = asyncio.Semaphore(concurrency)

        async def one():
            async with gate:
                return await cls.join(port, timeout)

        return list(await asyncio.gather(*(one() for _ in range(count))))

    def connection_made(self, transport):
        self.transport = transport
        self.local_port = transport.get_extra_info("sockname")[1]
        transport.write(self.HANDSHAKE.format(port=self.port).encode())

    def data_received(self, data):
        self.buffer += data
        if not self.upgraded:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            status = bytes(self.buffer[:end]).split(b"\r\n", 1)[0]
            del self.buffer[:end + 4]
            if not status.startswith(b"HTTP/1.1 101 "):
                self.joined.set_exception(AssertionError("handshake answered %r" % status))
                self.transport.abort()
                return
            self.upgraded = True
            self.joined.set_result(True)
        self._parse(time.monotonic())

    def _parse(self, now):
        buffer = self.buffer
        size = len(buffer)
        position = 0
        while size - position >= 2:
            first, second = buffer[position], buffer[position + 1]
            length, head = second & 0x7F, 2
            if length == 126:
                if size - position < 4:
                    break
                length, head = int.from_bytes(buffer[position + 2:position + 4], "big"), 4
            elif length == 127:
                if size - position < 10:
                    break
                length, head = int.from_bytes(buffer[position + 2:position + 10], "big"), 10
            if size - position < head + length:
                break
            payload = bytes(buffer[position + head:position + head + length])
            position += head + length
            opcode = first & 0x0F
            if first & 0xF0 != 0x80 or second & 0x80:
                self.problems.append("frame header %02x %02x" % (first, second))
            if opcode == 1:
                self.messages.append(payload)
                self.arrivals.append(now)
            elif opcode == 9:
                self.transport.write(masked_frame(10, payload))
            elif opcode != 8:
                self.problems.append("opcode %d" % opcode)
        del buffer[:position]
        if self._waiters:
            count = len(self.messages)
            for waiter in [w for w in self._waiters if w[0] <= count]:
                self._waiters.remove(waiter)
                if not waiter[1].done():
                    waiter[1].set_result(True)

    def connection_lost(self, exc):
        if not self.joined.done():
            self.joined.set_exception(ConnectionError("connection lost before the handshake answer"))
        if not self.lost.done():
            self.lost.set_result(exc)
        for _, future in self._waiters:
            if not future.done():
                future.set_exception(ConnectionError(
                    "connection from port %s ended after %d messages" % (self.local_port, len(self.messages))))
        self._waiters = []

    async def wait_for(self, count, timeout=30):
        """Returns once count messages have arrived; fails when the connection ends first or the time is up."""
        if len(self.messages) >= count:
            return
        if self.lost.done():
            raise ConnectionError("connection from port %s ended after %d messages"
                                  % (self.local_port, len(self.messages)))
        future = asyncio.get_running_loop().create_future()
        self._waiters.append((count, future))
        try:
            await asyncio.wait_for(future, timeout)
        except asyncio.TimeoutError:
            raise AssertionError("port %s: %d of %d messages arrived within %s s"
                                 % (self.local_port, len(self.messages), count, timeout)) from None

    async def leave(self, how="close", timeout=10):
        """Leaves with a close frame (and waits for the server to end the connection), by closing the
        socket ("eof"), or with a reset ("reset")."""
        if self.lost.done():
            return
        if how == "close":
            self.transport.write(masked_frame(8, struct.pack("!H", 1000)))
            try:
                await asyncio.wait_for(asyncio.shield(self.lost), timeout)
            except asyncio.TimeoutError:
                self.transport.abort()
                raise AssertionError("no end of connection after a close frame") from None
            return
        if how == "reset":
            sock = self.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport.abort()
        else:
            self.transport.close()
        await asyncio.wait_for(asyncio.shield(self.lost), timeout)


def stuck_ws_subscriber(port, receive_buffer=4096):
    """A websocket subscriber that joins with a small receive buffer and then never reads; returns its
    socket and local port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(AsyncWsSubscriber.HANDSHAKE.format(port=port).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)  # byte by byte: what follows the answer stays unread
        if not chunk:
            raise ConnectionError("connection closed during the handshake")
        answer += chunk
    if not answer.startswith(b"HTTP/1.1 101 "):
        raise AssertionError("handshake answered %r" % answer)
    return sock, sock.getsockname()[1]


class ClassicReceivers:
    """Classic subscribers: loopback HTTP servers in a process of their own, so that they answer in time
    however busy the test process is. Each server behaves as its mode says:
      ok       answers 200 at once;
      slow     answers 200 after 1.5 s, later than the service waits;
      garbage  answers bytes that are not HTTP and closes;
      loop     answers 307 to the same URL, every time;
      redirect:<port>  answers 307 to http://127.0.0.1:<port>/;
      hold     reads the request and never answers.
    Every request is recorded with the monotonic time it arrived (the clock is shared by all processes),
    and its header fields apart (headers())."""

    def __init__(self, modes, timeout=10):
        self.timeout = timeout
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "classic-receivers"] + list(modes),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ports = self._read_line()

    def _read_line(self):
        deadline = time.monotonic() + self.timeout
        line = b""
        fd = self.process.stdout.fileno()
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("the classic receivers did not answer")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise AssertionError("the classic receivers ended")
            line += chunk
        return json.loads(line)

    def _ask(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()
        return self._read_line()

    def counts(self):
        return self._ask("counts")

    def requests(self):
        """Per server, in arrival order: (arrival time, method, path, body bytes)."""
        return [[(at, method, path, body.encode("latin-1")) for at, method, path, body in server]
                for server in self._ask("requests")]

    def headers(self):
        """Per server, in arrival order: the request's header fields as (name, value) pairs."""
        return [[[tuple(field) for field in fields] for fields in server] for server in self._ask("headers")]

    def wait_for_counts(self, minimum, timeout=30):
        """Waits until server i has received at least minimum[i] requests; returns the counts."""
        counts = wait_until(lambda: (lambda c: c if all(a >= b for a, b in zip(c, minimum)) else None)(self.counts()),
                            timeout, interval=0.05)
        if counts is None:
            raise AssertionError("classic receivers got %s requests, expected at least %s" % (self.counts(), minimum))
        return counts

    def close(self):
        try:
            self.process.stdin.close()
            self.process.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def _serve_classic_receivers(modes):
    answer_ok = b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
    answer_loop = b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"
    records = [[] for _ in modes]
    header_records = [[] for _ in modes]

    def handler(index, mode):
        async def handle(reader, writer):
            try:
                while True:
                    head = await reader.readuntil(b"\r\n\r\n")
                    lines = head.decode("latin-1").split("\r\n")
                    method, path = lines[0].split(" ")[:2]
                    length = 0
                    fields = []
                    for line in lines[1:]:
                        name, _, value = line.partition(":")
                        if name:
                            fields.append([name.strip(), value.strip()])
                        if name.strip().lower() == "content-length":
                            length = int(value)
                    body = await reader.readexactly(length) if length else b""
                    records[index].append([time.monotonic(), method, path, body.decode("latin-1")])
                    header_records[index].append(fields)
                    if mode == "hold":
                        await asyncio.sleep(3600)
                    if mode.startswith("redirect:"):
                        writer.write(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:%s/\r\n"
                                     b"Content-Length: 0\r\n\r\n" % mode.split(":")[1].encode())
                        await writer.drain()
                        continue
                    if mode == "garbage":
                        writer.write(b"\x16\x03\x01 not an HTTP answer\r\n\r\n")
                        break
                    if mode == "slow":
                        await asyncio.sleep(1.5)
                    writer.write(answer_loop if mode == "loop" else answer_ok)
                    await writer.drain()
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
                pass
            finally:
                writer.close()
        return handle

    async def main():
        servers = [await asyncio.start_server(handler(i, mode), "127.0.0.1", 0, backlog=1024)
                   for i, mode in enumerate(modes)]
        print(json.dumps([s.sockets[0].getsockname()[1] for s in servers]), flush=True)
        loop = asyncio.get_running_loop()
        commands = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(commands), sys.stdin)
        while True:
            command = (await commands.readline()).strip()
            if not command:
                return
            if command == b"counts":
                answer = [len(r) for r in records]
            elif command == b"headers":
                answer = header_records
            else:
                answer = records
            sys.stdout.write(json.dumps(answer) + "\n")
            sys.stdout.flush()

    asyncio.run(main())


if __name__ == "__main__":
    if sys.argv[1:2] == ["classic-receivers"]:
        _serve_classic_receivers(sys.argv[2:])
