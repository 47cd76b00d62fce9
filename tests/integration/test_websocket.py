"""Websocket subscriptions over a raw client: exact handshake answers, message frames, control frames,
protocol violations, and what the service logs for each."""

import socket
import struct
import threading
import time
import unittest

from harness import ServiceTestCase, request
from ws_client import WsClient, accept_for, close_payload, frame, handshake_request, standard_headers

DEBUG_CONFIG = "http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n"


class Handshake(ServiceTestCase):
    config_text = DEBUG_CONFIG

    def answer(self, headers):
        client = WsClient(self.service.port, headers)
        try:
            return client.read_handshake()
        finally:
            client.close()

    def test_exact_switching_protocols_answer(self):
        key = "x3JJHMbDL1EzLkh9GBhXDw=="
        answer = self.answer(standard_headers(self.service.port, key))
        self.assertEqual(answer, ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_for(key)).encode())
        self.assertEqual(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")

    def test_accepted_variants(self):
        port = self.service.port
        for name, extra in [
            ("connection tokens", [("Connection", "keep-alive, Upgrade")]),
            ("origin of the same host in other case", [("Origin", "HTTP://127.0.0.1:%d" % port)]),
            ("long key", [("Sec-WebSocket-Key", "not-a-base64-key-of-any-usual-length")]),
            ("version among others", [("Sec-WebSocket-Version", "8, 13")]),
        ]:
            with self.subTest(name):
                headers = [h for h in standard_headers(port) if h[0] not in {k for k, _ in extra}] + extra
                self.assertTrue(self.answer(headers).startswith(b"HTTP/1.1 101 "))

    def test_refusals_in_order(self):
        port = self.service.port
        base = dict(standard_headers(port))
        cases = [
            ("Connection", None, 400, "'upgrade' token not found in 'Connection' header"),
            ("Connection", "keep-alive", 400, "'upgrade' token not found in 'Connection' header"),
            ("Upgrade", "h2c", 400, "'websocket' token not found in 'Upgrade' header"),
            ("Sec-WebSocket-Version", "8", 400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header"),
            ("Origin", "http://127.0.0.1:1", 403, "request origin not allowed"),
            ("Origin", "http://192.0.2.7:%d" % port, 403, "request origin not allowed"),
            ("Origin", "null", 403, "request origin not allowed"),
            ("Sec-WebSocket-Key", "", 400, "'Sec-WebSocket-Key' header is missing or blank"),
            ("Sec-WebSocket-Key", None, 400, "'Sec-WebSocket-Key' header is missing or blank"),
        ]
        for name, value, status, text in cases:
            with self.subTest(name=name, value=value):
                headers = dict(base)
                if value is None:
                    del headers[name]
                else:
                    headers[name] = value
                # A broken version comes before a broken key: only the first failing check counts.
                if name == "Sec-WebSocket-Version":
                    headers["Sec-WebSocket-Key"] = ""
                answer = self.answer(list(headers.items())).decode()
                head, body = answer.split("\r\n\r\n", 1)
                self.assertTrue(head.startswith("HTTP/1.1 %d " % status), head)
                self.assertIn("\r\nSec-Websocket-Version: 13", head)
                self.assertIn("\r\nContent-Type: text/plain; charset=utf-8", head)
                self.assertIn("\r\nX-Content-Type-Options: nosniff", head)
                self.assertEqual(body, "Forbidden\n" if status == 403 else "Bad Request\n")
                self.assertIsNotNone(self.service.wait_for_output(
                    r'level=error msg="connection upgrade to websockets failed" error="websocket: [^"]*%s' % text))

    def test_early_data_closes_the_connection_without_an_answer(self):
        client = WsClient(self.service.port)
        client.send(handshake_request(standard_headers(self.service.port)) + frame(1, b"too early"))
        self.assertTrue(client.closed_by_peer())
        self.assertEqual(client.buffer, b"")
        client.close()
        self.assertIsNotNone(self.service.wait_for_output(
            r'error="websocket: client sent data before handshake is complete"'))

    def test_other_methods_never_reach_the_handler(self):
        self.assertEqual(request(self.service.port, "POST", "/subscribe_ws").status, 405)
        self.assertEqual(request(self.service.port, "HEAD", "/subscribe_ws").status, 405)


class Messages(ServiceTestCase):
    # Subscribers are numbered by their place among those that the same io thread writes: with one, the
    # order in which they joined.
    config_text = DEBUG_CONFIG + "io_threads: 1\n"

    def post(self, payload):
        response = request(self.service.port, "POST", "/", payload, [("Content-Type", "application/json")])
        self.assertEqual(response.status, 204)

    def test_join_broadcast_and_initial_payload(self):
        first = WsClient.connect(self.service.port)
        first.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):  # nothing stored yet: nothing on joining
            first.read_frame()
        first.sock.settimeout(10)
        self.post(b'{"MivoStatus":{"b":1.50,"a":"<x>","n":12345678901234567890}}')
        expected = b'{"a":"\\u003cx\\u003e","b":1.5,"n":12345678901234567000}\n'
        self.assertEqual(first.read_message(), expected)
        second = WsClient.connect(self.service.port)
        self.assertEqual(second.read_message(), expected)
        self.post(b'{"MivoStatus":{}}')
        self.assertEqual(first.read_message(), b"{}\n")
        self.assertEqual(second.read_message(), b"{}\n")
        self.assertRegex(self.service.stdout(), r'level=info msg="New websocket client 127\.0\.0\.1:\d+"')
        for client in (first, second):
            client.close()

    def test_large_payload_uses_extended_lengths(self):
        client = WsClient.connect(self.service.port)
        client.drain()
        big = b"x" * 70000
        self.post(b'{"MivoStatus":{"big":"' + big + b'"}}')
        self.assertEqual(client.read_message(), b'{"big":"' + big + b'"}\n')
        client.close()

    def test_subscribers_are_numbered_by_position_after_one_leaves(self):
        self.post(b'{"MivoStatus":{"warm":1}}')
        # Each joins before the next connects: a joiner is listed once it has the stored status.
        clients = []
        for _ in range(3):
            clients.append(WsClient.connect(self.service.port))
            clients[-1].read_message()
        clients[1].send(frame(8, close_payload(1001)))
        clients[1].read_frame()
        self.assertIsNotNone(self.service.wait_for_output(r"Ending monitorTask for connection from 127\.0\.0\.1:%d"
                                                          % clients[1].sock.getsockname()[1]))
        before = len(self.service.stdout())
        self.post(b'{"MivoStatus":{"after":1}}')
        for client in (clients[0], clients[2]):
            self.assertEqual(client.read_message(), b'{"after":1}\n')
        lines = [l for l in self.service.stdout()[before:].splitlines() if "Sending message to connection" in l]
        ports = [c.sock.getsockname()[1] for c in clients]
        self.assertIn('msg="Sending message to connection 0 127.0.0.1:%d"' % ports[0], lines[0])
        self.assertIn('msg="Sending message to connection 1 127.0.0.1:%d"' % ports[2], lines[1])
        self.assertEqual(len([l for l in lines if str(ports[1]) in l]), 0)
        for client in clients:
            client.close()


class ControlFrames(ServiceTestCase):
    config_text = DEBUG_CONFIG

    def test_ping_is_answered_and_pong_ignored(self):
        client = WsClient.connect(self.service.port)
        client.drain()
        client.send(frame(10, b"unsolicited") + frame(9, b"hello"))
        self.assertEqual(client.read_frame(), (True, 0, 10, b"hello"))
        client.send(frame(9, b""))
        self.assertEqual(client.read_frame(), (True, 0, 10, b""))
        client.close()

    def test_close_is_answered_with_the_same_code_and_no_reason(self):
        for payload, answer, logged in [
            (close_payload(1000, b"bye"), close_payload(1000), r'"Websocket connection closed \(1000 bye\)".*\n.*'
                                                                r'error="websocket: close 1000 \(normal\): bye"'),
            (close_payload(), b"", r'"Websocket connection closed \(1005 \)".*\n.*'
                                   r'error="websocket: close 1005 \(no status\)"'),
            (close_payload(4001, b"app"), close_payload(4001), r'error="websocket: close 4001: app"'),
        ]:
            with self.subTest(payload=payload):
                client = WsClient.connect(self.service.port)
                port = client.sock.getsockname()[1]
                client.send(frame(8, payload))
                self.assertEqual(client.read_frame(), (True, 0, 8, answer))
                self.assertTrue(client.closed_by_peer())
                client.close()
                self.assertIsNotNone(self.service.wait_for_output(logged))
                self.assertIsNotNone(self.service.wait_for_output(
                    r'level=warning msg="Error on websocket opened from 127\.0\.0\.1:%d"' % port))

    def test_end_of_connection_without_close_frame(self):
        client = WsClient.connect(self.service.port)
        client.drain()  # unread data would turn the close into a reset
        port = client.sock.getsockname()[1]
        client.close()
        self.assertIsNotNone(self.service.wait_for_output(
            r'msg="Error on websocket opened from 127\.0\.0\.1:%d" '
            r'error="websocket: close 1006 \(abnormal closure\): unexpected EOF"' % port))

    def test_data_from_subscribers_is_read_and_discarded(self):
        client = WsClient.connect(self.service.port)
        client.drain()
        client.send(frame(1, b"\xff\xfe not utf-8") + frame(2, b"\x00" * 100000)
                    + frame(1, b"frag", fin=False) + frame(9, b"mid") + frame(0, b"ment", fin=False)
                    + frame(0, b"ed") + frame(1, b""))
        self.assertEqual(client.read_frame(), (True, 0, 10, b"mid"))
        client.drain()
        request(self.service.port, "POST", "/", b'{"MivoStatus":{"still":"listed"}}',
                [("Content-Type", "application/json")])
        self.assertEqual(client.read_message(), b'{"still":"listed"}\n')
        client.close()


class ProtocolViolations(ServiceTestCase):
    config_text = DEBUG_CONFIG

    def test_each_violation_is_closed_with_1002(self):
        cases = [
            ("unmasked", frame(1, b"x", masked=False), "client frame not masked"),
            ("reserved bit", frame(1, b"x", rsv=4), "reserved bits set"),
            ("unknown opcode", frame(3), "unknown opcode 3"),
            ("unknown control opcode", frame(11), "unknown opcode 11"),
            ("stray continuation", frame(0, b"x"), "continuation frame without a message"),
            ("message inside message", frame(1, b"a", fin=False) + frame(2, b"b"),
             "new message inside a fragmented one"),
            ("long ping", frame(9, b"p" * 126), "control frame longer than 125 bytes"),
            ("fragmented ping", frame(9, b"p", fin=False), "fragmented control frame"),
            ("one-byte close", frame(8, b"\x03"), "close frame with a one-byte payload"),
            ("close code 1005", frame(8, close_payload(1005)), "invalid close code 1005"),
            ("close code 999", frame(8, close_payload(999)), "invalid close code 999"),
            ("close code 2999", frame(8, close_payload(2999)), "invalid close code 2999"),
            ("reason not UTF-8", frame(8, close_payload(1000, b"\xff")), "close reason is not valid UTF-8"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                client = WsClient.connect(self.service.port)
                port = client.sock.getsockname()[1]
                client.send(data)
                fin, rsv, opcode, payload = client.read_frame()
                self.assertEqual((fin, rsv, opcode), (True, 0, 8))
                self.assertEqual(struct.unpack("!H", payload[:2])[0], 1002)
                self.assertEqual(payload[2:].decode(), reason)
                self.assertTrue(client.closed_by_peer())
                client.close()
                self.assertIsNotNone(self.service.wait_for_output(
                    r'msg="Error on websocket opened from 127\.0\.0\.1:%d" error="websocket: %s"' % (port, reason)))


class SlowSubscriber(ServiceTestCase):
    """A subscriber that stops reading holds up nobody: statuses pile up in its own queue until that holds
    more than its bound (4 MiB) or its oldest status is older than the write time limit (5 s), and it is
    dropped."""

    def test_stuck_subscriber_is_dropped_and_holds_up_nobody(self):
        healthy = WsClient.connect(self.service.port)
        stuck_socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stuck_socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck_socket.connect(("127.0.0.1", self.service.port))
        stuck = WsClient.__new__(WsClient)
        stuck.sock, stuck.buffer = stuck_socket, b""
        stuck.send(handshake_request(standard_headers(self.service.port)))
        self.assertTrue(stuck.read_handshake().startswith(b"HTTP/1.1 101 "))

        payload = b"y" * 400000
        timings = []

        def produce(n):
            started = time.monotonic()
            body = b'{"MivoStatus":{"n":%d,"pad":"%s"}}' % (n, payload)
            response = request(self.service.port, "POST", "/", body, [("Content-Type", "application/json")])
            timings.append((n, response.status, time.monotonic() - started))

        received = []

        def read_healthy():
            healthy.sock.settimeout(30)
            while len(received) < 40:
                received.append(healthy.read_message())

        reader = threading.Thread(target=read_healthy)
        reader.start()
        for n in range(40):
            produce(n)
        reader.join(30)

        # Every status reached the healthy subscriber in order, despite the stuck one.
        self.assertEqual([int(m.split(b'"n":')[1].split(b",")[0]) for m in received], list(range(40)))
        waits = [t for _, status, t in timings if status == 204]
        self.assertEqual(len(waits), 40)
        # No producer waited for the stuck subscriber (a generous bound: the relay answers in milliseconds).
        self.assertLess(max(waits), 2, waits)
        # 40 statuses of 400 kB are more than its queue may hold.
        self.assertIsNotNone(self.service.wait_for_output(
            r'level=warning msg="failed to send update to 127\.0\.0\.1:%d" '
            r'error="websocket: too much queued for a slow peer"' % stuck_socket.getsockname()[1]))
        self.assertIsNotNone(self.service.wait_for_output(
            r'msg="Error on websocket opened from 127\.0\.0\.1:%d" error="websocket: too much queued for a slow peer"'
            % stuck_socket.getsockname()[1]))
        stuck_socket.close()
        healthy.close()


if __name__ == "__main__":
    unittest.main()
