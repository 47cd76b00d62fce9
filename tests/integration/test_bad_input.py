"""Malformed and hostile HTTP input: every request is refused with its exact answer, the connection is
closed wherever its framing can no longer be trusted, slow clients are ended by the read limit while
others are served, and through all of it the service keeps serving."""

import resource
import selectors
import socket
import threading
import time
import unittest

from harness import DEFAULT_CONFIG, Client, ServiceTestCase, request
from ws_client import WsClient

READ_FAILED = b'{"error":"[ERROR] Failed to process payload: read failed"}\n'
INVALID = b'{"error":"[ERROR] Failed to process payload: content validation failed"}\n'
BODY_TOO_LARGE = (413, b'{"error":"[ERROR] Failed to process payload: request body too large"}\n')
NOT_FOUND = b"404 page not found\n"


def refusal(status, reason):
    """The server's own answer to a request it cannot take (text body, then the connection is closed)."""
    return status, ("%d %s" % (status, reason)).encode()


BAD_REQUEST = refusal(400, "Bad Request")
TOO_LARGE = refusal(431, "Request Header Fields Too Large")
NOT_IMPLEMENTED = refusal(501, "Not Implemented")


def get(target=b"/livez", version=b"HTTP/1.1", fields=b"Host: x\r\n"):
    return b"GET " + target + b" " + version + b"\r\n" + fields + b"\r\n"


def post(fields, body=b""):
    """A POST of a status to "/" with the JSON content type and the given framing fields."""
    return b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + fields + b"\r\n" + body


def chunked(chunks):
    return post(b"Transfer-Encoding: chunked\r\n", chunks)


def many_fields(count):
    return b"".join(b"X-%d: v\r\n" % i for i in range(count))


def header_block_of(total):
    """A GET whose header block (request line to the empty line) is total bytes long."""
    head = b"GET /livez HTTP/1.1\r\nHost: x\r\n"
    fields = []
    remaining = total - len(head) - 2
    while remaining > 0:
        size = 1000 if remaining >= 1006 else remaining  # the last field takes the rest, 6 bytes at least
        fields.append(b"X: " + b"v" * (size - 5) + b"\r\n")
        remaining -= size
    return head + b"".join(fields) + b"\r\n"


MIB = 1024 * 1024

