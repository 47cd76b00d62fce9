"""Classic subscriptions: registration on "/subscribe", and what real loopback HTTP servers receive for each
status: exact pushes, the initial push, failed pushes and the redirects the push client follows."""

import http.server
import re
import select
import socket
import threading
import time
import unittest

from harness import Service, ServiceTestCase, refusing_port, request

DEBUG_CONFIG = "http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n"

URL_ERROR = b'{"error":"[ERROR] unable to create http url from the supplied data"}\n'
NOT_JSON = b'{"error":"[ERROR] Failed to process payload: not application/json content"}\n'
INVALID = b'{"error":"[ERROR] Failed to process payload: content validation failed"}\n'
DECODE_ERROR = object()  # the JSON reader's own text, of which only the start is fixed

STATUS = b'{"MivoStatus":{"b":1.50,"a":"<x>","n":12345678901234567890}}'
CANONICAL = b'{"a":"\\u003cx\\u003e","b":1.5,"n":12345678901234567000}'
OTHER_STATUS = b'{"MivoStatus":{"z":[true,null],"a":{}}}'
OTHER_CANONICAL = b'{"a":{},"z":[true,null]}'

# A push that arrives at a live loopback server takes milliseconds; this is far below the 1 s push limit.
PROMPT = 0.5
# How long a server stays silent before "no further request" is believed.
QUIET = 0.3


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.01)


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Received:
    """One request as a subscriber's server saw it."""

    def __init__(self, method, path, version, headers, body, at):
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.at = at
        self.peer_closed = None  # set when the server watched the connection after answering

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return sorted(k.lower() for k, _ in self.headers)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 5  # bounds every read of a request

    def _serve(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        received = Received(self.command, self.path, self.request_version, list(self.headers.items()), body,
                            time.monotonic())
        status, headers, answer_body = owner.record(received)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(answer_body)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            if answer_body and status not in (204, 304):
                self.wfile.write(answer_body)
            if owner.watch_close:
                received.peer_closed = self.peer_closes()
        except OSError:
            received.peer_closed = True

    def peer_closes(self):
        self.connection.settimeout(3)
        try:
            return self.connection.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    do_POST = do_GET = do_PUT = _serve

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a peer that goes away mid-answer is expected here


class _Server6(_Server):
    address_family = socket.AF_INET6


class Subscriber:
    """A loopback HTTP server on a thread of its own that records every request. Each request is answered
    with what answer(index, received) returns, (status, headers, body); by default with the fixed status,
    headers and body given."""

    def __init__(self, status=200, headers=(), body=b"", answer=None, host="127.0.0.1", watch_close=False):
        self.requests = []
        self.condition = threading.Condition()
        self.watch_close = watch_close
        self._answer = answer or (lambda index, received: (status, list(headers), body))
        server_class = _Server6 if ":" in host else _Server
        self.server = server_class((host, 0), _Handler)
        self.server.owner = self
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def record(self, received):
        """Keeps the request; returns what to answer."""
        with self.condition:
            self.requests.append(received)
            index = len(self.requests) - 1
            self.condition.notify_all()
        return self._answer(index, received)

    def wait_for(self, count, timeout=5.0):
        """The first `count` requests, once they have arrived; fails when they do not within the timeout."""
        with self.condition:
            self.condition.wait_for(lambda: len(self.requests) >= count, timeout)
            if len(self.requests) < count:
                raise AssertionError("port %d received %d requests, expected %d"
                                     % (self.port, len(self.requests), count))
            return list(self.requests[:count])

    def received_after_quiet(self, quiet=QUIET):
        """All requests once nothing more has arrived for a while."""
        time.sleep(quiet)
        with self.condition:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


class SilentServer:
    """Accepts connections and reads what arrives, but never answers."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.data = b""
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.is_set():
            readable, _, _ = select.select([self.listener] + self.connections, [], [], 0.02)
            for sock in readable:
                if sock is self.listener:
                    self.connections.append(self.listener.accept()[0])
                    continue
                try:
                    chunk = sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.connections.remove(sock)
                    sock.close()
                with self.lock:
                    self.data += chunk

    def received(self):
        with self.lock:
            return self.data

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        for sock in self.connections:
            sock.close()
        self.listener.close()


def subscribe_body(address, port):
    return b'{"address":"%s","port":%d}' % (address.encode(), port)


def url_pattern(address, port):
    return re.escape("http://%s:%d" % (address, port))


def warning_pattern(address, port, cause, target=None):
    """The warning of a failed push; cause is a regular expression for what follows the quoted URL of the
    request that failed, which is target after redirects."""
    url = url_pattern(address, port)
    return r'level=warning msg="failed to send update to endpoint %s" error="POST \\"%s\\": %s"' % (
        url, re.escape(target) if target else url, cause)


def status_warning(address, port, status):
    url = url_pattern(address, port)
    return r'level=warning msg="failed to send update to endpoint %s" error="request failed with status %d"\n' % (
        url, status)


class Registration(ServiceTestCase):
    """What a registration is answered; no status is posted here, so nothing is ever pushed."""

    config_text = DEBUG_CONFIG

    def test_answers(self):
        accepted = "accepted"
        cases = [
            # (name, method, content type, body, answer, URL of an accepted subscriber)
            ("valid", "POST", "application/json", subscribe_body("127.0.0.1", 5001), b"", "http://127.0.0.1:5001"),
            ("valid by PUT", "PUT", "application/json", subscribe_body("127.0.0.1", 5002), b"",
             "http://127.0.0.1:5002"),
            ("keys in capitals", "POST", "application/json", b'{"ADDRESS":"127.0.0.1","PORT":5003}', b"",
             "http://127.0.0.1:5003"),
            ("keys with a first capital", "POST", "application/json", b'{"Address":"127.0.0.1","Port":5004}', b"",
             "http://127.0.0.1:5004"),
            ("keys in mixed case", "PUT", "application/json", b'{"aDdReSs":"localhost","pOrT":5005}', b"",
             "http://localhost:5005"),
            ("extra members", "POST", "application/json",
             b'{"name":"x","address":"127.0.0.1","tags":[1,{"port":"no"}],"port":5006,"portal":"y"}', b"",
             "http://127.0.0.1:5006"),
            ("the later of two ports", "POST", "application/json", b'{"address":"127.0.0.1","port":70000,"port":5007}',
             b"", "http://127.0.0.1:5007"),
            ("port 1", "POST", "application/json", subscribe_body("127.0.0.1", 1), b"", "http://127.0.0.1:1"),
            ("port 65534", "POST", "application/json", subscribe_body("127.0.0.1", 65534), b"",
             "http://127.0.0.1:65534"),
            ("bracketed IPv6 address", "POST", "application/json", subscribe_body("[::1]", 5008), b"",
             "http://[::1]:5008"),
            ("content type with parameters", "POST", "application/json; charset=utf-8",
             subscribe_body("127.0.0.1", 5009), b"", "http://127.0.0.1:5009"),

            ("port 65535", "POST", "application/json", subscribe_body("127.0.0.1", 65535), URL_ERROR, None),
            ("port 0", "POST", "application/json", subscribe_body("127.0.0.1", 0), URL_ERROR, None),
            ("port -1", "PUT", "application/json", subscribe_body("127.0.0.1", -1), URL_ERROR, None),
            ("largest 64-bit port", "POST", "application/json",
             b'{"address":"127.0.0.1","port":9223372036854775807}', URL_ERROR, None),
            ("the later of two ports out of range", "POST", "application/json",
             b'{"address":"127.0.0.1","port":5010,"port":70000}', URL_ERROR, None),
            ("port null", "POST", "application/json", b'{"address":"127.0.0.1","port":null}', URL_ERROR, None),
            ("port missing", "POST", "application/json", b'{"address":"127.0.0.1"}', URL_ERROR, None),
            ("empty address", "POST", "application/json", subscribe_body("", 5011), URL_ERROR, None),
            ("address missing", "POST", "application/json", b'{"port":5012}', URL_ERROR, None),
            ("empty object", "POST", "application/json", b"{}", URL_ERROR, None),
            ("body null", "POST", "application/json", b"null", URL_ERROR, None),
            ("address with a path", "POST", "application/json", subscribe_body("127.0.0.1/x", 5013), URL_ERROR, None),
            ("address with a slash at the end", "POST", "application/json", subscribe_body("127.0.0.1/", 5014),
             URL_ERROR, None),
            ("address with user information", "POST", "application/json", subscribe_body("user@127.0.0.1", 5015),
             URL_ERROR, None),
            ("address with a space", "POST", "application/json", subscribe_body("127.0.0.1 ", 5016), URL_ERROR,
             None),
            ("address with a space inside", "POST", "application/json", subscribe_body("local host", 5017),
             URL_ERROR, None),
            ("address with a query", "POST", "application/json", subscribe_body("127.0.0.1?x=1", 5018), URL_ERROR,
             None),
            ("address with a fragment", "POST", "application/json", subscribe_body("127.0.0.1#x", 5019), URL_ERROR,
             None),
            ("address with a port of its own", "POST", "application/json", subscribe_body("127.0.0.1:80", 5020),
             URL_ERROR, None),
            ("IPv6 address without brackets", "POST", "application/json", subscribe_body("::1", 5021), URL_ERROR,
             None),

            ("port as a string", "POST", "application/json", b'{"address":"127.0.0.1","port":"5022"}', DECODE_ERROR,
             None),
            ("port with a fraction", "POST", "application/json", b'{"address":"127.0.0.1","port":8080.5}',
             DECODE_ERROR, None),
            ("port with a zero fraction", "POST", "application/json", b'{"address":"127.0.0.1","port":8080.0}',
             DECODE_ERROR, None),
            ("port with an exponent", "POST", "application/json", b'{"address":"127.0.0.1","port":1e3}',
             DECODE_ERROR, None),
            ("port beyond 64 bits", "POST", "application/json",
             b'{"address":"127.0.0.1","port":99999999999999999999}', DECODE_ERROR, None),
            ("port as a boolean", "POST", "application/json", b'{"address":"127.0.0.1","port":true}', DECODE_ERROR,
             None),
            ("address as a number", "POST", "application/json", b'{"address":127,"port":5023}', DECODE_ERROR, None),
            ("address as an array", "POST", "application/json", b'{"address":["127.0.0.1"],"port":5024}',
             DECODE_ERROR, None),
            ("array body", "POST", "application/json", b'[{"address":"127.0.0.1","port":5025}]', DECODE_ERROR,
             None),
            ("string body", "PUT", "application/json", b'"127.0.0.1:5026"', DECODE_ERROR, None),

            ("text content type", "POST", "text/plain", subscribe_body("127.0.0.1", 5027), NOT_JSON, None),
            ("no content type", "POST", None, subscribe_body("127.0.0.1", 5028), NOT_JSON, None),
            ("invalid JSON", "POST", "application/json", b'{"address":"127.0.0.1","port":', INVALID, None),
            ("empty body", "PUT", "application/json", b"", INVALID, None),
        ]
        for name, method, content_type, body, answer, url in cases:
            with self.subTest(name):
                response = self.post_json(body, target="/subscribe", content_type=content_type, method=method)
                if answer == b"":
                    self.assertEqual((response.status, response.body), (200, b""))
                    continue
                self.assertEqual(response.status, 400)
                self.assertEqual(response.header("Content-Type"), "application/json")
                if answer is DECODE_ERROR:
                    self.assertTrue(response.body.startswith(b'{"error":"[ERROR] cannot decode '), response.body)
                    self.assertTrue(response.body.endswith(b'"}\n'), response.body)
                else:
                    self.assertEqual(response.body, answer)

        urls = [url for *_, url in cases if url]
        for url in urls:
            self.assertIsNotNone(self.service.wait_for_output(
                r'level=info msg="New classic client %s"\n' % re.escape(url)), url)
        # Refused registrations leave no record.
        self.assertEqual(len(re.findall("New classic client", self.service.stdout())), len(urls),
                         self.service.stdout())

    def test_reader_texts_name_what_failed(self):
        cases = [
            (b'{"address":"127.0.0.1","port":"5022"}', "cannot decode string into port of type integer"),
            (b'{"address":"127.0.0.1","port":8080.5}', "cannot decode number into port of type integer"),
            (b'{"address":127,"port":5023}', "cannot decode number into address of type string"),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                response = self.post_json(body, target="/subscribe")
                self.assertEqual((response.status, response.body), (400, b'{"error":"[ERROR] %s"}\n' % text.encode()))


class ClassicCase(unittest.TestCase):
    """A service of its own for each test, as registrations are never removed."""

    def setUp(self):
        self.service = Service(DEBUG_CONFIG)
        self.addCleanup(self.service.stop)

    def subscriber(self, **options):
        server = Subscriber(**options)
        self.addCleanup(server.close)
        return server

    def silent_server(self):
        server = SilentServer()
        self.addCleanup(server.close)
        return server

    def register(self, address, port, method="POST"):
        response = request(self.service.port, method, "/subscribe", subscribe_body(address, port),
                           [("Content-Type", "application/json")])
        self.assertEqual((response.status, response.body), (200, b""))

    def post_status(self, body=STATUS):
        """Posts a status; returns when it was sent."""
        sent = time.monotonic()
        response = request(self.service.port, "POST", "/", body, [("Content-Type", "application/json")])
        self.assertEqual(response.status, 204)
        return sent

    def wait_for_log(self, pattern, timeout=5):
        match = self.service.wait_for_output(pattern, timeout)
        self.assertIsNotNone(match, "no match for %s in:\n%s" % (pattern, self.service.stdout()))
        return match

    def count_log(self, pattern):
        return len(re.findall(pattern, self.service.stdout()))

    def assert_push(self, received, host, body=CANONICAL):
        self.assertEqual((received.method, received.path, received.version), ("POST", "/", "HTTP/1.1"))
        self.assertEqual(received.body, body)
        self.assertEqual(received.header_names(), ["content-length", "content-type", "host", "user-agent", "via"])
        self.assertRegex(received.header("Via"), r"^1\.1 quorvel-[0-9a-f]{16}$")
        self.assertEqual(received.header("Host"), host)
        self.assertEqual(received.header("Content-Type"), "application/json")
        self.assertEqual(received.header("Content-Length"), str(len(body)))
        self.assertEqual(received.header("User-Agent"), "quorvel")


class Pushes(ClassicCase):
    def test_every_status_reaches_every_subscriber_once(self):
        first, second = self.subscriber(), self.subscriber()
        self.register("127.0.0.1", first.port)
        self.register("127.0.0.1", second.port, method="PUT")
        self.register("127.0.0.1", first.port, method="PUT")  # the same subscriber again: still one record
        self.post_status(STATUS)
        self.post_status(OTHER_STATUS)
        arrived = {server.port: server.wait_for(2) for server in (first, second)}
        time.sleep(QUIET)  # time for a push too many
        for server in (first, second):
            with self.subTest(port=server.port):
                pushes = arrived[server.port]
                # Each push runs on a task of its own, so consecutive statuses may arrive in either order.
                pushes.sort(key=lambda p: p.body != CANONICAL)
                self.assert_push(pushes[0], "127.0.0.1:%d" % server.port, CANONICAL)
                self.assert_push(pushes[1], "127.0.0.1:%d" % server.port, OTHER_CANONICAL)
                self.assertEqual(len(server.received_after_quiet(0)), 2)
                self.assertEqual(self.count_log(r'level=debug msg="Sending message to %s"\n'
                                                % url_pattern("127.0.0.1", server.port)), 2)
        self.assertEqual(self.count_log("failed to send update"), 0, self.service.stdout())

    def test_names_differing_in_case_are_two_registrations_of_one_destination(self):
        server = self.subscriber()
        self.register("localhost", server.port)
        self.register("LOCALHOST", server.port)
        self.post_status()
        [push] = server.wait_for(1)
        self.assertIn(push.header("Host"), ("LOCALHOST:%d" % server.port, "localhost:%d" % server.port))
        self.assert_push(push, push.header("Host"))
        self.assertEqual(len(server.received_after_quiet()), 1)
        self.wait_for_log(r'level=info msg="New classic client http://localhost:%d"' % server.port)
        self.wait_for_log(r'level=info msg="New classic client http://LOCALHOST:%d"' % server.port)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_bracketed_ipv6_address(self):
        server = self.subscriber(host="::1")
        self.register("[::1]", server.port)
        self.post_status()
        [push] = server.wait_for(1)
        self.assert_push(push, "[::1]:%d" % server.port)


class InitialPush(ClassicCase):
    def test_stored_status_is_pushed_on_registration(self):
        early = self.subscriber()
        self.register("127.0.0.1", early.port)
        self.assertEqual(early.received_after_quiet(), [], "pushed before any status")

        self.post_status()
        early.wait_for(1)

        late = self.subscriber()
        registered = time.monotonic()
        self.register("127.0.0.1", late.port)
        [push] = late.wait_for(1)
        self.assert_push(push, "127.0.0.1:%d" % late.port)
        self.assertLess(push.at - registered, PROMPT)

        # Each registration pushes again, to the registering subscriber alone.
        self.register("127.0.0.1", late.port)
        self.assert_push(late.wait_for(2)[1], "127.0.0.1:%d" % late.port)
        self.assertEqual(len(late.received_after_quiet()), 2)
        self.assertEqual(len(early.received_after_quiet(0)), 1)
        # Initial pushes are not broadcasts: only the one broadcast was announced.
        self.assertEqual(self.count_log("Sending message to"), 1)

    def test_initial_push_carries_the_latest_status(self):
        watcher = self.subscriber()
        self.register("127.0.0.1", watcher.port)
        self.post_status(STATUS)
        self.post_status(OTHER_STATUS)
        watcher.wait_for(2)  # both broadcasts are done
        late = self.subscriber()
        self.register("127.0.0.1", late.port)
        [push] = late.wait_for(1)
        self.assert_push(push, "127.0.0.1:%d" % late.port, OTHER_CANONICAL)


class Failures(ClassicCase):
    def test_subscriber_that_never_answers_hits_the_time_limit_alone(self):
        silent = self.silent_server()
        healthy = self.subscriber()
        # The limit covers the whole exchange: a redirect that took half of it leaves the other half.
        redirect_to_silent = "http://127.0.0.1:%d/" % silent.port
        slow_redirect = self.subscriber(
            answer=lambda index, received: (time.sleep(0.5), (307, [("Location", redirect_to_silent)], b""))[1])
        for server in (silent, healthy, slow_redirect):
            self.register("127.0.0.1", server.port)
        sent = self.post_status()
        [push] = healthy.wait_for(1)
        self.assertLess(push.at - sent, PROMPT)
        self.assert_push(push, "127.0.0.1:%d" % healthy.port)

        for name, pattern in [
            ("direct", warning_pattern("127.0.0.1", silent.port, r'([^"\n]*)')),
            ("redirected", warning_pattern("127.0.0.1", slow_redirect.port, r'([^"\n]*)', redirect_to_silent)),
        ]:
            with self.subTest(name):
                warning = self.wait_for_log(pattern)
                elapsed = time.monotonic() - sent
                self.assertGreaterEqual(elapsed, 1.0)
                self.assertLess(elapsed, 1.45)
                self.assertEqual(warning.group(1), "time limit exceeded")
        # The silent server did get both requests in full before the time ran out.
        data = silent.received()
        self.assertEqual(data.count(b"POST / HTTP/1.1\r\n"), 2, data)
        self.assertEqual(data.count(b"\r\n\r\n" + CANONICAL), 2, data)
        self.assertEqual(self.count_log("failed to send update"), 2, self.service.stdout())

    def test_port_with_nothing_listening_fails_at_once_on_every_status(self):
        port = refusing_port(self)
        self.register("127.0.0.1", port)
        for count in (1, 2):
            sent = self.post_status()
            pattern = warning_pattern("127.0.0.1", port, "connect: Connection refused") + r"\n"
            wait_until(lambda: self.count_log(pattern) >= count, timeout=5)
            elapsed = time.monotonic() - sent
            self.assertEqual(self.count_log(pattern), count, self.service.stdout())
            self.assertLess(elapsed, PROMPT)

    def test_answer_status_decides(self):
        # (status of the answer, whether the push succeeded)
        cases = [(200, True), (201, True), (204, True), (299, True),
                 (300, False), (304, False), (400, False), (404, False), (500, False)]
        servers = {status: self.subscriber(status=status) for status, _ in cases}
        for server in servers.values():
            self.register("127.0.0.1", server.port)
        self.post_status()
        for status, succeeds in cases:
            self.assert_push(servers[status].wait_for(1)[0], "127.0.0.1:%d" % servers[status].port)
            if not succeeds:
                self.wait_for_log(status_warning("127.0.0.1", servers[status].port, status))
        time.sleep(0.1)  # a warning for a success would follow its push closely
        for status, succeeds in cases:
            with self.subTest(status=status):
                server = servers[status]
                warnings = self.count_log(r'msg="failed to send update to endpoint %s"'
                                          % url_pattern("127.0.0.1", server.port))
                self.assertEqual(warnings, 0 if succeeds else 1, self.service.stdout())

    def test_answer_with_a_body_is_not_read(self):
        server = self.subscriber(status=200, body=b"x" * (8 << 20), watch_close=True)
        self.register("127.0.0.1", server.port)
        self.post_status()
        [push] = server.wait_for(1)
        self.assert_push(push, "127.0.0.1:%d" % server.port)
        # The service leaves the connection once it has the status, without waiting for the body.
        self.assertTrue(wait_until(lambda: push.peer_closed is not None, timeout=5))
        self.assertTrue(push.peer_closed)
        time.sleep(QUIET)
        self.assertEqual(self.count_log("failed to send update"), 0, self.service.stdout())

    def test_failed_subscriber_stays_registered(self):
        failing = self.subscriber(status=500)
        self.register("127.0.0.1", failing.port)
        pattern = status_warning("127.0.0.1", failing.port, 500)
        for count, status in ((1, STATUS), (2, OTHER_STATUS)):
            self.post_status(status)
            failing.wait_for(count)
            self.assertTrue(wait_until(lambda: self.count_log(pattern) == count), self.service.stdout())
        self.assertEqual(sorted(p.body for p in failing.received_after_quiet()), [CANONICAL, OTHER_CANONICAL])


class Redirects(ClassicCase):
    def test_followed_redirects(self):
        # (status of the redirect, method and body of the request at the target)
        cases = [(307, "POST", CANONICAL), (308, "POST", CANONICAL),
                 (301, "GET", b""), (302, "GET", b""), (303, "GET", b"")]
        pairs = {}
        for status, _, _ in cases:
            target = self.subscriber()
            location = "http://127.0.0.1:%d/moved?from=%d" % (target.port, status)
            pairs[status] = (self.subscriber(status=status, headers=[("Location", location)]), target)
            self.register("127.0.0.1", pairs[status][0].port)
        self.post_status()
        for status, method, body in cases:
            with self.subTest(status=status):
                redirector, target = pairs[status]
                self.assert_push(redirector.wait_for(1)[0], "127.0.0.1:%d" % redirector.port)
                [followed] = target.wait_for(1)
                self.assertEqual((followed.method, followed.path, followed.body),
                                 (method, "/moved?from=%d" % status, body))
                self.assertEqual(followed.header("Host"), "127.0.0.1:%d" % target.port)
                if method == "POST":
                    self.assertEqual(followed.header("Content-Type"), "application/json")
                    self.assertEqual(followed.header("Content-Length"), str(len(CANONICAL)))
                else:
                    self.assertIn(followed.header("Content-Length"), (None, "0"))
        for status, _, _ in cases:
            redirector, target = pairs[status]
            self.assertEqual(len(redirector.received_after_quiet(0)), 1)
            self.assertEqual(len(target.received_after_quiet(0)), 1)
        time.sleep(QUIET)
        self.assertEqual(self.count_log("failed to send update"), 0, self.service.stdout())

    def test_redirect_loop_stops_after_ten(self):
        looping = self.subscriber(answer=lambda index, received: (307, [("Location", "/hop%d" % (index + 1))], b""))
        self.register("127.0.0.1", looping.port)
        self.post_status()
        url = url_pattern("127.0.0.1", looping.port)
        self.wait_for_log(r'level=warning msg="failed to send update to endpoint %s" '
                          r'error="POST \\"%s[^"\\]*\\": [^"\n]*redirects"' % (url, url))
        requests = looping.received_after_quiet()
        self.assertEqual([r.path for r in requests], ["/"] + ["/hop%d" % n for n in range(1, 11)])
        for received in requests:
            self.assertEqual((received.method, received.body), ("POST", CANONICAL))


if __name__ == "__main__":
    unittest.main()
