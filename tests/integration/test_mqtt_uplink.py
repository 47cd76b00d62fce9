"""The fleet uplink: every status also to an MQTT broker (Debian's mosquitto, started by each test on a free
loopback port), with mosquitto_sub as the fleet's consumer."""

import json
import os
import queue
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import IDENTITY, Service, canonical, free_port, request, wait_until
from ws_client import WsClient

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "mosquitto")

# The identity as the start logs it: the type in capitals.
UNIT = "mivo/%s/%s" % (IDENTITY["MIVO_RSU_QVR_TYPE"].upper(), IDENTITY["MIVO_RSU_NR"])
STATUS_TOPIC = UNIT + "/status"
AVAILABILITY_TOPIC = UNIT + "/availability"
CONFIG = """http_port: {{port}}
logging:
  default_level: info
  stdout_level: info
mqtt_uplink:
  broker_url: {url}
{extra}"""


class Broker:
    """One mosquitto on a loopback port; stop and start keep its port, configuration and stored sessions
    (persistence on). users: name -> password, and no anonymous clients then."""

    def __init__(self, test, config_lines=(), users=None, port=None):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-broker-")
        test.addCleanup(self.dir.cleanup)
        self.host = "127.0.0.1"
        self.port = port or free_port()
        self.config_path = self.path("mosquitto.conf")
        lines = ["persistence true", "persistence_location %s/" % self.dir.name, "log_dest stderr",
                 "log_type all", "listener %d %s" % (self.port, self.host)] + list(config_lines)
        if os.geteuid() == 0:
            lines.append("user root")  # else it becomes "mosquitto", a stranger to this private folder
        if users:
            open(self.path("passwords"), "w").close()
            for name, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", self.path("passwords"), name, password], check=True)
            lines += ["allow_anonymous false", "password_file " + self.path("passwords")]
        else:
            lines.append("allow_anonymous true")
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None
        test.addCleanup(self.stop)
        self.start()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def log(self):
        with open(self.path("broker.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(self):
        with open(self.path("broker.log"), "ab") as log:
            self.process = subprocess.Popen(["mosquitto", "-c", self.config_path], stdout=log, stderr=log)

        def listening():
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return True
            except OSError:
                return self.process.poll() is not None
        assert wait_until(listening, timeout=10) and self.process.poll() is None, self.log()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class Consumer:
    """mosquitto_sub on topics, every message as (topic, payload); with a client id its session outlives
    broker restarts."""

    def __init__(self, test, broker, topics, client_id=None, extra_args=()):
        # Line-buffered: mosquitto_sub's standard output to a pipe would otherwise come in blocks.
        args = ["stdbuf", "-oL", "mosquitto_sub", "-h", broker.host, "-p", str(broker.port), "-q", "1", "-v", "-d"] + list(extra_args)
        if client_id:
            args += ["-i", client_id, "-c"]
        for topic in topics:
            args += ["-t", topic]
        self.messages = queue.Queue()
        self.subscribed = threading.Event()
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        test.addCleanup(self.stop)
        threading.Thread(target=self._read, daemon=True).start()
        assert self.subscribed.wait(10), "mosquitto_sub did not subscribe"

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip(b"\n")
            if line.startswith(b"Client "):
                if b"received SUBACK" in line:
                    self.subscribed.set()
                continue
            topic, _, payload = line.partition(b" ")
            self.messages.put((topic.decode(), payload))

    def next(self, topic, timeout=10):
        """The next message on topic; messages on other topics before it are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                got_topic, payload = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no message on %s within %s s" % (topic, timeout))
            if got_topic == topic:
                return payload

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def post(port, payload):
    body = json.dumps({"MivoStatus": payload}).encode()
    status = request(port, "POST", "/", body, [("Content-Type", "application/json")]).status
    assert status == 204, status


def metric(port, name):
    text = request(port, "GET", "/metrics").body.decode()
    match = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    return float(match.group(1)) if match else None


def expect_new_in_order(consumer, had, expected, timeout=60):
    """The statuses `expected` (by their "seq") on the unit's status topic, in order. At least once: after a
    broker's restart a status taken before may come again (QoS 1), which is passed over."""
    had, new, expected = set(had), [], list(expected)
    deadline = time.monotonic() + timeout
    while new != expected:
        payload = consumer.next(STATUS_TOPIC, timeout=max(0.1, deadline - time.monotonic()))
        seq = json.loads(payload)["seq"]
        if seq in had:
            continue
        had.add(seq)
        new.append(seq)
        assert new == expected[:len(new)], "%s arrived where %s were expected" % (new, expected)
    return new


def count(pattern, text):
    return len(re.findall(pattern, text))


class UplinkTestCase(unittest.TestCase):
    def relay(self, url, extra="", env=None):
        service = Service(CONFIG.format(url=url, extra=extra), env=env)
        self.addCleanup(service.stop)
        return service

    def write(self, name, text):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-uplink-")
        self.addCleanup(self.tmp.cleanup)


class StatusesReachTheFleet(UplinkTestCase):
    def test_statuses_in_post_order_as_canonical_json_and_the_latest_retained(self):
        broker = Broker(self, users={"unit": "s3cret pass"})
        consumer = Consumer(self, broker, [UNIT + "/#"], extra_args=["-u", "unit", "-P", "s3cret pass"])
        password_file = self.write("password", "s3cret pass\n")
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port,
                           "  username: unit\n  password_file: %s\n" % password_file)

        self.assertEqual(consumer.next(AVAILABILITY_TOPIC), b"online")
        payloads = [{"seq": i, "text": "a \"quoted\" word", "nested": {"b": 2, "a": [1, 2]}} for i in range(30)]
        for payload in payloads:
            post(relay.port, payload)
        for payload in payloads:
            self.assertEqual(consumer.next(STATUS_TOPIC), canonical(payload))
        # The same bytes as a websocket subscriber gets for the latest, without its line feed.
        ws = WsClient.connect(relay.port)
        self.addCleanup(ws.close)
        websocket_bytes = ws.read_message()
        self.assertEqual(websocket_bytes, canonical(payloads[-1]) + b"\n")

        late = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", "unit", "-P",
                               "s3cret pass", "-t", STATUS_TOPIC, "-C", "1", "-W", "10"],
                              capture_output=True, timeout=20)
        self.assertEqual(late.stdout, canonical(payloads[-1]) + b"\n")

        self.assertTrue(wait_until(lambda: metric(relay.port, "quorvel_mqtt_statuses_published_total") == 30))
        self.assertEqual(metric(relay.port, "quorvel_mqtt_link_up"), 1)
        self.assertEqual(metric(relay.port, "quorvel_mqtt_queue_length"), 0)
        self.assertEqual(metric(relay.port, "quorvel_mqtt_statuses_dropped_total"), 0)
        self.assertNotIn("s3cret", relay.output())

    def test_at_qos_0_too_every_status_goes_out_and_is_counted(self):
        broker = Broker(self)
        consumer = Consumer(self, broker, [STATUS_TOPIC])
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port, "  qos: 0\n  retain: false\n")
        self.assertTrue(wait_until(lambda: metric(relay.port, "quorvel_mqtt_link_up") == 1))
        # More than the uplink keeps in flight at once.
        for seq in range(50):
            post(relay.port, {"seq": seq})
        for seq in range(50):
            self.assertEqual(consumer.next(STATUS_TOPIC), canonical({"seq": seq}))
        self.assertTrue(wait_until(lambda: metric(relay.port, "quorvel_mqtt_statuses_published_total") == 50))
        self.assertEqual(metric(relay.port, "quorvel_mqtt_queue_length"), 0)

    def test_availability_online_then_the_will_when_the_relay_is_killed(self):
        broker = Broker(self)
        consumer = Consumer(self, broker, [AVAILABILITY_TOPIC])
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port)
        self.assertEqual(consumer.next(AVAILABILITY_TOPIC), b"online")
        relay.signal(signal.SIGKILL)
        relay.wait()
        self.assertEqual(consumer.next(AVAILABILITY_TOPIC, timeout=15), b"offline")

    def test_a_stopped_relay_says_offline_itself(self):
        broker = Broker(self)
        consumer = Consumer(self, broker, [AVAILABILITY_TOPIC])
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port)
        self.assertEqual(consumer.next(AVAILABILITY_TOPIC), b"online")
        relay.signal(signal.SIGTERM)
        self.assertEqual(relay.wait(), 0)
        self.assertEqual(consumer.next(AVAILABILITY_TOPIC, timeout=5), b"offline")


