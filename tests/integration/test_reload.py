"""SIGHUP re-reads the configuration file: what can change while running changes, for what comes next,
and subscribers of every kind connected across the reload stay connected and keep receiving every status
in order. A file with problems changes nothing; keys that need a restart keep their running values."""

import json
import os
import re
import signal
import tempfile
import unittest

from harness import ClassicReceivers, Service, request, wait_until
from test_sse import SseClient, joined
from ws_client import WsClient

OLD_TOKEN = "old-producer-Kq3x9Zp1Lm8V"
NEW_TOKEN = "new-producer-Yw7Tr5Qs2Hd4"
JSON = [("Content-Type", "application/json")]


def config_text(service_dir, level="info", networks=None, token=None, max_body_kb=None, dashboard=False,
                log_file=False, port="{port}", extra=""):
    """The configuration file's text; the tokens file, if any, is written into service_dir."""
    text = "http_port: %s\nlogging:\n  default_level: %s\n  stdout_level: %s\n" % (port, level, level)
    if log_file:
        text += "  log_files:\n    - filename: %s/extra.log\n" % service_dir
    if networks is not None:
        text += "allowed_networks:\n" + "".join("  - %s\n" % network for network in networks)
    if token is not None:
        path = os.path.join(service_dir, "producers-%s.tokens" % token[:3])
        with open(path, "w") as f:
            f.write("producer %s\n" % token)
        text += "auth:\n  producer_tokens_file: %s\n" % path
    if max_body_kb is not None:
        text += "limits:\n  max_body_size_in_kb: %d\n" % max_body_kb
    text += "dashboard: %s\n" % ("true" if dashboard else "false")
    return text + extra


class Reloads:
    """A service whose configuration is rewritten and reloaded; remembers the token producers present."""

    def __init__(self, **settings):
        self.token = settings.get("token")
        # Tokens and log files go into a folder of the test's own: the service's is made by the start.
        self.files = tempfile.TemporaryDirectory(prefix="quorvel-reload-")
        self.dir = self.files.name
        self.service = Service(config_text(self.dir, **settings))

    def stop(self):
        self.service.stop()
        self.files.cleanup()

    def reload(self, text, outcome="configuration reloaded"):
        """Writes the file, sends SIGHUP and waits for the reload's last record (outcome)."""
        with open(self.service.config_path, "w") as f:
            f.write(text.format(port=self.service.port))
        before = len(re.findall(r"configuration (?:not )?reloaded", self.service.output()))
        self.service.signal(signal.SIGHUP)
        done = wait_until(lambda: len(re.findall(r"configuration (?:not )?reloaded", self.service.output())) > before)
        assert done, "no reload record after SIGHUP:\n" + self.service.output()[-2000:]
        last = re.findall(r"configuration (?:not )?reloaded[^\n]*", self.service.output())[-1]
        assert last.startswith(outcome), "reload ended with %r, expected %r" % (last, outcome)

    def reconfigure(self, **settings):
        if "token" in settings:
            self.token = settings["token"]
        self.reload(config_text(self.dir, **settings))

    def post(self, body, token=None, target="/"):
        token = token if token is not None else self.token
        headers = JSON + ([("Authorization", "Bearer " + token)] if token else [])
        return request(self.service.port, "POST", target, body, headers)


class Subscribers:
    """One subscriber of each kind: a websocket, an event stream and a registered classic HTTP server."""

    def __init__(self, reloads):
        port = reloads.service.port
        self.websocket = WsClient.connect(port)
        assert reloads.service.wait_for_output(r"New websocket client 127\.0\.0\.1:%d\b" % self.websocket.sock.getsockname()[1])
        self.sse = joined(reloads.service, SseClient(port))
        self.classic = ClassicReceivers(["ok"])
        answer = reloads.post(b'{"address":"127.0.0.1","port":%d}' % self.classic.ports[0], target="/subscribe")
        assert answer.status == 200, answer

    def received_until(self, last):
        """Every numbered status each kind received up to last, in the order received, leaving out those
        the checks post (numbered 0)."""
        websocket, sse = [], []
        while not websocket or websocket[-1] != last:
            websocket += [n for n in [json.loads(self.websocket.read_message())["n"]] if n]
        while not sse or sse[-1] != last:
            sse += [n for n in [json.loads(self.sse.read_event()[1])["n"]] if n]
        numbered = lambda: [n for n in (json.loads(body)["n"] for _, _, _, body in self.classic.requests()[0]) if n]
        wait_until(lambda: last in numbered())
        return websocket, sse, numbered()

    def close(self):
        self.websocket.close()
        self.sse.close()
        self.classic.close()


def status(n):
    return json.dumps({"MivoStatus": {"n": n}}).encode()


def dashboard_status(reloads):
    return request(reloads.service.port, "GET", "/dashboard/").status


def open_files(pid):
    folder = "/proc/%d/fd" % pid
    return {os.readlink(os.path.join(folder, fd)) for fd in os.listdir(folder) if os.path.exists(os.path.join(folder, fd))}


# Each case: the settings before and after the reload (the service starts with "before", reloads to
# "after", then back to "before"), and a check of what a setting does, run in both states.
def check_debug_records(test, reloads, on):
    marker = "Sending message to http://127.0.0.1"
    seen = reloads.service.output().count(marker)
    test.assertEqual(reloads.post(status(0)).status, 204)
    # The classic push of this status logs at debug when the threshold admits it.
    if on:
        test.assertTrue(wait_until(lambda: reloads.service.output().count(marker) > seen), "no debug record")
    else:
        test.assertFalse(wait_until(lambda: reloads.service.output().count(marker) > seen, timeout=1.0))


