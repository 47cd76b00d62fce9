"""Faults the relay must survive: a subscriber that stops reading, subscribers coming and going by the
thousand, classic subscribers that are down, slow, looping or talking nonsense, log files and spool
directories that cannot be written, and a SIGTERM under full load. Each costs only what it touches.

Covered elsewhere and not repeated here: one stuck websocket subscriber dropped without holding producers
up (test_websocket.SlowSubscriber), stuck subscribers of both kinds joining while statuses flow
(test_stuck_subscribers); a single classic subscriber that is refused, never
answers or redirects in a loop, one status at a time (test_classic.Failures, test_classic.Redirects); a
log file whose directory cannot be created (test_logging.LevelFallbacks); a spool directory that is
missing or a regular file from the start (test_chain_monitoring); SIGTERM with idle or stalled requests
(test_lifecycle.Shutdown).
"""

import asyncio
import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (AsyncWsSubscriber, ClassicReceivers, Producer, Service, binary_is_sanitized, canonical,
                     open_descriptors, process_status, raise_open_file_limit, refusing_port, request, rss_kib,
                     stuck_ws_subscriber, wait_until)

QUIET_CONFIG = "http_port: {port}\nlogging:\n  default_level: warning\n  stdout_level: warning\n"
INFO_CONFIG = "http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
WAIT = 30  # seconds for any one expected event
WRITE_TIME_LIMIT = 5  # how long a status may wait for a websocket subscriber before it is dropped
PUSH_TIME_LIMIT = 1  # how long one classic push may take


def endless(make, stop):
    """Payloads make(0), make(1), ... until stop is set."""
    for seq in itertools.count():
        if stop.is_set():
            return
        yield make(seq)


def count_matches(service, pattern):
    return len(re.findall(pattern, service.stdout()))


def post(service, payload):
    """Posts one status; fails unless it is answered 204."""
    producer = Producer(service.port, [payload])
    producer.run()
    if producer.error:
        raise AssertionError(producer.error)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class RssSampler(threading.Thread):
    """Samples a process's resident memory until stopped."""

    def __init__(self, pid, interval=0.2):
        super().__init__(daemon=True)
        self.pid = pid
        self.interval = interval
        self.samples = []  # (monotonic time, kB)
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.samples.append((time.monotonic(), rss_kib(self.pid)))
            self.stopping.wait(self.interval)

    def stop(self):
        self.stopping.set()
        self.join(5)

    def highest_since(self, moment):
        return max(kib for at, kib in self.samples if at >= moment)


