"""Builds the Debian package with cpack into a temporary folder and checks it: its control data and
contents, the unit against the shipped configuration, the unpacked binary serving from a scratch root,
and (as root, inside a throwaway overlay of this machine) a real dpkg install, a run as the service's
user that sees the file system read-only as the unit does but for the paths it names, and removal and
purge."""

import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))
from harness import Client, free_port  # noqa: E402

BUILD_DIR = os.environ.get("QUORVEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
CPACK = os.environ.get("QUORVEL_CPACK", "cpack")
VERSION = os.environ.get("QUORVEL_VERSION")
SCRATCH_ROOT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scratch_root.sh")
IDENTITY = {"MIVO_RSU_NR": "1234", "MIVO_RSU_QVR_TYPE": "tx", "MIVO_RSU_QVR_SUBTYPE": "tx-2"}

UNIT = "/lib/systemd/system/quorvel.service"
CONFIG = "/etc/mivo/quorvel.yml"
ENVIRONMENT_FILE = "/etc/default/quorvel"

# Files at their places, with their modes; every entry of the package belongs to root.
EXPECTED_FILES = [
    ("/usr/bin/quorvel", "-rwxr-xr-x"),
    (CONFIG, "-rw-r--r--"),
    (ENVIRONMENT_FILE, "-rw-r--r--"),
    (UNIT, "-rw-r--r--"),
    ("/usr/share/man/man8/quorvel.8.gz", "-rw-r--r--"),
    ("/usr/share/doc/quorvel/copyright", "-rw-r--r--"),
    ("/usr/share/doc/quorvel/changelog.gz", "-rw-r--r--"),
    ("/usr/share/quorvel/dashboard/dashboard.html", "-rw-r--r--"),
]


def run(argv, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed with %d:\n%s%s" % (" ".join(argv), result.returncode, result.stdout,
                                                         result.stderr))
    return result.stdout