class TheBrokerGoesAway(UplinkTestCase):
    def test_statuses_queued_meanwhile_arrive_after_reconnect_and_subscribers_are_served(self):
        broker = Broker(self)
        # A lasting session: the broker keeps its subscription and messages across the restart (-R: not
        # the retained status again when the consumer subscribes anew).
        consumer = Consumer(self, broker, [STATUS_TOPIC], client_id="fleet-consumer", extra_args=["-R"])
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port)
        post(relay.port, {"seq": 0})
        self.assertEqual(consumer.next(STATUS_TOPIC), canonical({"seq": 0}))
        ws = WsClient.connect(relay.port)
        self.addCleanup(ws.close)
        ws.drain()

        broker.stop()
        self.assertTrue(relay.wait_for_output(r"mqtt uplink lost the broker", timeout=10))
        self.assertTrue(wait_until(lambda: metric(relay.port, "quorvel_mqtt_link_up") == 0))
        for seq in range(1, 11):
            post(relay.port, {"seq": seq})
            self.assertEqual(ws.read_message(), canonical({"seq": seq}) + b"\n")
        self.assertEqual(metric(relay.port, "quorvel_mqtt_queue_length"), 10)
        time.sleep(3)  # a few reconnect attempts against a closed port
        broker.start()

        expect_new_in_order(consumer, had={0}, expected=range(1, 11))
        post(relay.port, {"seq": 11})
        self.assertEqual(consumer.next(STATUS_TOPIC), canonical({"seq": 11}))
        self.assertEqual(ws.read_message(), canonical({"seq": 11}) + b"\n")
        output = relay.output()
        self.assertEqual(count(r"mqtt uplink lost the broker", output), 1, output)
        self.assertEqual(count(r"cannot reach the broker", output), 0, output)
        self.assertEqual(count(r"mqtt uplink connected", output), 2, output)

    def test_a_full_queue_drops_the_oldest(self):
        broker = Broker(self)
        consumer = Consumer(self, broker, [STATUS_TOPIC], client_id="fleet-consumer", extra_args=["-R"])
        broker.stop()
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port, "  queue_size: 3\n")
        for seq in range(5):
            post(relay.port, {"seq": seq})
        self.assertTrue(wait_until(lambda: metric(relay.port, "quorvel_mqtt_statuses_dropped_total") == 2))
        self.assertEqual(metric(relay.port, "quorvel_mqtt_queue_length"), 3)

        broker.start()
        for seq in range(2, 5):
            self.assertEqual(consumer.next(STATUS_TOPIC, timeout=45), canonical({"seq": seq}))
        self.assertEqual(count(r"cannot reach the broker", relay.output()), 1, relay.output())


    def test_a_broker_that_never_answers_is_left_and_tried_again(self):
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)  # takes connections, never says a word
        relay = self.relay("mqtts://127.0.0.1:%d" % silent.getsockname()[1], "  keep_alive_in_sec: 5\n")
        self.assertTrue(relay.wait_for_output(r"cannot reach the broker.*no answer from the broker within the keep-alive time", timeout=20), relay.output())
        first, _ = silent.accept()
        first.close()
        self.assertTrue(wait_until(lambda: select.select([silent], [], [], 0)[0], timeout=20))  # a new attempt
        start = time.monotonic()
        relay.signal(signal.SIGTERM)
        self.assertEqual(relay.wait(), 0)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(count(r"mqtt uplink", relay.output()), 1, relay.output())


