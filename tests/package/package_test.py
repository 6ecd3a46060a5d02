#!/usr/bin/env python3
"""The Debian package: built with CPack from this build tree, its contents,
modes and install paths (dpkg-deb -c), its dependencies, stripped binaries
with their debug info in the -dbgsym package, the documentation (README,
copyright, man pages) and the bundle loading from a dpkg -x unpacked tree
with the demo host, streaming to the unpacked halvex-recv."""

import gzip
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
DDEB = None
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUNDLE = "/usr/OFX/Plugins/Halvex.ofx.bundle/Contents/Linux-x86-64/Halvex.ofx"
ELF_FILES = (BUNDLE, "/usr/bin/halvex-recv", "/usr/bin/halvex-view", "/usr/bin/halvex-relay",
             "/usr/libexec/halvex/halvex-play")
TOOLS = ("halvex-view", "halvex-recv", "halvex-play", "halvex-relay")


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def listing(deb):
    """path -> (mode, owner) of every entry."""
    out = run("dpkg-deb", "-c", deb)
    assert out.returncode == 0, out.stderr
    entries = {}
    for line in out.stdout.splitlines():
        fields = line.split()
        entries[fields[-1].lstrip(".").rstrip("/") or "/"] = (fields[0], fields[1])
    return entries


def unpacked(deb, name):
    root = os.path.join(WORK, name)
    if not os.path.isdir(root):
        x = run("dpkg", "-x", deb, root)
        assert x.returncode == 0, x.stderr
    return root


def sections(path):
    out = run("readelf", "-SW", path)
    assert out.returncode == 0, out.stderr
    return set(re.findall(r"\]\s+(\.\S+)", out.stdout))


def build_id(path):
    m = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", path).stdout)
    return m.group(1) if m else None


