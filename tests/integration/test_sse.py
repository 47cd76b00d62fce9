"""Event stream subscriptions (GET /subscribe_sse) over raw sockets: the answer's head, one event per
status with ids of its run and increasing sequences, the latest status on join and Last-Event-ID
(across restarts too, whatever the clocks of the two runs say), order beside websocket subscribers, a subscriber that stops reading, keep-alive comments, the shared descriptor reserve,
cross-origin requests, metrics and the relay going away."""

import asyncio
import json
import re
import signal
import socket
import threading
import time
import unittest
from collections import namedtuple
from email.utils import parsedate_to_datetime

from harness import (AsyncWsSubscriber, Service, binary_is_sanitized, clock_shifted_env,
                     raise_open_file_limit, request, wait_for_close, wait_until)
from ws_client import WsClient

JSON = [("Content-Type", "application/json")]
EVENT = re.compile(rb"^id: ([0-9a-f]{16})-(\d+)\ndata: ([^\n]*)$")


class EventId(namedtuple("EventId", "run sequence")):
    """An event's id, "<run>-<sequence>": ids of one run order by their sequence."""

    def __str__(self):
        return "%s-%d" % (self.run, self.sequence)

    def plus(self, n):
        return self._replace(sequence=self.sequence + n)


def post(port, payload):
    body = json.dumps({"MivoStatus": payload}).encode()
    return request(port, "POST", "/", body, JSON).status


def canonical(payload):
    return json.dumps(payload, separators=(",", ":"), sort_keys=True).encode()