class ThroughADepotBroker(UplinkTestCase):
    """The bridge of examples/mosquitto: relay -> unit-side broker -> central broker -> fleet consumer."""

    def depot_bridge_lines(self, central_port):
        lines = []
        with open(os.path.join(EXAMPLES, "fleet-bridge.conf")) as example:
            for line in example:
                line = line.strip()
                # The test's broker keeps its own store; no TLS on loopback.
                if not line or line.startswith("#") or line.startswith(("persistence", "bridge_cafile")):
                    continue
                if line.startswith("address "):
                    line = "address 127.0.0.1:%d" % central_port
                lines.append(line)
        return lines

    def test_statuses_and_the_links_state_reach_the_central_broker_and_wait_there_for_its_return(self):
        central = Broker(self)
        consumer = Consumer(self, central, ["mivo/#"], client_id="fleet-consumer", extra_args=["-R"])
        depot = Broker(self, config_lines=self.depot_bridge_lines(central.port))
        relay = self.relay("mqtt://127.0.0.1:%d" % depot.port)

        bridge_state = "mivo/bridges/depot-1/state"
        # The bridge's link and the relay's own come up in either order.
        wanted = {bridge_state: b"1", AVAILABILITY_TOPIC: b"online"}
        seen = {}
        while seen != wanted:
            try:
                topic, payload = consumer.messages.get(timeout=20)
            except queue.Empty:
                raise AssertionError("seen %s" % seen)
            if topic in wanted:
                seen[topic] = payload
        post(relay.port, {"seq": 0})
        self.assertEqual(consumer.next(STATUS_TOPIC), canonical({"seq": 0}))

        central.stop()
        for seq in range(1, 6):
            post(relay.port, {"seq": seq})
        self.assertEqual(metric(relay.port, "quorvel_mqtt_link_up"), 1)  # the depot broker is still there
        central.start()
        expect_new_in_order(consumer, had={0}, expected=range(1, 6))

        depot.stop()  # the bridge's last will, kept by the central broker
        deadline = time.monotonic() + 30
        while consumer.next(bridge_state, timeout=max(0.1, deadline - time.monotonic())) != b"0":
            pass  # the bridge said 1 again when the central broker came back


