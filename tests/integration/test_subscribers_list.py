"""GET /subscribers (with the dashboard): the websocket and event stream subscribers connected now,
each with its kind, peer, User-Agent, connection time, statuses written and last activity; gone once
it leaves; 404 without the dashboard; with subscriber tokens it asks for one and shows none."""

import datetime
import json
import os
import tempfile
import time
import unittest

from harness import Service, request, wait_until
from test_sse import SseClient, joined, post
from ws_client import WsClient, handshake_request, standard_headers

DASHBOARD = "http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\ndashboard: true\n"
LONG_AGENT = "beta/2 \"quoted\" back\\slash \u00e9t\u00e9 " + "x" * 300


def websocket(service, agent, target="/subscribe_ws"):
    client = WsClient(service.port)
    client.sock.sendall(handshake_request(standard_headers(service.port, extra=[("User-Agent", agent)]), target))
    assert client.read_handshake().startswith(b"HTTP/1.1 101 ")
    client.local_port = client.sock.getsockname()[1]
    assert service.wait_for_output(r"New websocket client 127\.0\.0\.1:%d\b" % client.local_port)
    return client


def listing(port, headers=None):
    response = request(port, "GET", "/subscribers", headers=headers)
    assert response.status == 200, response.status
    assert response.header("Content-Type") == "application/json"
    return json.loads(response.body)["subscribers"]


def when(text):
    """The time of an RFC 3339 UTC text as the relay writes it (2024-05-01T12:00:00.123Z)."""
    assert text.endswith("Z"), text
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)


class SubscriberList(unittest.TestCase):
    def test_lists_each_subscriber_until_it_leaves(self):
        service = Service(DASHBOARD)
        self.addCleanup(service.stop)
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        alpha = websocket(service, "alpha/1")
        beta = websocket(service, LONG_AGENT)
        gamma = joined(service, SseClient(service.port, [("User-Agent", "gamma/3 (event stream)")]))
        for client in (alpha, beta, gamma):
            self.addCleanup(client.close)

        statuses = [{"n": n} for n in range(3)]
        for status in statuses:
            self.assertEqual(post(service.port, status), 204)
        for client in (alpha, beta):
            for _ in statuses:
                client.read_message()
        for _ in statuses:
            gamma.read_event()

        listed = listing(service.port)
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(sorted((entry["kind"], entry["peer"], entry["user_agent"]) for entry in listed), sorted([
            ("websocket", "127.0.0.1:%d" % alpha.local_port, "alpha/1"),
            # The peer's bytes (UTF-8 here) are kept up to 256, not cutting a character in two.
            ("websocket", "127.0.0.1:%d" % beta.local_port, LONG_AGENT.encode("utf-8")[:256].decode("utf-8")),
            ("sse", "127.0.0.1:%d" % gamma.local_port, "gamma/3 (event stream)"),
        ]))
        for entry in listed:
            with self.subTest(peer=entry["peer"]):
                self.assertEqual(entry["statuses_written"], len(statuses))
                since, active = when(entry["connected_since"]), when(entry["last_activity"])
                self.assertTrue(before <= since <= active <= after, (before, since, active, after))

        # Something the peer sends is activity too: a ping, answered with a pong.
        time_before_ping = when(next(e for e in listed if e["user_agent"] == "alpha/1")["last_activity"])
        time.sleep(0.05)  # the clock moves on, past the times' millisecond
        alpha.sock.sendall(bytes([0x89, 0x80]) + os.urandom(4))
        self.assertEqual(alpha.read_frame()[2], 0xA)
        pinged = next(e for e in listing(service.port) if e["user_agent"] == "alpha/1")
        self.assertGreater(when(pinged["last_activity"]), time_before_ping)
        self.assertEqual(pinged["statuses_written"], len(statuses))

        alpha.close()
        gamma.close()
        wait_until(lambda: [e["user_agent"][:6] for e in listing(service.port)] == ["beta/2"])

    def test_not_there_without_the_dashboard(self):
        service = Service()
        self.addCleanup(service.stop)
        self.assertEqual(request(service.port, "GET", "/subscribers").status, 404)

    def test_with_subscriber_tokens_asks_for_one_and_shows_none(self):
        token = "screen-Qw3Er5Ty7Ui9Op1A"
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "subscribers.tokens")
        with open(path, "w") as f:
            f.write("screen %s\n" % token)
        service = Service(DASHBOARD + "auth:\n  subscriber_tokens_file: %s\n" % path)
        self.addCleanup(service.stop)
        client = websocket(service, "screen/1", target="/subscribe_ws?access_token=%s" % token)
        self.addCleanup(client.close)

        self.assertEqual(request(service.port, "GET", "/subscribers").status, 401)
        answer = request(service.port, "GET", "/subscribers", headers=[("Authorization", "Bearer " + token)])
        self.assertEqual(answer.status, 200)
        self.assertEqual([e["user_agent"] for e in json.loads(answer.body)["subscribers"]], ["screen/1"])
        self.assertNotIn(token.encode(), answer.body)
        self.assertNotIn(b"access_token", answer.body)


if __name__ == "__main__":
    unittest.main()
