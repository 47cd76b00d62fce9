"""One subscriber per destination: a receiver registered under many spellings of its address, and under
names that resolve to it, gets each status once; host names longer than DNS allows are refused without
being stored or logged."""

import json
import os
import re
import socket
import time
import unittest

from harness import ClassicReceivers, Service, binary_is_sanitized, request, rss_kib

JSON = [("Content-Type", "application/json")]
URL_ERROR = {"error": "[ERROR] unable to create http url from the supplied data"}
# How long a receiver stays without a request before no further push is believed to come.
QUIET = 0.5


def register(port, address, subscriber_port):
    body = json.dumps({"address": address, "port": subscriber_port}).encode()
    return request(port, "POST", "/subscribe", body, JSON)


def post(port, payload):
    return request(port, "POST", "/", json.dumps({"MivoStatus": payload}).encode(), JSON)


def resolves_only_to(name, address):
    try:
        found = {info[4][0] for info in socket.getaddrinfo(name, 1, type=socket.SOCK_STREAM)}
    except OSError:
        return False
    return found == {address}


def loopback_spellings():
    """256 spellings of 127.0.0.1 the system's lookup reads as that address: 1 to 4 parts, each part
    decimal, octal (leading zeros) or hexadecimal, in either letter case."""
    byte127 = ["127", "0177", "00177", "0x7f", "0X7F", "0x07f"]
    byte0 = ["0", "00", "000", "0x0", "0X00"]
    byte1 = ["1", "01", "001", "0001", "00001"]  # the URL parser takes a.b.c.0x1 for a port
    spellings = []
    for a in byte127:
        for b in byte0:
            for c in byte0:
                for d in byte1:
                    spellings.append("%s.%s.%s.%s" % (a, b, c, d))
    three = ["%s.%s.%s" % (a, b, c) for a in byte127 for b in byte0 for c in ["1", "01", "0x1", "0x0001", "00001"]]
    two = ["%s.%s" % (a, b) for a in byte127 for b in ["1", "01", "0x1", "0x000001", "0000001"]]
    one = ["2130706433", "017700000001", "0x7f000001", "0X7F000001", "0x07f000001"]
    spellings = spellings[:256 - len(three) - len(two) - len(one)] + three + two + one
    assert len(set(spellings)) == 256
    # Each is what the system itself takes for 127.0.0.1, else the test would show nothing.
    for spelling in spellings:
        assert socket.getaddrinfo(spelling, 1, socket.AF_INET)[0][4][0] == "127.0.0.1", spelling
    return spellings


def classic_subscriptions(port):
    metrics = request(port, "GET", "/metrics").body.decode()
    return int(re.search(r"^quorvel_classic_subscriptions (\d+)", metrics, re.M).group(1))


class Aliases(unittest.TestCase):
    def setUp(self):
        config = "http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n"
        self.service = Service(config)
        self.receivers = ClassicReceivers(["ok"])
        self.port = self.receivers.ports[0]

    def tearDown(self):
        self.receivers.close()
        self.service.stop()

    def test_one_push_per_status_whatever_spellings_and_names_registered_the_receiver(self):
        addresses = loopback_spellings() + ["127.0.0.1", "[::ffff:127.0.0.1]", "[::FFFF:7F00:1]",
                                            "[0:0:0:0:0:ffff:127.0.0.1]"]
        names = [name for name in ("localhost", "LOCALHOST", "localhost.") if resolves_only_to(name, "127.0.0.1")]
        for address in addresses + names:
            self.assertEqual(register(self.service.port, address, self.port).status, 200, address)
        # Every numeric spelling is one registration, known by its one spelling; each name is one more.
        self.assertEqual(classic_subscriptions(self.service.port), 1 + len(names))
        url = "http://127.0.0.1:%d" % self.port
        self.assertEqual(len(re.findall(r'msg="New classic client %s"' % re.escape(url), self.service.stdout())),
                         len(addresses))

        statuses = [{"n": n} for n in range(3)]
        for status in statuses:
            self.assertEqual(post(self.service.port, status).status, 204)
        self.receivers.wait_for_counts([len(statuses)])
        time.sleep(QUIET)
        bodies = sorted(body for _, _, _, body in self.receivers.requests()[0])
        self.assertEqual(bodies, sorted(json.dumps(s, separators=(",", ":")).encode() for s in statuses))
        self.assertNotIn("failed to send update", self.service.stdout())

    def test_numbers_that_are_no_address_and_encoded_names_are_refused(self):
        for address in ("127.0.0.08", "1.2.3.256", "4294967296", "0x100000000", "127.0.0.0x", "1.2.3.4.5",
                        "host.0x1", "127.0.0.1.", "%31%32%37.0.0.1", "127.0.0.1%00.example", "a..b", ".a"):
            response = register(self.service.port, address, self.port)
            self.assertEqual((response.status, json.loads(response.body)), (400, URL_ERROR), address)
        self.assertEqual(classic_subscriptions(self.service.port), 0)


class LongNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_names_beyond_the_dns_bounds_are_refused_and_not_logged(self):
        label = "a" * 63
        longest = ".".join([label] * 3 + ["b" * 61])  # 253 characters
        too_long = longest + "c"
        self.assertEqual((len(longest), len(too_long)), (253, 254))
        long_label = "x" * 64 + ".example"
        for name in (too_long, too_long + ".", long_label, "y" * 64):
            response = register(self.service.port, name, 8080)
            self.assertEqual((response.status, json.loads(response.body)), (400, URL_ERROR), name[:40])
        for name in (longest, longest + ".", "z" * 63):
            self.assertEqual(register(self.service.port, name, 8080).status, 200, name[:40])
        output = self.service.stdout()
        self.assertNotIn(too_long, output)
        self.assertNotIn("x" * 64, output)
        self.assertIn('msg="New classic client http://%s:8080"' % longest, output)

    def test_megabyte_names_cost_no_memory_and_no_output(self):
        name = ".".join(["n" * 63] * 61000)  # 3.9 MB, every label within bounds
        body = json.dumps({"address": name, "port": 8080}).encode()
        pid = self.service.process.pid
        registered = classic_subscriptions(self.service.port)
        before_output = os.path.getsize(self.service.stdout_path)
        request(self.service.port, "POST", "/subscribe", body, JSON)  # the relay's buffers grow once
        before = rss_kib(pid)
        for _ in range(25):
            response = request(self.service.port, "POST", "/subscribe", body, JSON)
            self.assertEqual((response.status, json.loads(response.body)), (400, URL_ERROR))
        self.assertEqual(classic_subscriptions(self.service.port), registered)
        # Nothing of them is kept: 25 stored would be 100 MB and more.
        if not binary_is_sanitized():
            self.assertLess(rss_kib(pid) - before, 16 * 1024)
        self.assertLess(os.path.getsize(self.service.stdout_path) - before_output, 4096)


if __name__ == "__main__":
    unittest.main()
