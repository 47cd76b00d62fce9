"""The relay under a service manager: what it sends to the datagram socket that NOTIFY_SOCKET names (a
socket of the test's own stands in for systemd's), its watchdog pings while it makes progress, and their
end once the dispatch loop hangs (QUORVEL_DISPATCH_STALL_FOR_TEST)."""

import os
import re
import signal
import socket
import statistics
import tempfile
import threading
import time
import unittest

from harness import PORT_ATTEMPTS, Service, free_port, listens_on, request, stuck_ws_subscriber, wait_until

WATCHDOG_USEC = 400000  # pings expected every 200 ms
STALL_MARKER = "hang-the-dispatch-loop"


class NotifySocket:
    """A bound AF_UNIX datagram socket; a thread records every datagram with its arrival time."""

    def __init__(self, test, abstract=False):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            name = "quorvel-test-%d-%d" % (os.getpid(), id(self))
            self.sock.bind("\0" + name)
            self.address = "@" + name
        else:
            folder = tempfile.TemporaryDirectory(prefix="quorvel-notify-")
            test.addCleanup(folder.cleanup)
            self.address = os.path.join(folder.name, "notify")
            self.sock.bind(self.address)
        self.sock.settimeout(0.05)
        self.messages = []  # (monotonic time, text)
        self.lock = threading.Lock()
        self.done = False
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def _receive(self):
        while not self.done:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append((time.monotonic(), data.decode()))

    def close(self):
        self.done = True
        self.thread.join()
        self.sock.close()

    def received(self, since=0.0):
        with self.lock:
            return [(at, text) for at, text in self.messages if at >= since]

    def lines(self, prefix, since=0.0):
        """(arrival time, line) of every line starting with prefix, in arrival order."""
        return [(at, line) for at, text in self.received(since) for line in text.split("\n") if line.startswith(prefix)]

    def wait_for(self, prefix, since=0.0, timeout=10):
        found = wait_until(lambda: self.lines(prefix, since), timeout)
        if not found:
            raise AssertionError("no %s since %.2f; received %r" % (prefix, since, self.received()))
        return found[0]


def status_line(port, websocket, event_stream, classic):
    return "STATUS=listening on port %d; %d websocket, %d event-stream, %d classic subscribers" % (
        port, websocket, event_stream, classic)


def event_stream_subscriber(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(b"GET /subscribe_sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise ConnectionError("closed before the answer")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200 "):
        raise AssertionError("event stream answered %r" % head)
    return sock


def unix_datagram_sockets(pid):
    """How many AF_UNIX datagram sockets the process holds."""
    inodes = set()
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    with open("/proc/%d/net/unix" % pid) as f:
        rows = [row.split() for row in f.read().splitlines()[1:]]
    # Num RefCount Protocol Flags Type St Inode [Path]; type 0002 is SOCK_DGRAM.
    return sum(1 for row in rows if len(row) >= 7 and row[4] == "0002" and row[6] in inodes)


class NotifyCase(unittest.TestCase):
    def start(self, notify, env=None, wrapper=None, **options):
        full_env = {"NOTIFY_SOCKET": notify.address, "WATCHDOG_USEC": None, "WATCHDOG_PID": None}
        full_env.update(env or {})
        service = Service(env=full_env, wrapper=wrapper, **options)
        self.addCleanup(service.stop)
        return service

    def start_unwatched(self, abstract):
        """Started without waiting for it to listen, so that nothing connects before READY; on another port,
        with a socket of its own, when another process took the one chosen before the relay could listen."""
        for attempt in range(PORT_ATTEMPTS):
            notify = NotifySocket(self, abstract=abstract)
            service = self.start(notify, port=free_port(), wait_for_port=False)
            taken = lambda: "address already in use" in service.output().lower()
            wait_until(lambda: notify.lines("READY=1") or taken() or service.process.poll() is not None, 10)
            if not taken():
                return service, notify
            service.stop()
        self.fail("every port chosen was taken")

    def post(self, service, payload):
        response = request(service.port, "POST", "/", payload.encode(), [("Content-Type", "application/json")])
        self.assertEqual(response.status, 204)


class Readiness(NotifyCase):
    def test_ready_once_the_port_answers(self):
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                service, notify = self.start_unwatched(abstract)
                at, _ = notify.wait_for("READY=1")
                # Told only once it listens: a connection made at once is accepted by the relay itself.
                socket.create_connection(("127.0.0.1", service.port), timeout=5).close()
                self.assertTrue(listens_on(service.process.pid, service.port))
                first = notify.received()[0][1]
                self.assertEqual(first, "READY=1\n" + status_line(service.port, 0, 0, 0))
                time.sleep(1.5)
                self.assertEqual(len(notify.received()), 1, "nothing but READY without a change or watchdog")

    def test_status_follows_the_subscribers_at_most_once_a_second(self):
        notify = NotifySocket(self)
        service = self.start(notify)
        port = service.port
        notify.wait_for("READY=1")
        receivers = socket.socket(socket.AF_INET, socket.SOCK_STREAM)  # a classic subscriber's address
        receivers.bind(("127.0.0.1", 0))
        self.addCleanup(receivers.close)

        def expect(line):
            found = wait_until(lambda: any(text == line for _, text in notify.lines("STATUS=")), 10)
            self.assertTrue(found, "no %r in %r" % (line, notify.lines("STATUS=")))

        websocket, _ = stuck_ws_subscriber(port)
        self.addCleanup(websocket.close)
        expect(status_line(port, 1, 0, 0))
        stream = event_stream_subscriber(port)
        self.addCleanup(stream.close)
        expect(status_line(port, 1, 1, 0))
        body = b'{"address":"127.0.0.1","port":%d}' % receivers.getsockname()[1]
        self.assertEqual(request(port, "POST", "/subscribe", body, [("Content-Type", "application/json")]).status, 200)
        expect(status_line(port, 1, 1, 1))
        websocket.close()
        expect(status_line(port, 0, 1, 1))

        # Twenty changes within half a second are told at most once a second, each line a new one.
        burst = time.monotonic()
        for _ in range(10):
            joiner, _ = stuck_ws_subscriber(port)
            time.sleep(0.02)
            joiner.close()
            time.sleep(0.02)
        expect(status_line(port, 0, 1, 1))
        time.sleep(2.5)
        told = [line for _, line in notify.lines("STATUS=", since=burst)]
        self.assertLessEqual(len(told), 2 + (time.monotonic() - burst), told)
        for previous, line in zip(told, told[1:]):
            self.assertNotEqual(previous, line)
        quiet = time.monotonic()
        time.sleep(2)
        self.assertEqual(notify.lines("STATUS=", since=quiet), [], "nothing changed, nothing told")

    def test_stopping_on_sigterm(self):
        notify = NotifySocket(self)
        service = self.start(notify, env={"WATCHDOG_USEC": str(WATCHDOG_USEC)})
        notify.wait_for("WATCHDOG=1")
        service.signal(signal.SIGTERM)
        at, _ = notify.wait_for("STOPPING=1")
        self.assertEqual(service.wait(), 0)
        self.assertEqual(notify.lines("WATCHDOG=1", since=at), [], "no ping once the shutdown started")
        self.assertEqual(len(notify.lines("STOPPING=1")), 1)

    def test_a_reload_is_framed_by_reloading_and_ready(self):
        notify = NotifySocket(self)
        service = self.start(notify)
        ready, _ = notify.wait_for("READY=1")
        for _ in range(2):
            service.signal(signal.SIGHUP)
            reloading, _ = notify.wait_for("RELOADING=1", since=ready + 1e-6)
            ready, _ = notify.wait_for("READY=1", since=reloading)
        self.assertEqual(len(notify.lines("RELOADING=1")), 2)
        self.assertEqual(len(notify.lines("READY=1")), 3)

    def test_without_a_usable_socket_the_relay_runs_as_before(self):
        missing = os.path.join(tempfile.gettempdir(), "quorvel-no-such-socket-%d" % os.getpid())
        cases = [(None, 0), ("", 0), ("@", 0), (missing, 1)]  # NOTIFY_SOCKET, datagram sockets held
        for address, sockets in cases:
            with self.subTest(notify_socket=address):
                service = Service(env={"NOTIFY_SOCKET": address, "WATCHDOG_USEC": str(WATCHDOG_USEC)})
                self.addCleanup(service.stop)
                self.assertEqual(request(service.port, "GET", "/livez").status, 200)
                time.sleep(0.5)
                self.assertEqual(unix_datagram_sockets(service.process.pid), sockets)
                self.assertIsNone(service.process.poll())
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(), 0)
                self.assertNotIn("panic", service.output())


