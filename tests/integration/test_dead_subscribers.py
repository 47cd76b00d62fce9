"""Subscribers that vanish without closing: websocket subscribers are pinged once quiet for the configured
interval and dropped with a close frame (1001 "ping timeout") once silent for two; anything a peer sends
counts as traffic. Subscriber sockets get keep-alive and user timeouts, so that even without pings a
peer that stops acknowledging is found within about a minute."""

import json
import re
import signal
import socket
import struct
import threading
import time
import unittest

from harness import ServiceTestCase, request, wait_until
from ws_client import WsClient, frame

PING, PONG, TEXT, CLOSE = 0x9, 0xA, 0x1, 0x8
PING_TIMEOUT_DROPS = 'quorvel_websocket_subscribers_dropped_total{reason="ping_timeout"}'


def config(interval):
    return ("http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
            "websocket_ping_interval_in_sec: %d\n" % interval)


def metric(port, name):
    body = request(port, "GET", "/metrics").body.decode()
    match = re.search(r"^%s (\S+)$" % re.escape(name), body, re.M)
    return float(match.group(1)) if match else None


def post(port, payload):
    body = json.dumps({"MivoStatus": payload}).encode()
    assert request(port, "POST", "/", body, [("Content-Type", "application/json")]).status == 204


class Subscriber(threading.Thread):
    """A raw websocket client that reads every frame the relay sends (so framing faults show) and answers
    pings (answers=True), sends a text frame of its own every `talk` seconds (never a pong), or just
    reads (a peer whose browser has gone but whose kernel still takes what arrives)."""

    def __init__(self, port, answers=False, talk=None):
        super().__init__(daemon=True)
        self.client = WsClient.connect(port, timeout=30)
        self.joined = time.monotonic()
        self.answers, self.talk = answers, talk
        self.pings, self.messages = [], []
        self.close_payload, self.closed_at, self.ended = None, None, False
        self.stop = threading.Event()
        self.lock = threading.Lock()  # the reading thread and the talking thread both write

    def send(self, data):
        with self.lock:
            return self.client.send(data)

    def run(self):
        if self.talk is not None:
            threading.Thread(target=self._talk, daemon=True).start()
        try:
            while not self.stop.is_set():
                fin, rsv, opcode, payload = self.client.read_frame()
                if opcode == PING:
                    self.pings.append(time.monotonic() - self.joined)
                    if self.answers:
                        self.send(frame(PONG, payload))
                elif opcode == TEXT:
                    assert fin and rsv == 0
                    self.messages.append(json.loads(payload))
                elif opcode == CLOSE:
                    self.close_payload, self.closed_at = payload, time.monotonic() - self.joined
                    break
                else:
                    raise AssertionError("unexpected opcode %d" % opcode)
        except (ConnectionError, OSError):
            pass
        self.ended = True

    def _talk(self):
        while not self.stop.wait(self.talk) and not self.ended:
            self.send(frame(TEXT, b"still here"))

    def finish(self):
        self.stop.set()
        self.client.close()


class Pings(ServiceTestCase):
    config_text = config(1)

    def test_a_silent_subscriber_is_dropped_and_one_that_answers_or_talks_stays(self):
        port = self.service.port
        silent, answering, talking = Subscriber(port), Subscriber(port, answers=True), Subscriber(port, talk=0.3)
        for subscriber in (silent, answering, talking):
            self.addCleanup(subscriber.finish)
            subscriber.start()
        silent_address = silent.client.sock.getsockname()
        # Large statuses all along, so that pings are due while data frames are being written: a ping
        # inside a message would break the readers' framing or their JSON.
        big = "x" * 200000
        sequence = 0
        while not silent.ended and sequence < 40:
            post(port, {"seq": sequence, "big": big})
            sequence += 1
            time.sleep(0.15)
        self.assertTrue(silent.ended, "the silent subscriber was not dropped")
        self.assertEqual(silent.close_payload, struct.pack("!H", 1001) + b"ping timeout")
        self.assertEqual(len(silent.pings), 1)
        # Pinged after about one interval, dropped after about two (a coarse look: generous bounds).
        self.assertGreaterEqual(silent.pings[0], 0.9)
        self.assertGreaterEqual(silent.closed_at, 1.9)
        self.assertLess(silent.closed_at, 4.5)
        self.assertTrue(silent.client.closed_by_peer(timeout=3))

        time.sleep(2.5)  # well past two more intervals for the others
        post(port, {"seq": "last"})
        for subscriber in (answering, talking):
            self.assertTrue(wait_until(lambda s=subscriber: s.messages and s.messages[-1] == {"seq": "last"}),
                            "got up to %s, ended %s" % ([m["seq"] for m in subscriber.messages[-1:]], subscriber.ended))
            self.assertFalse(subscriber.ended)
            self.assertEqual([m["seq"] for m in subscriber.messages], list(range(sequence)) + ["last"])
        self.assertGreaterEqual(len(answering.pings), 2)
        self.assertEqual(talking.pings, [])  # what it sends is traffic: never quiet long enough
        self.assertEqual(metric(port, PING_TIMEOUT_DROPS), 1)
        self.assertEqual(metric(port, "quorvel_websocket_subscribers"), 2)
        # One record for the drop, naming the subscriber and the reason.
        records = [line for line in self.service.output().splitlines() if "ping timeout" in line]
        self.assertEqual(len(records), 1, records)
        self.assertIn("%s:%d" % silent_address, records[0])
        self.assertIn("level=warning", records[0])


class PingsOff(ServiceTestCase):
    config_text = config(0)

    def test_interval_0_sends_no_pings_and_drops_nobody(self):
        port = self.service.port
        silent = Subscriber(port)
        self.addCleanup(silent.finish)
        silent.start()
        time.sleep(3.5)
        post(port, {"after": "quiet"})
        self.assertTrue(wait_until(lambda: silent.messages == [{"after": "quiet"}]), silent.messages)
        self.assertEqual(silent.pings, [])
        self.assertFalse(silent.ended)
        self.assertEqual(metric(port, PING_TIMEOUT_DROPS), 0)


class PingsTurnedOnByReload(ServiceTestCase):
    config_text = config(0)

    def test_a_reload_that_sets_an_interval_finds_a_silent_subscriber_already_joined(self):
        port = self.service.port
        silent = Subscriber(port)
        self.addCleanup(silent.finish)
        silent.start()
        time.sleep(1.5)
        self.assertEqual(silent.pings, [])
        with open(self.service.config_path, "w") as f:
            f.write(config(1).format(port=port))
        self.service.signal(signal.SIGHUP)
        self.assertTrue(self.service.wait_for_output(r"configuration reloaded"))
        self.assertTrue(wait_until(lambda: silent.ended, timeout=10), "not dropped after the reload")
        self.assertEqual(silent.close_payload, struct.pack("!H", 1001) + b"ping timeout")
        self.assertEqual(len(silent.pings), 1)
        self.assertEqual(metric(port, PING_TIMEOUT_DROPS), 1)


if __name__ == "__main__":
    unittest.main()
