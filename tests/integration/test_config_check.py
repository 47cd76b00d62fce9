"""quorvel -check: the configuration file and the identity checked as the start reads them, without any of
the start's effects."""

import os
import re
import socket
import subprocess
import tempfile
import unittest

from harness import BINARY, COMMAND, IDENTITY, Service, refusing_port, request, wait_until

# Everything the start would log goes to standard output, so that any of its work shows in the output;
# the log file, the spool directory and TMPDIR lie in the test's folder, which must stay as it was.
GOOD = """http_port: {port}
logging:
  default_level: trace
  stdout_level: trace
  log_files:
    - filename: {dir}/logs/nested/quorvel.log
chain_monitoring:
  spool_directory: {dir}/spool
  interval_in_sec: 1
"""

LEVEL_WORDS = GOOD.replace("stdout_level: trace", "stdout_level: verbose").replace(
    "quorvel.log\n", "quorvel.log\n      level_filter: loud\n")

# Values that read fine but cannot work: warnings, the start goes on without them.
CANNOT_WORK = """http_port: 70000
logging:
  default_level: info
  stdout_level: info
  log_files:
    - filename: {dir}/quorvel.yml/quorvel.log
    - filename: {dir}/logs/nested/quorvel.log
chain_monitoring:
  spool_directory: {dir}/nowhere
  interval_in_sec: -1
"""

CANNOT_WORK_WARNINGS = """warning: http_port 70000 is not a port (1..65535): the service would not listen
warning: chain_monitoring.interval_in_sec -1 is not a period: the spool files are written every 5 s
warning: chain_monitoring.spool_directory {dir}/nowhere does not exist: the spool files go to /var/lib/check_mk_agent/spool
warning: log file {dir}/quorvel.yml/quorvel.log cannot be written ({dir}/quorvel.yml is not a directory): its records would be lost
"""

SEVERAL_PROBLEMS = """http_port: {port}
logging:
  default_level: trace
  stdout_level: trace
  colour: blue
  log_files:
    - filename: {dir}/logs/nested/quorvel.log
      size_limit_in_mb: [5]
chain_monitoring:
  spool_directory: {dir}/spool
limits:
  max_pushes_in_flight: -1
allowed_networks: [10.0.0.0/33]
websocket_ping_interval_in_sec: -5
http_port: {port}
"""

SEVERAL_PROBLEMS_REPORT = """failed to read configuration from {config}: unmarshalling error: yaml: decoding errors:
  line 5: logging.colour: unknown key
  line 8: logging.log_files[0].size_limit_in_mb: expected an integer, found a sequence
  line 12: limits.max_pushes_in_flight: must not be negative
  line 13: allowed_networks[0]: invalid network "10.0.0.0/33"
  line 14: websocket_ping_interval_in_sec: must be from 0 to 86400
  line 15: http_port: repeated key (first given on line 1)
"""

# The uplink's password file is read at start: one that cannot be read ends it.
NO_PASSWORD = GOOD + """mqtt_uplink:
  broker_url: mqtt://127.0.0.1:1
  password_file: {dir}/missing-password
"""

# A port beyond 65535 that a 16-bit number would wrap into a valid one (81419 is 15883 + 65536).
WRAPPING_BROKER_PORT = GOOD + """mqtt_uplink:
  broker_url: mqtt://127.0.0.1:81419
"""

WRAPPING_BROKER_PORT_REPORT = """failed to read configuration from {config}: unmarshalling error: yaml: decoding errors:
  line 11: mqtt_uplink.broker_url: port must be from 1 to 65535
"""


def tls_uplink(**files):
    """An mqtts:// uplink with files that do not exist; the start reads each before anything else."""
    return GOOD + "mqtt_uplink:\n  broker_url: mqtts://127.0.0.1:1\n" + "".join(
        "  %s: {dir}/%s\n" % (key, name) for key, name in files.items())


# Values that work otherwise than one may expect: warnings, the start does what they say.
SURPRISING = GOOD.replace("http_port: {port}", "http_port: 0").replace(
    "quorvel.log\n", "quorvel.log\n      size_limit_in_mb: -1\n")

SURPRISING_WARNINGS = """warning: log file {dir}/logs/nested/quorvel.log takes no record: size_limit_in_mb -1 is negative; its records count as lost
warning: http_port 0: the service listens on a free port that the system chooses at start, and logs it
"""