# (name, bytes sent, whether the client then half-closes, expected (status, body), whether the service
# closes the connection). A body of None is not compared. A connection the service keeps must go on to
# serve a further request correctly.
CASES = [
    # Request line.
    ("no version", b"GET /livez\r\n\r\n", False, BAD_REQUEST, True),
    ("token after the version", get(version=b"HTTP/1.1 x"), False, BAD_REQUEST, True),
    ("separator in the method", b"G@T /livez HTTP/1.1\r\nHost: x\r\n\r\n", False, BAD_REQUEST, True),
    ("two blanks after the method", b"GET  /livez HTTP/1.1\r\nHost: x\r\n\r\n", False, BAD_REQUEST, True),
    ("version HTTP/2.0", get(version=b"HTTP/2.0"), False, BAD_REQUEST, True),
    ("version HTTP/1.x", get(version=b"HTTP/1.x"), False, BAD_REQUEST, True),
    ("version HTTP/1", get(version=b"HTTP/1"), False, BAD_REQUEST, True),
    ("version in lower case", get(version=b"http/1.1"), False, BAD_REQUEST, True),
    ("control character in the target", get(b"/li\x01vez"), False, BAD_REQUEST, True),
    ("DEL in the target", get(b"/li\x7fvez"), False, BAD_REQUEST, True),
    ("NUL in the target", get(b"/livez\x00"), False, BAD_REQUEST, True),
    ("control character in the query", get(b"/livez?\x01"), False, BAD_REQUEST, True),
    ("blank inside the target", get(b"/li vez"), False, BAD_REQUEST, True),
    ("fragment in the target", get(b"/livez#top"), False, BAD_REQUEST, True),
    ("line ends without CR", b"GET /livez HTTP/1.1\nHost: x\n\n", False, BAD_REQUEST, True),
    ("line ends without LF", b"GET /livez HTTP/1.1\rHost: x\r\r", False, BAD_REQUEST, True),
    ("empty lines before the request", b"\r\n\r\n" + get(), False, BAD_REQUEST, True),
    ("relative target without a slash", get(b"livez"), False, BAD_REQUEST, True),
    ("absolute form with a broken host", get(b"http://[::1/livez"), False, BAD_REQUEST, True),
    ("absolute form is routed by its path", get(b"http://x/livez"), False, (200, b""), False),
    ("absolute form without a path is /", get(b"http://x"), False, (405, b""), False),
    ("asterisk form outside OPTIONS", get(b"*"), False, (404, NOT_FOUND), False),
    ("double slash is a path, not an authority", get(b"//livez"), False, (404, NOT_FOUND), False),
    ("encoded NUL in the path", get(b"/%00"), False, (404, NOT_FOUND), False),
    ("target of 70000 bytes", get(b"/" + b"t" * 70000), False, (404, NOT_FOUND), False),
    ("target beyond the header limit", get(b"/" + b"t" * (2 * MIB)), False, TOO_LARGE, True),

    # Header lines.
    ("blank before the colon", get(fields=b"Host : x\r\n"), False, BAD_REQUEST, True),
    ("empty field name", get(fields=b"Host: x\r\n: v\r\n"), False, BAD_REQUEST, True),
    ("NUL in a field value", get(fields=b"Host: x\r\nX: a\x00b\r\n"), False, BAD_REQUEST, True),
    ("NUL in a field name", get(fields=b"Host: x\r\nX\x00: ab\r\n"), False, BAD_REQUEST, True),
    ("control character in a field value", get(fields=b"Host: x\r\nX: a\x01b\r\n"), False, BAD_REQUEST, True),
    ("DEL in a field value", get(fields=b"Host: x\r\nX: a\x7fb\r\n"), False, BAD_REQUEST, True),
    ("bytes above 0x7F in a field value", get(fields=b"Host: x\r\nX: a\x80\xffb\r\n"), False, (200, b""), False),
    ("folded Content-Type reads as one value",
     b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type:\r\n application/json\r\nContent-Length: 2\r\n\r\n{}", False,
     (204, b""), False),
    ("folded Content-Length with two numbers", post(b"Content-Length: 2\r\n 0\r\n", b"{}"), False, BAD_REQUEST,
     True),

    # Header sizes: one field is refused beyond 65533 bytes of name or value, the whole block beyond 1 MiB.
    ("field value of 65533 bytes", get(fields=b"Host: x\r\nX: " + b"v" * 65533 + b"\r\n"), False, (200, b""),
     False),
    ("field value of 65534 bytes", get(fields=b"Host: x\r\nX: " + b"v" * 65534 + b"\r\n"), False, TOO_LARGE, True),
    ("field name of 65533 bytes", get(fields=b"Host: x\r\n" + b"N" * 65533 + b": v\r\n"), False, (200, b""),
     False),
    ("field name of 65534 bytes", get(fields=b"Host: x\r\n" + b"N" * 65534 + b": v\r\n"), False, TOO_LARGE, True),
    ("field name of 70000 bytes", get(fields=b"Host: x\r\n" + b"N" * 70000 + b": v\r\n"), False, TOO_LARGE, True),
    ("10000 small fields", get(fields=many_fields(10000)), False, (200, b""), False),
    ("100000 small fields, beyond 1 MiB", get(fields=many_fields(100000)), False, TOO_LARGE, True),
    ("header block a little under 1 MiB", header_block_of(MIB - 2000), False, (200, b""), False),
    ("header block a little over 1 MiB", header_block_of(MIB + 2000), False, TOO_LARGE, True),

    # Content-Length.
    ("Content-Length twice with one value", post(b"Content-Length: 2\r\nContent-Length: 2\r\n", b"{}"), False,
     (204, b""), False),
    ("Content-Length list of one value", post(b"Content-Length: 2, 2\r\n", b"{}"), False, (204, b""), False),
    ("Content-Length list of two values", post(b"Content-Length: 2, 3\r\n", b"{}"), False, BAD_REQUEST, True),
    ("Content-Length not a number", post(b"Content-Length: abc\r\n", b"{}"), False, BAD_REQUEST, True),
    ("Content-Length negative", post(b"Content-Length: -1\r\n", b"{}"), False, BAD_REQUEST, True),
    ("Content-Length with a plus sign", post(b"Content-Length: +2\r\n", b"{}"), False, BAD_REQUEST, True),
    ("Content-Length in hexadecimal", post(b"Content-Length: 0x2\r\n", b"{}"), False, BAD_REQUEST, True),
    ("Content-Length empty", post(b"Content-Length: \r\n", b"{}"), False, BAD_REQUEST, True),
    ("Content-Length beyond 64 bits", post(b"Content-Length: 99999999999999999999999\r\n", b"{}"), False,
     BAD_REQUEST, True),
    ("Content-Length of 2^64-1", post(b"Content-Length: 18446744073709551615\r\n", b"{}"), False,
     BODY_TOO_LARGE, True),
    ("Content-Length of 2^63-1, body cut short", post(b"Content-Length: 9223372036854775807\r\n", b"{}"), True,
     BODY_TOO_LARGE, True),
    ("Content-Length of a terabyte, body cut short", post(b"Content-Length: 1000000000000\r\n", b"{}"), True,
     BODY_TOO_LARGE, True),

    # Transfer-Encoding: chunked is the one coding taken, and only alone.
    ("identity coding", post(b"Transfer-Encoding: identity\r\n"), False, NOT_IMPLEMENTED, True),
    ("empty coding", post(b"Transfer-Encoding: \r\n"), False, NOT_IMPLEMENTED, True),
    ("chunked before another coding", post(b"Transfer-Encoding: chunked, gzip\r\n"), False, NOT_IMPLEMENTED, True),
    ("chunked after another coding", post(b"Transfer-Encoding: gzip, chunked\r\n", b"2\r\n{}\r\n0\r\n\r\n"), False,
     NOT_IMPLEMENTED, True),
    ("chunked twice", post(b"Transfer-Encoding: chunked, chunked\r\n", b"0\r\n\r\n"), False, NOT_IMPLEMENTED, True),
    ("chunked then gzip on two lines", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), False,
     BAD_REQUEST, True),
    ("chunked with a parameter", post(b"Transfer-Encoding: chunked;q=1\r\n", b"0\r\n\r\n"), False,
     NOT_IMPLEMENTED, True),
    ("chunked in upper case", post(b"Transfer-Encoding: CHUNKED\r\n", b"2\r\n{}\r\n0\r\n\r\n"), False, (204, b""),
     False),

    # Chunks: a broken chunk is a body that cannot be read.
    ("chunk size not hexadecimal", chunked(b"zz\r\n{}\r\n0\r\n\r\n"), False, (400, READ_FAILED), True),
    ("chunk size negative", chunked(b"-2\r\n{}\r\n0\r\n\r\n"), False, (400, READ_FAILED), True),
    ("chunk size with 0x", chunked(b"0x2\r\n{}\r\n0\r\n\r\n"), False, (400, READ_FAILED), True),
    ("chunk size beyond 64 bits", chunked(b"1" + b"0" * 16 + b"\r\n{}\r\n0\r\n\r\n"), False, (400, READ_FAILED),
     True),
    ("chunk size line empty", chunked(b"\r\n{}\r\n0\r\n\r\n"), False, (400, READ_FAILED), True),
    ("blank after the chunk size", chunked(b"2 \r\n{}\r\n0\r\n\r\n"), False, (400, READ_FAILED), True),
    ("chunk longer than its size", chunked(b"2\r\n{}0\r\n\r\n"), False, (400, READ_FAILED), True),
    ("chunk lines without CR, body cut short", chunked(b"2\n{}\n0\n\n"), True, (400, READ_FAILED), True),
    ("chunk extension is ignored", chunked(b"2;ext=\"v\"\r\n{}\r\n0\r\n\r\n"), False, (204, b""), False),
    ("trailer field is ignored", chunked(b"2\r\n{}\r\n0\r\nX-Trailer: t\r\n\r\n"), False, (204, b""), False),

    # Bodies the intake refuses; the body was read whole, so the connection stays.
    ("100000 unclosed arrays", post(b"Content-Length: 100000\r\n", b"[" * 100000), False, (400, INVALID), False),
    ("objects nested 100000 deep in a status",
     post(b"Content-Length: %d\r\n" % (14 + 5 * 100000), b'{"MivoStatus":' + b'{"a":' * 100000), False,
     (400, INVALID), False),
    ("3 MiB that are not JSON", post(b"Content-Length: %d\r\n" % (3 * MIB), b"{" + b"x" * (3 * MIB - 1)), False,
     (400, INVALID), False),
    ("5 MiB, beyond the default body limit", post(b"Content-Length: %d\r\n" % (5 * MIB), b"{" + b"x" * (5 * MIB - 1)),
     False, BODY_TOO_LARGE, True),
]


