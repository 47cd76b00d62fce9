"""Logging set-up from the configuration: thresholds, the standard output sink and the log files."""

import json
import os
import re
import time
import unittest

from harness import Service, request
from ws_client import WsClient


def post(service, body):
    return request(service.port, "POST", "/", body, [("Content-Type", "application/json")])


# An error record with an error field: a websocket subscription asked for without the handshake.
ERROR_RECORD = "connection upgrade to websockets failed"


def provoke_error_record(service):
    return request(service.port, "GET", "/subscribe_ws")


def read_json_lines(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


class TwoLogFiles(unittest.TestCase):
    config = """http_port: {port}
logging:
  default_level: Debug
  stdout_level: warn
  log_files:
    - filename: {dir}/logs/first.log
    - filename: {dir}/logs/nested/second.log
      level_filter: loud
"""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(cls.config)
        cls.first = os.path.join(cls.service.dir.name, "logs", "first.log")
        cls.second = os.path.join(cls.service.dir.name, "logs", "nested", "second.log")
        post(cls.service, b"{}")
        provoke_error_record(cls.service)
        # The files receive a record right after standard output does.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not all(
                os.path.exists(p) and ERROR_RECORD.encode() in open(p, "rb").read() for p in (cls.first, cls.second)):
            time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def test_standard_output_takes_warnings_and_worse_as_key_value_lines(self):
        stdout = self.service.stdout()
        self.assertRegex(stdout, r'level=warning msg="failed to parse loglevel loud for [^"]*second.log"\n')
        self.assertRegex(stdout, r'level=error msg="%s" error="websocket: [^"\n]+"\n' % ERROR_RECORD)
        self.assertNotIn("level=debug", stdout)
        self.assertNotIn("level=info", stdout)
        self.assertNotIn("level=warn ", stdout)
        for line in stdout.splitlines():
            self.assertRegex(line, r'^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=\w+ ')
        # After set-up nothing goes to standard error.
        self.assertEqual(self.service.stderr(), "")

    def test_first_file_takes_everything_down_to_the_default_level(self):
        records = read_json_lines(self.first)
        messages = [r["message"] for r in records]
        self.assertIn("HTTP interface starting on port %d" % self.service.port, messages)
        self.assertTrue(any(m.startswith("failed to parse loglevel loud for ") for m in messages))
        intake = [r for r in records if r["message"] == "POST /"]
        self.assertEqual(intake[0]["route"], "mivo_status")
        self.assertEqual(intake[0]["level"], "debug")
        error = [r for r in records if r["message"] == ERROR_RECORD][0]
        self.assertEqual(list(error.keys()), ["@timestamp", "error", "level", "message"])

    def test_second_file_uses_the_default_level_and_never_sees_its_own_warning(self):
        messages = [r["message"] for r in read_json_lines(self.second)]
        self.assertIn("POST /", messages)
        self.assertIn(ERROR_RECORD, messages)
        self.assertFalse(any("failed to parse loglevel" in m for m in messages))

    def test_directories_are_created(self):
        self.assertTrue(os.path.isdir(os.path.dirname(self.second)))
        mask = os.umask(0)
        os.umask(mask)
        # The group may read the logs, others not; no log file is executable.
        for directory in (os.path.dirname(self.first), os.path.dirname(self.second)):
            self.assertEqual(os.stat(directory).st_mode & 0o777, 0o750 & ~mask, directory)
        for path in (self.first, self.second):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644 & ~mask, path)


class LevelFallbacks(unittest.TestCase):
    def test_unrecognised_words(self):
        service = Service("http_port: {port}\nlogging:\n  stdout_level: verbose\n")
        try:
            provoke_error_record(service)
            self.assertIsNotNone(service.wait_for_output(ERROR_RECORD))
            # The default level's warning reaches standard error; the stdout level's reaches nobody.
            stderr = service.stderr()
            self.assertIn('level=warning msg="failed to parse default loglevel , using info level"\n', stderr)
            self.assertEqual(len(stderr.splitlines()), 1)
            stdout = service.stdout()
            self.assertNotIn("stdout loglevel", stdout)
            self.assertNotIn("level=info", stdout)
            self.assertIn("level=error", stdout)
        finally:
            service.stop()

    def test_debug_threshold_with_trace_stdout_shows_nothing_below_debug(self):
        service = Service("http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: trace\n")
        try:
            post(service, b'{"MivoStatus":{"a":1}}')
            request(service.port, "POST", "/?x=1", b"{}", [("Content-Type", "application/json")])
            self.assertIsNotNone(service.wait_for_output(r'level=debug msg="POST /\?x=1" route=mivo_status\n'))
            self.assertNotIn("level=trace", service.stdout())
        finally:
            service.stop()



class FailingLogFile(unittest.TestCase):
    """A log file below the configuration file, a regular file, can never be created, not even by root:
    it is reported once, to standard output and the healthy log file, and costs only its own records."""

    config = """http_port: {port}
logging:
  default_level: info
  stdout_level: info
  log_files:
    - filename: {dir}/quorvel.yml/lost.log
    - filename: {dir}/healthy.log
"""

    def test_reported_once_while_relaying_goes_on(self):
        service = Service(self.config)
        try:
            lost = os.path.join(service.dir.name, "quorvel.yml", "lost.log")
            healthy = os.path.join(service.dir.name, "healthy.log")
            provoke_error_record(service)
            self.assertEqual(post(service, b'{"MivoStatus":{"n":1}}').status, 204)
            provoke_error_record(service)
            # Relaying goes on: a joining subscriber gets the latest status.
            subscriber = WsClient.connect(service.port)
            try:
                self.assertEqual(json.loads(subscriber.read_message()), {"n": 1})
            finally:
                subscriber.close()
            self.assertIsNotNone(service.wait_for_output(ERROR_RECORD + r"[^\n]*\n(.*\n)*.*" + ERROR_RECORD))

            reports = [line for line in service.stdout().splitlines() if "log file" in line]
            self.assertEqual(len(reports), 1, reports)
            self.assertRegex(reports[0], r' level=error msg="log file failing, its records are lost" '
                                         r'error="cannot look up log file: not a directory" '
                                         r'file="?%s"?$' % re.escape(lost))

            def healthy_issues():
                return sum(r["message"] == ERROR_RECORD for r in read_json_lines(healthy))

            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and healthy_issues() < 2:
                time.sleep(0.02)
            self.assertEqual(healthy_issues(), 2)
            records = [r for r in read_json_lines(healthy) if r["message"].startswith("log file")]
            self.assertEqual(len(records), 1, records)
            self.assertEqual((records[0]["level"], records[0]["file"]), ("error", lost))

            # The metrics count the lost records of that file, and only of that one.
            metrics = request(service.port, "GET", "/metrics").body.decode()
            lost_count = re.search(r'^quorvel_log_records_lost_total\{file="%s"\} (\d+)$' % re.escape(lost), metrics,
                                   re.MULTILINE)
            self.assertIsNotNone(lost_count, metrics)
            self.assertGreaterEqual(int(lost_count.group(1)), 3)
            self.assertIn('quorvel_log_file_failing{file="%s"} 1\n' % lost, metrics)
            self.assertIn('quorvel_log_records_lost_total{file="%s"} 0\n' % healthy, metrics)
        finally:
            service.stop()


if __name__ == "__main__":
    unittest.main()