class Package(unittest.TestCase):
    def test_contents_and_modes(self):
        entries = listing(DEB)
        man = ["/usr/share/man/man1/%s.1.gz" % t for t in TOOLS]
        docs = ["/usr/share/doc/halvex/README.md.gz", "/usr/share/doc/halvex/copyright"]
        # Exactly these files: nothing of the build or test tree rides along.
        files = sorted(p for p, (mode, _) in entries.items() if not mode.startswith("d"))
        self.assertEqual(files, sorted(list(ELF_FILES) + ["/usr/bin/halvex-play"] + man + docs))
        for path, (mode, owner) in entries.items():
            with self.subTest(path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")
                elif path in ELF_FILES or path == "/usr/bin/halvex-play":
                    self.assertEqual(mode, "-rwxr-xr-x")
                else:
                    self.assertEqual(mode, "-rw-r--r--")

    def test_binaries_stripped_debug_info_in_dbgsym(self):
        root = unpacked(DEB, "root")
        dbg = unpacked(DDEB, "dbgsym")
        self.assertEqual(run("dpkg-deb", "-f", DDEB, "Package").stdout.strip(), "halvex-dbgsym")
        version = run("dpkg-deb", "-f", DEB, "Version").stdout.strip()
        self.assertEqual(run("dpkg-deb", "-f", DDEB, "Depends").stdout.strip(), "halvex (= %s)" % version)
        for path in ELF_FILES:
            with self.subTest(path):
                shipped = sections(root + path)
                self.assertFalse([s for s in shipped if s.startswith(".debug") or s == ".symtab"], shipped)
                # gdb finds the debug info by the binary's build id.
                bid = build_id(root + path)
                self.assertTrue(bid, path)
                debug = os.path.join(dbg, "usr/lib/debug/.build-id", bid[:2], bid[2:] + ".debug")
                self.assertTrue(os.path.isfile(debug), debug)
                self.assertIn(".debug_info", sections(debug))
                self.assertEqual(build_id(debug), bid)

    def test_man_pages(self):
        root = unpacked(DEB, "root")
        env = dict(os.environ, HALVEX_BUNDLE=os.path.join(root, BUNDLE.lstrip("/")))
        env.pop("DISPLAY", None)
        for tool in TOOLS:
            with self.subTest(tool):
                path = os.path.join(root, "usr/share/man/man1", tool + ".1.gz")
                with open(path, "rb") as f:
                    raw = f.read()
                # gzip -9n as Debian wants: no file name, no time stamp.
                self.assertEqual(raw[:3], b"\x1f\x8b\x08")
                self.assertEqual(raw[3] & 0x08, 0, "a file name is stored")
                self.assertEqual(raw[4:8], b"\0\0\0\0", "a time stamp is stored")
                page = gzip.decompress(raw).decode()
                self.assertTrue(page.startswith(".TH %s 1 " % tool.upper()), page[:80])
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SEE ALSO"):
                    self.assertIn("\n.SH " + section + "\n", page)
                render = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page,
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(render.returncode, 0)
                self.assertEqual(render.stderr, "", "groff warns")
                # Every option the tool's --help names is in its page.
                help_out = run(os.path.join(root, "usr/bin", tool), "--help", env=env)
                options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", help_out.stdout + help_out.stderr))
                self.assertTrue(options, help_out.stdout + help_out.stderr)
                in_page = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", page.replace("\\-", "-")))
                self.assertEqual(sorted(options - in_page), [], "options of --help missing from the page")

    def test_doc_folder(self):
        root = unpacked(DEB, "root")
        doc = os.path.join(root, "usr/share/doc/halvex")
        with gzip.open(os.path.join(doc, "README.md.gz"), "rt") as f, open(os.path.join(SOURCE, "README.md")) as src:
            self.assertEqual(f.read(), src.read())
        with open(os.path.join(doc, "copyright")) as f:
            text = f.read()
        paragraphs = [p for p in text.split("\n\n") if p.strip()]
        self.assertTrue(paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), paragraphs[0])
        self.assertIn("Upstream-Name: Halvex", paragraphs[0])
        for p in paragraphs:
            for line in p.splitlines():
                # A field, or its continuation (indented).
                self.assertRegex(line, r"^([A-Za-z-]+:( |$)| )", p)
        fields = [dict(re.findall(r"^([A-Za-z-]+):[ ]?(.*)$", p, re.M)) for p in paragraphs]
        files = [f for f in fields if "Files" in f]
        standalone = {f["License"] for f in fields if "License" in f and "Files" not in f}
        self.assertEqual(files[0]["Files"], "*")
        for f in files:
            with self.subTest(f["Files"]):
                self.assertIn("Copyright", f)
                # Each licence named has its text in a paragraph of its own.
                for name in re.split(r" and | or ", f["License"]):
                    self.assertIn(name.strip(), standalone)
        # The bundle carries libx265: its paragraph says so and names GPL-2+.
        bundle = [f for f in files if f["Files"].startswith("usr/OFX/Plugins/Halvex.ofx.bundle")]
        self.assertEqual(len(bundle), 1)
        self.assertIn("libx265", text)
        self.assertIn("GPL-2+", bundle[0]["License"])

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
        # The relay's FFmpeg, and only the relay's.
        self.assertTrue([d for d in depends if d.startswith("libavformat")], fields["Depends"])
        root = unpacked(DEB, "root")
        for path in ELF_FILES:
            needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-dW", root + path).stdout)
            with self.subTest(path):
                self.assertTrue(needed, path)
                av = [n for n in needed if n.startswith(("libavformat", "libavcodec", "libavutil"))]
                self.assertEqual(bool(av), path.endswith("halvex-relay"), needed)
        # DNS-SD is opened at run time: a recommendation, not a requirement.
        self.assertFalse([d for d in depends if "avahi" in d or "dnssd" in d], fields["Depends"])
        # The plug-in and the tools open libavahi-client; nothing needs Avahi's dns_sd compat library.
        self.assertIn("libavahi-client3", fields["Recommends"])
        self.assertNotIn("libavahi-compat-libdnssd1", fields["Recommends"])

    def test_unpacked_tree_streams(self):
        root = unpacked(DEB, "root")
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
            # The packaged relay, with the FFmpeg libraries its Depends name.
            ts = os.path.join(WORK, "relayed.ts")
            relay = run(os.path.join(root, "usr/bin/halvex-relay"), "-q", "--frames", "5", "127.0.0.1:" + m.group(1),
                        ts, env=env)
            self.assertEqual(relay.returncode, 0, relay.stderr)
            self.assertIn("frames_out=5 ", relay.stdout)
            probe = run("ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames",
                        "-of", "csv=p=0", ts)
            self.assertEqual(set(probe.stdout.split()), {"hevc,5"})  # the stream, and again in its program
        finally:
            play.terminate()
            play.communicate(timeout=60)


def main():
    global WORK, DEB, DDEB
    if not shutil.which("cpack") and not os.path.exists(os.environ.get("HALVEX_CPACK", "")):
        print("skipped: no cpack")
        return SKIP
    for tool in ("dpkg-deb", "dpkg", "readelf", "groff"):
        if not shutil.which(tool):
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
        ddebs = [f for f in os.listdir(out) if f.endswith(".ddeb")]
        if len(ddebs) != 1:
            print("expected one .ddeb in", os.listdir(out))
            return 1
        DDEB = os.path.join(out, ddebs[0])
        print("Installed-Size: %s KiB (halvex), %s KiB (halvex-dbgsym)" % (
            run("dpkg-deb", "-f", DEB, "Installed-Size").stdout.strip(),
            run("dpkg-deb", "-f", DDEB, "Installed-Size").stdout.strip()))
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
