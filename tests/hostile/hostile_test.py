#!/usr/bin/env python3
"""halvex-view (headless, under Xvfb) and halvex-recv against a fake server
that breaks the protocol in every way a hostile or broken sender might: each
must end without a crash or a sanitizer report, within bounded memory, with a
clear message and the exit status of exit_codes.h. A flood of a real x265 GOP,
sent faster than it can be decoded, must leave the viewer's memory flat and
its picture moving.

Exits 77 (skipped) when Xvfb is missing.
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

VIEW = os.environ["HALVEX_VIEW"]
RECV = os.environ["HALVEX_RECV"]
SKIP = 77
ENV = dict(os.environ)
# The viewer's leak check at exit would report Mesa's driver allocations
# from a module already unloaded (see tests/viewer); the rest of ASan stays.
ENV["ASAN_OPTIONS"] = (ENV.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
# The most a receiver may take (mpv, Mesa and a sanitizer's shadow
# included), and what it may grow by once it shows a picture. Without a
# bound the viewer took 1.5 GiB within 2 s of a flood, 8.85 GiB in 22 s.
RSS_PEAK_MIB = 1024
RSS_GROWTH_MIB = 200
RUN_LIMIT = 40  # a run still going after this has hung
EXIT_OK, EXIT_PROTOCOL, EXIT_USAGE, EXIT_CONNECT, EXIT_CLOSED = 0, 1, 2, 3, 4

# ---- stream building -------------------------------------------------------


def meta_json(name="Hostile", w=320, h=180, fps="25.000", cs="rec709"):
    return ('{"proto":1,"name":"%s","width":%s,"height":%s,"fps":%s,"colorspace":"%s","codec":"hevc-main10"}'
            % (name, w, h, fps, cs)).encode()


def hello(js, version=1):
    return b"QZST" + struct.pack("<II", version, len(js)) + js


def frame(pts, key, payload):
    return struct.pack("<IIQB", 1, len(payload) + 16, pts, key) + bytes(7) + payload


def now_pts():
    return int((time.time() - 978307200.0) * 1e6)


def x265_gop(frames=50, size="320x180"):
    """Frame messages of a real libx265 stream (closed GOPs of 25, as the
    plug-in sends), one per access unit."""
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "t.hevc")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=25" % size, "-frames:v", str(frames), "-pix_fmt", "yuv420p10le",
                        "-c:v", "libx265", "-x265-params",
                        "keyint=25:min-keyint=25:open-gop=0:bframes=0:repeat-headers=1:log-level=error",
                        "-f", "hevc", path], check=True, timeout=120)
        with open(path, "rb") as f:
            data = f.read()
    finally:
        shutil.rmtree(tmp)
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = [data[s:e - 3].rstrip(b"\0") for s, e in zip(starts, starts[1:] + [len(data) + 3])]
    aus, cur, has_slice = [], [], False
    for u in units:
        t = (u[0] >> 1) & 0x3F
        if ((t in (32, 33, 34, 35, 39)) or (t < 32 and u[2] & 0x80)) and has_slice:
            aus.append(cur)
            cur, has_slice = [], False
        cur.append(u)
        has_slice = has_slice or t < 32
    aus.append(cur)
    return [(any(16 <= ((u[0] >> 1) & 0x3F) <= 23 for u in au), b"".join(struct.pack(">I", len(u)) + u for u in au))
            for au in aus]


GOP = None


def gop_bytes(pts=None):
    base = now_pts() if pts is None else pts
    return b"".join(frame(base + i * 40000, int(k), p) for i, (k, p) in enumerate(GOP))


# ---- the fake server -------------------------------------------------------


class Server:
    """Serves every connection the same way, until closed: sends `data`,
    then closes (hold=False) or keeps the connection open and silent; with
    flood=True sends the GOP again and again as fast as the socket takes it."""

    def __init__(self, data=b"", hold=False, flood=False):
        self.data, self.hold, self.flood = data, hold, flood
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        self.connections = 0
        self.sent = 0
        self.done = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.sendall(self.data)
            self.sent += len(self.data)
            if self.flood:
                pts = now_pts()
                while not self.done.is_set():
                    chunk = gop_bytes(pts)
                    conn.sendall(chunk)
                    self.sent += len(chunk)
                    pts += len(GOP) * 40000
            elif self.hold:
                conn.settimeout(RUN_LIMIT)
                while not self.done.is_set() and conn.recv(4096):
                    pass
        except OSError:
            pass  # the receiver left
        finally:
            conn.close()

    def close(self):
        self.done.set()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


class Run:
    """A receiver run whose RSS is sampled until it ends."""

    def __init__(self, args, stop_after=None):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        self.samples = []
        killer = None
        if stop_after:
            killer = threading.Timer(stop_after, lambda: self.proc.poll() is None and self.proc.send_signal(
                signal.SIGTERM))
            killer.start()
        sampler = threading.Thread(target=self._sample, daemon=True)
        sampler.start()
        try:
            out, err = self.proc.communicate(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            # A hang: its threads' stacks go into the failure's text.
            stacks = b""
            if shutil.which("gdb"):
                stacks = subprocess.run(["gdb", "-batch", "-p", str(self.proc.pid), "-ex", "thread apply all bt"],
                                        capture_output=True, timeout=120).stdout
            self.proc.kill()
            out, err = self.proc.communicate()
            err += b"\n--- stacks of the hung run ---\n" + stacks
        if killer:
            killer.cancel()
        sampler.join()
        self.out, self.err = out.decode(errors="replace"), err.decode(errors="replace")
        self.code = self.proc.returncode

    def _sample(self):
        while self.proc.poll() is None:
            self.samples.append(rss_mib(self.proc.pid))
            time.sleep(0.1)  # a measurement's pace, not a wait for an event

    def peak(self):
        return max(self.samples or [0])

    def growth(self, after=3.0):
        """Peak RSS over what it had `after` seconds in (start-up done)."""
        s = [x for x in self.samples[int(after * 10):] if x]
        return max(s) - s[0] if s else 0


def start_xvfb():
    """An X server of the run's own: on this machine a viewer connecting to
    an Xvfb that had served an earlier viewer and then sat idle sometimes
    waited for its connection set-up for ever."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset",
                             "-auth", "/dev/null"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        num = f.readline().strip()
    if not num:
        xvfb.kill()
        xvfb.wait()
        return None, None
    return xvfb, ":" + num