def send_then_half_close(sock, data, half_close):
    try:
        sock.sendall(data)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class MalformedRequests(ServiceTestCase):
    def assert_still_serving(self):
        self.assertIsNone(self.service.process.poll(), self.service.stderr())
        response = self.post_json(b'{"MivoStatus":{"after":"bad input"}}')
        self.assertEqual(response.status, 204)
        self.assertEqual(request(self.service.port, "GET", "/livez").status, 200)

    def test_each_request_gets_its_exact_answer(self):
        for name, data, half_close, (status, body), closes in CASES:
            with self.subTest(name):
                with Client(self.service.port, timeout=20) as client:
                    # The service may answer and close before it has read everything (a header block
                    # beyond the limit): sending goes on beside reading, and its failure is no concern.
                    sender = threading.Thread(target=send_then_half_close, args=(client.sock, data, half_close))
                    sender.start()
                    response = client.read_response()
                    sender.join(20)
                    self.assertEqual(response.status, status)
                    self.assertEqual(response.body, body)
                    if closes:
                        self.assertEqual(response.header("Connection"), "close")
                        self.assertTrue(client.closed_by_peer(timeout=10), "the connection was kept")
                    else:
                        # The request was framed right: the next one on the connection is answered.
                        self.assertIsNone(response.header("Connection"))
                        self.assertEqual(client.request("GET", "/livez").status, 200)
        self.assert_still_serving()