class StuckWebsocketSubscriber(unittest.TestCase):
    """Subscribers that stop reading keep arriving while large statuses keep coming: each is dropped, holds
    the others up not at all, and the service's memory stays flat."""

    STATUS_BYTES = 256 * 1024
    CYCLES = 4  # one stuck subscriber after the other; the first warms up

    def setUp(self):
        self.service = Service(QUIET_CONFIG)
        self.addCleanup(self.service.stop)

    def test_nobody_stalls_and_memory_stays_flat(self):
        asyncio.run(asyncio.wait_for(self.scenario(), 10 * WAIT))

    async def scenario(self):
        service = self.service
        pid = service.process.pid
        # Joiners receive the stored status, which proves them listed.
        await asyncio.to_thread(post, service, {"primer": 1})
        healthy = await AsyncWsSubscriber.join_many(service.port, 3)
        try:
            await self.run_cycles(healthy, pid)
        finally:
            for subscriber in healthy:
                subscriber.transport.abort()

    async def run_cycles(self, healthy, pid):
        service = self.service
        pad = "y" * self.STATUS_BYTES
        await asyncio.gather(*(s.wait_for(1, WAIT) for s in healthy))
        descriptors = open_descriptors(pid)

        stop = threading.Event()
        # Paced, so that the healthy subscribers in this busy test process keep up: one that falls more
        # than its bound behind is dropped like a stuck one.
        producers = [Producer(service.port, endless(lambda seq, p=p: {"p": p, "s": seq, "pad": pad}, stop),
                              interval=0.05) for p in range(2)]
        sampler = RssSampler(pid)
        sampler.start()
        for producer in producers:
            producer.start()
        warmed_up = None
        try:
            for cycle in range(self.CYCLES):
                # Statuses flow freely for a while, then a subscriber joins and never reads.
                flowing = len(healthy[0].messages)
                await healthy[0].wait_for(flowing + 40, WAIT)
                sock, port = await asyncio.to_thread(stuck_ws_subscriber, service.port)
                try:
                    dropped = await asyncio.to_thread(service.wait_for_output, (
                        r'msg="Error on websocket opened from 127\.0\.0\.1:%d" '
                        r'error="websocket: (write timed out|too much queued for a slow peer)"' % port), WAIT)
                    self.assertIsNotNone(dropped, "the stuck subscriber on port %d was never dropped" % port)
                finally:
                    sock.close()
                if cycle == 0:
                    warmed_up = time.monotonic()
                    rss_warm = sampler.highest_since(0)
        finally:
            stop.set()
            for producer in producers:
                await asyncio.to_thread(producer.join, WAIT)
            sampler.stop()

        for producer in producers:
            self.assertIsNone(producer.error)
        accepted = [[payload for _, payload in producer.posted] for producer in producers]
        total = sum(len(a) for a in accepted)
        await asyncio.gather(*(s.wait_for(1 + total, WAIT) for s in healthy))

        # Every status reached every healthy subscriber, in one order that keeps each producer's.
        order = healthy[0].messages
        for subscriber in healthy[1:]:
            self.assertEqual(subscriber.messages, order)
        expected = {canonical(p) + b"\n": (p["p"], p["s"]) for a in accepted for p in a}
        received = [expected[m] for m in order[1:]]
        self.assertEqual(len(received), total)
        for producer in range(len(producers)):
            self.assertEqual([s for p, s in received if p == producer], list(range(len(accepted[producer]))))

        # No stuck subscriber held the others up. Arrival times are taken when this busy test process gets
        # to read, which may be a second or two late: a stall would show as a gap of well over half the
        # write time limit.
        for subscriber in healthy:
            gaps = [b - a for a, b in zip(subscriber.arrivals, subscriber.arrivals[1:])]
            self.assertLess(max(gaps), WRITE_TIME_LIMIT / 2, gaps)

        # After the first cycle the service holds no more than a few statuses' worth of memory more, however
        # much more it relays.
        if not binary_is_sanitized():
            relayed_kib = total * self.STATUS_BYTES // 1024
            rss_after = sampler.highest_since(warmed_up)
            self.assertLess(rss_after - rss_warm, 8 * 1024,
                            "RSS %d kB after warm-up, %d kB later, %d kB relayed" % (rss_warm, rss_after, relayed_kib))
        self.assertTrue(wait_until(lambda: open_descriptors(pid) <= descriptors, WAIT),
                        "descriptors %d, before %d" % (open_descriptors(pid), descriptors))


