#!/usr/bin/env python3
"""halvex-recv finding streams through a real avahi-daemon of this run's own
(scripts/avahi-env.sh start-private), advertised with avahi-publish-service,
and what it says when the daemon is missing. Exits 77 (skipped) when no
daemon can be had here."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from receivers_test import F1, F2, VALID, Server, hello, meta_json, summary  # noqa: E402

TOOL = os.environ["HALVEX_RECV"]
PLAY = os.environ.get("HALVEX_PLAY", "")
AVAHI_ENV = os.environ["HALVEX_AVAHI_ENV"]
SKIP = 77
ENV = dict(os.environ)
WORK = ""
UNUSED_PORT = 9  # for advertisements nobody connects to
NOT_RUNNING = ("the DNS-SD daemon is not running: start avahi-daemon, or open the stream by address HOST:PORT "
               "(DNS-SD error -65563)")


def recv(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, timeout=60, env=env or ENV)


def listed_names(text):
    return [l.partition(" name=")[2] for l in text.decode().splitlines() if l.startswith("host=")]


class Published:
    """One avahi-publish-service advertisement for the lifetime of the block."""

    def __init__(self, name, port, txt=()):
        self.proc = subprocess.Popen(["avahi-publish-service", name, "_halvex._tcp", str(port), *txt],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=ENV, text=True)
        line = self.proc.stdout.readline()
        if "Established" not in line:
            self.proc.kill()
            raise RuntimeError("avahi-publish-service: " + line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Discovery(unittest.TestCase):
    def test_list_and_connect_by_name(self):
        # The raw name, quote and UTF-8 included, is the instance name; the
        # stream calls itself the same in its hello.
        name = 'Recv "Bay" %d \u00e9' % os.getpid()
        stream = hello(meta_json(name.replace('"', '\\"'))) + F1 + F2
        with Server(stream) as srv, Published(name, srv.port, ["v=1", "w=1920", "h=1080", "cs=rec2100pq"]):
            listed = recv("--list", "--timeout", "2")
            self.assertEqual(listed.returncode, 0, listed.stderr)
            line = [l for l in listed.stdout.decode().splitlines() if l.endswith(" name=" + name)]
            self.assertEqual(len(line), 1, listed.stdout)
            self.assertRegex(line[0], r"^host=[^ ]*[^. ] port=%d v=1 w=1920 h=1080 cs=rec2100pq name=" % srv.port)
            self.assertNotIn("interface", line[0])

            r = recv("--name", name, "-q", "--timeout", "5")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(summary(r.stdout)["frames"], "2")
            err = r.stderr.decode()
            self.assertIn("found '%s'" % name, err)
            self.assertNotRegex(err, r"\.local\. port", "host shown with the root's dot")
            self.assertNotIn("calls itself", err)

    def test_name_ignores_case_and_a_different_hello_is_told(self):
        name = "Case Bay %d" % os.getpid()
        with Server(VALID) as srv, Published(name, srv.port):
            r = recv("--name", name.upper(), "-q", "--timeout", "5")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stdout)["frames"], "3")
        err = r.stderr.decode()
        self.assertIn("found '%s'" % name, err)
        # VALID's hello calls the stream "Edit Bay".
        self.assertIn("the stream found as '%s' calls itself 'Edit Bay' in its hello" % name, err)

    def test_a_miss_names_what_was_found(self):
        seen = "Seen Bay %d" % os.getpid()
        with Published(seen, UNUSED_PORT):
            start = time.monotonic()
            r = recv("--name", "No Such Stream %d" % os.getpid(), "--timeout", "1.5")
            self.assertLess(time.monotonic() - start, 20)  # bounded by the timeout, not hanging
        self.assertEqual(r.returncode, 3, r.stderr)
        err = r.stderr.decode()
        self.assertIn("no stream named 'No Such Stream %d' found within 1.5 s; found " % os.getpid(), err)
        self.assertIn("'%s'" % seen, err)

    def test_names_are_made_safe_for_the_terminal(self):
        name = "Esc \x1b[2J\x07 Bay %d" % os.getpid()
        with Published(name, UNUSED_PORT, ["cs=\x1b]0;pwned\x07"]):
            listed = recv("--list", "--timeout", "2")
            missed = recv("--name", "Nothing %d" % os.getpid(), "--timeout", "1.5")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        for out in (listed.stdout, listed.stderr, missed.stderr):
            self.assertNotIn(b"\x1b", out)
            self.assertNotIn(b"\x07", out)
        self.assertIn("Esc \\x1b[2J\\x07 Bay %d" % os.getpid(), listed_names(listed.stdout))
        self.assertIn(b"cs=\\x1b]0;pwned\\x07 ", listed.stdout)
        self.assertIn(b"'Esc \\x1b[2J\\x07 Bay", missed.stderr)

    @unittest.skipUnless(PLAY, "no halvex-play")
    def test_the_plugins_stream_by_name(self):
        # Advertised by the plug-in (in halvex-play), found by the tool, both
        # on the one dns_sd layer; the name asked for in another case.
        name = "Play Bay %d" % os.getpid()
        home = tempfile.mkdtemp(dir=WORK)
        play = subprocess.Popen([PLAY, "--size", "160x90", "--name", name, "--duration", "60", "--quiet"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(ENV, TMPDIR=home))
        try:
            r = recv("--name", name.lower(), "--frames", "3", "-q", "--timeout", "10")
        finally:
            play.terminate()
            out, err = play.communicate(timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode() + out + err)
        s = summary(r.stdout)
        self.assertEqual((s["frames"], s["width"], s["name"]), ("3", "160", name))
        self.assertIn("found '%s'" % name, r.stderr.decode())
        self.assertNotIn("calls itself", r.stderr.decode())

    def test_withdrawn_stream_is_not_listed(self):
        name = "Gone Bay %d" % os.getpid()
        with Published(name, UNUSED_PORT):
            pass
        r = recv("--list", "--timeout", "1.5")
        self.assertNotIn(name, listed_names(r.stdout))


class NothingOrNoDaemon(unittest.TestCase):
    def test_list_finds_nothing(self):
        # Only this run's streams are on its daemon, and none is left.
        r = recv("--list", "--timeout", "1")
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertIn("no _halvex._tcp stream found within 1.0 s", r.stderr.decode())
        r = recv("--name", "Anything", "--timeout", "1")
        self.assertEqual(r.returncode, 3)
        self.assertIn("no stream named 'Anything' found within 1.0 s, and no other stream either", r.stderr.decode())

    def check_not_running(self, env):
        for args in (["--list", "--timeout", "1"], ["--name", "x", "--timeout", "1"]):
            with self.subTest(args[0]):
                r = recv(*args, env=env)
                self.assertEqual(r.returncode, 3)
                err = r.stderr.decode()
                self.assertIn(NOT_RUNNING, err)
                self.assertEqual(err.count("avahi-daemon"), 1, err)
        # By address it still works.
        with Server(VALID) as srv:
            r = subprocess.run([TOOL, srv.address, "-q"], capture_output=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stdout)["frames"], "3")

    def test_without_a_bus(self):
        self.check_not_running(dict(ENV, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus"))

    def test_without_the_client_library(self):
        # libavahi-client hidden in a mount namespace of the tool's own.
        lib = subprocess.run(["sh", "-c", "ldconfig -p | awk '/libavahi-client\\.so\\.3 / {print $NF; exit}'"],
                             capture_output=True, text=True).stdout.strip()
        if not lib or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("cannot hide libavahi-client here")
        hide = ["unshare", "-m", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', os.path.realpath(lib)]
        r = subprocess.run(hide + [TOOL, "--name", "x", "--timeout", "1"], capture_output=True, timeout=60, env=ENV)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("DNS-SD is not available, libavahi-client is not installed: install libavahi-client3 and "
                      "avahi-daemon, or open the stream by address HOST:PORT (DNS-SD error -65537)", r.stderr.decode())
        with Server(VALID) as srv:
            r = subprocess.run(hide + [TOOL, srv.address, "-q"], capture_output=True, timeout=60, env=ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stdout)["frames"], "3")

    def test_with_the_daemon_stopped(self):
        subprocess.run([AVAHI_ENV, "stop-avahi", WORK], check=True, timeout=60)
        try:
            self.check_not_running(ENV)
        finally:
            subprocess.run([AVAHI_ENV, "start-avahi", WORK], check=True, timeout=60)


def main():
    global WORK
    WORK = tempfile.mkdtemp(prefix="recv-dnssd-")
    subprocess.run([AVAHI_ENV, "start-private", WORK, str(os.getpid())], check=True, timeout=120)
    try:
        unavailable = os.path.join(WORK, "unavailable")
        if os.path.exists(unavailable):
            with open(unavailable) as f:
                print("skipped: " + f.read().strip())
            return SKIP
        ENV["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(WORK, "bus")
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        subprocess.run([AVAHI_ENV, "stop", WORK], timeout=120)
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