def built_with_thread_sanitizer():
    with open(BINARY, "rb") as binary:
        return b"__tsan_init" in binary.read()


# The thread sanitizer's runtime makes and removes a file of its own in TMPDIR at every start: then only
# what TMPDIR holds is compared, not its time.
TSAN = built_with_thread_sanitizer()


class Folder:
    """The test's folder: the configuration file, an empty spool directory and an empty TMPDIR."""

    def __init__(self, config_text, test):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-check-")
        test.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        # Held bound until the test ends: no other test can take it meanwhile, and a check that tried to
        # listen there would fail to.
        self.port = refusing_port(test)
        self.config = os.path.join(self.dir, "quorvel.yml")
        with open(self.config, "w") as f:
            f.write(config_text.format(port=self.port, dir=self.dir))
        os.mkdir(os.path.join(self.dir, "spool"))
        os.mkdir(os.path.join(self.dir, "tmp"))

    def snapshot(self):
        """Every entry with its kind, size and modification time: a file made and removed again still
        changes its directory's time."""
        entries = {}
        for parent, directories, files in os.walk(self.dir):
            for name in [""] + directories + files:
                path = os.path.join(parent, name)
                info = os.lstat(path)
                relative = os.path.relpath(path, self.dir)
                mtime = None if TSAN and relative == "tmp" else info.st_mtime_ns
                entries[relative] = (info.st_mode, info.st_size, mtime)
        return entries

    def run(self, args, env_changes):
        env = dict(os.environ, TMPDIR=os.path.join(self.dir, "tmp"), **IDENTITY)
        for key, value in env_changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return subprocess.run(COMMAND + args, env=env, cwd=self.dir, capture_output=True, text=True, timeout=15)


def nobody_listens(port):
    """Nobody accepts a connection on the port, on either loopback address."""
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            if probe.connect_ex((address, port)) == 0:
                return False
    return True


def unescape(value):
    """A quoted value of a key=value record as it was logged."""
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), value)


class ConfigCheck(unittest.TestCase):
    def check(self, config_text, env_changes=None, config_name="quorvel.yml"):
        """Runs the check in a fresh folder; it must leave the folder as it was and the port free."""
        folder = Folder(config_text, self)
        before = folder.snapshot()
        result = folder.run(["-config", os.path.join(folder.dir, config_name), "-check"], env_changes or {})
        self.assertEqual(folder.snapshot(), before, result.stdout + result.stderr)
        self.assertTrue(nobody_listens(folder.port))
        return result, folder

    def test_outcomes(self):
        cases = [
            # name, configuration, environment changes, status, standard output, standard error
            ("good", GOOD, {}, 0, "configuration ok\n", ""),
            ("optional and empty variables", GOOD, {"MIVO_RSU_QVR_SUBTYPE": None, "MIVO_RSU_NR": ""}, 0,
             "configuration ok\n", ""),
            ("level words the start replaces", LEVEL_WORDS, {}, 0, "configuration ok\n",
             "warning: failed to parse stdout loglevel verbose, using error level\n"
             "warning: failed to parse loglevel loud for {dir}/logs/nested/quorvel.log\n"),
            ("values that cannot work", CANNOT_WORK, {}, 0, "configuration ok\n", CANNOT_WORK_WARNINGS),
            ("several problems", SEVERAL_PROBLEMS, {}, 1, "", SEVERAL_PROBLEMS_REPORT),
            ("missing number", GOOD, {"MIVO_RSU_NR": None}, 1, "", "No MIVO_RSU_NR defined\n"),
            ("unreadable uplink password", NO_PASSWORD, {}, 1, "", "failed to set up the mqtt uplink: open "
             "{dir}/missing-password: no such file or directory\n"),
            ("wrapping broker port", WRAPPING_BROKER_PORT, {}, 1, "", WRAPPING_BROKER_PORT_REPORT),
            ("missing ca file", tls_uplink(ca_file="ca.pem"), {}, 1, "",
             "failed to set up the mqtt uplink: ca_file: open {dir}/ca.pem: no such file or directory\n"),
            ("missing cert file", tls_uplink(cert_file="unit.pem", key_file="quorvel.yml"), {}, 1, "",
             "failed to set up the mqtt uplink: cert_file: open {dir}/unit.pem: no such file or directory\n"),
            ("missing key file", tls_uplink(cert_file="quorvel.yml", key_file="unit.key"), {}, 1, "",
             "failed to set up the mqtt uplink: key_file: open {dir}/unit.key: no such file or directory\n"),
            ("values that work otherwise than written", SURPRISING, {}, 0, "configuration ok\n",
             SURPRISING_WARNINGS),
            ("warnings beside problems", CANNOT_WORK, {"MIVO_RSU_NR": None}, 1, "",
             CANNOT_WORK_WARNINGS + "No MIVO_RSU_NR defined\n"),
            ("problems and both variables missing", SEVERAL_PROBLEMS,
             {"MIVO_RSU_NR": None, "MIVO_RSU_QVR_TYPE": None}, 1, "",
             SEVERAL_PROBLEMS_REPORT + "No MIVO_RSU_QVR_TYPE defined\nNo MIVO_RSU_NR defined\n"),
        ]
        for name, config_text, env_changes, status, stdout, stderr in cases:
            with self.subTest(name):
                result, folder = self.check(config_text, env_changes)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (status, stdout, stderr.format(config=folder.config, dir=folder.dir)))

    def test_missing_file(self):
        result, folder = self.check(GOOD, config_name="missing.yml")
        missing = os.path.join(folder.dir, "missing.yml")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "failed to read configuration from %s: open %s: no such file or directory\n"
                          % (missing, missing)))

    def test_problem_in_the_words_of_the_start(self):
        # The start ends at its first problem with one record; the check reports it in the same words.
        for name, config_text, env_changes, level in [
            ("file", SEVERAL_PROBLEMS, {}, "panic"),
            ("identity", GOOD, {"MIVO_RSU_NR": None}, "fatal"),
            ("uplink", NO_PASSWORD, {}, "panic"),
            ("uplink tls file", tls_uplink(ca_file="ca.pem"), {}, "panic"),
        ]:
            with self.subTest(name):
                check, folder = self.check(config_text, env_changes)
                start = folder.run(["-config", folder.config], env_changes)
                self.assertNotEqual(start.returncode, 0)
                record = re.search(r'level=%s msg="([^"]*)"(?: error="((?:[^"\\]|\\.)*)")?' % level,
                                   start.stdout + start.stderr)
                self.assertIsNotNone(record, start.stdout + start.stderr)
                words = record.group(1) + (": " + unescape(record.group(2)) if record.group(2) else "")
                self.assertEqual(check.stderr, words + "\n")


