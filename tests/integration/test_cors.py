"""Cross-origin handling of the relay routes, end to end: preflights, actual requests, and the routes
that have none."""

import unittest

from harness import ServiceTestCase, request
from ws_client import WsClient, standard_headers

OTHER_SITE = "https://dashboard.example"
PREFLIGHT_VARY = ["Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"]


def access_control(response):
    return [(k, v) for k, v in response.headers if k.lower().startswith("access-control-")]


class Preflights(ServiceTestCase):
    def preflight(self, path, headers):
        return request(self.service.port, "OPTIONS", path, headers=headers)

    def test_preflight_table(self):
        cases = [
            # (headers, expected Access-Control-* headers in order)
            ([("Origin", OTHER_SITE), ("Access-Control-Request-Method", "POST"),
              ("Access-Control-Request-Headers", "content-type")],
             [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "POST"),
              ("Access-Control-Allow-Headers", "Content-Type")]),
            ([("Origin", OTHER_SITE), ("Access-Control-Request-Method", "put")],
             [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "PUT")]),
            ([("Origin", OTHER_SITE), ("Access-Control-Request-Method", "GET"),
              ("Access-Control-Request-Headers", "Accept,Content-Type")],
             [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "GET"),
              ("Access-Control-Allow-Headers", "Accept, Content-Type")]),
            ([("Origin", "null"), ("Access-Control-Request-Method", "POST")],
             [("Access-Control-Allow-Origin", "*"), ("Access-Control-Allow-Methods", "POST")]),
            ([("Origin", OTHER_SITE), ("Access-Control-Request-Method", "DELETE")], []),
            ([("Origin", OTHER_SITE), ("Access-Control-Request-Method", "POST"),
              ("Access-Control-Request-Headers", "Authorization")], []),
            ([("Access-Control-Request-Method", "POST")], []),
        ]
        for path in ("/", "/subscribe_ws"):
            for headers, expected in cases:
                with self.subTest(path=path, headers=headers):
                    response = self.preflight(path, headers)
                    self.assertEqual((response.status, response.body), (200, b""))
                    self.assertEqual(response.header_values("Vary"), PREFLIGHT_VARY)
                    self.assertEqual(access_control(response), expected)

    def test_options_without_requested_method_is_an_actual_request(self):
        response = self.preflight("/", [("Origin", OTHER_SITE)])
        self.assertEqual((response.status, response.body), (200, b""))
        self.assertEqual(response.header_values("Vary"), ["Origin"])
        self.assertEqual(access_control(response), [("Access-Control-Allow-Origin", "*")])

    def test_routes_without_cross_origin_handling(self):
        headers = [("Origin", OTHER_SITE), ("Access-Control-Request-Method", "GET")]
        for method, path, status in [("OPTIONS", "/readyz", 405), ("OPTIONS", "/infoz", 405),
                                     ("OPTIONS", "/nowhere", 404), ("options", "/", 405), ("GET", "/livez", 200)]:
            with self.subTest(method=method, path=path):
                response = request(self.service.port, method, path, headers=headers)
                self.assertEqual(response.status, status)
                self.assertEqual(response.header_values("Vary"), [])
                self.assertEqual(access_control(response), [])


class ActualRequests(ServiceTestCase):
    def test_status_posts(self):
        json = ("Content-Type", "application/json")
        for headers, body, status, allow in [
            ([("Origin", OTHER_SITE), json], b'{"MivoStatus":{}}', 204, True),
            ([("Origin", OTHER_SITE), json], b"{", 400, True),
            ([json], b'{"MivoStatus":{}}', 204, False),
        ]:
            with self.subTest(headers=headers, body=body):
                response = request(self.service.port, "POST", "/", body, headers)
                self.assertEqual(response.status, status)
                self.assertEqual(response.header_values("Vary"), ["Origin"])
                self.assertEqual(access_control(response), [("Access-Control-Allow-Origin", "*")] if allow else [])

    def test_websocket_handshake(self):
        port = self.service.port
        refused = WsClient(port, standard_headers(port, extra=[("Origin", "http://192.0.2.8:%d" % port)]))
        answer = refused.read_handshake().decode()
        refused.close()
        self.assertTrue(answer.startswith("HTTP/1.1 403 "))
        self.assertIn("\r\nVary: Origin\r\n", answer)
        self.assertIn("\r\nAccess-Control-Allow-Origin: *\r\n", answer)

        accepted = WsClient(port, standard_headers(port, extra=[("Origin", "http://127.0.0.1:%d" % port)]))
        answer = accepted.read_handshake().decode()
        accepted.close()
        self.assertTrue(answer.startswith("HTTP/1.1 101 "))
        self.assertNotIn("Vary", answer)
        self.assertNotIn("Access-Control", answer)


if __name__ == "__main__":
    unittest.main()
