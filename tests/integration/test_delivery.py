"""Nothing lost, order kept: concurrent keep-alive producers, hundreds of websocket subscribers and a few
classic subscribers on one service. Every status answered 204 reaches every subscriber that was there
before it was posted and stayed, exactly once; websocket subscribers all see one and the same order (the
dispatch order), which keeps each producer's own order.

bench/soak runs the same checks for minutes with a thousand subscribers.
"""

import asyncio
import collections
import time
import unittest

from harness import AsyncWsSubscriber, ClassicReceivers, Producer, Service, canonical, raise_open_file_limit

PRODUCERS = 4
STATUSES_PER_PRODUCER = 250
# Paced, so that the classic receivers answer every push well inside the service's 1 s limit even on
# a busy machine: a push answered late counts as lost, and each classic subscriber takes its pushes one
# at a time, so its round trip under load bounds the rate it can keep up with.
PRODUCER_INTERVAL = 0.05
STAYING = 200  # joined before the first status and connected to the end
LEAVING = 20  # joined before the first status, leave while statuses are under way
JOINING = 20  # join while statuses are under way
CLASSIC = 3
WAIT = 60  # seconds for any one expected event; generous for a loaded machine

CONFIG = "http_port: {port}\nlogging:\n  default_level: warning\n  stdout_level: warning\n"
# Posted before anyone joins: each subscriber receives it on joining, which proves it is listed.
PRIMER = {"primer": "stored"}


def status(producer, seq):
    return {"p": producer, "s": seq, "pad": "x" * 40}


class ConcurrentDelivery(unittest.TestCase):
    def setUp(self):
        raise_open_file_limit(4 * (STAYING + LEAVING + JOINING) + 256)
        self.service = Service(CONFIG)
        self.addCleanup(self.service.stop)
        self.receivers = ClassicReceivers(["ok"] * CLASSIC)
        self.addCleanup(self.receivers.close)
        self.subscribers = []

    def test_every_status_reaches_every_subscriber_once_in_dispatch_order(self):
        asyncio.run(asyncio.wait_for(self.scenario(), 5 * WAIT))

    async def scenario(self):
        for port in self.receivers.ports:
            # Registered before any status: no initial push, so each status arrives by its broadcast only.
            await asyncio.to_thread(self.register_classic, port)
        try:
            await self.run_statuses()
        finally:
            for subscriber in self.subscribers:
                subscriber.transport.abort()

    def register_classic(self, port):
        with self.service.connect() as client:
            response = client.request("POST", "/subscribe", b'{"address":"127.0.0.1","port":%d}' % port,
                                      [("Content-Type", "application/json")])
        self.assertEqual(response.status, 200)

    async def run_statuses(self):
        port = self.service.port
        primer = Producer(port, [PRIMER])
        primer.run()
        self.assertIsNone(primer.error)
        await asyncio.to_thread(self.receivers.wait_for_counts, [1] * CLASSIC, WAIT)
        joined = await AsyncWsSubscriber.join_many(port, STAYING + LEAVING)
        self.subscribers += joined
        staying, leaving = joined[:STAYING], joined[STAYING:]
        # Listed, with the stored status: every status posted from now on must reach them all.
        await asyncio.gather(*(s.wait_for(1, WAIT) for s in joined))
        for subscriber in joined:
            self.assertEqual(subscriber.messages[0], canonical(PRIMER) + b"\n")

        producers = [Producer(port, [status(p, s) for s in range(STATUSES_PER_PRODUCER)], PRODUCER_INTERVAL)
                     for p in range(PRODUCERS)]
        for producer in producers:
            producer.start()

        # While the statuses are under way, some subscribers leave, each after a different number of
        # messages and in one of three ways, and others join.
        total = PRODUCERS * STATUSES_PER_PRODUCER
        joining = []
        ways = ("close", "eof", "reset")
        for index, subscriber in enumerate(leaving):
            await subscriber.wait_for(2 + index * total // (2 * LEAVING), WAIT)
            await subscriber.leave(ways[index % len(ways)])
            if len(joining) < JOINING:
                newcomer = await AsyncWsSubscriber.join(port)
                self.subscribers.append(newcomer)
                joining.append(newcomer)
        while len(joining) < JOINING:
            newcomer = await AsyncWsSubscriber.join(port)
            self.subscribers.append(newcomer)
            joining.append(newcomer)

        for producer in producers:
            await asyncio.to_thread(producer.join, 3 * WAIT)
            self.assertFalse(producer.is_alive(), "producer still posting")
            self.assertIsNone(producer.error)
        accepted = [[payload for _, payload in producer.posted] for producer in producers]
        self.assertEqual(sum(len(a) for a in accepted), total)

        await asyncio.gather(*(s.wait_for(1 + total, WAIT) for s in staying))
        order = staying[0].messages
        self.assert_dispatch_order(order, accepted)
        for subscriber in staying:
            # Beyond the first: nothing more arrived, and the very same order.
            self.assertEqual(len(subscriber.messages), 1 + total)
            self.assertEqual(subscriber.messages, order, "subscriber on port %d" % subscriber.local_port)
            self.assertEqual(subscriber.problems, [])

        for subscriber in leaving:
            # What arrived before leaving is the start of the order, without a gap.
            self.assertGreaterEqual(len(subscriber.messages), 2)
            self.assertEqual(subscriber.messages, order[:len(subscriber.messages)])
        for subscriber in joining:
            # The stored status on joining, then every later one: the tail of the order from there.
            await subscriber.wait_for(1, WAIT)
            start = order.index(subscriber.messages[0])
            await subscriber.wait_for(len(order) - start, WAIT)
            self.assertEqual(subscriber.messages, order[start:])
            self.assertEqual(subscriber.problems, [])

        await asyncio.to_thread(self.check_classic_receivers, accepted)

    def assert_dispatch_order(self, order, accepted):
        """The primer, then every accepted status once, each producer's in the order it posted them."""
        self.assertEqual(order[0], canonical(PRIMER) + b"\n")
        expected = {canonical(payload) + b"\n": payload for statuses in accepted for payload in statuses}
        received = collections.Counter(order[1:])
        self.assertEqual(set(received) - set(expected), set(), "statuses nobody posted")
        self.assertEqual(set(expected) - set(received), set(), "statuses lost")
        self.assertEqual([m for m, n in received.items() if n > 1], [], "statuses duplicated")
        for producer, statuses in enumerate(accepted):
            mine = [expected[m]["s"] for m in order[1:] if expected[m]["p"] == producer]
            self.assertEqual(mine, [payload["s"] for payload in statuses], "producer %d reordered" % producer)

    def check_classic_receivers(self, accepted):
        """Each classic subscriber gets each status exactly once. Pushes run side by side, so their order
        is not the dispatch order."""
        total = sum(len(statuses) for statuses in accepted)
        self.receivers.wait_for_counts([1 + total] * CLASSIC, WAIT)
        time.sleep(0.3)  # a push too many would follow closely
        expected = collections.Counter([canonical(PRIMER)] + [canonical(p) for s in accepted for p in s])
        for port, requests in zip(self.receivers.ports, self.receivers.requests()):
            with self.subTest(classic_port=port):
                self.assertEqual([(m, p) for _, m, p, _ in requests if (m, p) != ("POST", "/")], [])
                received = collections.Counter(body for _, _, _, body in requests)
                self.assertEqual(received - expected, collections.Counter(), "duplicated or unknown")
                self.assertEqual(expected - received, collections.Counter(), "lost")
        self.assertNotIn("failed to send update to endpoint", self.service.stdout())


if __name__ == "__main__":
    unittest.main()
