"""Status intake on "/": what producers are answered, and what the dispatch loop makes of the bodies."""

import re
import unittest

from harness import ServiceTestCase, request

NOT_JSON = b'{"error":"[ERROR] Failed to process payload: not application/json content"}\n'
INVALID = b'{"error":"[ERROR] Failed to process payload: content validation failed"}\n'


class ProducerAnswers(ServiceTestCase):
    def test_answers(self):
        cases = [
            # (method, content type, body, status, body of the answer)
            ("POST", "application/json", b'{"MivoStatus":{"a":1}}', 204, b""),
            ("PUT", "application/json", b'{"MivoStatus":{"a":1}}', 204, b""),
            ("POST", "application/json; charset=utf-8", b'{"MivoStatus":{"a":1}}', 204, b""),
            ("POST", "application/jsonp", b"{}", 204, b""),
            ("POST", "Application/JSON", b"{}", 400, NOT_JSON),
            ("POST", "text/plain", b"{}", 400, NOT_JSON),
            ("POST", "application/jso", b"{}", 400, NOT_JSON),
            ("POST", None, b"{}", 400, NOT_JSON),
            ("POST", "application/json", b"", 400, INVALID),
            ("POST", "application/json", b'{"a":}', 400, INVALID),
            ("POST", "application/json", b"{} {}", 400, INVALID),
            ("POST", "application/json", b"[" * 10001 + b"]" * 10001, 400, INVALID),
            ("POST", "application/json", b"[" * 10000 + b"]" * 10000, 204, b""),
            ("POST", "application/json", b'{"MivoStatus":{"t":"\xff\xfe"}}', 204, b""),
            ("POST", "application/json", b'{"MivoStatus":{"t":"\\ud800"}}', 204, b""),
            ("PUT", "application/json", b"null", 204, b""),
        ]
        for method, content_type, body, status, answer in cases:
            with self.subTest(method=method, content_type=content_type, body=body[:40]):
                response = self.post_json(body, content_type=content_type, method=method)
                self.assertEqual(response.status, status)
                self.assertEqual(response.body, answer)
                if status == 400:
                    self.assertEqual(response.header("Content-Type"), "application/json")

    def test_only_the_first_content_type_counts(self):
        response = request(self.service.port, "POST", "/", b"{}",
                           [("Content-Type", "text/plain"), ("Content-Type", "application/json")])
        self.assertEqual((response.status, response.body), (400, NOT_JSON))

    def test_content_type_header_name_in_any_case(self):
        response = request(self.service.port, "POST", "/", b"{}", [("content-TYPE", "application/json")])
        self.assertEqual(response.status, 204)


class Dispatch(ServiceTestCase):
    """The dispatch loop's records for documents it cannot hand on."""

    def assert_record(self, body, message, error=None):
        self.assertEqual(self.post_json(body).status, 204)
        pattern = r'level=error msg="%s"' % message
        if error is not None:
            pattern += r' error="%s"' % error
        self.assertIsNotNone(self.service.wait_for_output(pattern), self.service.output())

    def test_records(self):
        self.assert_record(b"[1,2]", "unexpected JSON issue", "cannot decode array into a status document")
        self.assert_record(b'{"MivoStatus":{"x":1e400}}', "unexpected JSON issue", "number 1e400 out of range")
        self.assert_record(b"null", "MivoStatus content not found in message")
        self.assert_record(b'{"mivostatus":{"a":1}}', "MivoStatus content not found in message")
        self.assert_record(b'{"MivoStatus":[1]}', "MivoStatus content is not a JSON object")

    def test_the_service_keeps_serving_after_bad_documents(self):
        for body in (b'"text"', b"12", b"true", b'{"MivoStatus":null}'):
            self.assertEqual(self.post_json(body).status, 204)
        self.assertEqual(request(self.service.port, "GET", "/livez").status, 200)


class DispatchTrace(ServiceTestCase):
    config_text = "http_port: {port}\nlogging:\n  default_level: trace\n  stdout_level: trace\n"

    def test_each_dispatched_payload_is_traced_in_canonical_form(self):
        self.assertEqual(self.post_json(b'{"MivoStatus":{"b":1.50,"a":"<"},"MivoStatus":{"b":2.0e0,"a":"<"}}').status,
                         204)
        expected = 'level=trace msg="Dispatching status {\\"a\\":\\"\\\\u003c\\",\\"b\\":2}"\n'
        self.assertIsNotNone(self.service.wait_for_output(re.escape(expected)), self.service.stdout())


if __name__ == "__main__":
    unittest.main()
