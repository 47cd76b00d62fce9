"""Status intake on "/": what producers are answered, and what the dispatch loop makes of the bodies."""

import json
import re
import unittest

from harness import ServiceTestCase, request
from ws_client import WsClient

NOT_JSON = b'{"error":"[ERROR] Failed to process payload: not application/json content"}\n'
INVALID = b'{"error":"[ERROR] Failed to process payload: content validation failed"}\n'


def undecodable(detail):
    return b'{"error":"[ERROR] Failed to process payload: content decoding failed: %s"}\n' % detail


# Valid JSON that a status document cannot be decoded from, and what the producer is answered.
UNDECODABLE = [
    (b'{"MivoStatus":{"n":1e309}}', undecodable(b"number 1e309 out of range")),
    (b'{"MivoStatus":{"n":-1e309}}', undecodable(b"number -1e309 out of range")),
    (b'{"MivoStatus":{"a":[1,{"b":1.8e308}]}}', undecodable(b"number 1.8e308 out of range")),
    (b'{"MivoStatus":{"n":1E+9999999999}}', undecodable(b"number 1E+9999999999 out of range")),
    (b'{"MivoStatus":{"n":1234567890123456789012345678901234567890123e300}}',
     undecodable(b"number 1234567890123456789012345678901234567890... out of range")),
    (b'{"other":1e309,"MivoStatus":{"a":1}}', undecodable(b"number 1e309 out of range")),
    (b'{"MivoStatus":{"k\\ud800":1e309}}', undecodable(b"number 1e309 out of range")),
    (b"[1,2]", undecodable(b"cannot decode array into a status document")),
    (b' "text" ', undecodable(b"cannot decode string into a status document")),
    (b"12", undecodable(b"cannot decode number into a status document")),
    (b"true", undecodable(b"cannot decode bool into a status document")),
    (b"false", undecodable(b"cannot decode bool into a status document")),
]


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
            # Not JSON, whatever the decoder would make of what comes before the fault.
            ("POST", "application/json", b'{"MivoStatus":{"n":1e309},}', 400, INVALID),
            ("POST", "application/json", b"[1e309", 400, INVALID),
            ("POST", "application/json", b'{"MivoStatus":{"n":1e-400}}', 204, b""),
            ("POST", "application/json", b"[" * 10001 + b"]" * 10001, 400, INVALID),
            ("POST", "application/json", b'{"MivoStatus":{"a":' + b"[" * 9998 + b"]" * 9998 + b"}}", 204, b""),
            ("POST", "application/json", b'{"MivoStatus":{"t":"\xff\xfe"}}', 204, b""),
            ("POST", "application/json", b'{"MivoStatus":{"t":"\\ud800"}}', 204, b""),
            ("PUT", "application/json", b"null", 204, b""),
        ] + [("POST", "application/json", body, 400, answer) for body, answer in UNDECODABLE]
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


class UndecodableDocuments(ServiceTestCase):
    """A document answered 204 is relayed: what the dispatch loop could not decode is refused at intake."""

    def test_refused_and_never_relayed(self):
        subscriber = WsClient.connect(self.service.port)
        self.addCleanup(subscriber.close)
        for index, (body, answer) in enumerate(UNDECODABLE):
            with self.subTest(body=body):
                for method in ("POST", "PUT"):
                    response = self.post_json(body, method=method)
                    self.assertEqual((response.status, response.body), (400, answer))
                    self.assertEqual(response.header("Content-Type"), "application/json")
                # Statuses reach a subscriber in order: had the refused one been relayed, it would come first.
                self.assertEqual(self.post_json(b'{"MivoStatus":{"after":%d}}' % index).status, 204)
                self.assertEqual(json.loads(subscriber.read_message()), {"after": index})
        # Refusals are answers, not records: the log has nothing of the loop's about them.
        self.assertNotIn("unexpected JSON issue", self.service.output())


class Dispatch(ServiceTestCase):
    """The dispatch loop's records for documents it takes but cannot hand on."""

    def assert_record(self, body, message, error=None):
        self.assertEqual(self.post_json(body).status, 204)
        pattern = r'level=error msg="%s"' % message
        if error is not None:
            pattern += r' error="%s"' % error
        self.assertIsNotNone(self.service.wait_for_output(pattern), self.service.output())

    def test_records(self):
        self.assert_record(b"null", "MivoStatus content not found in message")
        self.assert_record(b'{"mivostatus":{"a":1}}', "MivoStatus content not found in message")
        self.assert_record(b'{"MivoStatus":[1]}', "MivoStatus content is not a JSON object")

    def test_the_service_keeps_serving_after_bad_documents(self):
        for body, status in ((b'"text"', 400), (b"12", 400), (b"true", 400), (b'{"MivoStatus":1e309}', 400),
                             (b'{"MivoStatus":null}', 204)):
            self.assertEqual(self.post_json(body).status, status, body)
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