class SubscriberChurn(unittest.TestCase):
    """Thousands of websocket subscribers join, receive and leave: afterwards the service holds what it
    held before, apart from its allocator's working set."""

    ROUND = 1000
    WARM_UP_ROUNDS = 2
    ROUNDS = 6

    def setUp(self):
        raise_open_file_limit(2 * self.ROUND + 256)
        self.service = Service(QUIET_CONFIG)
        self.addCleanup(self.service.stop)

    def test_memory_descriptors_and_threads_return_to_where_they_were(self):
        asyncio.run(asyncio.wait_for(self.scenario(), 10 * WAIT))

    async def scenario(self):
        service = self.service
        pid = service.process.pid
        descriptors = open_descriptors(pid)
        await asyncio.to_thread(post, service, {"round": -1})
        figures, threads = [], []
        for number in range(self.ROUNDS):
            subscribers = await AsyncWsSubscriber.join_many(service.port, self.ROUND)
            try:
                # The stored status on joining proves each is listed; then one broadcast to all of them.
                await asyncio.gather(*(s.wait_for(1, WAIT) for s in subscribers))
                await asyncio.to_thread(post, service, {"round": number})
                await asyncio.gather(*(s.wait_for(2, WAIT) for s in subscribers))
                for subscriber in subscribers:
                    self.assertEqual(subscriber.messages[1], canonical({"round": number}) + b"\n")
                ways = ("close", "eof", "reset")
                await asyncio.gather(*(s.leave(ways[i % 3], WAIT) for i, s in enumerate(subscribers)))
            finally:
                for subscriber in subscribers:
                    subscriber.transport.abort()
            # Each connection's end is logged once it has been removed and closed.
            left = (number + 1) * self.ROUND
            removed = await asyncio.to_thread(wait_until, lambda: count_matches(
                service, "Error on websocket opened from") >= left, WAIT, 0.1)
            self.assertTrue(removed, "%d of %d connections removed" % (
                count_matches(service, "Error on websocket opened from"), left))
            self.assertTrue(await asyncio.to_thread(wait_until, lambda: open_descriptors(pid) <= descriptors, WAIT),
                            "descriptors %d, before %d" % (open_descriptors(pid), descriptors))
            threads.append(process_status(pid, "Threads"))
            figures.append(rss_kib(pid))

        # No thread is left behind by a round (the count is settled once the first round is over).
        self.assertEqual(threads, threads[:1] * len(threads))
        # Rounds after the warm-up add nothing: a leak of 256 bytes per subscriber would show.
        if not binary_is_sanitized():
            warm = max(figures[:self.WARM_UP_ROUNDS])
            self.assertLess(max(figures[self.WARM_UP_ROUNDS:]) - warm, 1024, figures)
        # The service still relays to a newcomer.
        newcomer = await AsyncWsSubscriber.join(service.port)
        await newcomer.wait_for(1, WAIT)
        self.assertEqual(newcomer.messages[0], canonical({"round": self.ROUNDS - 1}) + b"\n")
        newcomer.transport.abort()


