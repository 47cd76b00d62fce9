"""Faulty and hostile peers on the unit's network, one case each: status loops, registration and body
floods, descriptor exhaustion, stalled joiners, a silent name server, a closed output pipe, a client that
never reads its answers, and senders outside the allowed networks. Each shows that the relay stays
responsive, that a normal subscriber keeps getting every status, and the bound that holds."""

import asyncio
import json
import os
import re
import select
import shutil
import socket
import tempfile
import threading
import time
import unittest

from harness import (DEFAULT_CONFIG, AsyncWsSubscriber, ClassicReceivers, Client, Service,
                     binary_is_sanitized, canonical, open_descriptors, process_status, raise_open_file_limit, request, rss_kib,
                     stuck_ws_subscriber, under_emulation, wait_for_close, wait_until)
from ws_client import WsClient

JSON = [("Content-Type", "application/json")]


def post(port, payload, headers=()):
    return request(port, "POST", "/", json.dumps({"MivoStatus": payload}).encode(), JSON + list(headers))


def register(port, address, subscriber_port):
    body = json.dumps({"address": address, "port": subscriber_port}).encode()
    return request(port, "POST", "/subscribe", body, JSON)


def nested(depth):
    """A payload that holds a status document of its own, depth levels deep."""
    payload = {"n": 1}
    for _ in range(depth):
        payload = {"MivoStatus": payload}
    return payload


def messages_within(client, seconds):
    """Every message a subscriber receives within the time."""
    messages = []
    deadline = time.monotonic() + seconds
    client.sock.settimeout(0.1)
    while time.monotonic() < deadline:
        try:
            messages.append(client.read_message())
        except socket.timeout:
            continue
    client.sock.settimeout(10)
    return messages


def count_of(service, pattern):
    return len(re.findall(pattern, service.stdout()))


def peak_growth_kib(pid, action):
    """How far the process's resident memory rose above where it stood while action ran (its peak is
    reset first)."""
    before = rss_kib(pid)
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # resets the peak
    action()
    return process_status(pid, "VmHWM") - before


class StatusLoops(unittest.TestCase):
    """However the relay is made to push to itself, a status crosses it at most once."""

    def setUp(self):
        self.a = Service()
        self.b = Service()

    def tearDown(self):
        self.a.stop()
        self.b.stop()

    def test_the_relay_registered_as_its_own_subscriber(self):
        # Its own address under the names the registration can tell are refused at once.
        for address in ("127.0.0.1", "localhost", "[::1]"):
            response = register(self.a.port, address, self.a.port)
            self.assertEqual(response.status, 400, address)
            self.assertEqual(json.loads(response.body), {"error": "[ERROR] refusing to push to this relay itself"})
        # A name only a lookup reveals passes the registration; its pushes never reach the relay.
        loopback_name = next((name for name in ("ip6-localhost", "ip6-loopback")
                              if _resolves_to(name, "::1")), None)
        if loopback_name:
            self.assertEqual(register(self.a.port, loopback_name, self.a.port).status, 200)
        watcher = WsClient.connect(self.a.port)
        self.assertEqual(post(self.a.port, nested(9)).status, 204)
        self.assertEqual(len(messages_within(watcher, 2)), 1)
        if loopback_name:
            self.assertTrue(self.a.wait_for_output(r"failed to send update to endpoint http://%s:%d.*own address"
                                                   % (loopback_name, self.a.port)))
        watcher.close()

    def test_relays_registered_with_each_other(self):
        receivers = ClassicReceivers(["ok"])
        try:
            self.assertEqual(register(self.a.port, "127.0.0.1", self.b.port).status, 200)
            self.assertEqual(register(self.b.port, "127.0.0.1", self.a.port).status, 200)
            self.assertEqual(register(self.b.port, "127.0.0.1", receivers.ports[0]).status, 200)
            watch_a, watch_b = WsClient.connect(self.a.port), WsClient.connect(self.b.port)
            self.assertEqual(post(self.a.port, nested(9)).status, 204)
            # Each relay relays it once: A its payload, B what A pushed to it (one level less).
            self.assertEqual(messages_within(watch_a, 2), [canonical(nested(9)) + b"\n"])
            self.assertEqual(messages_within(watch_b, 0.5), [canonical(nested(8)) + b"\n"])
            # B's push back to A is refused, and A says so once for that source.
            self.assertTrue(self.b.wait_for_output(r"failed to send update to endpoint http://127.0.0.1:%d.*"
                                                   r"status 508" % self.a.port))
            self.assertEqual(count_of(self.a, "refused a looping status from 127.0.0.1"), 1)
            # The marks name both relays, in the order the status crossed them.
            receivers.wait_for_counts([1])
            via = [value for name, value in receivers.headers()[0][0] if name.lower() == "via"]
            self.assertEqual(len(via), 1)
            self.assertRegex(via[0], r"^1\.1 quorvel-[0-9a-f]{16}, 1\.1 quorvel-[0-9a-f]{16}$")
            # A second status ends the same way: one more message each, one refusal, no more warnings.
            self.assertEqual(post(self.a.port, {"n": 2}).status, 204)
            self.assertEqual(len(messages_within(watch_a, 1.5)), 1)
            self.assertEqual(count_of(self.a, "refused a looping status from"), 1)
            watch_a.close()
            watch_b.close()
        finally:
            receivers.close()

    def test_a_subscriber_redirecting_into_the_relay(self):
        receivers = ClassicReceivers(["redirect:%d" % self.a.port])
        try:
            self.assertEqual(register(self.a.port, "127.0.0.1", receivers.ports[0]).status, 200)
            watcher = WsClient.connect(self.a.port)
            self.assertEqual(post(self.a.port, nested(9)).status, 204)
            self.assertEqual(len(messages_within(watcher, 2)), 1)
            self.assertEqual(receivers.counts(), [1])
            self.assertTrue(self.a.wait_for_output(r"failed to send update.*own address"))
            watcher.close()
        finally:
            receivers.close()


