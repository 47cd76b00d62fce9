"""The command line, start-up failures, and the signal-driven shutdown."""

import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import COMMAND, Client, Service, free_port, masked_frame, request
from ws_client import WsClient, close_payload


def run(args, timeout=10):
    return subprocess.run(COMMAND + args, capture_output=True, timeout=timeout)


class CommandLine(unittest.TestCase):
    def test_help_and_bad_options(self):
        cases = [
            (["-h"], 0),
            (["-help"], 0),
            (["--help"], 0),
            (["-x"], 2),
            (["-configfile", "a"], 2),
            (["-config"], 2),
            (["--config"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, status)
                self.assertIn(b"-config", result.stderr)
                self.assertIn(b"path to the configuration file", result.stderr)
                self.assertIn(b'"/etc/mivo/quorvel.yml"', result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_spellings_of_the_config_option(self):
        for args in (["-config", "{config}"], ["-config={config}"], ["--config", "{config}"],
                     ["--config={config}"], ["-config", "{config}", "ignored", "-x"]):
            with self.subTest(args=args):
                # Listening on the configured port proves that the file was read.
                Service(args=args).stop()


class StartupFailures(unittest.TestCase):
    def test_missing_default_configuration(self):
        result = run([])
        self.assertNotEqual(result.returncode, 0)
        stderr = result.stderr.decode()
        self.assertIn('level=panic msg="failed to read configuration from /etc/mivo/quorvel.yml"', stderr)
        self.assertIn('error="open /etc/mivo/quorvel.yml: no such file or directory"', stderr)
        self.assertEqual(len(stderr.strip().splitlines()), 1)

    def test_invalid_configuration(self):
        service = Service("http_port: '5004'\nunknown: 1\n", wait_for_port=False)
        try:
            self.assertNotEqual(service.wait(), 0)
            stderr = service.stderr()
            self.assertIn("failed to read configuration from", stderr)
            self.assertIn('error="unmarshalling error: ', stderr)
            self.assertIn("line 1", stderr)
            self.assertIn("line 2", stderr)
        finally:
            service.stop()

    def test_port_in_use_keeps_the_process_up_until_a_signal(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as blocker:
            blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            blocker.bind(("::", 0))
            blocker.listen()
            port = blocker.getsockname()[1]
            service = Service(port=port, wait_for_port=False)
            try:
                self.assertIsNotNone(service.wait_for_output(
                    r'level=error msg="http server exited with error" error="listen tcp :%d: .*in use' % port))
                time.sleep(0.2)
                self.assertIsNone(service.process.poll())
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(), 0)
                self.assertIn('msg="Server terminating"', service.output())
            finally:
                service.stop()

    def test_port_out_of_range_is_logged(self):
        service = Service("http_port: 70000\n", wait_for_port=False)
        try:
            self.assertIsNotNone(service.wait_for_output(
                r'msg="http server exited with error" error="listen tcp: address 70000: invalid port"'))
            service.signal(signal.SIGINT)
            self.assertEqual(service.wait(), 0)
        finally:
            service.stop()


class Shutdown(unittest.TestCase):
    def test_sigterm_and_sigint_end_with_status_zero(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum):
                service = Service()
                try:
                    service.signal(signum)
                    self.assertEqual(service.wait(), 0)
                    output = service.output()
                    self.assertIn('msg="Server terminating"', output)
                    self.assertIn('msg="HTTP interface starting on port %d"' % service.port, output)
                finally:
                    service.stop()

    def test_request_in_progress_completes_and_a_second_signal_changes_nothing(self):
        service = Service()
        try:
            with Client(service.port) as client:
                # Headers now, body later: the request is in progress when the signals arrive.
                client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            b"Content-Length: 2\r\n\r\n")
                time.sleep(0.2)
                service.signal(signal.SIGTERM)
                time.sleep(0.2)
                service.signal(signal.SIGINT)
                time.sleep(0.2)
                self.assertIsNone(service.process.poll())
                client.send(b"{}")
                response = client.read_response()
                self.assertEqual(response.status, 204)
                self.assertEqual(response.header("Connection"), "close")
            self.assertEqual(service.wait(), 0)
        finally:
            service.stop()

    def test_idle_connections_do_not_hold_the_shutdown(self):
        service = Service()
        try:
            clients = [Client(service.port) for _ in range(3)]
            for client in clients:
                self.assertEqual(client.request("GET", "/livez").status, 200)
            started = time.monotonic()
            service.signal(signal.SIGTERM)
            self.assertEqual(service.wait(), 0)
            self.assertLess(time.monotonic() - started, 3)
            for client in clients:
                self.assertTrue(client.closed_by_peer())
                client.close()
        finally:
            service.stop()

    def test_stalled_request_is_abandoned_at_the_deadline(self):
        service = Service()
        try:
            with Client(service.port) as client:
                client.send(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            b"Content-Length: 10\r\n\r\n{")
                time.sleep(0.2)
                started = time.monotonic()
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(), 0)
                # The request's own 5 s read limit ends it before the 10 s deadline.
                self.assertLess(time.monotonic() - started, 11)
        finally:
            service.stop()


class GoingAway(unittest.TestCase):
    """At SIGTERM every websocket subscriber is told with a close frame (1001) before the process ends."""

    def test_subscribers_get_a_going_away_close_frame(self):
        service = Service()
        try:
            answering, silent = WsClient.connect(service.port), WsClient.connect(service.port)
            # A subscriber that never reads, behind a status too large for its buffers.
            stuck = socket.create_connection(("127.0.0.1", service.port))
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.sendall(b"GET /subscribe_ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
            time.sleep(0.3)
            big = b'{"MivoStatus":{"z":"%s"}}' % (b"x" * 4_000_000)
            self.assertEqual(request(service.port, "POST", "/", big, [("Content-Type", "application/json")]).status,
                             204)
            for client in (answering, silent):
                self.assertEqual(len(client.read_message()), len(b'{"z":""}\n') + 4_000_000)

            started = time.monotonic()
            service.signal(signal.SIGTERM)
            for client in (answering, silent):
                fin, _, opcode, payload = client.read_frame()
                self.assertEqual((fin, opcode, payload), (True, 8, close_payload(1001)))
            answering.send(masked_frame(8, close_payload(1001)))
            self.assertTrue(answering.closed_by_peer())
            self.assertEqual(service.wait(), 0)
            # The stuck subscriber costs at most the deadline; the others did not wait for it.
            self.assertLess(time.monotonic() - started, 11)
            output = service.output()
            self.assertIn('msg="Server terminating"', output)
            self.assertIn("websocket: close 1001 (going away)", output)
            for client in (answering, silent):
                client.close()
            stuck.close()
        finally:
            service.stop()


if __name__ == "__main__":
    unittest.main()