class WithoutTheLibrary(UplinkTestCase):
    def test_a_library_that_cannot_be_loaded_is_one_clear_error_and_relaying_goes_on(self):
        # The loader looks in LD_LIBRARY_PATH first, and finds there a libmosquitto.so.1 that is no library.
        folder = os.path.join(self.tmp.name, "lib")
        os.mkdir(folder)
        self.write("lib/libmosquitto.so.1", "not a shared object\n")
        broker = Broker(self)
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port, env={"LD_LIBRARY_PATH": folder})
        ws = WsClient.connect(relay.port)
        self.addCleanup(ws.close)
        self.assertTrue(relay.wait_for_output(r"mqtt uplink cannot run without libmosquitto", timeout=10),
                        relay.output())
        for seq in range(3):
            post(relay.port, {"seq": seq})
            self.assertEqual(ws.read_message(), canonical({"seq": seq}) + b"\n")
        time.sleep(3)  # several reconnect attempts, were the uplink still trying
        output = relay.output()
        mqtt_lines = [line for line in output.splitlines() if "mqtt" in line]
        self.assertEqual(len(mqtt_lines), 1, output)
        self.assertIn("mqtt: libmosquitto could not be loaded: ", mqtt_lines[0])
        self.assertIn(folder, mqtt_lines[0])  # the loader's reason names the file it tried
        self.assertNotIn("New client connected", broker.log())
        self.assertEqual(metric(relay.port, "quorvel_mqtt_link_up"), 0)
        relay.signal()
        self.assertEqual(relay.wait(), 0, relay.output())