class FaultyClassicSubscribers(unittest.TestCase):
    """Classic subscribers that are down, slow, redirect in a loop or answer garbage, all at once while
    statuses keep coming: each costs only its own push; the other classic subscribers and the websocket
    subscribers get every status within the push time limit."""

    STATUSES = 30
    INTERVAL = 0.1

    def setUp(self):
        self.service = Service(QUIET_CONFIG)
        self.addCleanup(self.service.stop)
        self.receivers = ClassicReceivers(["ok", "ok", "slow", "garbage", "loop"])
        self.addCleanup(self.receivers.close)

    def register(self, port):
        response = request(self.service.port, "POST", "/subscribe", b'{"address":"127.0.0.1","port":%d}' % port,
                           [("Content-Type", "application/json")])
        self.assertEqual(response.status, 200)

    def test_each_fault_costs_only_its_own_push(self):
        asyncio.run(asyncio.wait_for(self.scenario(), 10 * WAIT))

    async def scenario(self):
        ok = self.receivers.ports[:2]
        slow, garbage, loop = self.receivers.ports[2:]
        refused = refusing_port(self)
        for port in self.receivers.ports + [refused]:
            self.register(port)
        # Joiners receive the stored status, which proves them listed.
        post(self.service, {"primer": 1})
        subscribers = await AsyncWsSubscriber.join_many(self.service.port, 3)
        try:
            await self.relay(subscribers, ok, {"refused": refused, "slow": slow, "garbage": garbage, "loop": loop})
        finally:
            for subscriber in subscribers:
                subscriber.transport.abort()

    async def relay(self, subscribers, ok, faulty):
        await asyncio.gather(*(s.wait_for(1, WAIT) for s in subscribers))

        producer = Producer(self.service.port, [{"n": n} for n in range(self.STATUSES)], self.INTERVAL)
        producer.start()
        await asyncio.to_thread(producer.join, WAIT)
        self.assertIsNone(producer.error)
        sent = {canonical(payload): at for at, payload in producer.posted}
        self.assertEqual(len(sent), self.STATUSES)

        # Websocket subscribers: everything, in order, on time.
        await asyncio.gather(*(s.wait_for(1 + self.STATUSES, WAIT) for s in subscribers))
        for subscriber in subscribers:
            self.assertEqual(subscriber.messages[1:], [canonical({"n": n}) + b"\n" for n in range(self.STATUSES)])
            for message, arrived in zip(subscriber.messages[1:], subscriber.arrivals[1:]):
                self.assertLess(arrived - sent[message[:-1]], PUSH_TIME_LIMIT, message)

        # Healthy classic subscribers: each status exactly once, on time.
        total = 1 + self.STATUSES
        index = {port: i for i, port in enumerate(self.receivers.ports)}
        minimum = [0] * len(self.receivers.ports)
        for port in ok:
            minimum[index[port]] = total
        await asyncio.to_thread(self.receivers.wait_for_counts, minimum, WAIT)

        # Faulty ones: every push to them failed, each with its own cause, and was logged.
        causes = {"refused": r"connect: Connection refused", "slow": r"time limit exceeded",
                  "garbage": r"reading the answer: [^\"]+", "loop": r"stopped after 10 redirects"}
        for name, port in faulty.items():
            with self.subTest(fault=name):
                pattern = (r'level=warning msg="failed to send update to endpoint http://127\.0\.0\.1:%d" '
                           r'error="POST \\"http://127\.0\.0\.1:%d/?\\": %s"' % (port, port, causes[name]))
                self.assertTrue(await asyncio.to_thread(
                    wait_until, lambda: count_matches(self.service, pattern) >= total, WAIT),
                    "%d of %d failures of %s logged:\n%s" % (count_matches(self.service, pattern), total, name,
                                                            self.service.stdout()[-3000:]))

        requests = dict(zip(self.receivers.ports, self.receivers.requests()))
        for port in ok:
            with self.subTest(healthy=port):
                bodies = [body for _, _, _, body in requests[port]]
                self.assertEqual(sorted(bodies), sorted([canonical({"primer": 1})] + list(sent)))
                for arrived, _, _, body in requests[port]:
                    if body in sent:
                        self.assertLess(arrived - sent[body], PUSH_TIME_LIMIT, body)
        # The faulty servers did get their pushes: the failures are theirs alone.
        self.assertEqual(len(requests[faulty["slow"]]), total)
        self.assertEqual(len(requests[faulty["garbage"]]), total)
        self.assertEqual(len(requests[faulty["loop"]]), 11 * total)
        time.sleep(0.3)  # a push too many would follow closely
        counts = self.receivers.counts()
        self.assertEqual([counts[index[port]] for port in ok], [total] * len(ok))
        self.assertNotRegex(self.service.stdout(), r'failed to send update to endpoint http://127\.0\.0\.1:(%d|%d)"'
                            % tuple(ok))
        self.assertNotIn("failed to send update to 127", self.service.stdout())


