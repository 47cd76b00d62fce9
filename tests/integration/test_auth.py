"""Bearer tokens on the relay's routes: only known producers post and register, only known subscribers
subscribe when a subscriber tokens file is set; health, metrics and the dashboard stay open; no token
is ever written out."""

import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

from harness import COMMAND, DEFAULT_CONFIG, IDENTITY, Service, free_port, request, wait_until
from ws_client import WsClient, handshake_request, standard_headers

ALPHA = "alpha-Kq3x9Zp1Lm8Vb2Nc"
BETA = "beta+Yw7Tr5Qs2Hd4Fg6J/="
SCREEN = "screen_Pn4Gt8Rw2Xc6Vb9M"
ALL_TOKENS = (ALPHA, BETA, SCREEN)
PRODUCERS = "# producers of this unit\nalpha %s\n\n  beta\t%s   # the door controller\n" % (ALPHA, BETA)
SUBSCRIBERS = "screen %s\n" % SCREEN

CHALLENGE = 'Bearer realm="quorvel"'
INVALID = 'Bearer realm="quorvel", error="invalid_token"'
OTHER_SITE = "https://dashboard.example"
JSON = [("Content-Type", "application/json")]
QUIET = "logging:\n  default_level: info\n  stdout_level: info\n"


def auth_config(folder, producers=PRODUCERS, subscribers=SUBSCRIBERS, extra=""):
    """A configuration with debug records on standard output and in a log file, and the tokens files
    written into folder (None: that file is not set)."""
    text = ("http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n  log_files:\n"
            "    - filename: %s/quorvel.log\ndashboard: true\nauth:\n" % folder)
    for key, content in (("producer_tokens_file", producers), ("subscriber_tokens_file", subscribers)):
        if content is None:
            continue
        path = os.path.join(folder, key + ".tokens")
        with open(path, "w") as f:
            f.write(content)
        text += "  %s: %s\n" % (key, path)
    return text + extra


def bearer(token):
    return [("Authorization", "Bearer " + token)]


def curl(port, method, target, headers=(), body=None):
    """curl's answer: status, headers (lower-case names) and body."""
    command = ["curl", "-sS", "-i", "--max-time", "10", "-X", method, "http://127.0.0.1:%d%s" % (port, target)]
    for name, value in headers:
        command += ["-H", "%s: %s" % (name, value)]
    if body is not None:
        command += ["--data-binary", body]
    out = subprocess.run(command, capture_output=True, check=True, timeout=15).stdout
    head, _, content = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, content


def status_body(n):
    return json.dumps({"MivoStatus": {"n": n}})


def handshake_status(port, target="/subscribe_ws", headers=()):
    """The status of the answer to a websocket handshake, and the client when it was upgraded."""
    client = WsClient(port)
    client.sock.sendall(handshake_request(standard_headers(port, extra=headers), target))
    status = int(client.read_handshake().split()[1])
    if status != 101:
        client.close()
        return status, None
    return status, client