def view(address, *extra, stop_after=None):
    xvfb = None
    if not os.environ.get("HALVEX_TEST_DISPLAY"):
        xvfb, ENV["DISPLAY"] = start_xvfb()
    try:
        return Run([VIEW, address, "--timeout", "3", *extra], stop_after=stop_after)
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait(30)


def recv(address, *extra, stop_after=None):
    return Run([RECV, address, "-q", "--timeout", "3", *extra], stop_after=stop_after)


BAD_META = lambda **kw: hello(meta_json(**kw))  # noqa: E731

# name, what the server sends, whether it then holds the connection open
# (silent) or closes it, the exit status of both tools, words both must say.
# The viewer asks for more frames than a row sends (a GOP is 50), so only a
# clean stream could make it exit 0.
CASES = [
    ("wrong magic", lambda: b"QZSX" + bytes(8) + gop_bytes(), False, EXIT_PROTOCOL, r"bad magic"),
    ("wrong version", lambda: hello(meta_json(), version=2) + gop_bytes(), False, EXIT_PROTOCOL, r"version 2"),
    ("huge length", lambda: hello(meta_json()) + struct.pack("<II", 1, 0x7FFFFFF0), False, EXIT_PROTOCOL,
     r"exceeds the cap"),
    ("negative length", lambda: hello(meta_json()) + struct.pack("<II", 1, 0x80000010) + bytes(64), False,
     EXIT_PROTOCOL, r"exceeds the cap"),
    ("truncated keyframe", lambda: hello(meta_json()) + gop_bytes()[:300], False, EXIT_PROTOCOL,
     r"ended inside|truncat"),
    ("NUL in JSON", lambda: hello(meta_json(name="Bay\x00X")) + gop_bytes(), False, EXIT_PROTOCOL,
     r"control byte 0x00"),
    ("second hello", lambda: hello(meta_json()) + gop_bytes() + hello(meta_json()), False, EXIT_PROTOCOL,
     r"second hello"),
    ("accept and close", lambda: b"", False, EXIT_CLOSED, r"closed"),
    ("garbage and close", lambda: b"\x1b[2J\x1b]0;pwned\x07!!", False, EXIT_PROTOCOL, r"bad magic"),
    ("width 0", lambda: BAD_META(w=0) + gop_bytes(), False, EXIT_PROTOCOL, r"width"),
    ("width over 8192", lambda: BAD_META(w=9000) + gop_bytes(), False, EXIT_PROTOCOL, r"width"),
    ("height 2147483647", lambda: BAD_META(h=2147483647) + gop_bytes(), False, EXIT_PROTOCOL, r"height"),
    ("fps 0", lambda: BAD_META(fps="0") + gop_bytes(), False, EXIT_PROTOCOL, r"fps"),
    ("fps -25", lambda: BAD_META(fps="-25") + gop_bytes(), False, EXIT_PROTOCOL, r"fps"),
    ("silent server", lambda: b"", True, EXIT_CLOSED, r"silent"),
    ("silent after a picture", lambda: hello(meta_json()) + gop_bytes(), True, EXIT_CLOSED, r"silent"),
]

def sanitizer_report(text):
    return re.search(r"ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|SUMMARY: \w+Sanitizer", text)


