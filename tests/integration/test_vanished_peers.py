"""A subscriber whose host vanishes without a word (Wi-Fi gone, power cut) is found by the kernel: the
relay's subscriber sockets have keep-alive probes and a user timeout, so that an idle websocket (pings
off here) or event stream whose peer stops acknowledging ends within about a minute. The relay and its
subscribers sit in two private network namespaces joined by a veth pair; the subscribers' side then
loses its address, so that nothing it had answers any more. Slow (about a minute): ctest label "slow"."""

import os
import re
import socket
import subprocess
import time
import unittest

from harness import Service, wait_until
from test_sandbox import client_inside, made_inside, namespaces_missing
from ws_client import handshake_request, standard_headers

RELAY_ADDRESS = "10.213.9.1"
PEER_ADDRESS = "10.213.9.2"
# Inside the relay's new network namespace: the veth pair whose far end goes to the subscribers' one.
RELAY_SIDE = ("set -e; ip link set lo up; ip link add q0 type veth peer name q1; "
              "ip addr add %s/24 dev q0; ip link set q0 up; exec \"$@\"" % RELAY_ADDRESS)
CONFIG = ("http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
          "websocket_ping_interval_in_sec: 0\n")


def in_namespace_of(pid, *command):
    subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % pid, "--"] + list(command), check=True, timeout=10)


def connect_inside(pid, address, port):
    """A socket of the network namespace of process pid, connected to address:port."""
    return made_inside(pid, lambda: socket.create_connection((address, port), timeout=10))


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer's head")
        data += chunk
    return data.split(b"\r\n", 1)[0]


@unittest.skipIf(namespaces_missing(), namespaces_missing())
class VanishedPeer(unittest.TestCase):

    def setUp(self):
        # The subscribers' namespace: held by a process of its own until the test ends.
        self.peers = subprocess.Popen(["unshare", "--net", "--", "sleep", "600"])
        self.addCleanup(self.peers.wait)
        self.addCleanup(self.peers.kill)
        own = os.readlink("/proc/self/ns/net")
        self.assertTrue(wait_until(lambda: os.readlink("/proc/%d/ns/net" % self.peers.pid) != own))
        self.service = Service(CONFIG, wrapper=["unshare", "--net", "--", "sh", "-c", RELAY_SIDE, "sh"])
        self.addCleanup(self.service.stop)
        relay = self.service.process.pid
        in_namespace_of(relay, "ip", "link", "set", "q1", "netns", str(self.peers.pid))
        in_namespace_of(self.peers.pid, "sh", "-c", "ip link set lo up; ip addr add %s/24 dev q1; ip link set q1 up"
                        % PEER_ADDRESS)

    def subscribers(self):
        """The websocket and event stream subscribers the relay lists, read over its own loopback."""
        with client_inside(self.service.process.pid, self.service.port) as client:
            body = client.request("GET", "/metrics").body.decode()
        return tuple(int(float(re.search(r"^quorvel_%s_subscribers (\S+)$" % kind, body, re.M).group(1)))
                     for kind in ("websocket", "sse"))

    def test_idle_subscribers_whose_peer_stops_acknowledging_are_gone_within_a_minute(self):
        port = self.service.port
        websocket = connect_inside(self.peers.pid, RELAY_ADDRESS, port)
        self.addCleanup(websocket.close)
        websocket.sendall(handshake_request(standard_headers(port)))
        self.assertTrue(read_head(websocket).startswith(b"HTTP/1.1 101 "))
        events = connect_inside(self.peers.pid, RELAY_ADDRESS, port)
        self.addCleanup(events.close)
        events.sendall(b"GET /subscribe_sse HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (RELAY_ADDRESS.encode(), port))
        self.assertTrue(read_head(events).startswith(b"HTTP/1.1 200 "))
        self.assertTrue(wait_until(lambda: self.subscribers() == (1, 1)), self.subscribers())

        # The subscribers' host goes: its kernel no longer answers for the address, not even with a reset.
        in_namespace_of(self.peers.pid, "ip", "addr", "del", "%s/24" % PEER_ADDRESS, "dev", "q1")
        cut = time.monotonic()
        # The event stream's comment every 15 s is data waiting for an acknowledgement: its user timeout
        # runs from the first one; the websocket (pings off) is probed.
        self.assertTrue(wait_until(lambda: self.subscribers() == (0, 0), timeout=70, interval=1),
                        "still listed 70 s after the peer went: %s" % (self.subscribers(),))
        # Found by the kernel's probes running out, not by an error at once.
        self.assertGreater(time.monotonic() - cut, 15)


if __name__ == "__main__":
    unittest.main()
