"""The Checkmk spool files written by the running service."""

import os
import re
import tempfile
import time
import unittest

from harness import Service, wait_until

LINE = re.compile(rb"^QVR      multi,timestamp           Current_DateTime,DateTime                     (\d+)\n$")


class SpoolFiles(unittest.TestCase):
    def spool_config(self, directory_line, interval_line="  interval_in_sec: 1\n"):
        return ("http_port: {port}\nlogging:\n  default_level: info\n  stdout_level: info\n"
                "chain_monitoring:\n" + directory_line + interval_line)

    def test_files_are_rewritten_every_period(self):
        scratch = tempfile.TemporaryDirectory(prefix="quorvel-spool-")
        spool = scratch.name
        service = Service(self.spool_config("  spool_directory: %s//\n" % spool))
        try:
            main = os.path.join(spool, "quorvel.txt")
            times = []
            deadline = time.monotonic() + 6
            while len(set(times)) < 3 and time.monotonic() < deadline:
                if os.path.exists(main):
                    with open(main, "rb") as f:
                        content = f.read()
                    header, line = content[:25], content[25:]
                    self.assertEqual(header, b"<<<vx_generic_metrics>>>\n")
                    match = LINE.match(line)
                    self.assertIsNotNone(match, content)
                    times.append(int(match.group(1)))
                time.sleep(0.05)
            distinct = sorted(set(times))
            self.assertGreaterEqual(len(distinct), 3, times)
            self.assertLessEqual(abs(distinct[-1] - time.time()), 2)
            self.assertEqual(os.stat(main).st_mode & 0o777, 0o600 & ~self.umask())
            stats = os.path.join(spool, "quorvel_stats.txt")
            with open(stats, "rb") as f:
                self.assertEqual(f.read(), b"<<<stats>>>\nFORMAT=MLF1\n")
            # Data, executable by nobody.
            self.assertEqual(os.stat(stats).st_mode & 0o777, 0o644 & ~self.umask())
            self.assertRegex(service.stdout(), r'level=info msg="writing Checkmk spool files to %s//"\n'
                             % re.escape(spool))
        finally:
            service.stop()
            scratch.cleanup()

    @staticmethod
    def umask():
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_failures_are_logged_every_cycle_and_the_service_goes_on(self):
        default = "/var/lib/check_mk_agent/spool"
        cases = [
            # A directory that does not exist is refused: the default one is used, and is missing here.
            ("  spool_directory: {dir}/missing\n", "failed to open spool file", lambda _: default),
            # A regular file is accepted as the directory, and every cycle then fails.
            ("  spool_directory: {dir}/quorvel.yml\n", "failed to open spool file",
             lambda service: os.path.join(service.dir.name, "quorvel.yml")),
        ]
        if os.path.isdir(default):
            cases = cases[1:]
        for directory_line, error, directory in cases:
            with self.subTest(directory_line=directory_line):
                service = Service(self.spool_config(directory_line))
                try:
                    # The start says where the files go, each failure which file it could not open.
                    spool = directory(service)
                    self.assertRegex(service.stdout(), r'level=info msg="writing Checkmk spool files to %s"\n'
                                     % re.escape(spool))
                    pattern = (r'level=error msg="failed to serialize chainmonitoring data" error="%s" path=%s\n'
                               % (error, re.escape(os.path.join(spool, "quorvel_stats.txt"))))
                    self.assertIsNotNone(service.wait_for_output(pattern))
                    time.sleep(1.3)
                    self.assertGreaterEqual(len(re.findall(pattern, service.output())), 2)
                finally:
                    service.stop()

    def test_negative_period_means_the_default(self):
        scratch = tempfile.TemporaryDirectory(prefix="quorvel-spool-")
        service = Service(self.spool_config("  spool_directory: %s\n" % scratch.name, "  interval_in_sec: -1\n"))
        try:
            main = os.path.join(scratch.name, "quorvel.txt")
            self.assertTrue(wait_until(lambda: os.path.exists(main)))
            first = os.stat(main).st_mtime_ns
            cpu_before = process_cpu_seconds(service.process.pid)
            time.sleep(3)
            # Written once at start, next after 5 s: not rewritten without pause, nor burning a core.
            self.assertEqual(os.stat(main).st_mtime_ns, first)
            self.assertLess(process_cpu_seconds(service.process.pid) - cpu_before, 0.3)
            self.assertTrue(wait_until(lambda: os.stat(main).st_mtime_ns != first, timeout=5))
            warnings = re.findall(r'level=warning msg="chain_monitoring.interval_in_sec -1 is not a period[^"]*"',
                                  service.output())
            self.assertEqual(len(warnings), 1, service.output())
        finally:
            service.stop()
            scratch.cleanup()


def process_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main()
