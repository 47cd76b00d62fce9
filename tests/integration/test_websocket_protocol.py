"""Frames a subscriber may send after a real handshake on /subscribe_ws, grouped as pings and pongs,
reserved bits, reserved opcodes, fragmentation, text content and closing: what the service answers, that it
closes the connection itself where the protocol is broken or the peer closes, and that a subscriber on
another connection keeps receiving every status meanwhile."""

import os
import select
import socket
import threading
import unittest

from harness import ServiceTestCase, request
from ws_client import WsClient, close_payload, frame


def ping(payload=b""):
    return frame(9, payload)


def close(code=None, reason=b""):
    return frame(8, close_payload(code, reason))


def pong_answer(payload=b""):
    return (True, 0, 10, payload)


def close_answer(code=None, reason=b""):
    return (True, 0, 8, close_payload(code, reason))


def refused(reason):
    """The answer to a protocol violation: close 1002 with the service's short reason."""
    return close_answer(1002, reason.encode())


def byte_by_byte(data):
    return [data[i:i + 1] for i in range(len(data))]


# (name, chunks written one after another, frames the service answers with, whether the connection stays)
# A connection that stays must go on receiving statuses; one that does not must end with the last answer,
# a close frame, after which the service closes TCP without sending anything else.
CASES = [
    # Pings and pongs: a ping is answered with its data, pongs change nothing.
    ("ping with 125 bytes of binary data", [ping(bytes(range(125)))], [pong_answer(bytes(range(125)))], True),
    ("ping of 125 bytes written byte by byte", byte_by_byte(ping(b"*" * 125)), [pong_answer(b"*" * 125)], True),
    ("unsolicited empty pong, then a ping", [frame(10) + ping(b"after")], [pong_answer(b"after")], True),
    ("unsolicited pong of 125 bytes", [frame(10, b"u" * 125)], [], True),
    ("ten pings in one write", [b"".join(ping(b"%d" % i) for i in range(10))],
     [pong_answer(b"%d" % i) for i in range(10)], True),
    ("ten pings written byte by byte", byte_by_byte(b"".join(ping(b"p%d" % i) for i in range(10))),
     [pong_answer(b"p%d" % i) for i in range(10)], True),
    ("ping, then a ping of 126 bytes", [ping(b"first") + ping(b"x" * 126)],
     [pong_answer(b"first"), refused("control frame longer than 125 bytes")], False),
    ("ping whose length uses the 64-bit form", [frame(9, b"x", length_bits=64)],
     [refused("control frame longer than 125 bytes")], False),
    ("pong of 126 bytes", [frame(10, b"p" * 126)], [refused("control frame longer than 125 bytes")], False),
    ("unmasked ping", [frame(9, b"p", masked=False)], [refused("client frame not masked")], False),

    # Reserved bits: nothing was agreed that gives them a meaning.
    ("RSV3 on text", [frame(1, b"x", rsv=1)], [refused("reserved bits set")], False),
    ("RSV2 on text after a valid text, ping behind it unanswered",
     [frame(1, b"ok") + frame(1, b"x", rsv=2) + ping(b"unanswered")], [refused("reserved bits set")], False),
    ("RSV2 and RSV3 on text after a ping, written byte by byte",
     byte_by_byte(frame(1, b"ok") + ping(b"before") + frame(1, b"x", rsv=3)),
     [pong_answer(b"before"), refused("reserved bits set")], False),
    ("RSV1 on binary", [frame(2, b"\x00\xff", rsv=4)], [refused("reserved bits set")], False),
    ("RSV1 and RSV3 on ping", [frame(9, b"p", rsv=5)], [refused("reserved bits set")], False),
    ("RSV1 and RSV2 on close", [frame(8, close_payload(1000), rsv=6)], [refused("reserved bits set")], False),
    ("all reserved bits on a continuation", [frame(1, b"a", fin=False) + frame(0, b"b", rsv=7)],
     [refused("reserved bits set")], False),
] + [
    # Reserved opcodes, data (3 to 7) and control (11 to 15), each after a valid text, a ping behind it.
    ("reserved opcode %d" % opcode, [frame(1, b"ok") + frame(opcode, b"payload") + ping(b"unanswered")],
     [refused("unknown opcode %d" % opcode)], False)
    for opcode in (4, 5, 6, 7, 12, 13, 14, 15)
] + [
    # Fragmentation: control frames may come between fragments, never be fragmented themselves.
    ("fragmented pong", [frame(10, b"p", fin=False)], [refused("fragmented control frame")], False),
    ("fragmented close", [frame(8, close_payload(1000), fin=False)], [refused("fragmented control frame")], False),
    ("text in two fragments", [frame(1, b"frag", fin=False), frame(0, b"ment")], [], True),
    ("text in two fragments written byte by byte", byte_by_byte(frame(1, b"frag", fin=False) + frame(0, b"ment")),
     [], True),
    ("text in five fragments with a ping between each",
     [frame(1, b"0", fin=False)] + [frame(0, b"%d" % i, fin=i == 4) + (ping(b"%d" % i) if i < 4 else b"")
                                    for i in range(1, 5)],
     [pong_answer(b"%d" % i) for i in range(1, 4)], True),
    ("binary in empty fragments", [frame(2, b"", fin=False) + frame(0, b"", fin=False) + frame(0, b"")], [], True),
    ("unfinished continuation without a message", [frame(0, b"x", fin=False)],
     [refused("continuation frame without a message")], False),
    ("continuation after a finished fragmented message",
     [frame(1, b"a", fin=False) + frame(0, b"b") + frame(0, b"c")],
     [refused("continuation frame without a message")], False),
    ("text start inside a text message", [frame(1, b"a", fin=False) + frame(1, b"b", fin=False)],
     [refused("new message inside a fragmented one")], False),
    ("frame length with the top bit set", [b"\x82\xff\x80" + b"\x00" * 7 + os.urandom(4)],
     [refused("frame length beyond 63 bits")], False),

    # Text content is read and discarded unchecked: bytes that are not UTF-8 do not end the subscription.
    ("invalid UTF-8 split across fragments", [frame(1, b"\xce\xba\xe1", fin=False) + frame(0, b"\xbd\xed\xa0\x80")],
     [], True),
    ("code point cut off at the end of a text", [frame(1, b"\xe2\x82")], [], True),
    ("overlong form and 5-byte sequence in a text", [frame(1, b"\xc0\xaf\xf8\x88\x80\x80\x80")], [], True),
    ("valid UTF-8 split inside a code point", [frame(1, b"\xf0\x9f", fin=False) + frame(0, b"\x98\x80")], [], True),

    # Closing: the code comes back without a reason, then the service closes TCP.
    ("close twice", [close(1000) + close(1000)], [close_answer(1000)], False),
    ("ping after close is not answered", [close(1000) + ping(b"late")], [close_answer(1000)], False),
    ("text after close is ignored", [close(1000) + frame(1, b"late")], [close_answer(1000)], False),
    ("close inside a fragmented message", [frame(1, b"a", fin=False) + frame(10, b"x") + close(1000)],
     [close_answer(1000)], False),
    ("large binary message, ping, close", [frame(2, os.urandom(256 * 1024)) + ping(b"after") + close(1001)],
     [pong_answer(b"after"), close_answer(1001)], False),
    ("close with a 123-byte reason", [close(1000, b"r" * 123)], [close_answer(1000)], False),
    ("close with a 124-byte reason", [close(1000, b"r" * 124)], [refused("control frame longer than 125 bytes")],
     False),
    ("close reason in multi-byte UTF-8", [close(1000, "κόσμε 😀".encode())], [close_answer(1000)], False),
    ("close reason with an encoded surrogate", [close(1000, b"\xed\xa0\x80")],
     [refused("close reason is not valid UTF-8")], False),
    ("close reason cut off inside a code point", [close(1000, b"ok\xe2\x82")],
     [refused("close reason is not valid UTF-8")], False),
    ("unmasked close", [frame(8, close_payload(1000), masked=False)], [refused("client frame not masked")], False),
] + [
    ("close code %d is echoed" % code, [close(code, b"why")], [close_answer(code)], False)
    for code in (1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999)
] + [
    ("close code %d is refused" % code, [close(code)], [refused("invalid close code %d" % code)], False)
    for code in (0, 1004, 1006, 1015, 1016, 1100, 2000, 5000, 65535)
]