class LogFileFaults(unittest.TestCase):
    """A log file that cannot be written costs only its own records: the service keeps relaying, standard
    output and the other log file keep every record."""

    CONFIG = ("http_port: {port}\nlogging:\n  default_level: debug\n  stdout_level: debug\n  log_files:\n"
              "    - filename: LOGS/faulty/quorvel.log\n    - filename: LOGS/healthy/quorvel.log\n")
    STATUSES = 300

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="quorvel-logs-")
        self.addCleanup(scratch.cleanup)
        self.logs = scratch.name
        self.faulty = os.path.join(self.logs, "faulty")

    def relay_with_faulty_log(self, wrapper=None):
        """Starts a service whose first log file lies in the faulty directory, relays statuses to a
        websocket subscriber and checks what the healthy sinks got; returns the service, still running."""
        service = Service(self.CONFIG.replace("LOGS", self.logs), wrapper=wrapper)
        self.addCleanup(service.stop)
        asyncio.run(asyncio.wait_for(self.relay(service), 5 * WAIT))
        self.assertEqual(request(service.port, "GET", "/livez").status, 200)

        healthy_log = os.path.join(self.logs, "healthy", "quorvel.log")
        intake_record = b'"level":"debug","message":"POST /","route":"mivo_status"}'
        posted = 1 + self.STATUSES
        self.assertEqual(service.stdout().count('level=debug msg="POST /" route=mivo_status'), posted)
        self.assertTrue(wait_until(lambda: read_bytes(healthy_log).count(intake_record) == posted, WAIT))
        self.assertIn(b"New websocket client", read_bytes(healthy_log))
        self.assertEqual(service.stderr(), "")
        return service

    async def relay(self, service):
        statuses = [{"n": n, "pad": "z" * 200} for n in range(1 + self.STATUSES)]
        # Listed once the stored status has reached it on joining; then every broadcast.
        await asyncio.to_thread(post, service, statuses[0])
        subscriber = await AsyncWsSubscriber.join(service.port)
        try:
            await subscriber.wait_for(1, WAIT)
            producer = Producer(service.port, statuses[1:])
            producer.start()
            await asyncio.to_thread(producer.join, WAIT)
            self.assertIsNone(producer.error)
            await subscriber.wait_for(len(statuses), WAIT)
            self.assertEqual(subscriber.messages, [canonical(s) + b"\n" for s in statuses])
        finally:
            subscriber.transport.abort()

    def test_log_directory_without_write_permission(self):
        os.mkdir(self.faulty, 0o555)
        wrapper = None
        if os.geteuid() == 0:
            # Root writes anywhere unless it gives up the capability to override permission bits.
            if shutil.which("setpriv") is None:
                self.skipTest("running as root without setpriv")
            wrapper = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"]
        self.relay_with_faulty_log(wrapper)
        self.assertEqual(os.listdir(self.faulty), [])

    def test_log_file_on_a_full_device(self):
        # Every write to /dev/full fails with "no space left on device".
        os.mkdir(self.faulty)
        os.symlink("/dev/full", os.path.join(self.faulty, "quorvel.log"))
        self.relay_with_faulty_log()
        # Nothing was taken for a full file to rotate: the name still leads to the device.
        self.assertEqual(os.listdir(self.faulty), ["quorvel.log"])
        self.assertEqual(os.readlink(os.path.join(self.faulty, "quorvel.log")), "/dev/full")

    def test_log_file_system_that_fills_up(self):
        # A tiny file system of the service's own, mounted in a mount namespace that ends with it.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("mounting a file system needs root and unshare")
        probe = subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs -o size=16k tmpfs /mnt"],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % probe.stderr.decode().strip())
        os.mkdir(self.faulty)
        wrapper = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs -o size=16k tmpfs "$0" && exec "$@"', self.faulty]
        service = self.relay_with_faulty_log(wrapper)
        # Seen from inside the service's mount namespace, the file filled its file system and stopped there.
        inside = "/proc/%d/root%s" % (service.process.pid, self.faulty)
        self.assertEqual(os.listdir(inside), ["quorvel.log"])
        size = os.stat(os.path.join(inside, "quorvel.log")).st_size
        self.assertGreater(size, 8 * 1024)
        self.assertLessEqual(size, 16 * 1024)
        self.assertEqual(os.listdir(self.faulty), [], "the mount leaked out of the service's namespace")


