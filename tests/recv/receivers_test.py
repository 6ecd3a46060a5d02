#!/usr/bin/env python3
"""Both receivers (halvex-recv and the independent one) against local servers
that send handcrafted and x265-encoded streams over real TCP connections.

HALVEX_RECEIVER selects the receiver under test: "tool" (HALVEX_RECV is the
halvex-recv binary) or "independent" (HALVEX_INDEPENDENT is the script).
"""

import json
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

RECEIVER = os.environ.get("HALVEX_RECEIVER", "tool")
TOOL = os.environ.get("HALVEX_RECV", "halvex-recv")
INDEPENDENT = os.environ.get("HALVEX_INDEPENDENT", "")
IS_TOOL = RECEIVER == "tool"
RUN_TIMEOUT = 30

# ---- stream building -------------------------------------------------------


def meta_json(name="Edit Bay", w=1920, h=1080, fps="25.000", cs="rec709"):
    return ('{"proto":1,"name":"%s","width":%d,"height":%d,"fps":%s,"colorspace":"%s","codec":"hevc-main10"}'
            % (name, w, h, fps, cs)).encode()


def hello(js, version=1):
    return b"QZST" + struct.pack("<II", version, len(js)) + js


def metadata(js):
    return struct.pack("<II", 2, len(js)) + js


def nal(nal_type, extra=3):
    body = bytes([nal_type << 1, 1]) + bytes(range(0xA0, 0xA0 + extra))
    return struct.pack(">I", len(body)) + body


def key_payload():
    return nal(32) + nal(33, 8) + nal(34, 2) + nal(19, 40)


def frame(pts, key, payload, reserved=bytes(7)):
    return struct.pack("<IIQB", 1, len(payload) + 16, pts, key) + reserved + payload


def annexb(payloads):
    out = b""
    for p in payloads:
        i = 0
        while i < len(p):
            (n,) = struct.unpack_from(">I", p, i)
            out += b"\0\0\0\1" + p[i + 4 : i + 4 + n]
            i += 4 + n
    return out


def now_pts():
    return int((time.time() - 978307200.0) * 1e6)


P_PAYLOAD = nal(1, 20) + nal(1, 10)
HELLO = hello(meta_json())
F1 = frame(757000000123456, 1, key_payload())
F2 = frame(757000000163456, 0, P_PAYLOAD)
META2 = metadata(meta_json("Edit Bay", 1280, 720, "59.940", "rec2100pq"))
F3 = frame(0, 1, key_payload())
VALID = HELLO + F1 + F2 + META2 + F3
VALID_ANNEXB = annexb([key_payload(), P_PAYLOAD, key_payload()])


def x265_stream(frames=12, size="128x72"):
    """Encodes a test pattern with libx265 and packs it as the server would:
    hello, then one frame message per access unit (length-prefixed NAL units).
    Returns (stream, annexb_of_all_units, frame_count)."""
    tmp = tempfile.mkdtemp()
    try:
        path = os.path.join(tmp, "t.hevc")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=25" % size, "-frames:v", str(frames), "-pix_fmt", "yuv420p10le",
                        "-c:v", "libx265", "-x265-params",
                        "keyint=5:min-keyint=5:repeat-headers=1:log-level=error", "-f", "hevc", path],
                       check=True, timeout=60)
        with open(path, "rb") as f:
            data = f.read()
    finally:
        shutil.rmtree(tmp)
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = [data[s:e - 3].rstrip(b"\0") for s, e in zip(starts, starts[1:] + [len(data) + 3])]
    access_units, current, has_slice = [], [], False
    for u in units:
        t = (u[0] >> 1) & 0x3F
        begins = (t in (32, 33, 34, 35, 39)) or (t < 32 and u[2] & 0x80)
        if begins and has_slice:
            access_units.append(current)
            current, has_slice = [], False
        current.append(u)
        has_slice = has_slice or t < 32
    access_units.append(current)
    w, h = (int(x) for x in size.split("x"))
    stream = hello(meta_json("x265 test", w, h, "25.000", "rec709"))
    for i, au in enumerate(access_units):
        key = any(16 <= ((u[0] >> 1) & 0x3F) <= 23 for u in au)
        stream += frame(now_pts() + i, int(key), b"".join(struct.pack(">I", len(u)) + u for u in au))
    return stream, b"".join(b"\0\0\0\1" + u for u in units), len(access_units)