def check_networks(test, reloads, loopback_allowed):
    test.assertEqual(reloads.post(status(0)).status, 204 if loopback_allowed else 403)


def check_token(test, reloads, new_token):
    test.assertEqual(reloads.post(status(0), token=NEW_TOKEN).status, 204 if new_token else 401)
    test.assertEqual(reloads.post(status(0), token=OLD_TOKEN).status, 401 if new_token else 204)


def check_body_limit(test, reloads, small):
    body = json.dumps({"MivoStatus": {"n": 0, "pad": "x" * 3000}}).encode()
    test.assertEqual(reloads.post(body).status, 413 if small else 204)


def check_dashboard(test, reloads, on):
    test.assertEqual(dashboard_status(reloads), 200 if on else 404)
    test.assertEqual(request(reloads.service.port, "POST", "/dashboard/").status, 405 if on else 404)


def check_log_file(test, reloads, present):
    path = os.path.join(reloads.dir, "extra.log")
    test.assertEqual(reloads.post(status(0)).status, 204)
    if present:
        test.assertTrue(wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0),
                        "nothing written to the new log file")
        test.assertIn(path, open_files(reloads.service.process.pid))
    else:
        # A file no longer configured is closed (it may stay on disk).
        test.assertTrue(wait_until(lambda: path not in open_files(reloads.service.process.pid)),
                        "the removed log file is still open")


CASES = [
    ("log level", dict(), dict(level="debug"), check_debug_records),
    ("allowed networks", dict(networks=["127.0.0.0/8"]), dict(networks=["10.0.0.0/8"]),
     lambda test, reloads, after: check_networks(test, reloads, not after)),
    ("producer tokens", dict(token=OLD_TOKEN), dict(token=NEW_TOKEN), check_token),
    ("body limit", dict(), dict(max_body_kb=1), check_body_limit),
    ("dashboard", dict(), dict(dashboard=True), check_dashboard),
    ("log file", dict(), dict(log_file=True), check_log_file),
]


class ReloadTest(unittest.TestCase):
    def start(self, **settings):
        reloads = Reloads(**settings)
        try:
            subscribers = Subscribers(reloads)
        except BaseException:
            reloads.stop()
            raise
        # The service first: the classic receiver must not go while the relay still pushes to it.
        self.addCleanup(lambda: (reloads.stop(), subscribers.close()))
        return reloads, subscribers

    def test_changed_setting_applies_and_every_subscriber_keeps_receiving(self):
        for name, before, after, check in CASES:
            with self.subTest(name):
                reloads, subscribers = self.start(**before)
                check(self, reloads, False)
                self.assertEqual(reloads.post(status(1)).status, 204)
                reloads.reconfigure(**after)
                check(self, reloads, True)
                self.assertEqual(reloads.post(status(2)).status, 204 if name != "allowed networks" else 403)
                reloads.reconfigure(**before)
                check(self, reloads, False)
                self.assertEqual(reloads.post(status(3)).status, 204)
                expected = [1, 3] if name == "allowed networks" else [1, 2, 3]
                self.assertEqual(subscribers.received_until(3), (expected, expected, expected))
                reload_on = reloads.service.output().split("reloading the configuration", 1)[1]
                self.assertNotRegex(reload_on, r"level=(error|panic|fatal)")

    def test_file_with_problems_changes_nothing(self):
        broken_files = [
            ("unknown key and wrong kind", "http_port: {port}\ndashboard: maybe\nno_such_key: 1\n",
             [r"decoding errors: line 2: dashboard: expected a boolean", r"decoding errors: line 3: no_such_key: unknown key"]),
            ("broken tokens file", None, [r"failed to read producer tokens from .*short\.tokens"]),
        ]
        for name, text, problems in broken_files:
            with self.subTest(name):
                reloads, subscribers = self.start(token=OLD_TOKEN)
                self.assertEqual(reloads.post(status(1)).status, 204)
                if text is None:
                    path = os.path.join(reloads.dir, "short.tokens")
                    with open(path, "w") as f:
                        f.write("producer short\n")
                    text = config_text(reloads.dir, token=None, dashboard=True,
                                       extra="auth:\n  producer_tokens_file: %s\n" % path)
                reloads.reload(text, outcome="configuration not reloaded")
                output = reloads.service.output()
                for problem in problems:
                    self.assertRegex(output, r"level=error[^\n]*(%s)" % problem)
                # Nothing changed: the old token still works, the dashboard is still off.
                self.assertEqual(reloads.post(status(2)).status, 204)
                self.assertEqual(reloads.post(status(2), token=NEW_TOKEN).status, 401)
                self.assertEqual(dashboard_status(reloads), 404)
                self.assertEqual(subscribers.received_until(2), ([1, 2], [1, 2], [1, 2]))

    def test_restart_keys_keep_their_running_values_with_one_warning(self):
        reloads, subscribers = self.start()
        self.assertEqual(reloads.post(status(1)).status, 204)
        other_port = reloads.service.port + 1
        reloads.reload(config_text(reloads.dir, port=str(other_port), dashboard=True, extra="io_threads: 1\n"),
                       outcome="configuration reloaded; these keys need a restart")
        warnings = re.findall(r"level=warning[^\n]*need a restart[^\n]*", reloads.service.output())
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("http_port, io_threads", warnings[0])
        # Still on the old port, and what could change did.
        self.assertEqual(dashboard_status(reloads), 200)
        self.assertEqual(reloads.post(status(2)).status, 204)
        self.assertEqual(subscribers.received_until(2), ([1, 2], [1, 2], [1, 2]))


if __name__ == "__main__":
    unittest.main()
