"""Routing by exact path and method, the router's own 404 and 405 answers, and the health endpoints."""

import os
import unittest

from harness import Service, ServiceTestCase, request

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "dashboard.html")

NOT_FOUND = b"404 page not found\n"


class Routing(ServiceTestCase):
    def test_not_found_and_method_not_allowed(self):
        cases = [
            ("GET", "/", 405),
            ("DELETE", "/", 405),
            ("HEAD", "/livez", 405),
            ("POST", "/livez", 405),
            ("get", "/livez", 405),
            ("FOO", "/nothing", 405),
            ("GET", "/nothing", 404),
            ("GET", "/livez/", 404),
            ("GET", "/LIVEZ", 404),
            ("GET", "//livez", 404),
            ("GET", "/./livez", 404),
            ("GET", "/%6civez", 404),  # an escape that needs none keeps the path as escaped
            ("POST", "/x/../", 404),
            ("OPTIONS", "*", 404),
        ]
        for method, target, status in cases:
            with self.subTest(method=method, target=target):
                response = request(self.service.port, method, target)
                self.assertEqual(response.status, status)
                if status == 404:
                    self.assertEqual(response.body, NOT_FOUND)
                    self.assertEqual(response.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(response.header("X-Content-Type-Options"), "nosniff")
                else:
                    self.assertEqual(response.body, b"")
                    self.assertIsNone(response.header("Allow"))

    def test_query_and_absolute_form_route_by_path(self):
        self.assertEqual(request(self.service.port, "GET", "/livez?verbose=1").status, 200)
        self.assertEqual(request(self.service.port, "GET", "http://127.0.0.1/livez").status, 200)


class Health(ServiceTestCase):
    def test_info(self):
        response = request(self.service.port, "GET", "/infoz")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Content-Type"), "application/json")
        self.assertEqual(response.body, b'{"service_name":"quorvel","readiness_conditions":{}}')

    def test_live_and_ready(self):
        for path in ("/livez", "/readyz"):
            with self.subTest(path=path):
                response = request(self.service.port, "GET", path)
                self.assertEqual((response.status, response.body), (200, b""))
                self.assertIsNone(response.header("Content-Type"))
                self.assertIsNone(response.header("Access-Control-Allow-Origin"))


UNIT_PLACEHOLDER = b'<meta name="quorvel-unit" data-number="" data-type="" data-subtype="">'


class BuiltInDashboard(unittest.TestCase):
    def test_served_only_when_enabled(self):
        with open(PAGE, "rb") as f:
            page = f.read()
        self.assertEqual(page.count(UNIT_PLACEHOLDER), 1)
        # The page names the unit; the identity is the environment's text, escaped for an attribute.
        page = page.replace(UNIT_PLACEHOLDER, b'<meta name="quorvel-unit" data-number="12&quot;&lt;b&gt;&amp;&#39;"'
                            b' data-type="TX" data-subtype="TX-2">')
        for enabled in (True, False):
            with self.subTest(enabled=enabled):
                config = "http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
                config += "dashboard: true\n" if enabled else ""
                service = Service(config, env={"MIVO_RSU_NR": "12\"<b>&'"})
                # The identity is read once the relay runs: the page names the unit once it is logged.
                self.assertTrue(service.wait_for_output(r"Started quorvel on RSU"))
                try:
                    response = request(service.port, "GET", "/dashboard/")
                    moved = request(service.port, "GET", "/dashboard")
                    if enabled:
                        self.assertEqual(response.status, 200)
                        self.assertEqual(response.body, page)
                        self.assertEqual(response.header("Content-Type"), "text/html; charset=utf-8")
                        self.assertEqual((moved.status, moved.header("Location")), (301, "/dashboard/"))
                        # The page's websocket, from the relay's own origin, passes the same-origin rule.
                        upgrade = request(service.port, "GET", "/subscribe_ws", headers=[
                            ("Origin", "http://127.0.0.1"), ("Connection", "Upgrade"),
                            ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
                            ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")])
                        self.assertEqual(upgrade.status, 101)
                    else:
                        self.assertEqual((response.status, moved.status), (404, 404))
                finally:
                    service.stop()


if __name__ == "__main__":
    unittest.main()