class FramesFromSubscribers(ServiceTestCase):
    statuses = 0

    def setUp(self):
        # With a status stored, every subscriber receives it on joining: one known message to read first.
        self.latest = self.post_status()
        self.watcher = self.join()

    def tearDown(self):
        self.watcher.close()

    def post_status(self):
        """Posts a fresh status; returns the message every listed subscriber must receive."""
        FramesFromSubscribers.statuses += 1
        body = b'{"MivoStatus":{"n":%d}}' % self.statuses
        response = request(self.service.port, "POST", "/", body, [("Content-Type", "application/json")])
        self.assertEqual(response.status, 204)
        self.latest = b'{"n":%d}\n' % self.statuses
        return self.latest

    def join(self):
        client = WsClient.connect(self.service.port)
        self.assertEqual(client.read_message(), self.latest)
        return client

    def test_each_case_is_answered_as_the_protocol_says(self):
        for name, chunks, answers, stays in CASES:
            with self.subTest(name):
                client = self.join()
                client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    for chunk in chunks:
                        # The service closes as soon as it sees a violation: the rest is not needed.
                        if not client.send(chunk):
                            self.assertFalse(stays, "the service closed a connection that should stay")
                            break
                    for answer in answers:
                        self.assertEqual(client.read_frame(), answer)
                    if stays:
                        # Still listed: the next status arrives, and a normal close ends it.
                        message = self.post_status()
                        self.assertEqual(client.read_message(), message)
                        self.assertEqual(self.watcher.read_message(), message)
                        client.send(close(1000))
                        self.assertEqual(client.read_frame(), close_answer(1000))
                    self.assertTrue(client.closed_by_peer(timeout=10), "the service kept the connection open")
                    self.assertEqual(client.buffer, b"", "nothing may follow the close frame")
                finally:
                    client.close()
                # The other subscriber never noticed.
                message = self.post_status()
                self.assertEqual(self.watcher.read_message(), message)
        self.assertIsNone(self.service.process.poll())

    def test_protocol_violation_while_a_status_is_being_written(self):
        # A violation that arrives while the service writes a large status to the same subscriber: the close
        # frame comes whole after the message, never inside it.
        client = self.join()
        big = b"z" * (3 * 1024 * 1024)
        watched = []
        watcher = threading.Thread(target=lambda: watched.append(self.watcher.read_message()))
        watcher.start()
        body = b'{"MivoStatus":{"big":"' + big + b'"}}'
        response = request(self.service.port, "POST", "/", body, [("Content-Type", "application/json")])
        self.assertEqual(response.status, 204)
        # The first bytes of the status have arrived: the rest is being written while the violation comes in.
        self.assertEqual(select.select([client.sock], [], [], 10)[0], [client.sock])
        client.send(frame(3))
        self.assertEqual(client.read_message(), b'{"big":"' + big + b'"}\n')
        self.assertEqual(client.read_frame(), refused("unknown opcode 3"))
        self.assertTrue(client.closed_by_peer(timeout=10))
        client.close()
        watcher.join(30)
        self.assertEqual(watched, [b'{"big":"' + big + b'"}\n'])
        message = self.post_status()
        self.assertEqual(self.watcher.read_message(), message)


if __name__ == "__main__":
    unittest.main()
