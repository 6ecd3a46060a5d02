#!/usr/bin/env python3
"""halvex-recv finding streams through a real avahi-daemon (private bus from
scripts/avahi-env.sh), advertised with avahi-publish-service. Exits 77
(skipped) when no daemon can be had here."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from receivers_test import VALID, Server, summary  # noqa: E402

TOOL = os.environ["HALVEX_RECV"]
AVAHI_ENV = os.environ["HALVEX_AVAHI_ENV"]
SKIP = 77
ENV = dict(os.environ)


def recv(*args, env=None):
    return subprocess.run([TOOL, *args], capture_output=True, timeout=30, env=env or ENV)


class Published:
    """One avahi-publish-service advertisement for the lifetime of the block."""

    def __init__(self, name, port, txt):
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
        # The raw name, quote and UTF-8 included, is the instance name.
        name = 'Recv "Bay" %d \u00e9' % os.getpid()
        with Server(VALID) as srv, Published(name, srv.port, ["v=1", "w=1920", "h=1080", "cs=rec2100pq"]):
            listed = recv("--list", "--timeout", "2")
            self.assertEqual(listed.returncode, 0, listed.stderr)
            line = [l for l in listed.stdout.decode().splitlines() if l.endswith(" name=" + name)]
            self.assertEqual(len(line), 1, listed.stdout)
            self.assertIn("port=%d v=1 w=1920 h=1080 cs=rec2100pq" % srv.port, line[0])

            r = recv("--name", name, "-q", "--timeout", "5")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(summary(r.stdout)["frames"], "3")
            self.assertIn("found '%s'" % name, r.stderr.decode())

    def test_missing_name(self):
        start = time.monotonic()
        r = recv("--name", "No Such Stream %d" % os.getpid(), "--timeout", "1")
        self.assertEqual(r.returncode, 3)
        self.assertIn("no stream named 'No Such Stream", r.stderr.decode())
        self.assertLess(time.monotonic() - start, 20)  # bounded by the timeout, not hanging

    def test_without_a_daemon(self):
        env = dict(ENV, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        for args in (["--list", "--timeout", "1"], ["--name", "x", "--timeout", "1"]):
            with self.subTest(args[0]):
                r = recv(*args, env=env)
                self.assertEqual(r.returncode, 3)
                self.assertIn("is avahi-daemon running?", r.stderr.decode())


def main():
    work = tempfile.mkdtemp(prefix="recv-dnssd-")
    subprocess.run([AVAHI_ENV, "start", work], check=True, timeout=120)
    try:
        unavailable = os.path.join(work, "unavailable")
        if os.path.exists(unavailable):
            with open(unavailable) as f:
                print("skipped: " + f.read().strip())
            return SKIP
        ENV["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(work, "bus")
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        subprocess.run([AVAHI_ENV, "stop", work], timeout=120)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
