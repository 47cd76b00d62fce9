"""Websocket subscriptions seen through a real client library (python3-websockets, asyncio API).

Producers post over keep-alive HTTP connections from threads while subscribers read on the event loop.
Every wait is bounded, so a lost message fails the test instead of hanging it.
"""

import asyncio
import http.client
import json
import threading
import unittest

import websockets

from harness import Service

PRODUCERS = 4
STATUSES_PER_PRODUCER = 50
SUBSCRIBERS = 5
WAIT = 10  # seconds for any single expected event


def payload_text(payload):
    """The message a subscriber gets for a payload: compact JSON with sorted keys and a line feed."""
    return json.dumps(payload, separators=(",", ":"), sort_keys=True) + "\n"


def post_status(connection, payload):
    body = json.dumps({"MivoStatus": payload}).encode()
    connection.request("POST", "/", body, {"Content-Type": "application/json"})
    response = connection.getresponse()
    response.read()
    if response.status != 204:
        raise AssertionError("status post answered %d" % response.status)


class Subscriber:
    """One library connection whose reader task collects every text message until the connection ends."""

    def __init__(self, connection):
        self.connection = connection
        self.messages = []
        self.changed = asyncio.Event()
        self.reader = asyncio.create_task(self._read())

    @classmethod
    async def join(cls, port):
        connection = await asyncio.wait_for(websockets.connect("ws://127.0.0.1:%d/subscribe_ws" % port), WAIT)
        return cls(connection)

    async def _read(self):
        try:
            async for message in self.connection:
                self.messages.append(message)
                self.changed.set()
        finally:
            self.changed.set()

    async def wait_for_count(self, count):
        async def until_count():
            while len(self.messages) < count:
                self.changed.clear()
                if self.reader.done():
                    raise AssertionError("connection ended after %d of %d messages: %s"
                                         % (len(self.messages), count, self.connection.close_code))
                await self.changed.wait()

        try:
            await asyncio.wait_for(until_count(), WAIT)
        except asyncio.TimeoutError:
            raise AssertionError("%d of %d messages arrived" % (len(self.messages), count)) from None

    async def leave(self, reason="leaving"):
        await asyncio.wait_for(self.connection.close(code=1000, reason=reason), WAIT)
        await asyncio.wait_for(self.reader, WAIT)


