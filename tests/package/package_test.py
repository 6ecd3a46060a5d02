#!/usr/bin/env python3
"""The Debian package: built with CPack from this build tree, its contents
and install paths (dpkg-deb -c), its dependencies, and the bundle loading
from a dpkg -x unpacked tree with the demo host, streaming to the unpacked
halvex-recv."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["HALVEX_BUILD_DIR"]
SKIP = 77
WORK = None
DEB = None


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


class Package(unittest.TestCase):
    def test_contents_and_paths(self):
        listing = run("dpkg-deb", "-c", DEB)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        entries = {}
        for line in listing.stdout.splitlines():
            mode, path = line.split()[0], line.split()[-1]
            entries[path.lstrip(".")] = mode
        for path in ("/usr/bin/halvex-view", "/usr/bin/halvex-recv", "/usr/bin/halvex-play",
                     "/usr/OFX/Plugins/Halvex.ofx.bundle/Contents/Linux-x86-64/Halvex.ofx"):
            with self.subTest(path):
                self.assertIn(path, entries)
                self.assertTrue(entries[path].startswith("-rwx"), entries[path])
        # Exactly these files: nothing of the build or test tree rides along.
        files = sorted(p for p, mode in entries.items() if not mode.startswith("d"))
        self.assertEqual(files, ["/usr/OFX/Plugins/Halvex.ofx.bundle/Contents/Linux-x86-64/Halvex.ofx",
                                 "/usr/bin/halvex-play", "/usr/bin/halvex-recv", "/usr/bin/halvex-view",
                                 "/usr/libexec/halvex/halvex-play"])

    def test_dependencies(self):
        fields = {}
        for key in ("Package", "Depends", "Recommends", "Architecture"):
            fields[key] = run("dpkg-deb", "-f", DEB, key).stdout.strip()
        self.assertEqual(fields["Package"], "halvex")
        depends = [d.strip().split()[0] for d in fields["Depends"].split(",")]
        for lib in ("libmpv2", "libc6", "libstdc++6"):
            self.assertIn(lib, depends, fields["Depends"])
        # The bundle carries x265 and needs libnuma, or links libx265 shared.
        self.assertTrue("libnuma1" in depends or [d for d in depends if d.startswith("libx265-")], fields["Depends"])
        # DNS-SD is opened at run time: a recommendation, not a requirement.
        self.assertFalse([d for d in depends if "avahi" in d or "dnssd" in d], fields["Depends"])
        # The plug-in and the tools open libavahi-client; nothing needs Avahi's dns_sd compat library.
        self.assertIn("libavahi-client3", fields["Recommends"])
        self.assertNotIn("libavahi-compat-libdnssd1", fields["Recommends"])

    def test_unpacked_tree_streams(self):
        root = os.path.join(WORK, "root")
        x = run("dpkg", "-x", DEB, root)
        self.assertEqual(x.returncode, 0, x.stderr)
        env = dict(os.environ)
        env["HALVEX_BUNDLE"] = os.path.join(root, "usr/OFX/Plugins/Halvex.ofx.bundle/Contents/Linux-x86-64/Halvex.ofx")
        env.pop("DISPLAY", None)
        env["HOME"] = os.path.join(WORK, "home")  # the plug-in's log, removed with WORK
        view = run(os.path.join(root, "usr/bin/halvex-view"), "--help", env=env)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertIn("pts", view.stdout)
        port_file = os.path.join(WORK, "port")
        # The demo host finds the bundle of its own tree, and says which.
        bundle = env.pop("HALVEX_BUNDLE")
        helped = run(os.path.join(root, "usr/bin/halvex-play"), "--help", env=env)
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertIn("else " + bundle + "\n", helped.stdout)
        self.assertNotIn("build", helped.stdout)
        play = subprocess.Popen([os.path.join(root, "usr/bin/halvex-play"), "--size", "320x180", "--duration", "30",
                                 "--port-file", port_file, "--quiet", "--name", "Package Test", "--keep-home"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        try:
            first = play.stdout.readline()
            self.assertIn("rendering 320x180", first)
            line = play.stdout.readline()
            m = re.search(r"streaming on port (\d+)", line)
            self.assertTrue(m, first + line)
            recv = run(os.path.join(root, "usr/bin/halvex-recv"), "127.0.0.1:" + m.group(1), "--frames", "5", "-q",
                       env=env)
            self.assertEqual(recv.returncode, 0, recv.stderr)
            self.assertIn("frames=5 ", recv.stdout)
            self.assertIn("width=320 height=180", recv.stdout)
        finally:
            play.terminate()
            play.communicate(timeout=60)


def main():
    global WORK, DEB
    for tool in ("dpkg-deb", "dpkg", "cpack"):
        if not shutil.which(tool) and not os.path.exists(os.environ.get("HALVEX_CPACK", "")):
            print("skipped: no " + tool)
            return SKIP
    WORK = tempfile.mkdtemp(prefix="halvex-package-test-")
    try:
        out = os.path.join(WORK, "deb")
        cpack = os.environ.get("HALVEX_CPACK") or "cpack"
        r = run(cpack, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        if r.returncode != 0:
            print(r.stdout, r.stderr)
            return 1
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        if len(debs) != 1:
            print("expected one .deb in", os.listdir(out))
            return 1
        DEB = os.path.join(out, debs[0])
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