class StatusContent(ServiceTestCase):
    """Bodies at the edges of what the intake takes, followed to a websocket subscriber."""

    config_text = DEFAULT_CONFIG + "limits:\n  max_body_size_in_kb: 16384\n"

    stored = None  # the last status relayed, which a joining subscriber receives first

    def relayed(self, body):
        subscriber = WsClient.connect(self.service.port)
        try:
            if StatusContent.stored is not None:
                self.assertEqual(subscriber.read_message(), StatusContent.stored)
            self.assertEqual(self.post_json(body).status, 204)
            StatusContent.stored = subscriber.read_message()
            return StatusContent.stored
        finally:
            subscriber.close()

    def test_deepest_status_is_relayed(self):
        # The document's object and the payload's object count: 10000 levels in all.
        arrays = b"[" * 9998 + b"]" * 9998
        self.assertEqual(self.relayed(b'{"MivoStatus":{"d":' + arrays + b"}}"), b'{"d":' + arrays + b"}\n")

    def test_large_status_is_relayed_whole(self):
        big = b"b" * (8 * MIB)
        self.assertEqual(self.relayed(b'{"MivoStatus":{"big":"' + big + b'"}}'), b'{"big":"' + big + b'"}\n')

    def test_invalid_utf8_reaches_subscribers_replaced(self):
        # Each byte that is not part of valid UTF-8, and each unpaired surrogate escape, becomes U+FFFD,
        # in keys as in values; keys are then sorted by their bytes.
        fffd = "\ufffd".encode()
        body = b'{"MivoStatus":{"t":"a\xffb\xc0\xafc\xed\xa0\x80","\xfe":1,"s":"\\ud800x"}}'
        expected = (b'{"s":"' + fffd + b'x","t":"a' + fffd + b"b" + fffd * 2 + b"c" + fffd * 3 + b'","' + fffd
                    + b'":1}\n')
        self.assertEqual(self.relayed(body), expected)


