"""Classic subscribers that answer a push with an answer that never ends: a status line, a header field,
a chunk-size line, leading zeros of a chunk size, a chunk extension, a trailer field or a chunked body
without end, sent as fast as the socket takes it or trickled. Whatever the shape, the relay's memory
stays small and the push is counted failed soon after its 1 s limit, never ok."""

import json
import socket
import threading
import time
import unittest

from harness import Service, binary_is_sanitized, process_status, request, rss_kib, under_emulation, wait_until
from test_metrics import samples, scrape

JSON = [("Content-Type", "application/json")]
CHUNKED = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

# (name, what the answer starts with, what then repeats without end)
SHAPES = [
    ("status line", b"HTTP/1.1 200 ", b"O"),
    ("header field", b"HTTP/1.1 200 OK\r\nX-Filler: ", b"h"),
    ("chunk-size line", CHUNKED, b"f"),
    ("leading zeros", CHUNKED, b"0"),
    ("chunk extension", CHUNKED + b"5;name=", b"v"),
    ("trailer", CHUNKED + b"0\r\nX-Trailer: ", b"t"),
    ("chunked body", CHUNKED, b"400\r\n" + b"x" * 0x400 + b"\r\n"),
]

FAST_BYTES = 256 * 1024 * 1024  # what a fast peer sends at most: far beyond any bound the relay keeps
ATTACK_SECONDS = 6  # how long a peer goes on at most
SLACK = 10 if binary_is_sanitized() or under_emulation() else 2  # seconds past the push's 1 s limit before it must be counted


class HostileSubscriber:
    """A classic subscriber whose every answer to a push is head followed by unit, again and again: fast
    (in blocks, up to FAST_BYTES) or trickled (a few bytes every 20 ms), until the relay closes the
    connection or ATTACK_SECONDS pass."""

    def __init__(self, head, unit, fast):
        self.head, self.unit, self.fast = head, unit, fast
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._answer, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _answer(self, connection):
        with connection:
            try:
                connection.settimeout(5)
                request_bytes = b""
                while b"\r\n\r\n" not in request_bytes:
                    received = connection.recv(65536)
                    if not received:
                        return
                    request_bytes += received
                head, _, body = request_bytes.partition(b"\r\n\r\n")
                length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")]
                while length and len(body) < length[0]:
                    body += connection.recv(65536)
                connection.sendall(self.head)
                ends = time.monotonic() + ATTACK_SECONDS
                if self.fast:
                    block = self.unit * (65536 // len(self.unit) + 1)
                    sent = 0
                    while sent < FAST_BYTES and time.monotonic() < ends and not self.stopping.is_set():
                        connection.sendall(block)
                        sent += len(block)
                else:
                    piece = self.unit * max(1, 64 // len(self.unit))
                    while time.monotonic() < ends and not self.stopping.is_set():
                        connection.sendall(piece)
                        time.sleep(0.02)
                # Nothing more, but the connection stays open: only the relay's own limit ends the push.
                self.stopping.wait(max(0, ends - time.monotonic()))
            except OSError:
                pass  # the relay closed the connection

    def close(self):
        self.stopping.set()
        self.listener.close()
        for thread in self.threads:
            thread.join(ATTACK_SECONDS + 5)


def pushes(port):
    found = samples(scrape(port).body.decode())
    return {result: found.get(("quorvel_pushes_total", '{result="%s"}' % result)) for result in ("ok", "failed")}


class EndlessAnswers(unittest.TestCase):
    def test_each_shape_fast_or_trickled(self):
        for name, head, unit in SHAPES:
            for fast in (True, False):
                with self.subTest(shape=name, fast=fast):
                    self.check(head, unit, fast)

    def check(self, head, unit, fast):
        service = Service()
        self.addCleanup(service.stop)
        peer = HostileSubscriber(head, unit, fast)
        self.addCleanup(peer.close)
        port = service.port
        pid = service.process.pid
        body = json.dumps({"address": "127.0.0.1", "port": peer.port}).encode()
        self.assertEqual(request(port, "POST", "/subscribe", body, JSON).status, 200)

        before = rss_kib(pid)
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # resets the peak
        started = time.monotonic()
        self.assertEqual(request(port, "POST", "/", b'{"MivoStatus":{"n":1}}', JSON).status, 204)
        counted = wait_until(lambda: pushes(port)["failed"] == 1, timeout=1 + SLACK)
        took = time.monotonic() - started
        growth = process_status(pid, "VmHWM") - before
        if not binary_is_sanitized():
            self.assertLess(growth, 8 * 1024, "resident memory grew by %d KiB" % growth)
        self.assertTrue(counted, "push not counted failed %.1f s after it began: %s" % (took, pushes(port)))
        self.assertEqual(pushes(port)["ok"], 0)
        self.assertIn("failed to send update to endpoint", service.stdout())


if __name__ == "__main__":
    unittest.main()
