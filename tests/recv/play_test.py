#!/usr/bin/env python3
"""halvex-play as a user meets it: its help, the folders it makes and
leaves, and its port whatever is planted as the plug-in's log (checked by
receiving from that port with halvex-recv)."""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

PLAY = os.environ["HALVEX_PLAY"]
RECV = os.environ["HALVEX_RECV"]
TIMEOUT = 60


class Play:
    """A halvex-play run in its own TMPDIR; port() waits for the line that
    names the port."""

    def __init__(self, tmp, *args, env=None):
        self.proc = subprocess.Popen([PLAY, "--size", "160x90", "--quiet", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=dict(env or os.environ, TMPDIR=tmp), text=True)
        self.lines = []

    def port(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            if "streaming on port " in line:
                return int(line.split("streaming on port ")[1].split()[0])
        raise AssertionError("no port: " + "".join(self.lines) + self.finish()[1])

    def finish(self, sig=None):
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=TIMEOUT)
        self.lines.append(out)
        return self.proc.returncode, err


def receive(port):
    return subprocess.run([RECV, "127.0.0.1:%d" % port, "--frames", "3", "-q"], capture_output=True, text=True,
                          timeout=TIMEOUT)


class PlayTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="play-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_help_on_stdout_names_the_bundle(self):
        r = subprocess.run([PLAY, "--help"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "")
        self.assertTrue(r.stdout.startswith("usage: halvex-play"), r.stdout)
        # Run from the build, the build's bundle, by its path.
        self.assertRegex(r.stdout, r"else /\S*/Halvex\.ofx\.bundle/Contents/\S+/Halvex\.ofx\n")
        env = dict(os.environ, HALVEX_BUNDLE="/elsewhere/Halvex.ofx")
        r = subprocess.run([PLAY, "--help"], capture_output=True, text=True, timeout=TIMEOUT, env=env)
        self.assertIn("else /elsewhere/Halvex.ofx\n", r.stdout)

    def test_colour_space_by_name(self):
        p = Play(self.tmp, "--colorspace", "2", "--duration", "0.2")
        rc, err = p.finish()
        self.assertEqual(rc, 0, err)
        self.assertIn("colorspace rec2100hlg,", "".join(p.lines))
        r = subprocess.run([PLAY, "--colorspace", "srgb"], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 2)
        self.assertIn("bad value for --colorspace: srgb", r.stderr)

    def test_private_folder_is_0700_and_gone_after_any_end(self):
        ends = [("normal end", ["--duration", "30"], None),
                ("SIGINT", ["--duration", "30"], signal.SIGINT),
                ("SIGTERM", ["--duration", "30"], signal.SIGTERM),
                ("SIGHUP", ["--duration", "30"], signal.SIGHUP)]
        for what, args, sig in ends:
            with self.subTest(what):
                tmp = tempfile.mkdtemp(dir=self.tmp)
                p = Play(tmp, *(["--duration", "1"] if sig is None else args))
                p.port()
                homes = os.listdir(tmp)
                self.assertEqual(len(homes), 1, homes)
                home = os.path.join(tmp, homes[0])
                for sub in ("", ".local", ".local/state", ".local/state/halvex"):
                    mode = stat.S_IMODE(os.stat(os.path.join(home, sub)).st_mode)
                    self.assertEqual(mode, 0o700, "%s is %o" % (sub or "the private home", mode))
                rc, err = p.finish(sig)
                self.assertEqual(rc, 0, err)
                self.assertEqual(os.listdir(tmp), [], "left behind")
        # A run that fails to load its bundle leaves nothing either.
        tmp = tempfile.mkdtemp(dir=self.tmp)
        r = subprocess.run([PLAY, "--bundle", "/nonexistent/Halvex.ofx"], capture_output=True, text=True,
                           timeout=TIMEOUT, env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot load /nonexistent/Halvex.ofx", r.stderr)
        self.assertEqual(os.listdir(tmp), [])

    def test_log_folders_it_makes_are_0700(self):
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        p = Play(self.tmp, "--keep-home", "--duration", "0.5", env=dict(os.environ, HOME=home, XDG_STATE_HOME=""))
        p.port()
        rc, err = p.finish()
        self.assertEqual(rc, 0, err)
        for sub in (".local", ".local/state", ".local/state/halvex"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(home, sub)).st_mode), 0o700, sub)

    def test_port_whatever_is_planted_as_the_log(self):
        def fifo(path):
            os.mkfifo(path)

        def folder(path):
            os.mkdir(path)

        def link(path):
            os.symlink(os.path.join(self.tmp, "elsewhere.log"), path)

        for what, plant in (("FIFO", fifo), ("folder", folder), ("symlink", link)):
            with self.subTest(what):
                home = tempfile.mkdtemp(dir=self.tmp)
                logdir = os.path.join(home, ".local/state/halvex")
                os.makedirs(logdir, mode=0o700)
                plant(os.path.join(logdir, "HalvexOFX.log"))
                p = Play(self.tmp, "--keep-home", "--duration", "30", env=dict(os.environ, HOME=home))
                port = p.port()
                r = receive(port)
                rc, err = p.finish(signal.SIGTERM)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("frames=3 ", r.stdout)
                self.assertEqual(rc, 0, err)
                self.assertNotIn("terminate called", err)
                self.assertIn("not a regular file", err)  # said once, not per frame
                self.assertEqual(err.count("not a regular file"), 1, err)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "elsewhere.log")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
