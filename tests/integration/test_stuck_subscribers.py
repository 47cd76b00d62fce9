"""Subscribers that stop reading, of both kinds, keep joining while large statuses flow: a subscriber
that keeps up gets every status at once and in order, producers are answered at once, and each stuck
subscriber is dropped (its queue over its bound, or its oldest status over the write time limit) and
counted. The figures measured are printed."""

import json
import re
import socket
import threading
import time
import unittest

from harness import Service, request, stuck_ws_subscriber, wait_until
from ws_client import WsClient

STATUS_BYTES = 256 * 1024
RATE = 5  # statuses a second
SECONDS = 12
JOIN_EVERY = 1.0  # seconds between stuck joiners, websocket and event stream in turn
# The last one joins this long before the statuses stop: the kernel holds up to 4 MB for a peer that
# does not read, so a joiner needs several seconds of statuses to fall behind by its bound or its limit.
LAST_JOIN_BEFORE_END = 7
WRITE_TIME_LIMIT = 5


def stuck_sse_subscriber(port, receive_buffer=4096):
    """An event stream subscriber that asks with a small receive buffer and then never reads; returns
    its socket and local port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"GET /subscribe_sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    return sock, sock.getsockname()[1]


def metrics(port):
    body = request(port, "GET", "/metrics").body.decode()
    return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(\S+) (\S+)$", body, re.M)}


def dropped(figures, kind):
    return sum(v for k, v in figures.items() if k.startswith("quorvel_%s_subscribers_dropped_total{" % kind))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class HealthyWebsocket(threading.Thread):
    """Reads every message as it comes and notes when it came."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.client = WsClient.connect(port, timeout=30)
        self.count = count
        self.received = []  # (arrival, status)
        self.error = None

    def run(self):
        try:
            while len(self.received) < self.count:
                message = self.client.read_message()
                self.received.append((time.monotonic(), json.loads(message)))
        except Exception as error:  # reported by the test
            self.error = repr(error)


class HealthyEventStream(threading.Thread):
    """Reads every event as it comes and notes when it came."""

    def __init__(self, port, count):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(b"GET /subscribe_sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        self.buffer = self.buffer.split(b"\r\n\r\n", 1)[1]
        self.count = count
        self.received = []
        self.error = None

    def run(self):
        try:
            while len(self.received) < self.count:
                while b"\n\n" not in self.buffer:
                    chunk = self.sock.recv(1 << 20)
                    if not chunk:
                        raise ConnectionError("stream ended")
                    self.buffer += chunk
                block, self.buffer = self.buffer.split(b"\n\n", 1)
                data = [line[6:] for line in block.split(b"\n") if line.startswith(b"data: ")]
                if data:
                    self.received.append((time.monotonic(), json.loads(data[0])))
        except Exception as error:  # reported by the test
            self.error = repr(error)


class StuckSubscribersJoiningWhileStatusesFlow(unittest.TestCase):
    def test_nobody_waits_for_them_and_each_is_dropped(self):
        service = Service()
        self.addCleanup(service.stop)
        port = service.port
        total = RATE * SECONDS
        readers = [HealthyWebsocket(port, total), HealthyEventStream(port, total)]
        self.assertTrue(wait_until(lambda: metrics(port).get("quorvel_websocket_subscribers") == 1
                                   and metrics(port).get("quorvel_sse_subscribers") == 1))
        for reader in readers:
            reader.start()

        stuck, answers = [], []
        self.addCleanup(lambda: [sock.close() for sock, _ in stuck])
        pad = "y" * STATUS_BYTES
        started = time.monotonic()
        next_join = started + 0.5
        for n in range(total):
            due = started + n / RATE
            while time.monotonic() < due:
                if time.monotonic() >= next_join and next_join < started + SECONDS - LAST_JOIN_BEFORE_END:
                    join = stuck_ws_subscriber if len(stuck) % 2 == 0 else stuck_sse_subscriber
                    stuck.append(join(port))
                    next_join += JOIN_EVERY
                time.sleep(0.005)
            body = json.dumps({"MivoStatus": {"n": n, "sent": time.monotonic(), "pad": pad}}).encode()
            posted = time.monotonic()
            response = request(port, "POST", "/", body, [("Content-Type", "application/json")])
            answers.append(time.monotonic() - posted)
            self.assertEqual(response.status, 204)

        for reader in readers:
            reader.join(60)
            self.assertIsNone(reader.error)
        # Each stuck one is dropped: by its bound while statuses flow, by its time limit after.
        kinds = ("websocket", "sse")
        self.assertTrue(wait_until(lambda: sum(dropped(metrics(port), k) for k in kinds) >= len(stuck),
                                   2 * WRITE_TIME_LIMIT + 5, 0.2),
                        "%d dropped of %d stuck" % (sum(dropped(metrics(port), k) for k in kinds), len(stuck)))
        figures = metrics(port)
        self.assertEqual(dropped(figures, "websocket"), (len(stuck) + 1) // 2)
        self.assertEqual(dropped(figures, "sse"), len(stuck) // 2)
        self.assertTrue(wait_until(lambda: metrics(port).get("quorvel_websocket_subscribers") == 1
                                   and metrics(port).get("quorvel_sse_subscribers") == 1))
        for index, (_, stuck_port) in enumerate(stuck):
            protocol = "websocket" if index % 2 == 0 else "event stream"
            self.assertIsNotNone(service.wait_for_output(
                r'msg="failed to send update to 127\.0\.0\.1:%d" error="%s: (write timed out|too much queued '
                r'for a slow peer)"' % (stuck_port, protocol)), "stuck %s on port %d" % (protocol, stuck_port))

        # The subscribers that keep up got every status once and in order, each about when it was posted.
        report = ["%d stuck subscribers joined while %d statuses of %d kB went out at %d/s" % (
            len(stuck), total, STATUS_BYTES // 1024, RATE)]
        for name, reader in zip(kinds, readers):
            self.assertEqual([status["n"] for _, status in reader.received], list(range(total)))
            latencies = [arrival - status["sent"] for arrival, status in reader.received]
            report.append("%s subscriber's latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
                name, 1000 * percentile(latencies, 0.5), 1000 * percentile(latencies, 0.99),
                1000 * max(latencies)))
            self.assertLess(percentile(latencies, 0.99), 1.0, report[-1])
        report.append("POST answered: p50 %.1f ms, max %.1f ms" % (
            1000 * percentile(answers, 0.5), 1000 * max(answers)))
        report.append("dropped: " + ", ".join("%s %d" % (k[len("quorvel_"):], v)
                                              for k, v in sorted(figures.items())
                                              if "_subscribers_dropped_total{" in k and v))
        print("\n" + "\n".join(report))
        self.assertLess(max(answers), 1.0, report[-2])


if __name__ == "__main__":
    unittest.main()