# ---- servers -------------------------------------------------------------


class Server:
    """Accepts one connection, sends `data` in `chunk`-byte pieces, then closes
    it, or with hold=True keeps it open until the receiver goes away."""

    def __init__(self, data, chunk=0, hold=False, family=socket.AF_INET):
        self.data, self.chunk, self.hold = data, chunk, hold
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(RUN_TIMEOUT)
        self.port = self.sock.getsockname()[1]
        self.host = "[::1]" if family == socket.AF_INET6 else "127.0.0.1"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        try:
            step = self.chunk or len(self.data) or 1
            for i in range(0, len(self.data), step):
                conn.sendall(self.data[i : i + step])
                if self.chunk:
                    time.sleep(0.0005)
            if self.hold:
                conn.settimeout(RUN_TIMEOUT)
                while conn.recv(4096):
                    pass
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the receiver left early
        finally:
            conn.close()

    def close(self):
        self.sock.close()
        self.thread.join(RUN_TIMEOUT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def catches(pid, sig, timeout=RUN_TIMEOUT):
    """Waits until the process has a handler for sig (SigCgt in /proc):
    a signal sent before that would kill it instead."""
    bit = 1 << (int(sig) - 1)
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        try:
            with open("/proc/%d/status" % pid) as f:
                caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
        except (OSError, StopIteration):
            return False  # gone
        if caught & bit:
            return True
        time.sleep(0.01)  # polling the process's state, not a delay
    return False


def command(address, *args):
    if IS_TOOL:
        return [TOOL, address, "-q", *args]
    return [sys.executable, INDEPENDENT, address, *args]


def run(address, *args, **kw):
    return subprocess.run(command(address, *args), capture_output=True, timeout=RUN_TIMEOUT, **kw)


def summary(text):
    """The key=value summary line; name= takes the rest of the line."""
    line = [l for l in text.decode(errors="replace").splitlines() if l.startswith("frames=")][-1]
    head, _, name = line.partition(" name=")
    fields = dict(kv.split("=", 1) for kv in head.split())
    fields["name"] = name
    return fields


# ---- tests ---------------------------------------------------------------


class ValidStreams(unittest.TestCase):
    def receive(self, data, chunk=0):
        with tempfile.NamedTemporaryFile() as out, Server(data, chunk) as srv:
            r = run(srv.address, "-o", out.name)
            with open(out.name, "rb") as f:
                return r, f.read()

    def test_hello_frames_and_a_metadata_change(self):
        for chunk in (0, 7):
            with self.subTest(chunk=chunk):
                r, written = self.receive(VALID, chunk)
                self.assertEqual(r.returncode, 0, r.stderr)
                s = summary(r.stdout)
                self.assertEqual((s["frames"], s["keyframes"], s["metadata"], s["end"]), ("3", "2", "2", "eof"))
                self.assertEqual(s["bytes"], str(2 * len(key_payload()) + len(P_PAYLOAD)))
                self.assertEqual((s["width"], s["height"], s["fps"], s["colorspace"], s["name"]),
                                 ("1280", "720", "59.940", "rec2100pq", "Edit Bay"))
                self.assertEqual(written, VALID_ANNEXB)

    def test_metadata_message_first_without_hello(self):
        r, written = self.receive(metadata(meta_json()) + F1 + F2)
        self.assertEqual(r.returncode, 0, r.stderr)
        s = summary(r.stdout)
        self.assertEqual((s["frames"], s["keyframes"], s["width"]), ("2", "1", "1920"))
        self.assertEqual(written, annexb([key_payload(), P_PAYLOAD]))

    def test_x265_stream_decodes_after_receiving(self):
        stream, expected, count = x265_stream()
        r, written = self.receive(stream, chunk=1000)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stdout)["frames"], str(count))
        self.assertEqual(written, expected)
        probe = subprocess.run(["ffprobe", "-v", "error", "-f", "hevc", "-count_frames", "-show_entries",
                                "stream=profile,width,height,nb_read_frames", "-of", "json", "-"],
                               input=written, capture_output=True, timeout=RUN_TIMEOUT, check=True)
        st = json.loads(probe.stdout)["streams"][0]
        self.assertEqual((st["profile"], st["width"], st["height"], int(st["nb_read_frames"])),
                         ("Main 10", 128, 72, 12))