class Hostile(unittest.TestCase):
    def check(self, tool, run, want_code, words, what):
        detail = "%s, %s: exit %s\nstderr:\n%s" % (tool, what, run.code, run.err[-20000:])
        self.assertGreaterEqual(run.code, 0, "killed by a signal: " + detail)
        self.assertFalse(sanitizer_report(run.err), detail)
        self.assertEqual(run.code, want_code, detail)
        self.assertRegex(run.err, words, detail)
        # Nothing the server sent reaches the terminal raw.
        self.assertNotIn("\x1b", run.err + run.out, detail)
        self.assertLess(run.peak(), RSS_PEAK_MIB, detail)

    def test_malformed_servers(self):
        for name, data, hold, code, words in CASES:
            for tool in ("halvex-view", "halvex-recv"):
                with self.subTest(case=name, tool=tool):
                    with Server(data(), hold=hold) as srv:
                        run = view(srv.address, "--frames", "100") if tool == "halvex-view" else recv(srv.address)
                    self.check(tool, run, code, words, name)
                    if tool == "halvex-view":
                        # One attempt per failure, not a reconnect storm.
                        self.assertLessEqual(srv.connections, 2, "%s: %d connections" % (name, srv.connections))

    def test_bad_addresses_and_nothing_listening(self):
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
        free.close()
        rows = [("foo", EXIT_USAGE, r"no port"), (":47810", EXIT_USAGE, r"no host"),
                ("127.0.0.1:99999", EXIT_USAGE, r"1 to 65535"), ("127.0.0.1:0", EXIT_USAGE, r"1 to 65535"),
                ("127.0.0.1:%d" % port, EXIT_CONNECT, r"cannot connect.*refused"),
                ("no-such-host.invalid:47810", EXIT_CONNECT, r"cannot resolve")]
        for address, code, words in rows:
            with self.subTest(address=address):
                run = view(address, "--screenshot", os.path.join(WORK, "never.png"))
                self.check("halvex-view", run, code, words, address)
                run = recv(address)
                self.assertIn(run.code, (code,), "halvex-recv %s: %s" % (address, run.err))

    def test_reconnects_back_off(self):
        """Interactive, against a server that accepts and closes: a few
        attempts a second at first, then one every two seconds, and the
        reason on stderr."""
        with Server(b"") as srv:
            run = view(srv.address, stop_after=6)
        self.assertEqual(run.code, EXIT_OK, run.err[-20000:])
        self.assertRegex(run.err, r"closed the connection before a picture")
        # 0.25 + 0.5 + 1 + 2 + 2 ... within 6 s: at most 6 attempts and some.
        self.assertLessEqual(srv.connections, 8, run.err)
        self.assertGreaterEqual(srv.connections, 3, run.err)

    def test_flood_faster_than_decoding(self):
        """A real GOP sent as fast as the socket takes it: the viewer's memory
        stays flat, it drops to keyframes, and the picture keeps coming."""
        with Server(hello(meta_json()), flood=True) as srv:
            run = view(srv.address, stop_after=10)
            sent = srv.sent
        print("\nflood: sent %.0f MiB; viewer RSS at 3 s %.0f MiB, peak %.0f MiB; %s" % (
            sent / 2**20, (run.samples[30:31] or [0])[0], run.peak(), run.out.strip()), file=sys.stderr)
        self.assertEqual(run.code, EXIT_OK, run.err[-3000:])
        self.assertFalse(sanitizer_report(run.err), run.err[-3000:])
        self.assertLess(run.peak(), RSS_PEAK_MIB, run.err[-3000:])
        self.assertLess(run.growth(), RSS_GROWTH_MIB, run.err[-3000:])
        summary = dict(kv.split("=", 1) for kv in run.out.split() if "=" in kv)
        self.assertGreater(int(summary["dropped"]), 0, run.out)
        self.assertGreater(int(summary["last_displayed"]), 25, run.out)
        self.assertEqual(summary["connections"], "1", run.out)

        with Server(hello(meta_json()), flood=True) as srv:
            run = recv(srv.address, "--duration", "5")
        self.assertEqual(run.code, EXIT_OK, run.err[-3000:])
        self.assertFalse(sanitizer_report(run.err), run.err[-3000:])
        self.assertLess(run.peak(), RSS_PEAK_MIB, run.err[-3000:])


WORK = None


def main():
    global GOP, WORK
    if os.environ.get("HALVEX_TEST_DISPLAY"):
        ENV["DISPLAY"] = os.environ["HALVEX_TEST_DISPLAY"]
    elif not shutil.which("Xvfb"):
        print("skipped: no Xvfb (apt-get install xvfb)")
        return SKIP
    else:
        xvfb, display = start_xvfb()
        if not xvfb:
            print("skipped: Xvfb did not start")
            return SKIP
        xvfb.terminate()
        xvfb.wait(30)
    WORK = tempfile.mkdtemp(prefix="halvex-hostile-")
    ENV["XDG_RUNTIME_DIR"] = WORK
    try:
        GOP = x265_gop()
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