def _resolves_to(name, address):
    try:
        return any(info[4][0] == address for info in socket.getaddrinfo(name, 1, type=socket.SOCK_STREAM))
    except OSError:
        return False


class RegistrationFlood(unittest.TestCase):
    """The registry and the pushes under way are bounded; the relay keeps relaying."""

    def test_registrations_beyond_the_limit_are_refused_and_pushes_are_bounded(self):
        config = DEFAULT_CONFIG + "limits:\n  max_classic_subscriptions: 40\n  max_pushes_in_flight: 8\n"
        service = Service(config)
        receivers = ClassicReceivers(["hold"] * 50)
        try:
            answers = [register(service.port, "127.0.0.1", port).status for port in receivers.ports]
            self.assertEqual(answers, [200] * 40 + [429] * 10)
            refused = register(service.port, "127.0.0.1", receivers.ports[45])
            self.assertEqual(json.loads(refused.body), {"error": "[ERROR] too many classic subscriptions"})
            self.assertEqual(register(service.port, "127.0.0.1", receivers.ports[0]).status, 200)
            self.assertEqual(count_of(service, "refusing classic registrations"), 1)

            watcher = WsClient.connect(service.port)
            baseline = open_descriptors(service.process.pid)
            self.assertEqual(post(service.port, {"n": 1}).status, 204)
            self.assertEqual(watcher.read_message(), b'{"n":1}\n')
            # Every subscriber holds its push for the whole second; only 8 run at once.
            most = 0
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                most = max(most, open_descriptors(service.process.pid))
                time.sleep(0.02)
            self.assertLessEqual(most - baseline, 8 + 2)
            self.assertEqual(post(service.port, {"n": 2}).status, 204)
            self.assertEqual(watcher.read_message(), b'{"n":2}\n')
            watcher.close()
        finally:
            receivers.close()
            service.stop()