def bad(what, data, offset, words, independent_offset=None):
    return (what, data, offset, words, offset if independent_offset is None else independent_offset)


F = len(HELLO)  # offset of the first frame
NO_CODEC = meta_json().replace(b',"codec":"hevc-main10"', b"")
SWAPPED = meta_json().replace(b'"width":1920,"height":1080', b'"height":1080,"width":1920')
SRGB = meta_json(cs="srgb")
F2_AT = F + len(F1)
BAD_CASES = [
    bad("bad magic", b"QZSX" + HELLO[4:] + F1, 0, "magic"),
    bad("wrong version", hello(meta_json(), 2) + F1, 4, "version"),
    bad("hello JSON length over 511", b"QZST" + struct.pack("<II", 1, 600) + bytes(600), 8, "511"),
    bad("unknown type", HELLO + F1 + struct.pack("<II", 7, 0), F2_AT, "type 7"),
    bad("frame length over the cap", HELLO + struct.pack("<II", 1, 0x7FFFFFFF), F + 4, "cap"),
    bad("reserved byte set", HELLO + frame(1, 1, key_payload(), b"\0\0\0\x01\0\0\0"), F + 20, "reserved"),
    bad("keyframe byte 2", HELLO + frame(1, 2, key_payload()), F + 16, "keyframe"),
    bad("first frame not a keyframe", HELLO + F2, F + 16, "keyframe"),
    bad("keyframe without VPS, SPS, PPS", HELLO + frame(1, 1, nal(19)), F + 28, "VPS", F + 24),
    bad("NAL length overruns", HELLO + F1 + frame(1, 0, struct.pack(">I", 99) + b"\x02\x01"), F2_AT + 24,
        "overruns"),
    bad("forbidden zero bit", HELLO + F1 + frame(1, 0, struct.pack(">I", 2) + b"\x82\x01"), F2_AT + 28,
        "forbidden_zero_bit"),
    bad("JSON that does not parse", hello(b'{"proto":1,"name":"a",}'), 12 + 22, "JSON"),
    bad("JSON member missing", hello(NO_CODEC), 12 + NO_CODEC.index(b"}"), "codec", 12),
    bad("JSON members misordered", hello(SWAPPED), 12 + SWAPPED.index(b'"height"'), "width", 12),
    bad("bad colorspace", HELLO + F1 + metadata(SRGB), F2_AT + 8 + SRGB.index(b'"srgb"'), "colorspace", F2_AT + 8),
    bad("truncated inside a frame", HELLO + F1 + F2[:-3], F2_AT, "ended inside"),
]


class MalformedStreams(unittest.TestCase):
    def test_violation_names_its_offset(self):
        for what, data, offset, words, ind_offset in BAD_CASES:
            with self.subTest(what):
                with Server(data) as srv:
                    r = run(srv.address)
                self.assertEqual(r.returncode, 1, r.stderr)
                err = r.stderr.decode()
                self.assertIn("offset %d:" % (offset if IS_TOOL else ind_offset), err)
                self.assertIn(words, err)


