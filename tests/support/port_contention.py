"""Runs a command while another process keeps taking and releasing loopback ports, to show that the tests
find their services on ports of their own even when a free port is taken before the service binds it.

    python3 tests/support/port_contention.py [--ports 4000] [--held 200] -- COMMAND...

The command runs in a network namespace of its own (loopback only, so nobody else's ports are touched)
whose ephemeral range is narrowed to --ports ports, so that the ports the tests pick and the ports taken
here meet often. The taker listens on half of the ports it takes and only binds the others, as an
outgoing connection would; it holds at most --held at a time, for up to 100 ms each. Needs root for
unshare. Exits with the command's status."""

import argparse
import errno
import heapq
import os
import random
import signal
import socket
import subprocess
import sys
import time

FIRST_PORT = 40000
INSIDE = "QUORVEL_PORT_CONTENTION_INSIDE"


def take_ports(first, last, held_at_most):
    held = []  # heap of (release time, file descriptor, socket)
    taken = busy = 0
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    while not stopping:
        now = time.monotonic()
        while held and held[0][0] <= now:
            heapq.heappop(held)[2].close()
        if len(held) >= held_at_most:
            time.sleep(0.001)
            continue
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.bind(("127.0.0.1", random.randint(first, last)))
            if random.random() < 0.5:
                sock.listen(1)
        except OSError as error:
            sock.close()
            if error.errno != errno.EADDRINUSE:
                raise
            busy += 1
            continue
        taken += 1
        heapq.heappush(held, (now + random.uniform(0.001, 0.1), sock.fileno(), sock))
    print("port contention: took %d ports, found %d in use" % (taken, busy), file=sys.stderr)


def run_inside(options):
    last = FIRST_PORT + options.ports - 1
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write("%d %d\n" % (FIRST_PORT, last))
    taker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--take", str(FIRST_PORT), str(last),
                              str(options.held)])
    try:
        return subprocess.run(options.command).returncode
    finally:
        taker.send_signal(signal.SIGTERM)
        taker.wait()


def main():
    if sys.argv[1:2] == ["--take"]:
        take_ports(*(int(a) for a in sys.argv[2:5]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ports", type=int, default=4000, help="size of the ephemeral range")
    parser.add_argument("--held", type=int, default=200, help="ports held at most at a time")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.command[:1] == ["--"]:
        options.command = options.command[1:]
    if not options.command:
        parser.error("no command")
    if os.environ.get(INSIDE):
        return run_inside(options)
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(["unshare", "--net", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                          env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