class CredentialsAndTrust(UplinkTestCase):
    def test_refused_credentials_are_one_clear_error_and_relaying_goes_on(self):
        broker = Broker(self, users={"unit": "right"})
        relay = self.relay("mqtt://127.0.0.1:%d" % broker.port,
                           "  username: unit\n  password_file: %s\n" % self.write("password", "wrong\n"))
        ws = WsClient.connect(relay.port)
        self.addCleanup(ws.close)
        self.assertTrue(relay.wait_for_output(r"refused the uplink's credentials", timeout=10))
        post(relay.port, {"seq": 1})
        self.assertEqual(ws.read_message(), canonical({"seq": 1}) + b"\n")
        time.sleep(4)  # several attempts, each refused
        self.assertGreaterEqual(count(r"disconnected, not authorised", broker.log()), 3, broker.log())
        output = relay.output()
        self.assertEqual(count(r"refused the uplink's credentials", output), 1, output)
        self.assertEqual(len([line for line in output.splitlines() if "mqtt" in line]), 1, output)
        self.assertNotIn("wrong", output)
        self.assertEqual(metric(relay.port, "quorvel_mqtt_link_up"), 0)

    def test_an_unreadable_password_file_stops_the_start(self):
        missing = os.path.join(self.tmp.name, "missing")
        service = Service(CONFIG.format(url="mqtt://127.0.0.1:1", extra="  password_file: %s\n" % missing),
                          wait_for_port=False)
        self.addCleanup(service.stop)
        self.assertNotEqual(service.wait(), 0)
        self.assertIn("failed to set up the mqtt uplink", service.output())
        self.assertIn("open %s: no such file or directory" % missing, service.output())

    def test_tls_verifies_the_broker_and_its_name(self):
        ca, broker_cert, broker_key = make_certificates(self.tmp.name)
        tls = ["cafile " + ca, "certfile " + broker_cert, "keyfile " + broker_key]
        other_port = free_port()
        broker = Broker(self, tls + ["listener %d 127.0.0.2" % other_port] + tls)
        consumer = Consumer(self, broker, [STATUS_TOPIC], extra_args=["--cafile", ca])
        relay = self.relay("mqtts://localhost:%d" % broker.port, "  ca_file: %s\n" % ca)
        post(relay.port, {"seq": 1})
        self.assertEqual(consumer.next(STATUS_TOPIC), canonical({"seq": 1}))

        # The same broker through an address its certificate does not name.
        wrong_name = self.relay("mqtts://127.0.0.2:%d" % other_port, "  ca_file: %s\n" % ca)
        self.assertTrue(wrong_name.wait_for_output(r"cannot reach the broker", timeout=10))
        time.sleep(3)
        output = wrong_name.output()
        self.assertEqual(count(r"cannot reach the broker", output), 1, output)
        self.assertIn("certificate verify failed", output)
        self.assertEqual(metric(wrong_name.port, "quorvel_mqtt_link_up"), 0)

        # No trust anchor for the test's CA in the system's store: refused too.
        untrusted = self.relay("mqtts://localhost:%d" % broker.port)
        self.assertTrue(untrusted.wait_for_output(r"cannot reach the broker", timeout=10))
        self.assertIn("certificate verify failed", untrusted.output())


def make_certificates(directory):
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=directory)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=quorvel test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "broker.key", "-out",
            "broker.csr")
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "san.ext", "-out", "broker.pem")
    return tuple(os.path.join(directory, name) for name in ("ca.pem", "broker.pem", "broker.key"))


if __name__ == "__main__":
    unittest.main()