class Dribblers:
    """Connections that each send their opening bytes, then one more byte a second, all driven by one
    thread; notes when the service ends each one and what it sent before."""

    def __init__(self, port, openings, trickle=b"a"):
        self.trickle = trickle
        self.selector = selectors.DefaultSelector()
        self.opened = {}
        self.ended = {}
        self.received = {}
        for opening in openings:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.opened[sock] = time.monotonic()
            self.received[sock] = b""
            sock.sendall(opening)
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ)
        self.thread = threading.Thread(target=self._run, args=(time.monotonic() + 60,))
        self.thread.start()

    def _end(self, sock):
        self.ended[sock] = time.monotonic()
        self.selector.unregister(sock)

    def _run(self, deadline):
        next_byte = time.monotonic() + 1
        while len(self.ended) < len(self.opened) and time.monotonic() < deadline:
            for key, _ in self.selector.select(timeout=0.1):
                try:
                    chunk = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except ConnectionResetError:
                    chunk = b""
                self.received[key.fileobj] += chunk
                if not chunk:
                    self._end(key.fileobj)
            if time.monotonic() >= next_byte:
                next_byte += 1
                for sock in self.opened:
                    if sock in self.ended:
                        continue
                    try:
                        sock.send(self.trickle)
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        pass  # reset: the read side notices the end

    def wait(self):
        self.thread.join(70)

    def close(self):
        for sock in self.opened:
            sock.close()
        self.selector.close()


class SlowClients(ServiceTestCase):
    """Request line, headers and body must arrive within 5 s of the request's start, however busy the
    service is with clients that send a byte a second."""

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or soft < hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        super().setUpClass()

    def test_slow_headers_and_bodies_are_ended_by_the_read_limit_while_others_are_served(self):
        slow_headers = [b"POST / HTTP/1.1\r\nHost: x\r\nX-Slow: "] * 150
        slow_bodies = [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       b"Content-Length: 1000\r\n\r\n["] * 150
        dribblers = Dribblers(self.service.port, [o for pair in zip(slow_headers, slow_bodies) for o in pair])
        try:
            # A normal client is served at once, not after the slow ones are cut off.
            self.assertEqual(self.post_json(b'{"MivoStatus":{"among":"slow clients"}}').status, 204)
            self.assertEqual(request(self.service.port, "GET", "/livez").status, 200)
            self.assertEqual(len(dribblers.ended), 0, "slow connections ended before the read limit")
            dribblers.wait()

            socks = list(dribblers.opened)
            self.assertEqual(len(dribblers.ended), len(socks), "slow connections outlived the read limit")
            for index, sock in enumerate(socks):
                lasted = dribblers.ended[sock] - dribblers.opened[sock]
                self.assertGreater(lasted, 4.5, "connection %d ended before the read limit" % index)
                received = dribblers.received[sock]
                if index % 2 == 0:
                    self.assertEqual(received, b"", "slow headers get no answer")
                else:
                    self.assertTrue(received.startswith(b"HTTP/1.1 400 Bad Request\r\n"), received[:100])
                    self.assertTrue(received.endswith(b"\r\n\r\n" + READ_FAILED), received[-100:])
        finally:
            dribblers.close()
        self.assertIsNone(self.service.process.poll())
        self.assertEqual(request(self.service.port, "GET", "/livez").status, 200)


if __name__ == "__main__":
    unittest.main()