def parse_unit(text):
    """Unit settings as {key: [values in order]}; sections are not told apart (no key repeats across them)."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, value = line.split("=", 1)
        settings.setdefault(key, []).append(value)
    return settings


def unit_environment(settings):
    return dict(item.split("=", 1) for value in settings.get("Environment", []) for item in value.split())


def writable_paths(settings):
    """What a unit with ProtectSystem=strict may write: its logs directories and ReadWritePaths."""
    logs = ["/var/log/" + name for value in settings.get("LogsDirectory", []) for name in value.split()]
    return logs + [path.lstrip("-") for value in settings.get("ReadWritePaths", []) for path in value.split()]


def config_value(text, key):
    """One scalar of the shipped configuration (flat enough for a pattern; its keys are unique)."""
    match = re.search(r"^\s*(?:- )?%s:\s*(\S+)\s*$" % re.escape(key), text, re.MULTILINE)
    if not match:
        raise AssertionError("no %s in the shipped configuration" % key)
    return match.group(1)


def with_port(config_text, port):
    changed, count = re.subn(r"^http_port:.*$", "http_port: %d" % port, config_text, flags=re.MULTILINE)
    if count != 1:
        raise AssertionError("the shipped configuration has no top-level http_port")
    return changed


def inside(path, directory):
    return os.path.commonpath([path, directory]) == directory


def wait_for(predicate, what, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def wait_listening(process, port, timeout):
    def listening():
        if process.poll() is not None:
            raise AssertionError("the service ended early with status %s" % process.returncode)
        try:
            Client(port, timeout=1).close()
            return True
        except OSError:
            return False

    wait_for(listening, "the service to listen on port %d" % port, timeout)


def check_running_service(test, process, port, config_text, in_root, startup_timeout=60):
    """The service answers /livez, rewrites its spool file through TMPDIR, logs its start to the log file
    of the configuration, and ends with status 0 on SIGTERM. in_root maps a path of the service's root
    to one readable here."""
    wait_listening(process, port, startup_timeout)
    with Client(port) as client:
        test.assertEqual(client.request("GET", "/livez").status, 200)

    spool_file = in_root(os.path.join(config_value(config_text, "spool_directory"), "quorvel.txt"))
    test.assertTrue(wait_for(lambda: read_text(spool_file).startswith("<<<vx_generic_metrics>>>\n"),
                             "the spool file %s" % spool_file, 30))
    log_file = in_root(config_value(config_text, "filename"))
    test.assertTrue(wait_for(lambda: "Started quorvel on RSU TX 1234 (TX-2)" in read_text(log_file),
                             "the start record in %s" % log_file, 30))

    process.send_signal(signal.SIGTERM)
    test.assertEqual(process.wait(timeout=30), 0)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        binary = os.path.join(BUILD_DIR, "quorvel")
        if not os.path.exists(binary):
            raise AssertionError("build the quorvel target first: %s is missing" % binary)
        cls.tmp = tempfile.TemporaryDirectory(prefix="quorvel-package-")
        out = os.path.join(cls.tmp.name, "out")
        run([CPACK, "-G", "DEB", "-B", out], cwd=BUILD_DIR)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        if len(debs) != 1:
            raise AssertionError("cpack made %s" % debs)
        cls.deb_name = debs[0]
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp.name, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.control = os.path.join(cls.tmp.name, "control")
        run(["dpkg-deb", "-e", cls.deb, cls.control])
        with open(os.path.join(cls.root, UNIT.lstrip("/"))) as f:
            cls.unit = parse_unit(f.read())
        with open(os.path.join(cls.root, CONFIG.lstrip("/"))) as f:
            cls.config_text = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def in_package(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).strip()

    def test_control_data_and_contents(self):
        package, version, architecture = self.field("Package"), self.field("Version"), self.field("Architecture")
        self.assertEqual(package, "quorvel")
        if VERSION:
            self.assertEqual(version, VERSION)
        self.assertEqual(self.deb_name, "%s_%s_%s.deb" % (package, version, architecture))

        # dpkg-shlibdeps ran: the package of every library the binary itself needs is a dependency (the
        # libraries those need in turn come with their own packages' dependencies).
        depends = {re.split(r"[ (]", item.strip())[0] for item in self.field("Depends").split(",")}
        self.assertIn("adduser", depends)
        binary = self.in_package("/usr/bin/quorvel")
        needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run(["readelf", "-d", binary])))
        self.assertIn("libc.so.6", needed)
        for name, library in re.findall(r"^\s*(\S+) => (\S+) \(", run(["ldd", binary]), re.MULTILINE):
            if name not in needed:
                continue
            owners = self.owning_packages(library)
            self.assertTrue(owners & depends, "%s (from %s) not in Depends: %s" % (library, owners, depends))
        # Not linked but opened by the MQTT uplink on its first connect, out of dpkg-shlibdeps' sight.
        self.assertNotIn("libmosquitto.so.1", needed)
        self.assertIn("libmosquitto1", depends)

        listing = {}
        for line in run(["dpkg-deb", "-c", self.deb]).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            listing[path[1:].rstrip("/") or "/"] = (mode, owner)
        for path, mode in EXPECTED_FILES:
            with self.subTest(path=path):
                self.assertEqual(listing.get(path, ("missing",))[0], mode)
        self.assertEqual({owner for _mode, owner in listing.values()}, {"root/root"})
        self.assertFalse([p for p in listing if p.startswith(("/usr/local", "/home", "/root", "/tmp", "/work"))])

        # Everything under /etc is a conffile, so that dpkg keeps an administrator's edits.
        with open(os.path.join(self.control, "conffiles")) as f:
            conffiles = set(f.read().split())
        etc_files = {p for p, (mode, _o) in listing.items() if p.startswith("/etc/") and mode.startswith("-")}
        self.assertEqual(conffiles, etc_files)

        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                run(["sh", "-n", path])

        with gzip.open(self.in_package("/usr/share/man/man8/quorvel.8.gz"), "rt") as f:
            man_page = f.read()
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "SIGNALS", "EXIT STATUS"):
            self.assertRegex(man_page, r"(?m)^\.SH \"?%s\"?$" % section)
        if shutil.which("groff"):
            rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=man_page, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))

    def test_changelog_and_copyright_name_the_maintainer(self):
        maintainer, version = self.field("Maintainer"), self.field("Version")
        with gzip.open(self.in_package("/usr/share/doc/quorvel/changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertRegex(changelog, r"^quorvel \(%s\) unstable; urgency=medium\n" % re.escape(version))
        self.assertEqual(re.search(r"(?m)^ -- (.*)  \S", changelog).group(1), maintainer)
        with open(self.in_package("/usr/share/doc/quorvel/copyright")) as f:
            copyright_file = f.read()
        self.assertIn("\nUpstream-Contact: %s\n" % maintainer, copyright_file)

    def test_lintian_reports_nothing(self):
        # Every tag down to the pedantic ones counts, but overridden ones (the package's own overrides file
        # says why).
        if not shutil.which("lintian"):
            raise AssertionError("lintian is missing: run scripts/install-deps")
        result = subprocess.run(["lintian", "--display-info", "--pedantic", "--fail-on", "error,warning", self.deb],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.splitlines(), [])

    def owning_packages(self, library):
        """Debian packages that ship a library path (tried as found and with /usr merged or not)."""
        real = os.path.realpath(library)
        candidates = {library, real}
        for path in list(candidates):
            candidates.add(path[4:] if path.startswith("/usr/") else "/usr" + path)
        owners = set()
        for path in candidates:
            result = subprocess.run(["dpkg-query", "-S", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
            for line in result.stdout.splitlines():
                owners.update(name.strip().split(":")[0] for name in line.split(": ")[0].split(","))
        return owners

    def test_unit_fits_shipped_configuration(self):
        unit = self.unit
        self.assertEqual(unit["ExecStart"], ["/usr/bin/quorvel -config %s" % CONFIG])
        self.assertEqual(unit["ExecStartPre"], ["-/usr/bin/quorvel -config %s -check" % CONFIG])
        self.assertEqual(unit["ExecReload"], ["/bin/kill -HUP $MAINPID"])
        self.assertEqual(unit["EnvironmentFile"], [ENVIRONMENT_FILE])
        with open(self.in_package(ENVIRONMENT_FILE)) as f:
            environment_file = f.read()
        for name in IDENTITY:
            self.assertIn(name, environment_file)
        self.assertEqual(unit["KillSignal"], ["SIGTERM"])
        # Above the 10 s that the shutdown gives requests in progress.
        self.assertGreater(int(unit["TimeoutStopSec"][0].rstrip("s")), 10)
        self.assertEqual(unit["Restart"], ["on-failure"])
        # The service tells systemd when it is ready and pings its watchdog (a hung loop is restarted).
        self.assertEqual(unit["Type"], ["notify"])
        self.assertEqual(unit["NotifyAccess"], ["main"])
        self.assertGreater(int(unit["WatchdogSec"][0].rstrip("s")), 0)
        self.assertGreaterEqual(int(unit["LimitNOFILE"][0]), 10000 + 1024)
        self.assertIn("network-online.target", unit["After"][0].split())
        self.assertIn("network-online.target", unit["Wants"][0].split())
        self.assertEqual(unit["ProtectSystem"], ["strict"])
        self.assertEqual(unit["User"], ["quorvel"])

        # With a read-only file system around it, the service may write only where the unit allows: the
        # log file under LogsDirectory, the spool directory under ReadWritePaths. The spool file is renamed
        # from TMPDIR, and rename(2) does not cross the mount point that ReadWritePaths makes.
        writable = writable_paths(unit)
        spool = config_value(self.config_text, "spool_directory")
        self.assertIn(spool, writable)
        self.assertTrue(inside(unit_environment(unit)["TMPDIR"], spool))
        log_file = config_value(self.config_text, "filename")
        self.assertTrue(any(inside(log_file, directory) for directory in writable), (log_file, writable))

        if shutil.which("systemd-analyze"):
            # verify needs the executable at the unit's paths; the copy names the unpacked one instead.
            copy = os.path.join(self.tmp.name, "quorvel.service")
            with open(self.in_package(UNIT)) as f, open(copy, "w") as out:
                out.write(f.read().replace("/usr/bin/quorvel ", "%s " % self.in_package("/usr/bin/quorvel")))
            env = dict(os.environ, MANPATH=self.in_package("/usr/share/man"), SYSTEMD_LOG_COLOR="0")
            verified = subprocess.run(["systemd-analyze", "verify", copy], env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual((verified.returncode, verified.stdout), (0, ""))
            security = subprocess.run(["systemd-analyze", "security", "--offline=yes", copy], env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
            self.assertIsNotNone(exposure, security.stdout)
            self.assertLessEqual(float(exposure.group(1)), 2.0, security.stdout)

    def test_unpacked_binary_serves(self):
        # The shipped configuration and the unit's TMPDIR, with their paths moved into a scratch root and
        # a free port; the spool directory and TMPDIR are made beforehand, as postinst makes them.
        scratch = tempfile.mkdtemp(prefix="scratch-", dir=self.tmp.name)

        def in_root(path):
            return os.path.join(scratch, path.lstrip("/"))

        for key in ("filename", "spool_directory"):
            self.assertTrue(config_value(self.config_text, key).startswith("/var/"), "%s moves with /var" % key)
        port = free_port()
        config_text = with_port(self.config_text, port).replace("/var/", in_root("/var/"))
        config = in_root("/run/quorvel.yml")
        tmpdir = in_root(unit_environment(self.unit)["TMPDIR"])
        os.makedirs(os.path.dirname(config))
        # A spool directory that does not exist would leave the service on the machine's own.
        os.makedirs(in_root(config_value(self.config_text, "spool_directory")))
        os.makedirs(tmpdir, exist_ok=True)
        with open(config, "w") as f:
            f.write(config_text)
        env = dict(IDENTITY, PATH=os.environ.get("PATH", "/usr/bin:/bin"), TMPDIR=tmpdir)
        output_path = os.path.join(scratch, "output")
        with open(output_path, "w") as output:
            process = subprocess.Popen([self.in_package("/usr/bin/quorvel"), "-config", config], env=env,
                                       cwd=scratch, stdout=output, stderr=subprocess.STDOUT)
        try:
            check_running_service(self, process, port, self.config_text, in_root)
        except AssertionError as error:
            raise AssertionError("%s\n--- quorvel:\n%s" % (error, read_text(output_path))) from None
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()

    def test_install_run_and_purge_in_scratch_root(self):
        reason = self.scratch_root_unavailable()
        if reason:
            self.skipTest(reason)
        work = tempfile.mkdtemp(prefix="overlay-", dir=self.tmp.name)
        port = free_port()
        config = os.path.join(work, "quorvel.yml")
        with open(config, "w") as f:
            f.write(with_port(self.config_text, port))
        env = dict(os.environ, TMPDIR=unit_environment(self.unit)["TMPDIR"], **IDENTITY)
        output_path = os.path.join(work, "output")
        with open(output_path, "w") as output:
            script = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", SCRATCH_ROOT_SCRIPT,
                                       work, self.deb, config] + writable_paths(self.unit),
                                      env=env, stdout=output, stderr=subprocess.STDOUT)
        pid_file = os.path.join(work, "service.pid")
        service = None
        try:
            def service_started():
                if script.poll() is not None:
                    raise AssertionError("scratch_root.sh ended early with status %d" % script.returncode)
                return read_text(pid_file).strip()

            pid = int(wait_for(service_started, "dpkg -i and the service start", 180))
            service = ServiceByPid(pid, os.path.join(work, "service.status"))
            # Listening means the process has become quorvel, chrooted: its root is the scratch root.
            wait_listening(service, port, 60)

            def in_root(path):
                return "/proc/%d/root/%s" % (pid, path.lstrip("/"))

            status = run(["dpkg-query", "--admindir", in_root("/var/lib/dpkg"), "-W",
                          "-f", "${Status}\n${Conffiles}\n", "quorvel"])
            self.assertTrue(status.startswith("install ok installed\n"), status)
            self.assertEqual(set(re.findall(r"^ (\S+) [0-9a-f]{32}$", status, re.MULTILINE)),
                             {CONFIG, ENVIRONMENT_FILE})
            self.assertTrue(os.path.islink(in_root("/etc/systemd/system/multi-user.target.wants/quorvel.service")))
            passwd = read_text(in_root("/etc/passwd"))
            user = re.search(r"^quorvel:x:(\d+):\d+:[^:]*:[^:]*:(\S+)$", passwd, re.MULTILINE)
            self.assertTrue(user, "no quorvel user")
            self.assertEqual(user.group(2), "/usr/sbin/nologin")
            # The service runs as that user, in the directories postinst prepared.
            self.assertRegex(read_text("/proc/%d/status" % pid), r"(?m)^Uid:\t%s\t" % user.group(1))
            check_running_service(self, service, port, self.config_text, in_root)
            self.assertEqual(script.wait(timeout=180), 0, read_text(output_path))
        except AssertionError as error:
            raise AssertionError("%s\n--- scratch_root.sh:\n%s" % (error, read_text(output_path))) from None
        finally:
            if service is not None and service.poll() is None:
                service.kill()
            if script.poll() is None:
                script.wait(timeout=180)

        report = dict(((phase, path), state) for phase, path, state in
                      re.findall(r"^(removed|purged) (\S+) (present|absent)$", read_text(output_path), re.MULTILINE))
        expected = [
            # path, after dpkg --remove, after dpkg --purge
            ("/usr/bin/quorvel", "absent", "absent"),
            (CONFIG, "present", "absent"),
            ("/var/log/mivo/quorvel", "present", "absent"),
            ("/var/lib/check_mk_agent/spool/quorvel.txt", "absent", "absent"),
            ("/var/lib/check_mk_agent/spool/.quorvel", "absent", "absent"),
            ("/etc/systemd/system/multi-user.target.wants/quorvel.service", "present", "absent"),
            ("user:quorvel", "present", "present"),
        ]
        for path, removed, purged in expected:
            with self.subTest(path=path):
                self.assertEqual((report.get(("removed", path)), report.get(("purged", path))), (removed, purged))

    def scratch_root_unavailable(self):
        if os.geteuid() != 0:
            return "needs root for a private mount namespace"
        for tool in ("unshare", "chroot", "setpriv", "dpkg"):
            if not shutil.which(tool):
                return tool + " is missing"
        probe_dir = tempfile.mkdtemp(prefix="probe-", dir=self.tmp.name)
        probe = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs "$0" && mkdir "$0/u" "$0/w" "$0/m" && '
             'mount -t overlay overlay -o "lowerdir=/,upperdir=$0/u,workdir=$0/w" "$0/m"', probe_dir],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if probe.returncode != 0:
            return "no overlay in a private mount namespace here: " + probe.stdout.strip()
        return None


class ServiceByPid:
    """What check_running_service needs of a process that is not a child of this one: scratch_root.sh
    waits for it and writes its exit status to a file."""

    def __init__(self, pid, status_file):
        self.pid = pid
        self.status_file = status_file
        self.returncode = None

    def poll(self):
        if self.returncode is None:
            status = read_text(self.status_file).strip()
            if status:
                self.returncode = int(status)
        return self.returncode

    def send_signal(self, signum):
        os.kill(self.pid, signum)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def wait(self, timeout):
        wait_for(lambda: self.poll() is not None, "process %d to end" % self.pid, timeout)
        return self.returncode
