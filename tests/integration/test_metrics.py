"""GET /metrics: the Prometheus text format, counters that follow what happened, and a real Prometheus
server scraping the relay."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import IDENTITY, Service, free_port, refusing_port, request, wait_until
from test_classic import Subscriber, subscribe_body
from ws_client import WsClient

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "prometheus")
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def scrape(port):
    response = request(port, "GET", "/metrics")
    assert response.status == 200, response.status
    return response


def samples(text):
    """{(name, labels text): value} of every sample in the exposition text."""
    found = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        assert match, "not a sample line: %r" % line
        found[(match.group(1), match.group(2) or "")] = float(match.group(3))
    return found


def post(port, body, content_type="application/json"):
    return request(port, "POST", "/", body, [("Content-Type", content_type)]).status


class MetricsFollowTheRelay(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)

    def value(self, name, labels=""):
        return samples(scrape(self.service.port).body.decode()).get((name, labels))

    def wait_for(self, name, labels, expected):
        wait_until(lambda: self.value(name, labels) == expected, timeout=10)
        self.assertEqual(self.value(name, labels), expected, (name, labels))

    def test_format_is_accepted_by_promtool(self):
        post(self.service.port, b'{"MivoStatus":{"a":1}}')
        response = scrape(self.service.port)
        self.assertEqual(response.header("Content-Type"), CONTENT_TYPE)
        checked = subprocess.run(["promtool", "check", "metrics"], input=response.body, capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout + checked.stderr, b"", "promtool has remarks")
        text = response.body.decode()
        for family, kind in (("quorvel_statuses_received_total", "counter"), ("quorvel_queue_length", "gauge"),
                             ("quorvel_dispatch_duration_seconds", "histogram"),
                             ("quorvel_push_duration_seconds", "histogram"), ("quorvel_build_info", "gauge"),
                             ("process_resident_memory_bytes", "gauge")):
            self.assertIn("# TYPE %s %s\n" % (family, kind), text)
        info = [line for line in text.splitlines() if line.startswith("quorvel_build_info{")]
        self.assertEqual(len(info), 1, info)
        # As the start logs them: the type and subtype in capitals.
        for label, value in (("rsu_nr", IDENTITY["MIVO_RSU_NR"]), ("train_type", IDENTITY["MIVO_RSU_QVR_TYPE"].upper()),
                             ("train_subtype", IDENTITY["MIVO_RSU_QVR_SUBTYPE"].upper())):
            self.assertIn('%s="%s"' % (label, value), info[0])
        self.assertTrue(info[0].endswith(" 1"), info[0])

    def test_counters_follow_a_known_sequence(self):
        port = self.service.port
        first, second = WsClient.connect(port), WsClient.connect(port)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        self.wait_for("quorvel_websocket_subscribers", "", 2)

        taking = Subscriber(status=204)
        self.addCleanup(taking.close)
        for target in (taking.port, refusing_port(self)):
            response = request(port, "POST", "/subscribe", subscribe_body("127.0.0.1", target),
                               [("Content-Type", "application/json")])
            self.assertEqual(response.status, 200)

        for index in range(3):
            self.assertEqual(post(port, b'{"MivoStatus":{"n":%d}}' % index), 204)
        self.assertEqual(post(port, b'{"other":1}'), 204)
        self.assertEqual(post(port, b'{"MivoStatus":'), 400)
        self.assertEqual(post(port, b'{"MivoStatus":{"n":1e309}}'), 400)
        self.assertEqual(post(port, b'{}', content_type="text/plain"), 400)
        for client in (first, second):
            for index in range(3):
                self.assertEqual(json.loads(client.read_message()), {"n": index})
        taking.wait_for(3)
        second.close()

        expected = [
            ("quorvel_statuses_received_total", "", 4),
            ("quorvel_statuses_dispatched_total", "", 3),
            ("quorvel_statuses_dropped_total", '{reason="mivostatus_missing"}', 1),
            ("quorvel_statuses_dropped_total", '{reason="unexpected_json"}', 0),
            ("quorvel_statuses_refused_total", '{reason="content_validation_failed"}', 1),
            ("quorvel_statuses_refused_total", '{reason="content_decoding_failed"}', 1),
            ("quorvel_statuses_refused_total", '{reason="not_json_content"}', 1),
            ("quorvel_queue_length", "", 0),
            ("quorvel_dispatch_duration_seconds_count", "", 3),
            ("quorvel_websocket_joins_total", "", 2),
            ("quorvel_websocket_leaves_total", "", 1),
            ("quorvel_websocket_subscribers", "", 1),
            ("quorvel_websocket_write_timeouts_total", "", 0),
            ("quorvel_classic_subscriptions", "", 2),
            ("quorvel_pushes_total", '{result="ok"}', 3),
            ("quorvel_pushes_total", '{result="failed"}', 3),
            ("quorvel_push_duration_seconds_count", "", 6),
        ]
        for name, labels, value in expected:
            with self.subTest(metric=name + labels):
                self.wait_for(name, labels, value)

    def test_spool_cycles_and_process_figures(self):
        spool = tempfile.TemporaryDirectory(prefix="quorvel-spool-")
        self.addCleanup(spool.cleanup)
        service = Service("http_port: {port}\nchain_monitoring:\n  spool_directory: %s\n  interval_in_sec: 1\n"
                          % spool.name)
        self.addCleanup(service.stop)
        wait_until(lambda: samples(scrape(service.port).body.decode()).get(
            ("quorvel_spool_cycles_total", '{result="ok"}'), 0) >= 2, timeout=10)
        found = samples(scrape(service.port).body.decode())
        self.assertGreaterEqual(found[("quorvel_spool_cycles_total", '{result="ok"}')], 2)
        self.assertEqual(found[("quorvel_spool_cycles_total", '{result="failed"}')], 0)
        self.assertGreater(found[("process_resident_memory_bytes", "")], 1e6)
        self.assertGreater(found[("process_open_fds", "")], 3)
        self.assertAlmostEqual(found[("process_start_time_seconds", "")], time.time(), delta=60)


@unittest.skipUnless(shutil.which("prometheus"), "the prometheus server is not installed")
class PrometheusScrapesTheRelay(unittest.TestCase):
    def test_up_and_received_count(self):
        relay = Service()
        self.addCleanup(relay.stop)
        for index in range(5):
            self.assertEqual(post(relay.port, b'{"MivoStatus":{"n":%d}}' % index), 204)

        folder = tempfile.TemporaryDirectory(prefix="quorvel-prometheus-")
        self.addCleanup(folder.cleanup)
        with open(os.path.join(EXAMPLES, "prometheus.yml")) as example:
            config = example.read()
        # The example, pointed at this relay, scraping every second, with the example rules beside it.
        config = config.replace("127.0.0.1:5004", "127.0.0.1:%d" % relay.port).replace("15s", "1s")
        shutil.copy(os.path.join(EXAMPLES, "quorvel-alerts.yml"), folder.name)
        with open(os.path.join(folder.name, "prometheus.yml"), "w") as out:
            out.write(config)
        port = free_port()
        log = open(os.path.join(folder.name, "prometheus.log"), "wb")
        self.addCleanup(log.close)
        server = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(folder.name, "prometheus.yml"),
                                   "--storage.tsdb.path=" + os.path.join(folder.name, "data"),
                                   "--web.listen-address=127.0.0.1:%d" % port],
                                  stdout=log, stderr=subprocess.STDOUT, cwd=folder.name)

        def stop_server():
            server.terminate()
            server.wait(15)
        self.addCleanup(stop_server)

        def query(expression):
            url = "http://127.0.0.1:%d/api/v1/query?query=%s" % (port, urllib.parse.quote(expression))
            try:
                with urllib.request.urlopen(url, timeout=5) as answer:
                    result = json.load(answer)["data"]["result"]
            except OSError:
                return None
            return float(result[0]["value"][1]) if result else None

        wait_until(lambda: query('up{job="quorvel"}') == 1 and query("quorvel_statuses_received_total") == 5,
                   timeout=60, interval=0.5)
        self.assertEqual(query('up{job="quorvel"}'), 1)
        self.assertEqual(query("quorvel_statuses_received_total"), 5)
        self.assertEqual(query('quorvel_build_info{rsu_nr="%s"}' % IDENTITY["MIVO_RSU_NR"]), 1)
        rules = subprocess.run(["promtool", "check", "rules", os.path.join(folder.name, "quorvel-alerts.yml")],
                               capture_output=True)
        self.assertEqual(rules.returncode, 0, rules.stdout + rules.stderr)


if __name__ == "__main__":
    unittest.main()