class SseClient:
    """A raw event stream client: sends the request, parses the head, then reads one block (an event or
    a comment, up to its empty line) at a time."""

    def __init__(self, port, headers=(), receive_buffer=None, timeout=10):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.local_port = self.sock.getsockname()[1]
        lines = ["GET /subscribe_sse HTTP/1.1", "Host: 127.0.0.1:%d" % port, "Accept: text/event-stream"]
        lines += ["%s: %s" % header for header in headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        self.head = None

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def read_head(self):
        """The status line and the header fields as a list of (lower-case name, value)."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.head = (lines[0], [(n.strip().lower(), v.strip()) for n, v in (line.split(":", 1) for line in lines[1:])])
        return self.head

    def header(self, name):
        return [value for key, value in self.head[1] if key == name.lower()]

    def read_block(self):
        if self.head is None:
            self.read_head()
        while b"\n\n" not in self.buffer:
            self._fill()
        block, self.buffer = self.buffer.split(b"\n\n", 1)
        return block

    def read_event(self):
        """(id, data) of the next event; comments are skipped."""
        while True:
            block = self.read_block()
            if block.startswith(b":"):
                continue
            match = EVENT.match(block)
            assert match, "not an event: %r" % block
            return EventId(match.group(1).decode(), int(match.group(2))), match.group(3)


def joined(service, client):
    """Waits until the relay has listed the client (it logs the join once it has)."""
    client.read_head()
    pattern = r"New SSE client 127\.0\.0\.1:%d\b" % client.local_port
    assert service.wait_for_output(pattern), "no join logged for %d" % client.local_port
    return client


def metric(port, name):
    body = request(port, "GET", "/metrics").body.decode()
    match = re.search(r"^%s (\S+)$" % re.escape(name), body, re.M)
    return float(match.group(1)) if match else None


class Stream(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)

    def join(self, headers=()):
        client = joined(self.service, SseClient(self.service.port, headers))
        self.addCleanup(client.close)
        return client

    def test_head_and_one_event_per_status_with_increasing_ids(self):
        client = self.join()
        status, fields = client.head
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(client.header("Content-Type"), ["text/event-stream"])
        self.assertEqual(client.header("Cache-Control"), ["no-cache"])
        self.assertEqual(client.header("Connection"), ["close"])
        self.assertEqual(len(client.header("Date")), 1)
        for absent in ("Content-Length", "Transfer-Encoding"):
            self.assertEqual(client.header(absent), [], absent)

        payloads = [{"n": 1, "text": "line\nbreak"}, {"n": 2}, {"n": 3, "nested": {"b": [1, 2], "a": None}}]
        self.assertEqual(post(self.service.port, payloads[0]), 204)
        # A status the dispatch loop drops in between changes nothing for the stream.
        self.assertEqual(request(self.service.port, "POST", "/", b'{"other":1}', JSON).status, 204)
        for payload in payloads[1:]:
            self.assertEqual(post(self.service.port, payload), 204)
        events = [client.read_event() for _ in payloads]
        self.assertEqual([data for _, data in events], [canonical(p) for p in payloads])
        ids = [event_id for event_id, _ in events]
        self.assertEqual(ids, sorted(set(ids)), ids)
        self.assertEqual(len({event_id.run for event_id in ids}), 1, ids)
        self.assertGreater(ids[0].sequence, 0)

    def test_latest_on_join_unless_last_event_id_names_it_or_a_newer_one(self):
        for n in (1, 2):
            self.assertEqual(post(self.service.port, {"latest": n}), 204)
        latest_id, data = self.join().read_event()
        self.assertEqual(data, canonical({"latest": 2}))
        cases = [
            ("none", None, True),
            ("the latest", str(latest_id), False),
            ("a newer one", str(latest_id.plus(1000)), False),
            ("an older one", str(latest_id.plus(-1)), True),
            ("a newer one of another run", str(latest_id._replace(run="%016x" % (int(latest_id.run, 16) ^ 1)).plus(1000)),
             True),
            ("a number, as ids once were", str(1 << 62), True),
            ("garbage", "abc", True),
            ("negative", "-1", True),
            ("empty", "", True),
        ]
        clients = {name: self.join([] if value is None else [("Last-Event-ID", value)]) for name, value, _ in cases}
        # The next status follows the latest one, if that was sent: whatever comes first shows it.
        self.assertEqual(post(self.service.port, {"next": 1}), 204)
        for name, _, resent in cases:
            with self.subTest(name):
                first = clients[name].read_event()
                if resent:
                    self.assertEqual(first, (latest_id, canonical({"latest": 2})))
                    first = clients[name].read_event()
                self.assertEqual(first[1], canonical({"next": 1}))
                self.assertGreater(first[0], latest_id)

    def test_same_order_as_websocket_subscribers(self):
        sse = self.join()
        ws = WsClient.connect(self.service.port)
        self.addCleanup(ws.close)
        ws.drain()
        sse_after = self.join()
        payloads = [{"order": n} for n in range(30)]
        producers = [threading.Thread(target=post, args=(self.service.port, p)) for p in payloads]
        for producer in producers:
            producer.start()
        for producer in producers:
            producer.join(30)
        from_ws = [ws.read_message() for _ in payloads]
        self.assertEqual(sorted(from_ws), sorted(canonical(p) + b"\n" for p in payloads))
        for client in (sse, sse_after):
            events = [client.read_event() for _ in payloads]
            self.assertEqual([data + b"\n" for _, data in events], from_ws)
            ids = [event_id for event_id, _ in events]
            self.assertEqual(ids, sorted(set(ids)))

    def test_cross_origin_get_and_preflight(self):
        client = self.join([("Origin", "http://dashboard.example")])
        self.assertEqual(client.header("Access-Control-Allow-Origin"), ["*"])
        self.assertIn("Origin", client.header("Vary"))
        preflight = request(self.service.port, "OPTIONS", "/subscribe_sse", headers=[
            ("Origin", "http://dashboard.example"), ("Access-Control-Request-Method", "GET"),
            ("Access-Control-Request-Headers", "Last-Event-ID")])
        self.assertEqual(preflight.status, 200)
        self.assertEqual(preflight.header("Access-Control-Allow-Origin"), "*")
        self.assertEqual(preflight.header("Access-Control-Allow-Methods"), "GET")
        # Without an Origin the stream carries no cross-origin fields.
        self.assertEqual(self.join().header("Access-Control-Allow-Origin"), [])


class StoppedReader(unittest.TestCase):
    def test_a_subscriber_that_stops_reading_is_dropped_and_holds_up_nobody(self):
        service = Service()
        self.addCleanup(service.stop)
        port = service.port
        stuck = joined(service, SseClient(port, receive_buffer=4096))
        self.addCleanup(stuck.close)
        healthy = joined(service, SseClient(port))
        self.addCleanup(healthy.close)
        healthy.sock.settimeout(30)

        pad = "y" * 400000
        received = []

        def read_healthy():
            while len(received) < 30:
                received.append(healthy.read_event())

        reader = threading.Thread(target=read_healthy)
        reader.start()
        waits = []
        for n in range(30):
            started = time.monotonic()
            self.assertEqual(post(port, {"n": n, "pad": pad}), 204)
            waits.append(time.monotonic() - started)
        reader.join(60)

        self.assertEqual([json.loads(data)["n"] for _, data in received], list(range(30)))
        # No producer waited for the stuck subscriber (a generous bound: the relay answers in milliseconds).
        self.assertLess(max(waits), 2, waits)
        # 30 statuses of 400 kB are more than its queue may hold.
        self.assertIsNotNone(service.wait_for_output(
            r'level=warning msg="failed to send update to 127\.0\.0\.1:%d" '
            r'error="event stream: too much queued for a slow peer"' % stuck.local_port))
        self.assertIsNotNone(service.wait_for_output(r"SSE client 127\.0\.0\.1:%d left" % stuck.local_port))
        self.assertTrue(wait_for_close(stuck.sock, 30)[0])
        self.assertEqual(metric(port, 'quorvel_sse_subscribers_dropped_total{reason="backlog_limit"}'), 1)
        self.assertEqual(metric(port, "quorvel_sse_write_failures_total"), 1)
        self.assertEqual(metric(port, "quorvel_sse_write_timeouts_total"), 0)


class IdleStream(unittest.TestCase):
    def test_keep_alive_comment_when_no_status_comes(self):
        service = Service()
        self.addCleanup(service.stop)
        client = joined(service, SseClient(service.port, timeout=30))
        self.addCleanup(client.close)
        self.assertEqual(client.read_block(), b": keep-alive")
        # A status is an event as usual after it.
        self.assertEqual(post(service.port, {"after": "idle"}), 204)
        self.assertEqual(client.read_event()[1], canonical({"after": "idle"}))


class Counted(unittest.TestCase):
    def test_joins_leaves_and_subscribers_in_metrics(self):
        service = Service()
        self.addCleanup(service.stop)
        port = service.port
        clients = [joined(service, SseClient(port)) for _ in range(3)]
        ws = WsClient.connect(port)
        self.addCleanup(ws.close)
        self.assertTrue(wait_until(lambda: metric(port, "quorvel_websocket_subscribers") == 1))
        self.assertEqual(metric(port, "quorvel_sse_subscribers"), 3)
        clients.pop().close()
        self.assertTrue(wait_until(lambda: metric(port, "quorvel_sse_subscribers") == 2))
        self.assertEqual(metric(port, "quorvel_sse_joins_total"), 3)
        self.assertEqual(metric(port, "quorvel_sse_leaves_total"), 1)
        self.assertEqual(metric(port, "quorvel_sse_write_failures_total"), 0)
        self.assertEqual(metric(port, "quorvel_websocket_joins_total"), 1)
        self.assertIsNotNone(service.wait_for_output(r"SSE client 127\.0\.0\.1:\d+ left"))
        for client in clients:
            client.close()


class GoingAway(unittest.TestCase):
    def test_streams_end_at_a_stop_and_one_that_never_reads_does_not_hold_it(self):
        service = Service()
        port = service.port
        try:
            self.assertEqual(post(port, {"before": "stop", "pad": "p" * 100000}), 204)
            reading = joined(service, SseClient(port))
            self.assertEqual(reading.read_event()[1][:12], b'{"before":"s')
            stuck = joined(service, SseClient(port, receive_buffer=4096))
            stopped = time.monotonic()
            service.signal(signal.SIGTERM)
            self.assertTrue(wait_for_close(reading.sock, 5)[0])
            self.assertEqual(service.wait(timeout=15), 0)
            self.assertLess(time.monotonic() - stopped, 10)
            stuck.close()
            reading.close()
        finally:
            service.stop()


class AfterRestart(unittest.TestCase):
    def test_a_client_back_with_the_last_id_of_the_run_before_gets_the_new_runs_latest(self):
        first = Service()
        self.addCleanup(first.stop)
        for n in range(3):
            self.assertEqual(post(first.port, {"run": 1, "n": n}), 204)
        last_id, _ = joined(first, SseClient(first.port)).read_event()
        first.stop()

        second = Service()
        self.addCleanup(second.stop)
        self.assertEqual(post(second.port, {"run": 2}), 204)
        client = joined(second, SseClient(second.port, [("Last-Event-ID", str(last_id))]))
        self.addCleanup(client.close)
        event_id, data = client.read_event()
        self.assertEqual(data, canonical({"run": 2}))
        self.assertNotEqual(event_id.run, last_id.run)


def service_year(client):
    return parsedate_to_datetime(client.header("Date")[0]).year


class AcrossClocks(unittest.TestCase):
    """A unit without a battery clock may start a run with its clock years behind the run before."""

    def run_with_clock(self, offset):
        service = Service(env=clock_shifted_env(offset) if offset else None)
        self.addCleanup(service.stop)
        return service

    def join(self, service, last_id=None):
        client = joined(service, SseClient(service.port, [] if last_id is None else [("Last-Event-ID", str(last_id))]))
        self.addCleanup(client.close)
        return client

    def check(self, first_clock, second_clock, year_step):
        first = self.run_with_clock(first_clock)
        for n in range(3):
            self.assertEqual(post(first.port, {"run": 1, "n": n}), 204)
        first_client = self.join(first)
        first_year = service_year(first_client)
        first_last, _ = first_client.read_event()
        first.stop()

        second = self.run_with_clock(second_clock)
        watching = self.join(second)
        # The clock was shifted: the service's own Date says so.
        self.assertIn(service_year(watching) - first_year, (year_step - 1, year_step, year_step + 1))
        for n in range(2):
            self.assertEqual(post(second.port, {"run": 2, "n": n}), 204)
        (older, _), (latest, _) = watching.read_event(), watching.read_event()

        # An id of the run before: the latest status, whatever the two clocks said.
        self.assertEqual(self.join(second, first_last).read_event(), (latest, canonical({"run": 2, "n": 1})))
        # The latest id of this run: nothing until the next status; an older one: the latest.
        has_latest = self.join(second, latest)
        has_older = self.join(second, older)
        self.assertEqual(post(second.port, {"run": 2, "n": 2}), 204)
        self.assertEqual(has_latest.read_event(), (latest.plus(1), canonical({"run": 2, "n": 2})))
        self.assertEqual(has_older.read_event(), (latest, canonical({"run": 2, "n": 1})))
        self.assertEqual(has_older.read_event()[1], canonical({"run": 2, "n": 2}))

    def test_a_run_started_with_its_clock_years_behind(self):
        self.check(None, "-5y", -5)

    def test_a_run_started_at_the_real_clock_after_one_with_its_clock_ahead(self):
        self.check("+5y", None, -5)


class SharedReserve(unittest.TestCase):
    def test_event_streams_and_websockets_share_the_descriptor_reserve(self):
        if binary_is_sanitized():
            self.skipTest("needs every descriptor, which the sanitizer's runtime cannot spare")
        raise_open_file_limit(4096)
        service = Service(wrapper=["prlimit", "--nofile=512:512", "--"])
        try:
            def refused_then_admitted(loop, websockets):
                refused = SseClient(service.port)
                status, _ = refused.read_head()
                retry_after = refused.header("Retry-After")
                refused.close()
                # A websocket subscriber's leaving makes room for an event stream.
                loop.call_soon_threadsafe(websockets.pop().transport.abort)
                return status, retry_after, wait_until(lambda: _joins(service.port), timeout=10)

            async def fill_and_probe():
                outcomes = await asyncio.gather(*(_join_or_none(service.port) for _ in range(500)))
                websockets = [o for o in outcomes if o is not None]
                try:
                    loop = asyncio.get_running_loop()
                    probe = await loop.run_in_executor(None, refused_then_admitted, loop, list(websockets))
                    return len(websockets), probe
                finally:
                    for subscriber in websockets:
                        subscriber.transport.abort()

            count, (status, retry_after, admitted) = asyncio.run(fill_and_probe())
            self.assertGreater(count, 300)
            self.assertEqual(status, "HTTP/1.1 503 Service Unavailable")
            self.assertEqual(retry_after, ["10"])
            self.assertIsNotNone(service.wait_for_output("refusing SSE joins"))
            self.assertTrue(admitted)
        finally:
            service.stop()


async def _join_or_none(port):
    try:
        return await AsyncWsSubscriber.join(port, timeout=30)
    except AssertionError:
        return None


def _joins(port):
    client = SseClient(port)
    try:
        return client.read_head()[0] == "HTTP/1.1 200 OK"
    finally:
        client.close()


if __name__ == "__main__":
    unittest.main()
