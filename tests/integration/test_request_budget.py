"""Hundreds of peers that send most of a request and then stall: the headers and bodies being read over
all connections together stay within the request memory budget, a normal producer still gets through,
a request that does not fit is refused with a hint to try again, and the budget is free again after."""

import asyncio
import json
import unittest

from harness import (DEFAULT_CONFIG, Service, binary_is_sanitized, emulation_memory_kib, process_status,
                     raise_open_file_limit, request, rss_kib, wait_until)

BUDGET_MIB = 16
CONFIG = DEFAULT_CONFIG + "limits:\n  max_request_memory_in_mb: %d\n" % BUDGET_MIB
# Resident memory the relay may gain beyond the budget: the connections' own small allowances (8 KiB
# each) and objects, and what the allocator's per-thread arenas keep of freed header fields (seen: up
# to 10 MiB in all).
SLACK_MIB = 12
ATTACKERS = 300
JSON = [("Content-Type", "application/json")]
# A status under the body limit that does not fit what the attackers leave of the budget.
LARGE = 4000000


def status_document(size):
    """A status document of about size bytes."""
    return json.dumps({"MivoStatus": {"t": "x" * size}}).encode()


async def send_slowly(port, pieces, pause):
    """Connects and sends the pieces one after another (until the relay refuses them), then stays; the
    connection's reader and writer, or None when it could not connect."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
    except (OSError, asyncio.TimeoutError):
        return None
    try:
        for piece in pieces:
            writer.write(piece)
            await asyncio.wait_for(writer.drain(), 30)
            if pause:
                await asyncio.sleep(pause)
    except (OSError, asyncio.TimeoutError):
        pass  # the answer, if any, waits in the reader
    return reader, writer


async def answer_within(reader, seconds):
    """The first line the relay answered, or None when it answered nothing within the time."""
    try:
        return (await asyncio.wait_for(reader.readline(), seconds)).rstrip()
    except asyncio.TimeoutError:
        return None
    except OSError:
        return b"reset"


def stalled_body():
    """Most of a large status: its header, then 3.9 of the 4 MB it declares."""
    declared = 4000000
    header = ("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
              % declared).encode()
    chunk = b" " * (256 * 1024)
    return [header] + [chunk] * (3900000 // len(chunk)), 0


def stalled_header():
    """About 1 MiB of header fields, sent in pieces, the header's end never."""
    piece = (b"X-Filler: " + b"a" * 1000 + b"\r\n") * 64
    return [b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"] + [piece] * 16, 0.05


class RequestMemoryBudget(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise_open_file_limit(4096)
        # Room for every attacker and the relay's descriptor reserve besides.
        cls.service = Service(CONFIG, wrapper=["prlimit", "--nofile=4096:4096", "--"])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def post(self, size):
        return request(self.service.port, "POST", "/", status_document(size), JSON)

    def flood(self, attack):
        """Runs ATTACKERS peers of the kind at once and, while those that got in stall, a normal producer
        and one whose status does not fit the budget left; returns their answers and how far the relay's
        resident memory rose."""
        pid = self.service.process.pid
        before = rss_kib(pid)
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # resets the peak

        async def scenario():
            pieces, pause = attack()
            connections = await asyncio.gather(*(send_slowly(self.service.port, pieces, pause)
                                                 for _ in range(ATTACKERS)))
            connections = [c for c in connections if c is not None]
            # At once, well before the read limit ends the attackers that got in.
            loop = asyncio.get_running_loop()
            normal = await loop.run_in_executor(None, lambda: self.post(200))
            large = await loop.run_in_executor(None, lambda: self.post(LARGE))
            # Those the relay took in get no answer; the others were refused.
            answers = await asyncio.gather(*(answer_within(reader, 1) for reader, _ in connections))
            for _, writer in connections:
                writer.transport.abort()
            return answers, normal, large

        answers, normal, large = asyncio.run(scenario())
        growth_kib = process_status(pid, "VmHWM") - before
        return answers, normal, large, growth_kib

    def check_flood(self, attack, large_is_refused):
        answers, normal, large, growth_kib = self.flood(attack)
        # Taken in: no answer yet, or (on a slow machine, such as under a sanitizer) already closed
        # without one by the read limit, as a stalled header is.
        stalled = answers.count(None) + answers.count(b"")
        refused = [a for a in answers if a]
        self.assertTrue(stalled, "no attacker got in")
        self.assertGreater(len(refused), ATTACKERS / 2, "the budget let most attackers in")
        # Refused with 503; a peer that goes on sending after it may see the connection reset instead.
        self.assertIn(b"HTTP/1.1 503 Service Unavailable", refused)
        self.assertLessEqual(set(refused), {b"HTTP/1.1 503 Service Unavailable", b"reset"})
        self.assertEqual(normal.status, 204, normal.body)
        if large_is_refused:
            self.assertEqual(large.status, 503, large.body)
            self.assertEqual(large.header("Retry-After"), "1")
        print("%d stalled, %d refused, resident memory rose by %d KiB" % (stalled, len(refused), growth_kib))
        if not binary_is_sanitized():
            self.assertLess(growth_kib, (BUDGET_MIB + SLACK_MIB) * 1024 + emulation_memory_kib())
        # Once the attackers are gone, the budget is free again.
        answered = wait_until(lambda: self.post(LARGE).status == 204, timeout=10, interval=0.2)
        self.assertTrue(answered, "a status that fits the budget is still refused")

    def test_stalled_large_bodies(self):
        # Four stalled 4 MB bodies hold the whole budget: a large status cannot fit.
        self.check_flood(stalled_body, large_is_refused=True)

    def test_stalled_large_header_blocks(self):
        # Header blocks of about 1 MiB leave a varying rest of the budget, which a large status may fit.
        self.check_flood(stalled_header, large_is_refused=False)


if __name__ == "__main__":
    unittest.main()