class StartAsTheCheckSays(unittest.TestCase):
    """What the check warns of, the start does, and says so."""

    def test_port_0_and_a_log_file_that_takes_no_record(self):
        service = Service("http_port: 0\n"
                          "logging:\n  default_level: info\n  stdout_level: info\n  log_files:\n"
                          "    - filename: {dir}/none.log\n      size_limit_in_mb: -1\n"
                          "    - filename: {dir}/kept.log\n",
                          wait_for_port=False)
        self.addCleanup(service.stop)
        listening = service.wait_for_output(r'msg="HTTP interface listening on port (\d+), chosen by the system"')
        self.assertIsNotNone(listening, service.output())
        port = int(listening.group(1))
        self.assertNotEqual(port, 0)
        self.assertIn('msg="HTTP interface starting on port 0"', service.output())  # the record as it was
        self.assertEqual(request(port, "GET", "/livez").status, 200)

        none_log = os.path.join(service.dir.name, "none.log")
        warning = "log file %s takes no record: size_limit_in_mb -1 is negative; its records count as lost" % none_log
        self.assertEqual(service.output().count('level=warning msg="%s"' % warning), 1, service.output())
        with open(os.path.join(service.dir.name, "kept.log")) as kept:
            self.assertIn(warning, kept.read())  # the other files have it too
        self.assertFalse(os.path.exists(none_log))

        def lost_and_failing():
            metrics = request(port, "GET", "/metrics").body.decode()
            lost = re.search(r'^quorvel_log_records_lost_total\{file="%s"\} (\S+)$' % re.escape(none_log), metrics,
                             re.M)
            failing = re.search(r'^quorvel_log_file_failing\{file="%s"\} (\S+)$' % re.escape(none_log), metrics,
                                re.M)
            return (float(lost.group(1)), float(failing.group(1))) if lost and failing else None

        # The start's records so far (at least the warning and the listening record) are lost for it.
        self.assertTrue(wait_until(lambda: lost_and_failing() and lost_and_failing()[0] >= 2))
        self.assertEqual(lost_and_failing()[1], 0)


if __name__ == "__main__":
    unittest.main()