class WebsocketLibraryClients(unittest.TestCase):
    def setUp(self):
        self.service = Service()
        self.addCleanup(self.service.stop)
        self.subscribers = []

    def run_bounded(self, coroutine):
        async def bounded():
            try:
                await asyncio.wait_for(coroutine, 60)
            finally:
                # After a failure, drop what is still open rather than wait out each close handshake.
                for subscriber in self.subscribers:
                    subscriber.connection.transport.abort()

        asyncio.run(bounded())

    async def join(self):
        subscriber = await Subscriber.join(self.service.port)
        self.subscribers.append(subscriber)
        return subscriber

    async def start_subscribers(self, count, marker):
        """Joins subscribers and returns once each is listed: each has received the marker status first."""
        subscribers = [await self.join() for _ in range(count)]
        await asyncio.to_thread(self.post, [marker])
        for subscriber in subscribers:
            await subscriber.wait_for_count(1)
            self.assertEqual(subscriber.messages[0], payload_text(marker))
        return subscribers

    def post(self, payloads):
        connection = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=WAIT)
        try:
            for payload in payloads:
                post_status(connection, payload)
        finally:
            connection.close()

    def assert_global_order(self, order):
        """Every status exactly once, each producer's in the order it posted them."""
        self.assertEqual(len(order), PRODUCERS * STATUSES_PER_PRODUCER)
        self.assertEqual(len(set(order)), len(order), "a status arrived twice")
        for message in order:
            self.assertTrue(message.endswith("\n"), message)
        for producer in range(PRODUCERS):
            mine = [m for m in order if m.startswith('{"producer":%d,' % producer)]
            self.assertEqual(mine, [payload_text({"producer": producer, "seq": s})
                                    for s in range(STATUSES_PER_PRODUCER)])

    def assert_suffix(self, received, order):
        """A late joiner sees the payload stored when it joined, then every later one: a tail of the order."""
        self.assertTrue(received, "late joiner received nothing")
        self.assertIn(received[0], order)
        start = order.index(received[0])
        self.assertEqual(received, order[start:])
        return start

    def test_concurrent_producers_reach_every_subscriber_once_and_in_order(self):
        self.run_bounded(self.concurrent_producers())

    async def concurrent_producers(self):
        half = STATUSES_PER_PRODUCER // 2
        marker = {"phase": "start"}
        subscribers = await self.start_subscribers(SUBSCRIBERS + 2, marker)
        main, early_leaver, late_leaver = subscribers[:SUBSCRIBERS], subscribers[-2], subscribers[-1]
        for subscriber in subscribers:
            self.assertIsNone(subscriber.connection.subprotocol)
            self.assertNotIn("Sec-WebSocket-Extensions", subscriber.connection.response_headers)

        # The producers post the first half, wait at the gate while subscribers join and leave, then post the rest.
        gate = threading.Event()
        producer_errors = []

        def produce(producer):
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=WAIT)
                try:
                    for seq in range(STATUSES_PER_PRODUCER):
                        if seq == half and not gate.wait(WAIT):
                            raise AssertionError("gate never opened")
                        post_status(connection, {"producer": producer, "seq": seq})
                finally:
                    connection.close()
            except Exception as error:
                producer_errors.append(error)
                raise

        producers = [asyncio.create_task(asyncio.to_thread(produce, p)) for p in range(PRODUCERS)]
        first_half = 1 + PRODUCERS * half
        try:
            for subscriber in main:
                await subscriber.wait_for_count(first_half)
            await early_leaver.wait_for_count(first_half)
            await early_leaver.leave("first half seen")
            self.assertEqual(early_leaver.connection.close_code, 1000)

            # Joins while nothing is in flight: the stored payload is the last of the first half.
            gate_joiner = await self.join()
            await gate_joiner.wait_for_count(1)
            self.assertEqual(gate_joiner.messages[0], main[0].messages[first_half - 1])
        finally:
            gate.set()

        # Joins, pings and leaves while the second half is being broadcast.
        racing_joiner = await self.join()
        pong = await racing_joiner.connection.ping(b"mid-flight")
        await asyncio.wait_for(pong, WAIT)
        await late_leaver.wait_for_count(first_half + 10)
        await late_leaver.leave("second half under way")
        self.assertEqual(late_leaver.connection.close_code, 1000)

        await asyncio.wait_for(asyncio.gather(*producers, return_exceptions=True), WAIT * 3)
        self.assertEqual(producer_errors, [])

        total = 1 + PRODUCERS * STATUSES_PER_PRODUCER
        for subscriber in main:
            await subscriber.wait_for_count(total)
        order = main[0].messages
        self.assertEqual(order[0], payload_text(marker))
        self.assert_global_order(order[1:])
        for subscriber in main[1:]:
            self.assertEqual(subscriber.messages, order)

        self.assertEqual(early_leaver.messages, order[:first_half])
        self.assertEqual(late_leaver.messages, order[:len(late_leaver.messages)])
        self.assertGreaterEqual(len(late_leaver.messages), first_half + 10)
        await gate_joiner.wait_for_count(total - first_half + 1)
        self.assertEqual(self.assert_suffix(gate_joiner.messages, order), first_half - 1)
        await racing_joiner.wait_for_count(1)
        # The last status may still be on its way to the racing joiner; its tail must then be whole.
        start = order.index(racing_joiner.messages[0])
        await racing_joiner.wait_for_count(total - start)
        self.assertGreaterEqual(self.assert_suffix(racing_joiner.messages, order), first_half - 1)

        for subscriber in main + [gate_joiner, racing_joiner]:
            await subscriber.leave()
        self.assertEqual(main[0].connection.close_code, 1000)

    def test_joiner_receives_stored_payload_then_later_ones(self):
        self.run_bounded(self.joiner_receives_stored_payload())

    async def joiner_receives_stored_payload(self):
        first = {"name": "first", "n": 1}
        second = {"name": "second", "n": 2}
        (present,) = await self.start_subscribers(1, first)
        joiner = await self.join()
        await joiner.wait_for_count(1)
        await asyncio.to_thread(self.post, [second])
        await present.wait_for_count(2)
        await joiner.wait_for_count(2)
        expected = [payload_text(first), payload_text(second)]
        self.assertEqual(present.messages, expected)
        self.assertEqual(joiner.messages, expected)
        for subscriber in (present, joiner):
            await subscriber.leave()

    def test_ping_answered_with_pong_and_close_echoes_code(self):
        self.run_bounded(self.ping_and_close())

    async def ping_and_close(self):
        (subscriber,) = await self.start_subscribers(1, {"phase": "ping"})
        connection = subscriber.connection
        for data in (b"", b"quorvel-ping", bytes(range(125))):
            with self.subTest(ping=data[:16]):
                pong = await connection.ping(data)
                await asyncio.wait_for(pong, WAIT)
        await connection.pong(b"unsolicited")
        await connection.send("ignored by the service")
        await connection.send(b"\x00\x01 binary, ignored too")
        await asyncio.to_thread(self.post, [{"phase": "after pings"}])
        await subscriber.wait_for_count(2)
        self.assertEqual(subscriber.messages[1], payload_text({"phase": "after pings"}))

        await subscriber.leave("test over")
        self.assertEqual(connection.close_code, 1000)
        self.assertEqual(connection.close_reason, "")
        self.assertIsNotNone(self.service.wait_for_output(r"Websocket connection closed \(1000 test over\)"),
                             self.service.output())


if __name__ == "__main__":
    unittest.main()