class Watchdog(NotifyCase):
    def pings(self, notify, since, seconds):
        time.sleep(seconds)
        return [at for at, _ in notify.lines("WATCHDOG=1", since=since)]

    def test_pings_at_half_the_interval_for_this_process_only(self):
        own_pid = ["sh", "-c", 'WATCHDOG_PID=$$ exec "$0" "$@"']
        cases = [("unset", None, None, True), ("own pid", None, own_pid, True), ("other pid", "1", None, False)]
        for name, pid, wrapper, pinged in cases:
            with self.subTest(watchdog_pid=name):
                notify = NotifySocket(self)
                self.start(notify, env={"WATCHDOG_USEC": str(WATCHDOG_USEC), "WATCHDOG_PID": pid}, wrapper=wrapper)
                notify.wait_for("READY=1")
                start = time.monotonic()
                pings = self.pings(notify, start, 3)
                if not pinged:
                    self.assertEqual(pings, [])
                    continue
                self.assertGreaterEqual(len(pings), 5, pings)
                gaps = [b - a for a, b in zip(pings, pings[1:])]
                self.assertTrue(0.1 < statistics.median(gaps) < 0.3, gaps)

    def test_a_hung_dispatch_loop_stops_the_pings(self):
        notify = NotifySocket(self)
        service = self.start(notify, env={"WATCHDOG_USEC": str(WATCHDOG_USEC),
                                          "QUORVEL_DISPATCH_STALL_FOR_TEST": STALL_MARKER})
        notify.wait_for("READY=1")
        # Statuses dispatched as usual keep the pings coming.
        start = time.monotonic()
        for i in range(20):
            self.post(service, '{"MivoStatus":{"n":%d}}' % i)
        self.assertGreaterEqual(len(self.pings(notify, start, 1.5)), 3)

        self.post(service, '{"MivoStatus":{"x":"%s"}}' % STALL_MARKER)
        # The probe round under way when it hung may still ping; then none for many intervals, while
        # the io thread goes on answering requests.
        time.sleep(1)
        hung = time.monotonic()
        self.assertEqual(self.pings(notify, hung, 2.5), [])
        self.assertEqual(request(service.port, "GET", "/livez").status, 200)
        self.assertIsNone(service.process.poll())
        self.assertRegex(service.output(), r'msg="no progress: the watchdog pings stop" error="the dispatch loop')


if __name__ == "__main__":
    unittest.main()