class StopConditions(unittest.TestCase):
    def test_frames_while_the_server_stays_open(self):
        stream = HELLO + F1 + b"".join(frame(i, 0, P_PAYLOAD) for i in range(10))
        with Server(stream, hold=True) as srv:
            r = run(srv.address, "--frames", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = summary(r.stdout)
        self.assertEqual((s["frames"], s["keyframes"], s["end"]), ("4", "1", "frames"))

    def test_duration_while_the_server_stays_open(self):
        with Server(HELLO + F1, hold=True) as srv:
            r = run(srv.address, "--duration", "0.5")
        self.assertEqual(r.returncode, 0, r.stderr)
        s = summary(r.stdout)
        self.assertEqual((s["end"], s["frames"]), ("duration", "1"))
        self.assertGreaterEqual(float(s["duration"]), 0.5)

    def test_closed_before_any_message(self):
        with Server(b"") as srv:
            r = run(srv.address)
        self.assertEqual(r.returncode, 4, r.stderr)


@unittest.skipUnless(IS_TOOL, "halvex-recv only")
class ToolBehaviour(unittest.TestCase):
    def test_annexb_to_stdout_and_report_to_stderr(self):
        with Server(VALID) as srv:
            r = run(srv.address, "-o", "-")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, VALID_ANNEXB)
        self.assertEqual(summary(r.stderr)["frames"], "3")
        self.assertIn(b"metadata width=1280 height=720 fps=59.940 colorspace=rec2100pq codec=hevc-main10 name=Edit Bay",
                      r.stderr)

    def test_ipv6(self):
        try:
            srv = Server(VALID, family=socket.AF_INET6)
        except OSError:
            self.skipTest("no IPv6 loopback")
        with srv:
            r = run(srv.address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stdout)["frames"], "3")

    def test_statistics_once_a_second(self):
        with Server(HELLO + F1, hold=True) as srv:
            r = subprocess.run([TOOL, srv.address, "--duration", "1.2"], capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr.decode(), r"\[ +1\.\ds\] frames=1 \(\+1\) keyframes=1 bitrate=[0-9.]+ Mbps")

    def test_server_close(self):
        cases = [("closed with --expect-open", HELLO + F1, ["--expect-open"], 4),
                 ("closed after messages", HELLO + F1, [], 0)]
        for what, data, args, rc in cases:
            with self.subTest(what), Server(data) as srv:
                r = run(srv.address, *args)
                self.assertEqual(r.returncode, rc, r.stderr)
                self.assertIn(b"server closed the connection", r.stderr)

    def test_sigint_ends_with_a_summary(self):
        with Server(HELLO + F1, hold=True) as srv:
            p = subprocess.Popen([TOOL, srv.address, "-q"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertTrue(catches(p.pid, signal.SIGINT), "halvex-recv never took SIGINT")
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(summary(out)["end"], "signal")

    def test_latency_from_pts(self):
        live = HELLO + b"".join(frame(now_pts(), 1 if i == 0 else 0, key_payload() if i == 0 else P_PAYLOAD)
                                for i in range(5))
        with Server(live) as srv:
            s = summary(run(srv.address).stdout)
        self.assertEqual(s["latency_samples"], "5")
        self.assertGreaterEqual(float(s["latency_p50_ms"]), 0)
        self.assertLessEqual(float(s["latency_p50_ms"]), float(s["latency_p99_ms"]))
        with Server(VALID) as srv:  # pts 0 and far in the past: no plausible latency
            s = summary(run(srv.address).stdout)
        self.assertEqual((s["latency_samples"], s["latency_p50_ms"]), ("0", "none"))

    def test_json_summary(self):
        with Server(VALID) as srv:
            r = run(srv.address, "--json")
        line = [l for l in r.stdout.decode().splitlines() if l.startswith("{")][-1]
        s = json.loads(line)
        self.assertEqual((s["frames"], s["keyframes"], s["name"], s["latency_p50_ms"]), (3, 2, "Edit Bay", None))

    def test_silent_connection_is_gone(self):
        # A live sender sends at least once a second; both servers here say
        # nothing more and keep the connection open.
        with Server(HELLO + F1, hold=True) as quiet, Server(b"", hold=True) as mute:
            procs = [subprocess.Popen(command(srv.address), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                     for srv in (quiet, mute)]
            results = [p.communicate(timeout=RUN_TIMEOUT) + (p.returncode,) for p in procs]
        for (out, err, rc), frames in zip(results, ("1", "0")):
            self.assertEqual(rc, 4, err)
            self.assertIn(b"the stream went silent", err)
            s = summary(out)
            self.assertEqual((s["end"], s["frames"]), ("silent", frames))

    def test_metadata_beyond_what_the_encoder_sends(self):
        cases = [("width INT_MAX", meta_json(w=2147483647), "width", "2147483647"),
                 ("height INT_MAX", meta_json(h=2147483647), "height", "2147483647"),
                 ("width 8193", meta_json(w=8193), "width", "8193"),
                 ("height 0", meta_json(h=0), "height", "0"),
                 ("fps -25", meta_json(fps="-25"), "fps", "-25"),
                 ("fps 0", meta_json(fps="0.000"), "fps", "0.000")]
        for what, js, member, value in cases:
            for where, data in (("hello", hello(js) + F1), ("metadata message", HELLO + F1 + metadata(js))):
                with self.subTest(what=what, where=where), Server(data) as srv:
                    r = run(srv.address)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    err = r.stderr.decode()
                    self.assertIn("protocol error at offset", err)
                    self.assertRegex(err, r'member "%s" must be .* got %s\n' % (member, re.escape(value)))
        with Server(hello(meta_json(w=8192, h=8192, fps="0.001")) + F1) as srv:
            r = run(srv.address)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((summary(r.stdout)["width"], summary(r.stdout)["fps"]), ("8192", "0.001"))

    def test_stream_names_are_made_safe_for_the_terminal(self):
        js = meta_json(name="\\u001b]0;owned\\u0007 Bay \\u009b2J")
        with Server(hello(js) + F1) as srv:
            r = subprocess.run([TOOL, srv.address], capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        for out in (r.stdout, r.stderr):
            self.assertNotIn(b"\x1b", out)
            self.assertNotIn(b"\x07", out)
            self.assertNotIn("\u009b".encode(), out)
        self.assertEqual(summary(r.stdout)["name"], "\\x1b]0;owned\\x07 Bay \\u009b2J")
        with Server(hello(js) + F1) as srv:
            r = run(srv.address, "--json")
        line = [l for l in r.stdout.decode().splitlines() if l.startswith("{")][-1]
        self.assertNotIn("\x1b", line)
        self.assertEqual(json.loads(line)["name"], "\x1b]0;owned\x07 Bay \x9b2J")

    def test_help_on_stdout(self):
        r = subprocess.run([TOOL, "--help"], capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        out = r.stdout.decode()
        self.assertTrue(out.startswith("usage: halvex-recv"), out)
        for code in ("0  success", "1  the server broke the stream protocol", "2  bad arguments", "3  cannot find",
                     "4  the stream ended or went silent", "5  cannot write the output"):
            self.assertIn("\n  " + code, out)

    def test_connection_failures(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        cases = [("refused", "127.0.0.1:%d" % port, 3, "refused"),
                 ("unresolvable", "no-such-host.invalid:47810", 3, "cannot resolve host"),
                 ("no port", "127.0.0.1", 2, "HOST:PORT")]
        for what, addr, rc, words in cases:
            with self.subTest(what):
                r = run(addr)
                self.assertEqual(r.returncode, rc, r.stderr)
                self.assertIn(words, r.stderr.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