def sse_status(port, target="/subscribe_sse", headers=()):
    """The status line's code of an event stream request (the stream is closed at once)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        lines = ["GET %s HTTP/1.1" % target, "Host: 127.0.0.1:%d" % port, "Accept: text/event-stream"]
        lines += ["%s: %s" % header for header in headers]
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
    return int(head.split()[1])


def metric_lines(port, name):
    body = request(port, "GET", "/metrics").body.decode()
    return sorted(line for line in body.splitlines() if line.startswith(name + "{") or line.startswith(name + " "))


class Tokens(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
        cls.service = Service(auth_config(cls.tmp.name))
        cls.port = cls.service.port

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls.tmp.cleanup()

    def test_producer_routes(self):
        registration = json.dumps({"address": "127.0.0.1", "port": free_port()})
        cases = [
            # (headers beside the content type, status, WWW-Authenticate, error text)
            ([], 401, CHALLENGE, "missing token"),
            (bearer("alpha-Kq3x9Zp1Lm8Vb2Nd"), 401, INVALID, "invalid token"),
            (bearer(ALPHA[:-1]), 401, INVALID, "invalid token"),
            (bearer(ALPHA + "x"), 401, INVALID, "invalid token"),
            (bearer(SCREEN), 401, INVALID, "invalid token"),  # a subscriber's token does not post
            ([("Authorization", "Basic YWxwaGE6c2VjcmV0")], 401, INVALID, "invalid token"),
            ([("Authorization", "Bearer")], 401, INVALID, "invalid token"),
            (bearer(ALPHA), None, None, None),
            (bearer(BETA), None, None, None),
            ([("Authorization", "bearer  " + ALPHA)], None, None, None),
        ]
        for method in ("POST", "PUT"):
            for path, body, accepted in (("/", status_body(1), 204), ("/subscribe", registration, 200)):
                for headers, status, challenge, error in cases:
                    with self.subTest(method=method, path=path, headers=headers):
                        got, fields, content = curl(self.port, method, path, JSON + headers, body)
                        if status is None:
                            self.assertEqual(got, accepted, content)
                            self.assertNotIn("www-authenticate", fields)
                            continue
                        self.assertEqual(got, status)
                        self.assertEqual(fields.get("www-authenticate"), challenge)
                        self.assertEqual(fields.get("content-type"), "application/json")
                        self.assertEqual(content, b'{"error":"[ERROR] %s"}\n' % error.encode())
        # A producer may not put its token in the query: that is for subscribers' browsers.
        got, fields, _ = curl(self.port, "POST", "/?access_token=" + ALPHA, JSON, status_body(1))
        self.assertEqual((got, fields.get("www-authenticate")), (401, CHALLENGE))

    def test_subscriber_routes(self):
        cases = [
            # (target, headers, status, WWW-Authenticate)
            ("", [], 401, CHALLENGE),
            ("", bearer("screen_Pn4Gt8Rw2Xc6Vb9N"), 401, INVALID),
            ("", bearer(ALPHA), 401, INVALID),  # a producer's token does not subscribe
            ("?access_token=screen_Pn4Gt8Rw2Xc6Vb9", [], 401, INVALID),
            ("?access_token=", [], 401, INVALID),
            ("", bearer(SCREEN), 101, None),
            ("?access_token=" + SCREEN, [], 101, None),
            ("?since=0&access_token=" + SCREEN.replace("_", "%5F"), [], 101, None),
            ("?access_token=" + SCREEN, bearer("wrong-token-but-long"), 401, INVALID),  # the header counts first
        ]
        for target, headers, status, challenge in cases:
            with self.subTest(route="websocket", target=target, headers=headers):
                got, client = handshake_status(self.port, "/subscribe_ws" + target, headers)
                self.assertEqual(got, status)
                if client:
                    client.close()
                if challenge:
                    response = request(self.port, "GET", "/subscribe_ws" + target,
                                       headers=standard_headers(self.port, extra=headers))
                    self.assertEqual((response.status, response.header("WWW-Authenticate")), (401, challenge))
                    self.assertEqual(json.loads(response.body)["error"].startswith("[ERROR] "), True)
            with self.subTest(route="sse", target=target, headers=headers):
                self.assertEqual(sse_status(self.port, "/subscribe_sse" + target, headers),
                                 200 if status == 101 else status)
                if challenge:
                    got, fields, _ = curl(self.port, "GET", "/subscribe_sse" + target, headers)
                    self.assertEqual((got, fields.get("www-authenticate")), (401, challenge))

    def test_a_subscriber_with_a_query_token_receives_what_a_producer_posts(self):
        _, client = handshake_status(self.port, "/subscribe_ws?access_token=" + SCREEN)
        self.addCleanup(client.close)
        client.drain()
        got, _, _ = curl(self.port, "POST", "/", JSON + bearer(BETA), json.dumps({"MivoStatus": {"door": "open"}}))
        self.assertEqual(got, 204)
        self.assertEqual(json.loads(client.read_message()), {"door": "open"})

    def test_health_metrics_and_dashboard_stay_open(self):
        for path in ("/livez", "/readyz", "/infoz", "/metrics", "/dashboard/"):
            with self.subTest(path=path):
                self.assertEqual(request(self.port, "GET", path).status, 200)

    def test_preflights_allow_the_authorization_header(self):
        for path in ("/", "/subscribe", "/subscribe_ws", "/subscribe_sse"):
            with self.subTest(path=path):
                response = request(self.port, "OPTIONS", path, headers=[
                    ("Origin", OTHER_SITE), ("Access-Control-Request-Method", "POST"),
                    ("Access-Control-Request-Headers", "authorization,content-type")])
                self.assertEqual((response.status, response.body), (200, b""))
                self.assertEqual(response.header("Access-Control-Allow-Headers"), "Authorization, Content-Type")
        # The refusal of a cross-origin page carries the cross-origin headers, so that it can read it.
        refused = request(self.port, "POST", "/", status_body(1).encode(), JSON + [("Origin", OTHER_SITE)])
        self.assertEqual((refused.status, refused.header("Access-Control-Allow-Origin")), (401, "*"))


class Counting(unittest.TestCase):
    def test_statuses_are_counted_by_producer_and_no_token_is_written_out(self):
        tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
        self.addCleanup(tmp.cleanup)
        service = Service(auth_config(tmp.name))
        self.addCleanup(service.stop)
        self.assertEqual(metric_lines(service.port, "quorvel_statuses_received_total"),
                         ['quorvel_statuses_received_total{producer="alpha"} 0',
                          'quorvel_statuses_received_total{producer="beta"} 0'])

        for token in (ALPHA, ALPHA, BETA):
            self.assertEqual(curl(service.port, "POST", "/", JSON + bearer(token), status_body(1))[0], 204)
        # Tokens in every place a client could put one, right and wrong.
        self.assertEqual(curl(service.port, "POST", "/?access_token=%s&x=1" % ALPHA, JSON + bearer(BETA),
                              status_body(2))[0], 204)
        curl(service.port, "POST", "/subscribe", JSON + bearer(ALPHA + "0"), "{}")
        for target in ("/subscribe_ws?access_token=" + SCREEN, "/subscribe_ws?access_token=" + SCREEN + "0"):
            client = handshake_status(service.port, target)[1]
            if client:
                client.close()
        sse_status(service.port, "/subscribe_sse?access_token=" + SCREEN)
        sse_status(service.port, "/subscribe_sse", bearer(SCREEN[::-1]))

        self.assertEqual(metric_lines(service.port, "quorvel_statuses_received_total"),
                         ['quorvel_statuses_received_total{producer="alpha"} 2',
                          'quorvel_statuses_received_total{producer="beta"} 2'])
        self.assertTrue(wait_until(lambda: "refused a request from 127.0.0.1 with an unknown token"
                                   in service.stdout()))
        self.assertIn('msg="request by alpha" route=mivo_status', service.stdout())
        self.assertIn('msg="request by screen" route=websocket_subscription', service.stdout())
        self.assertIn('msg="POST /?access_token=[hidden]&x=1" route=mivo_status', service.stdout())
        with open(os.path.join(tmp.name, "quorvel.log")) as f:
            log_file = f.read()
        self.assertIn('"request by beta"', log_file)
        metrics = request(service.port, "GET", "/metrics").body.decode()
        for token in ALL_TOKENS:
            for place, text in (("stdout", service.stdout()), ("stderr", service.stderr()),
                                ("log file", log_file), ("metrics", metrics)):
                for shown in (token, token[:12], token[4:], token.replace("+", "%2B").replace("/", "%2F")):
                    self.assertNotIn(shown, text, place)

    def test_without_auth_nothing_changes(self):
        service = Service(DEFAULT_CONFIG)
        self.addCleanup(service.stop)
        self.assertEqual(curl(service.port, "POST", "/", JSON, status_body(1))[0], 204)
        self.assertEqual(metric_lines(service.port, "quorvel_statuses_received_total"),
                         ["quorvel_statuses_received_total 1"])
        self.assertEqual(handshake_status(service.port)[0], 101)
        response = request(service.port, "OPTIONS", "/", headers=[
            ("Origin", OTHER_SITE), ("Access-Control-Request-Method", "POST"),
            ("Access-Control-Request-Headers", "authorization")])
        self.assertIsNone(response.header("Access-Control-Allow-Headers"))
        self.assertIsNone(response.header("Access-Control-Allow-Origin"))

    def test_producers_only_keep_subscriptions_open(self):
        tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
        self.addCleanup(tmp.cleanup)
        service = Service(auth_config(tmp.name, subscribers=None))
        self.addCleanup(service.stop)
        self.assertEqual(handshake_status(service.port)[0], 101)
        self.assertEqual(sse_status(service.port), 200)
        self.assertEqual(curl(service.port, "POST", "/", JSON, status_body(1))[0], 401)

    def test_allowed_networks_come_before_the_token(self):
        tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
        self.addCleanup(tmp.cleanup)
        service = Service(auth_config(tmp.name, extra="allowed_networks: [10.0.0.0/8]\n"))
        self.addCleanup(service.stop)
        for headers in ([], bearer(ALPHA), bearer("wrong-token-but-long")):
            with self.subTest(headers=headers):
                got, fields, body = curl(service.port, "POST", "/", JSON + headers, status_body(1))
                self.assertEqual((got, fields.get("www-authenticate")), (403, None))
                self.assertEqual(json.loads(body), {"error": "[ERROR] source address not allowed"})


def write(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(content)
    return path


class TokensFiles(unittest.TestCase):
    """The files' problems, as -check lists them and as the start stops on them."""

    def run_binary(self, config_path, *args):
        env = dict(os.environ, **IDENTITY)
        return subprocess.run(COMMAND + ["-config", config_path] + list(args), env=env, capture_output=True,
                              text=True, timeout=15)

    def test_problems_of_a_tokens_file(self):
        short = "tooShort12345"
        cases = [
            # (name, producers file, problems after "<path>: ")
            ("short token", "alpha %s\n" % short, "line 1: token shorter than 16 characters"),
            ("repeated name", "alpha %s\n# x\nalpha %s\n" % (ALPHA, BETA),
             "line 3: name alpha repeated (first given on line 1)"),
            ("repeated token", "alpha %s\nbeta %s\n" % (ALPHA, ALPHA), "line 2: token repeated (first given on line 1)"),
            ("one field", "%s\n" % ALPHA, "line 1: expected <name> <token>"),
            ("three fields", "alpha %s extra\n" % ALPHA, "line 1: expected <name> <token>"),
            ("name characters", "al:pha %s\n" % ALPHA, "line 1: a name holds only letters, digits, '-', '_' and '.'"),
            ("token characters", "alpha %s\"\n" % ALPHA, "line 1: a token holds only letters, digits and - . _ ~ + / ="),
            ("no token", "# nobody yet\n\n", "no token"),
            ("several", "a %s\nb %s\n\nc %s\n" % (short, ALPHA, ALPHA),
             "line 1: token shorter than 16 characters\n  line 4: token repeated (first given on line 2)"),
        ]
        for name, content, problems in cases:
            with self.subTest(name):
                tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
                self.addCleanup(tmp.cleanup)
                tokens = write(tmp.name, "producers.tokens", content)
                config = write(tmp.name, "quorvel.yml", ("http_port: %d\n" + QUIET + "auth:\n  producer_tokens_file: %s\n")
                               % (free_port(), tokens))
                words = "failed to read producer tokens from %s: %s" % (tokens, problems)
                check = self.run_binary(config, "-check")
                self.assertEqual((check.returncode, check.stdout, check.stderr), (1, "", words + "\n"))
                start = self.run_binary(config)
                self.assertNotEqual(start.returncode, 0)
                output = start.stdout + start.stderr
                self.assertIn('level=panic msg="failed to read producer tokens from %s"' % tokens, output)
                for token in (short, ALPHA, BETA):
                    self.assertNotIn(token, check.stderr + output)

    def test_a_missing_file_stops_the_start(self):
        tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
        self.addCleanup(tmp.cleanup)
        producers = write(tmp.name, "producers.tokens", PRODUCERS)
        missing = os.path.join(tmp.name, "missing.tokens")
        config = write(tmp.name, "quorvel.yml", ("http_port: %d\n" + QUIET + "auth:\n  producer_tokens_file: %s\n"
                        "  subscriber_tokens_file: %s\n") % (free_port(), producers, missing))
        check = self.run_binary(config, "-check")
        words = "failed to read subscriber tokens from %s: open %s: no such file or directory" % (missing, missing)
        self.assertEqual((check.returncode, check.stderr), (1, words + "\n"))
        start = self.run_binary(config)
        self.assertNotEqual(start.returncode, 0)
        self.assertIn('level=panic msg="failed to read subscriber tokens from %s" error="open %s: no such file or '
                      'directory"' % (missing, missing), start.stdout + start.stderr)

    def test_keys_of_the_section(self):
        tmp = tempfile.TemporaryDirectory(prefix="quorvel-auth-")
        self.addCleanup(tmp.cleanup)
        config = write(tmp.name, "quorvel.yml", "http_port: 5004\n" + QUIET + "auth:\n  token_file: /x\n"
                       "  producer_tokens_file: [a]\n")
        check = self.run_binary(config, "-check")
        self.assertEqual((check.returncode, check.stderr),
                         (1, "failed to read configuration from %s: unmarshalling error: yaml: decoding errors:\n"
                          "  line 6: auth.token_file: unknown key\n"
                          "  line 7: auth.producer_tokens_file: expected a text, found a sequence\n" % config))

    def test_an_empty_section_and_empty_paths_change_nothing(self):
        for section in ("auth:\n", "auth:\n  producer_tokens_file: \"\"\n  subscriber_tokens_file: \"\"\n"):
            with self.subTest(section=section):
                service = Service(DEFAULT_CONFIG + section)
                self.addCleanup(service.stop)
                self.assertEqual(curl(service.port, "POST", "/", JSON, status_body(1))[0], 204)
                self.assertEqual(metric_lines(service.port, "quorvel_statuses_received_total"),
                                 ["quorvel_statuses_received_total 1"])


if __name__ == "__main__":
    unittest.main()
