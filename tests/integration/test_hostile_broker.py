"""Brokers that attack the fleet uplink, each written here as a TCP server speaking just enough MQTT: one
that answers the CONNECT and then declares a 256 MB packet and sends a good part of it, one that accepts
the CONNECT and at once closes. The relay must stay small, retry with its growing back-off and log the
link's changes, not every attempt."""

import json
import re
import socket
import threading
import time
import unittest

from harness import Service, binary_is_sanitized, process_status, request, wait_until

CONFIG = """http_port: {port}
logging:
  default_level: info
  stdout_level: info
mqtt_uplink:
  broker_url: mqtt://127.0.0.1:%d
"""

CONNACK_ACCEPTED = bytes([0x20, 0x02, 0x00, 0x00])
# A PUBLISH whose remaining length is the largest MQTT allows (256 MB less one byte).
HUGE_PUBLISH_HEADER = bytes([0x30, 0xFF, 0xFF, 0xFF, 0x7F])
SENT_OF_IT = 64 * 1024 * 1024


class FakeBroker:
    """Takes connections on a loopback port and counts them; each is handed to serve(connection, number)
    on a thread of its own once its CONNECT has arrived."""

    def __init__(self, test, serve):
        self.serve = serve
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.closing = False
        test.addCleanup(self.close)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._handle, args=(connection, self.accepted), daemon=True).start()

    def _handle(self, connection, number):
        with connection:
            try:
                connection.settimeout(10)
                if connection.recv(4096):  # the CONNECT: the uplink sends it in one piece
                    self.serve(connection, number)
            except OSError:
                pass  # the relay hung up on us: what an attacked relay should do

    def close(self):
        self.closing = True
        self.listener.close()


def records(pattern, output):
    return len(re.findall(pattern, output))


class AHostileBroker(unittest.TestCase):
    def relay(self, broker):
        service = Service(CONFIG % broker.port)
        self.addCleanup(service.stop)
        return service

    def test_a_declared_256_mb_packet_leaves_the_relay_small_over_several_reconnects(self):
        go = threading.Event()

        def serve(connection, number):
            connection.sendall(CONNACK_ACCEPTED)
            if number == 1:
                go.wait(20)  # a well-behaved link first, for the relay's size before the attack
                return
            connection.sendall(HUGE_PUBLISH_HEADER)
            chunk = bytes(1024 * 1024)
            for _ in range(SENT_OF_IT // len(chunk)):
                connection.sendall(chunk)
            time.sleep(5)

        broker = FakeBroker(self, serve)
        relay = self.relay(broker)
        self.assertTrue(relay.wait_for_output(r"mqtt uplink connected", timeout=10), relay.output())
        before = process_status(relay.process.pid, "VmHWM")
        go.set()

        self.assertTrue(wait_until(lambda: broker.accepted >= 4, timeout=20), broker.accepted)
        time.sleep(0.5)  # the last one under way
        grown = process_status(relay.process.pid, "VmHWM") - before
        if not binary_is_sanitized():  # a sanitizer's allocator holds freed memory back
            self.assertLess(grown, 16 * 1024, "peak resident memory grew by %d KiB" % grown)
        output = relay.output()
        self.assertEqual(records(r"more than a publisher is owed", output), 1, output)
        # It still serves its producers.
        body = json.dumps({"MivoStatus": {"seq": 1}}).encode()
        self.assertEqual(request(relay.port, "POST", "/", body, [("Content-Type", "application/json")]).status, 204)

    def test_a_broker_that_accepts_and_closes_is_retried_with_the_growing_back_off_and_logged_once(self):
        broker = FakeBroker(self, lambda connection, number: connection.sendall(CONNACK_ACCEPTED))
        relay = self.relay(broker)
        self.assertTrue(wait_until(lambda: broker.accepted >= 1, timeout=10))
        started = time.monotonic()
        time.sleep(10)
        attempts = broker.accepted
        # Waits drawn from 0.125-0.5 s, 0.25-1 s, 0.5-2 s, 1-4 s, 2-8 s, ...: at most 7 connects in 10 s;
        # starting over at half a second after each accepted connect would make some 35.
        self.assertGreaterEqual(attempts, 3, "%d connects in %.1f s" % (attempts, time.monotonic() - started))
        self.assertLessEqual(attempts, 8, "%d connects in %.1f s" % (attempts, time.monotonic() - started))

        output = relay.output()
        self.assertLessEqual(records(r"mqtt uplink connected", output), 2, output)
        self.assertEqual(records(r"mqtt uplink lost the broker", output), 1, output)
        self.assertEqual(records(r"mqtt uplink keeps losing the broker", output), 1, output)
        self.assertEqual(records(r"cannot reach the broker", output), 0, output)


if __name__ == "__main__":
    unittest.main()
