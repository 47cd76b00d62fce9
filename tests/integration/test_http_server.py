"""The HTTP/1.1 server under real clients: keep-alive, 100-continue, read limits, and malformed input."""

import time
import unittest

from harness import Client, ServiceTestCase, request

READ_FAILED = b'{"error":"[ERROR] Failed to process payload: read failed"}\n'


class KeepAlive(ServiceTestCase):
    def test_requests_share_a_connection(self):
        with Client(self.service.port) as client:
            for _ in range(3):
                self.assertEqual(client.request("GET", "/livez").status, 200)
            response = client.request("POST", "/", b"{}", [("Content-Type", "application/json")])
            self.assertEqual(response.status, 204)
            self.assertIsNone(response.header("Content-Length"))

    def test_pipelined_requests_are_answered_in_order(self):
        with Client(self.service.port) as client:
            client.send(b"GET /livez HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                        b"GET /infoz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual([client.read_response().status for _ in range(3)], [200, 404, 200])

    def test_connection_close_and_http_1_0(self):
        with Client(self.service.port) as client:
            response = client.request("GET", "/livez", headers=[("Connection", "close")])
            self.assertEqual(response.header("Connection"), "close")
            self.assertTrue(client.closed_by_peer())
        with Client(self.service.port) as client:
            client.send(b"GET /livez HTTP/1.0\r\n\r\n")
            response = client.read_response()
            self.assertEqual((response.version, response.status), ("HTTP/1.0", 200))
            self.assertTrue(client.closed_by_peer())

    def test_unread_small_body_keeps_the_connection(self):
        with Client(self.service.port) as client:
            self.assertEqual(client.request("POST", "/nothing", b"x" * 1000).status, 404)
            self.assertEqual(client.request("GET", "/livez").status, 200)

    def test_unsent_large_body_closes_the_connection(self):
        with Client(self.service.port) as client:
            client.send(b"POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n")
            response = client.read_response()
            self.assertEqual((response.status, response.header("Connection")), (404, "close"))


class ExpectContinue(ServiceTestCase):
    def test_body_is_asked_for_when_the_handler_reads_it(self):
        with Client(self.service.port) as client:
            client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\n")
            self.assertEqual(client.read_response().status, 100)
            client.send(b"{}")
            self.assertEqual(client.read_response().status, 204)

    def test_refused_request_gets_no_go_ahead(self):
        with Client(self.service.port) as client:
            client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                        b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\n")
            response = client.read_response()
            self.assertEqual((response.status, response.header("Connection")), (400, "close"))


class RefusedBody(ServiceTestCase):
    def test_a_client_that_goes_on_sending_still_reads_the_refusal(self):
        # A body over the limit is refused after its header; a producer on a slow link sends on for
        # seconds before it reads. Closing under it would reset the connection and lose the answer.
        with Client(self.service.port) as client:
            client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 100000000\r\n\r\n")
            chunk = b" " * 32768
            until = time.monotonic() + 2.5
            while time.monotonic() < until:
                client.send(chunk)
                time.sleep(0.02)
            response = client.read_response()
            self.assertEqual((response.status, response.header("Connection")), (413, "close"))


class ReadLimit(ServiceTestCase):
    """Request line, headers and body must arrive within 5 s of the request's start."""

    def test_stalled_body_is_answered_read_failed(self):
        with Client(self.service.port) as client:
            started = time.monotonic()
            client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 10\r\n\r\n{")
            response = client.read_response()
            self.assertEqual((response.status, response.body), (400, READ_FAILED))
            self.assertGreater(time.monotonic() - started, 4.5)
            self.assertTrue(client.closed_by_peer())

    def test_stalled_headers_and_idle_connections_are_closed(self):
        slow = Client(self.service.port)
        slow.send(b"GET /livez HTTP/1.1\r\nHost: x\r\n")
        idle = Client(self.service.port)
        self.assertEqual(idle.request("GET", "/livez").status, 200)
        started = time.monotonic()
        self.assertTrue(slow.closed_by_peer(timeout=8))
        self.assertTrue(idle.closed_by_peer(timeout=8))
        self.assertLess(time.monotonic() - started, 7)
        self.assertEqual(slow.buffer, b"")
        slow.close()
        idle.close()
        # Meanwhile, and afterwards, others are served.
        self.assertEqual(request(self.service.port, "GET", "/livez").status, 200)


class MalformedInput(ServiceTestCase):
    def exchange(self, data):
        with Client(self.service.port) as client:
            client.send(data)
            response = client.read_response()
            closed = client.closed_by_peer()
        return response, closed

    def test_refused_and_closed(self):
        cases = [
            (b"GARBAGE\r\n\r\n", 400),
            (b"GET /livez HTTP/9.9\r\n\r\n", 400),
            (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            (b"GET /livez HTTP/1.1\r\nBad Header\r\n\r\n", 400),
            (b"GET /livez HTTP/1.1\r\nX: " + b"a" * 70000 + b"\r\n\r\n", 431),
            (b"GET /livez HTTP/1.1\r\n" + b"X-Long: " + b"b" * 60000 + b"\r\n" + b"X-More: " + b"c" * 60000 * 17
             + b"\r\n\r\n", 431),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400),
            (b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            (b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501),
        ]
        for data, status in cases:
            with self.subTest(data=data[:60]):
                response, closed = self.exchange(data)
                self.assertEqual(response.status, status)
                self.assertTrue(closed)
        self.assertEqual(request(self.service.port, "GET", "/livez").status, 200)

    def test_header_just_below_the_guard_is_served(self):
        response = request(self.service.port, "GET", "/livez", headers=[("X", "a" * 65000)])
        self.assertEqual(response.status, 200)

    def test_chunked_body_is_read(self):
        with Client(self.service.port) as client:
            client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n")
            self.assertEqual(client.read_response().status, 204)


if __name__ == "__main__":
    unittest.main()