class SpoolDirectoryRemoved(unittest.TestCase):
    """The spool directory removed while the service runs costs only the spool files: every cycle fails
    and says so, relaying goes on, and writing resumes once the directory is back."""

    def test_cycles_fail_while_it_is_gone_and_resume_when_it_is_back(self):
        scratch = tempfile.TemporaryDirectory(prefix="quorvel-spool-")
        self.addCleanup(scratch.cleanup)
        spool = os.path.join(scratch.name, "spool")
        temporary = os.path.join(scratch.name, "tmp")  # same file system, so the spool file can be moved in
        os.mkdir(spool)
        os.mkdir(temporary)
        service = Service(QUIET_CONFIG + "chain_monitoring:\n  spool_directory: %s\n  interval_in_sec: 1\n" % spool,
                          env={"TMPDIR": temporary})
        self.addCleanup(service.stop)
        main_file = os.path.join(spool, "quorvel.txt")
        self.assertTrue(wait_until(lambda: os.path.exists(main_file), WAIT))

        shutil.rmtree(spool)
        failure = r'level=error msg="failed to serialize chainmonitoring data" error="failed to open spool file"'
        self.assertTrue(wait_until(lambda: count_matches(service, failure) >= 3, WAIT), service.stdout())
        # The service goes on relaying.
        asyncio.run(asyncio.wait_for(self.relay(service), WAIT))
        self.assertEqual(request(service.port, "GET", "/livez").status, 200)
        # A cycle holds its temporary file for a moment; one that failed must not leave it behind.
        self.assertTrue(wait_until(lambda: os.listdir(temporary) == [], WAIT), os.listdir(temporary))
        self.assertEqual(service.stderr(), "")

        os.mkdir(spool)
        self.assertTrue(wait_until(lambda: os.path.exists(main_file), WAIT))
        with open(main_file, "rb") as f:
            written = int(f.read().split()[-1])
        self.assertLessEqual(abs(written - time.time()), 3)
        self.assertTrue(wait_until(lambda: os.listdir(temporary) == [], WAIT), os.listdir(temporary))

    async def relay(self, service):
        # The stored status on joining, then a broadcast.
        await asyncio.to_thread(post, service, {"spool": "gone"})
        subscriber = await AsyncWsSubscriber.join(service.port)
        try:
            await subscriber.wait_for(1, WAIT)
            await asyncio.to_thread(post, service, {"still": "relaying"})
            await subscriber.wait_for(2, WAIT)
            self.assertEqual(subscriber.messages, [canonical({"spool": "gone"}) + b"\n",
                                                   canonical({"still": "relaying"}) + b"\n"])
        finally:
            subscriber.transport.abort()


class ShutdownUnderLoad(unittest.TestCase):
    """SIGTERM while producers post as fast as they are answered and subscribers receive: status 0 within
    the shutdown deadline, also while a subscriber that stopped reading has a backlog of large statuses
    that it will never take, nor the close frame after them."""

    DEADLINE = 10
    PRODUCERS = 8
    SUBSCRIBERS = 100

    def test_sigterm_ends_with_status_zero_within_the_deadline(self):
        for stuck in (False, True):
            with self.subTest(stuck_subscriber=stuck):
                asyncio.run(asyncio.wait_for(self.scenario(stuck), 10 * WAIT))

    async def scenario(self, stuck):
        service = Service(INFO_CONFIG)
        receivers = ClassicReceivers(["ok"])
        try:
            request(service.port, "POST", "/subscribe", b'{"address":"127.0.0.1","port":%d}' % receivers.ports[0],
                    [("Content-Type", "application/json")])
            subscribers = await AsyncWsSubscriber.join_many(service.port, self.SUBSCRIBERS)
            stop = threading.Event()
            producers = [Producer(service.port, endless(lambda seq, p=p: {"p": p, "s": seq}, stop), timeout=WAIT)
                         for p in range(self.PRODUCERS)]
            for producer in producers:
                producer.start()
            stuck_socket = None
            try:
                await asyncio.gather(*(s.wait_for(200, WAIT) for s in subscribers))
                if stuck:
                    stuck_socket, _ = await asyncio.to_thread(stuck_ws_subscriber, service.port)
                    # Large statuses fill what the stuck subscriber's connection can hold at once, and wait in
                    # its queue (below its bound and its time limit) when the signal comes.
                    producers.append(Producer(service.port, [{"big": "b" * (1 << 20)}] * 3, timeout=WAIT))
                    producers[-1].start()
                    await asyncio.to_thread(producers[-1].join, WAIT)
                started = time.monotonic()
                service.signal(signal.SIGTERM)
                status = await asyncio.to_thread(service.wait, 2 * self.DEADLINE)
                elapsed = time.monotonic() - started
                self.assertEqual(status, 0)
                self.assertLess(elapsed, self.DEADLINE + 1.5)
                self.assertIn('msg="Server terminating"', service.stdout())
            finally:
                stop.set()
                for subscriber in subscribers:
                    subscriber.transport.abort()
                if stuck_socket is not None:
                    stuck_socket.close()
                for producer in producers:
                    await asyncio.to_thread(producer.join, WAIT)
                    self.assertFalse(producer.is_alive())
        finally:
            receivers.close()
            service.stop()


if __name__ == "__main__":
    unittest.main()
