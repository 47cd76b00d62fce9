"""The relay inside the packaged unit's sandbox: only AF_INET, AF_INET6 and AF_UNIX sockets (the test's
launcher installs the seccomp filter that systemd's RestrictAddressFamilies= makes) and a /proc that
shows only processes (ProcSubset=pid). It runs in a private network namespace of its own, whose
interface holds addresses that are not loopback ones; the test's clients enter that namespace."""

import concurrent.futures
import ctypes
import json
import os
import subprocess
import sys
import unittest

from harness import Client, Service

LAUNCHER = os.environ.get("QUORVEL_FAMILY_LAUNCHER",
                          os.path.join(os.path.dirname(__file__), "..", "..", "build", "tests",
                                       "address_family_launcher"))
OWN_V4 = "10.213.7.1"
OWN_V6 = "fd12:3456::1"
CLONE_NEWNET = 0x40000000

# Run by sh inside the new network and mount namespaces, before the launcher: an interface with the
# host's own addresses (a veth, or loopback where this kernel has no veth), and a /proc like the unit's.
NAMESPACE_SETUP = (
    "set -e; ip link set lo up; "
    "if ip link add q0 type veth peer name q1 2>/dev/null; then dev=q0; ip link set q0 up; else dev=lo; fi; "
    "ip addr add %s/24 dev $dev; ip addr add %s/64 dev $dev nodad; "
    "mount -t proc -o subset=pid proc /proc; exec \"$@\"" % (OWN_V4, OWN_V6))
SANDBOX = ["unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c", NAMESPACE_SETUP, "sh",
           LAUNCHER]


def namespaces_missing():
    """Why this machine cannot make the namespaces, or None."""
    if not os.path.exists(LAUNCHER):
        return "no launcher at %s" % LAUNCHER
    try:
        made = subprocess.run(["unshare", "--net", "--mount", "--", "ip", "link", "set", "lo", "up"],
                              capture_output=True, timeout=10)
    except OSError as failure:
        return str(failure)
    return None if made.returncode == 0 else "no private network namespace: %s" % made.stderr.decode().strip()


def made_inside(pid, make):
    """What make() returns when run in the network namespace of process pid. Only the thread that runs it
    enters the namespace; sockets made there stay in it for any thread."""
    libc = ctypes.CDLL(None, use_errno=True)

    def entered():
        fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)
        return make()

    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        return pool.submit(entered).result()


def client_inside(pid, port):
    """A client whose socket belongs to the network namespace of process pid."""
    return made_inside(pid, lambda: Client(port))


@unittest.skipIf(namespaces_missing(), namespaces_missing())
class UnderTheUnitsSandbox(unittest.TestCase):

    def test_the_filter_refuses_netlink_as_systemd_does(self):
        probe = ("import socket\n"
                 "for family in (socket.AF_NETLINK, socket.AF_PACKET):\n"
                 "    try:\n"
                 "        socket.socket(family, socket.SOCK_RAW)\n"
                 "        print('made', family)\n"
                 "    except OSError as failure:\n"
                 "        print(failure.errno)\n"
                 "for family in (socket.AF_INET, socket.AF_INET6, socket.AF_UNIX):\n"
                 "    socket.socket(family, socket.SOCK_DGRAM).close()\n"
                 "import os\n"
                 "print(open('/proc/self/net/if_inet6').read().count('fd123456'), os.path.exists('/proc/net'))\n")
        ran = subprocess.run(SANDBOX + [sys.executable, "-c", probe], capture_output=True, text=True, timeout=30)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        self.assertEqual(ran.stdout.split(), ["97", "97", "1", "False"])  # EAFNOSUPPORT; /proc/net hidden

    def test_a_registration_of_the_relays_own_address_is_refused(self):
        service = Service(wrapper=SANDBOX)
        self.addCleanup(service.stop)
        with client_inside(service.process.pid, service.port) as client:
            def register(address, port):
                body = json.dumps({"address": address, "port": port}).encode()
                return client.request("POST", "/subscribe", body, [("Content-Type", "application/json")])

            for address in (OWN_V4, "[%s]" % OWN_V6, "[::ffff:%s]" % OWN_V4):
                response = register(address, service.port)
                self.assertEqual(response.status, 400, address)
                self.assertEqual(json.loads(response.body),
                                 {"error": "[ERROR] refusing to push to this relay itself"}, address)
            # Another address of the same network, or the relay's address with another port, is a subscriber.
            self.assertEqual(register("10.213.7.2", service.port).status, 200)
            self.assertEqual(register("[fd12:3456::2]", service.port).status, 200)
            self.assertEqual(register(OWN_V4, service.port + 1).status, 200)


if __name__ == "__main__":
    unittest.main()