class BodyFlood(unittest.TestCase):
    """A body over the limit is refused before it is read, declared or chunked; memory stays put."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def assert_refused_as_too_large(self, response):
        self.assertEqual(response.status, 413)
        self.assertEqual(json.loads(response.body),
                         {"error": "[ERROR] Failed to process payload: request body too large"})

    def test_declared_length_over_the_limit(self):
        for target in ("/", "/subscribe"):
            with Client(self.service.port) as client:
                def refuse():
                    started = time.monotonic()
                    client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 524288000\r\n\r\n" % target).encode() + b"{")
                    self.assert_refused_as_too_large(client.read_response())
                    self.assertLess(time.monotonic() - started, 2)
                    self.assertTrue(client.closed_by_peer(timeout=5))

                growth = peak_growth_kib(self.service.process.pid, refuse)
                if not binary_is_sanitized():
                    self.assertLess(growth, 1024)

    def test_chunked_body_cut_at_the_limit(self):
        for target in ("/", "/subscribe") * 2:
            with Client(self.service.port) as client:
                def flood():
                    client.send(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n" % target).encode())
                    chunk = b"100000\r\n" + b" " * 0x100000 + b"\r\n"  # 1 MiB a chunk, 64 MiB in all

                    def write():
                        try:
                            for _ in range(64):
                                client.sock.sendall(chunk)
                        except OSError:
                            pass

                    writer = threading.Thread(target=write)
                    writer.start()
                    self.assert_refused_as_too_large(client.read_response())
                    writer.join(30)

                growth = peak_growth_kib(self.service.process.pid, flood)
                # At most the 4 MiB limit, whatever was sent.
                if not binary_is_sanitized():
                    self.assertLess(growth, 4096 + 1024)

    def test_a_body_under_the_limit_is_relayed(self):
        watcher = WsClient.connect(self.service.port)
        watcher.drain()
        text = "x" * (3 * 1024 * 1024)
        self.assertEqual(post(self.service.port, {"t": text}).status, 204)
        self.assertEqual(watcher.read_message(), b'{"t":"' + text.encode() + b'"}\n')
        watcher.close()


class DescriptorExhaustion(unittest.TestCase):
    """Subscribers cannot take the descriptors that producers and probes need."""

    def test_joins_stop_short_of_the_limit_and_the_relay_still_answers(self):
        if binary_is_sanitized():
            # The sanitizers' runtime opens descriptors of its own to check memory (a pipe): with none
            # left it takes good objects for bad ones and ends the process.
            self.skipTest("needs every descriptor, which the sanitizer's runtime cannot spare")
        raise_open_file_limit(4096)
        service = Service(wrapper=["prlimit", "--nofile=512:512", "--"])
        try:
            idle = [Client(service.port) for _ in range(10)]
            for client in idle:
                client.request("GET", "/livez")  # answered, then kept alive and idle

            async def flood():
                outcomes = await asyncio.gather(*(_join_or_refusal(service.port) for _ in range(500)))
                joined = [o for o in outcomes if isinstance(o, AsyncWsSubscriber)]
                refused = [o for o in outcomes if not isinstance(o, AsyncWsSubscriber)]
                # The relay answers a producer and a probe at once, on new connections.
                loop = asyncio.get_running_loop()
                started = time.monotonic()
                posted = await loop.run_in_executor(None, lambda: post(service.port, {"n": 1}).status)
                live = await loop.run_in_executor(None, lambda: request(service.port, "GET", "/livez").status)
                answered_in = time.monotonic() - started
                await asyncio.gather(*(s.wait_for(1, timeout=30) for s in joined))
                for s in joined:
                    s.transport.abort()
                return joined, refused, posted, live, answered_in

            joined, refused, posted, live, answered_in = asyncio.run(flood())
            self.assertEqual((posted, live), (204, 200))
            self.assertLess(answered_in, 2 * 2)
            self.assertGreater(len(joined), 300)
            self.assertTrue(refused, "no join was refused")
            self.assertTrue(all(r == b"HTTP/1.1 503 Service Unavailable" for r in refused), set(refused))
            self.assertEqual(count_of(service, "refusing websocket joins"), 1)
            # Idle keep-alive connections were given up first.
            self.assertTrue(all(client.closed_by_peer(timeout=5) for client in idle))
            for client in idle:
                client.close()
        finally:
            service.stop()


async def _join_or_refusal(port):
    """A joined subscriber, or the status line of the refusal."""
    try:
        return await AsyncWsSubscriber.join(port, timeout=30)
    except AssertionError as refusal:
        return re.search(rb"b'(HTTP/1\.1 \d+ [^']*)'", str(refusal).encode()).group(1)


class StalledJoiners(unittest.TestCase):
    """Subscribers that join and never read hold up nobody else."""

    def test_a_normal_subscriber_is_served_within_one_write_limit(self):
        service = Service(DEFAULT_CONFIG + "limits:\n  max_body_size_in_kb: 16384\n")
        stuck = []
        try:
            big = "z" * (6 * 1024 * 1024)
            message = b'{"big":"' + big.encode() + b'"}\n'
            early = WsClient.connect(service.port)
            self.assertEqual(post(service.port, {"big": big}).status, 204)
            self.assertEqual(early.read_message(), message)  # relayed: joiners now get it stored
            stuck = [stuck_ws_subscriber(service.port)[0] for _ in range(6)]
            started = time.monotonic()
            normal = WsClient.connect(service.port)
            self.assertEqual(normal.read_message(), message)
            self.assertLess(time.monotonic() - started, 3)
            # The next status's broadcast waits for nobody's initial write: it arrives at once, not after the
            # 5 s write limit that cuts the stuck joiners off.
            posted = time.monotonic()
            self.assertEqual(post(service.port, {"n": 2}).status, 204)
            self.assertEqual(normal.read_message(), b'{"n":2}\n')
            self.assertEqual(early.read_message(), b'{"n":2}\n')
            self.assertLess(time.monotonic() - posted, 2)
            normal.close()
            early.close()
        finally:
            for sock in stuck:
                sock.close()
            service.stop()


class SilentNameServer(unittest.TestCase):
    """A subscriber registered by a name that the name server never answers costs its own pushes only."""

    def test_pushes_to_a_name_end_within_the_push_limit(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root for a private mount namespace")
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes queries, never answers
        try:
            silent.bind(("127.0.0.77", 53))
        except OSError as error:
            silent.close()
            self.skipTest("cannot bind a name server address: %s" % error)
        folder = tempfile.TemporaryDirectory()
        resolv = os.path.join(folder.name, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.77\noptions timeout:5 attempts:2\n")
        wrapper = ["unshare", "--mount", "--", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv]
        service = Service(wrapper=wrapper)
        receivers = ClassicReceivers(["ok"])
        try:
            self.assertEqual(register(service.port, "silent-subscriber.example", 8080).status, 200)
            self.assertEqual(register(service.port, "127.0.0.1", receivers.ports[0]).status, 200)
            watcher = WsClient.connect(service.port)
            threads = process_status(service.process.pid, "Threads")
            posted_at = []
            for n in range(5):
                posted_at.append(time.monotonic())
                self.assertEqual(post(service.port, {"n": n}).status, 204)
                self.assertEqual(watcher.read_message(), b'{"n":%d}\n' % n)
                time.sleep(0.4)
            # Every push to the silent name gave up at its limit; the other subscriber got each status.
            failures = r"failed to send update to endpoint http://silent-subscriber.example:8080"
            self.assertTrue(wait_until(lambda: count_of(service, failures) == 5, timeout=posted_at[-1] + 3 - time.monotonic()),
                            service.stdout())
            self.assertEqual(count_of(service, failures + r".*time limit exceeded"), 5)
            arrivals = [at for at, *_ in receivers.requests()[0]]
            self.assertEqual(len(arrivals), 5)
            self.assertTrue(all(arrival - sent < 1 for arrival, sent in zip(arrivals, posted_at)))
            # One lookup at a time for that subscriber: no thread per push piles up.
            self.assertLessEqual(process_status(service.process.pid, "Threads"), threads + 2)
            watcher.close()
        finally:
            receivers.close()
            service.stop()
            silent.close()
            folder.cleanup()


class ClosedOutputPipe(unittest.TestCase):
    """A reader of the log that goes away costs log lines, not the process."""

    def test_the_relay_survives_a_closed_standard_output(self):
        service = Service("http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n",
                          stdout_pipe=True)
        try:
            port = service.port
            self.assertTrue(wait_until(lambda: _answers(port), timeout=10))
            service.process.stdout.close()  # nobody reads the log any more
            for n in range(20):
                self.assertEqual(post(port, {"n": n}).status, 204)
            self.assertIsNone(service.process.poll())
            self.assertEqual(request(port, "GET", "/livez").status, 200)
        finally:
            service.stop()


def _answers(port):
    try:
        return request(port, "GET", "/livez").status == 200
    except OSError:
        return False


class ClientThatNeverReads(unittest.TestCase):
    """A client that pipelines requests and never reads the answers loses its connection."""

    def test_answers_are_written_under_a_time_limit(self):
        service = Service()
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", service.port))
            requests = b"GET /infoz HTTP/1.1\r\nHost: x\r\n\r\n" * 200000

            def pipeline():
                try:
                    sock.sendall(requests)
                except OSError:
                    pass

            writer = threading.Thread(target=pipeline, daemon=True)
            started = time.monotonic()
            writer.start()
            # Meanwhile others are served.
            self.assertEqual(request(service.port, "GET", "/livez").status, 200)
            # Never read from: the relay gives the connection up after the 5 s write limit. Its end shows
            # without reading, which would let the relay write on.
            self.assertTrue(peer_gone_within(sock, 15), "the connection was kept")
            # A sanitized build takes seconds longer to fill the buffers before the limit starts counting.
            self.assertGreater(time.monotonic() - started, 5 - 1)
            self.assertLess(time.monotonic() - started, 5 + (10 if binary_is_sanitized() or under_emulation() else 3))
            sock.close()
            writer.join(5)
        finally:
            service.stop()


def peer_gone_within(sock, seconds):
    """Whether the peer closes or resets the connection within the time, noticed without reading."""
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    return bool(poller.poll(seconds * 1000))


class AllowedNetworks(unittest.TestCase):
    """Only listed networks may post statuses and register subscribers; everyone may probe and watch."""

    def test_senders_outside_the_list_are_refused(self):
        for networks, expected in ((["10.0.0.0/8", "fd00::/8"], 403), (["10.0.0.0/8", "127.0.0.0/8"], 204)):
            service = Service(DEFAULT_CONFIG + "allowed_networks: %s\n" % json.dumps(networks))
            try:
                response = post(service.port, {"n": 1})
                self.assertEqual(response.status, expected, networks)
                registered = register(service.port, "192.0.2.5", 8080)
                self.assertEqual(registered.status, 200 if expected == 204 else 403)
                if expected == 403:
                    self.assertEqual(json.loads(response.body), {"error": "[ERROR] source address not allowed"})
                    self.assertEqual(count_of(service, "refused a request from 127.0.0.1"), 1)
                self.assertEqual(request(service.port, "GET", "/livez").status, 200)
                WsClient.connect(service.port).close()
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main()
