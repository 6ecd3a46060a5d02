#!/usr/bin/env python3
"""halvex-relay through the real tools on loopback: halvex-play (the demo
host streaming through the built bundle) -> halvex-relay -> ffprobe/ffmpeg,
over SRT in listener mode with a passphrase and into files. Runs in a
network namespace of its own where it can, so that its ports are its own."""

import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PLAY = os.environ.get("HALVEX_PLAY", "")
RELAY = os.environ.get("HALVEX_RELAY", "")
AVAHI_ENV = os.environ.get("HALVEX_AVAHI_ENV", "")
SKIP = 77
WAIT = 60  # an upper bound for waits on events; nothing sleeps this long
WORK = None
PASS = "correct-horse-battery"


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Proc:
    """A child whose stderr lines are collected as they come."""

    def __init__(self, args, **kw):
        self.args = args
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        self.lines = queue.Queue()
        self.seen = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, pattern, timeout=WAIT):
        """The first stderr line from now on matching pattern."""
        until = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no line matching %r within %d s; saw:\n%s" % (pattern, timeout, "\n".join(self.seen)))
            if line is None:
                raise AssertionError("%s ended before %r; saw:\n%s" % (self.args[0], pattern, "\n".join(self.seen)))
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m

    def stop(self, sig=signal.SIGINT):
        """Signals the child and returns its stdout; again: the same."""
        if hasattr(self, "out"):
            return self.out
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, _ = self.proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        self.reader.join(timeout=5)
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.seen.append(line)
        self.out = out
        return out


class Sender(Proc):
    def __init__(self, *extra, size="640x360", cs="rec709", duration=None):
        port_file = os.path.join(WORK, "port-%d" % time.monotonic_ns())
        args = [PLAY, "--size", size, "--colorspace", cs, "--bitrate", "4", "--port-file", port_file, "--quiet"]
        if duration:
            args += ["--duration", str(duration)]
        super().__init__(args + list(extra), env=dict(os.environ, HOME=os.path.join(WORK, "home")))
        until = time.monotonic() + WAIT
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            if self.proc.poll() is not None or time.monotonic() > until:
                raise AssertionError("halvex-play did not start: " + "\n".join(self.seen))
            time.sleep(0.02)  # polling for the file the host writes, not a delay
        with open(port_file) as f:
            self.port = int(f.read())


def summary(out):
    m = re.search(r"^frames_in=.*$", out, re.M)
    assert m, "no summary line in: " + out
    return dict(kv.split("=", 1) for kv in m.group(0).split())


def srt_listener(port, extra=""):
    return "srt://127.0.0.1:%d?mode=listener&passphrase=%s&latency=200000%s" % (port, PASS, extra)


def srt_caller(port, passphrase=PASS):
    return "srt://127.0.0.1:%d?passphrase=%s&latency=200000" % (port, passphrase)


def reading(args, retry):
    """Runs a reader; a listener that is not back yet (the relay reopens it
    once it notices that the last player left) is called again, as a user
    would."""
    until = time.monotonic() + WAIT
    while True:
        r = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
        refused = r.returncode != 0 and re.search(r"Connection to srt://.* failed", r.stderr)
        if not (retry and refused) or time.monotonic() > until:
            return r
        time.sleep(0.1)  # the listener's reopening has no signal to wait on


def ffprobe_streams(url, retry=True):
    r = reading(["ffprobe", "-v", "error", "-analyzeduration", "1000000", "-show_streams", "-of", "json", url], retry)
    return r, (json.loads(r.stdout).get("streams", []) if r.returncode == 0 else [])


def decode(url, frames, *extra):
    """Decodes frames pictures; returns (returncode, stderr, count)."""
    r = reading(["ffmpeg", "-nostdin", "-v", "error", "-analyzeduration", "1000000", "-i", url,
                 "-frames:v", str(frames), *extra, "-f", "framemd5", "-"], True)
    count = len([l for l in r.stdout.splitlines() if l and not l.startswith("#")])
    return r.returncode, r.stderr, count


class Relay(unittest.TestCase):
    def relay(self, *args):
        return Proc([RELAY, *args])

    def test_srt_listener_with_passphrase_carries_main10_and_its_colour(self):
        cases = [("rec709", "bt709", "bt709", "bt709"), ("rec2100pq", "bt2020", "smpte2084", "bt2020nc")]
        for cs, primaries, transfer, matrix in cases:
            with self.subTest(cs):
                sender = Sender(cs=cs)
                port = free_udp_port()
                relay = self.relay("127.0.0.1:%d" % sender.port, srt_listener(port))
                try:
                    relay.wait_line(r"source: connected")
                    r, streams = ffprobe_streams(srt_caller(port))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(streams), 1, streams)
                    s = streams[0]
                    self.assertEqual((s["codec_name"], s["profile"], s["pix_fmt"]), ("hevc", "Main 10", "yuv420p10le"))
                    self.assertEqual((s["width"], s["height"]), (640, 360))
                    self.assertEqual((s.get("color_primaries"), s.get("color_transfer"), s.get("color_space")),
                                     (primaries, transfer, matrix))
                    # The next reader is served too, and every picture decodes.
                    rc, err, count = decode(srt_caller(port), 25)
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(count, 25)
                    if cs == "rec709":
                        # A wrong passphrase gets nothing, from a listener that
                        # heard it (libsrt says so on the relay's stderr); the
                        # relay serves on.
                        rejected = False
                        for _ in range(20):
                            r, streams = ffprobe_streams(srt_caller(port, "wrong-horse-battery"), retry=False)
                            self.assertNotEqual(r.returncode, 0)
                            self.assertEqual(streams, [])
                            try:
                                relay.wait_line(r"Incorrect passphrase|BADSECRET", timeout=1)
                                rejected = True
                                break
                            except AssertionError:
                                continue  # it called while the listener was not back yet
                        self.assertTrue(rejected, "\n".join(relay.seen))
                        rc, err, count = decode(srt_caller(port), 10)
                        self.assertEqual((rc, err, count), (0, "", 10))
                finally:
                    out = relay.stop()
                    sender.stop()
                s = summary(out)
                self.assertEqual(s["end"], "signal")
                self.assertEqual(relay.proc.returncode, 0)
                self.assertGreaterEqual(int(s["output_opens"]), 2)

    def test_size_change_decodes_on_both_sides(self):
        sender = Sender("--change", "2:size=320x180", size="640x360")
        port = free_udp_port()
        relay = self.relay("127.0.0.1:%d" % sender.port, srt_listener(port))
        ts = os.path.join(WORK, "change.ts")
        mkv = os.path.join(WORK, "change.mkv")
        recorder = self.relay("127.0.0.1:%d" % sender.port, mkv)
        try:
            relay.wait_line(r"source: connected")
            # Over SRT: one reader across the change, its stream copied for a look.
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", srt_caller(port), "-c", "copy",
                                "-frames:v", "100", "-y", ts], capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(r.returncode, 0, r.stderr)
            recorder.wait_line(r"now 320x180 rec709; starting the output again")
            recorder.wait_line(r"output: writing .*change-2\.mkv")
        finally:
            relay.stop()
            recorder.stop()
            sender.stop()
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "frame=width,height", "-of", "csv=p=0", ts],
                           capture_output=True, text=True, timeout=WAIT)
        sizes = [tuple(map(int, l.split(",")[:2])) for l in r.stdout.split() if l]
        self.assertIn((640, 360), sizes)
        self.assertIn((320, 180), sizes)
        self.assertEqual(sizes, sorted(sizes, reverse=True), "one change, once")
        rc, err, count = decode(ts, 1000)
        self.assertEqual((rc, err), (0, ""))
        # Matroska writes the size at its start: the change goes on in a second file.
        for path, size in ((mkv, (640, 360)), (os.path.join(WORK, "change-2.mkv"), (320, 180))):
            with self.subTest(path):
                r, streams = ffprobe_streams(path)
                self.assertEqual((streams[0]["width"], streams[0]["height"]), size)
                rc, err, count = decode(path, 1000)
                self.assertEqual((rc, err), (0, ""))
                self.assertGreater(count, 0)

    def test_sender_restart_is_followed(self):
        first = Sender(duration=2)
        port = free_udp_port()
        relay = self.relay("127.0.0.1:%d" % first.port, srt_listener(port))
        try:
            relay.wait_line(r"source: connected")
            # 100 pictures: more than the first sender renders in its 2 s.
            reader = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-analyzeduration", "1000000",
                                       "-i", srt_caller(port), "-frames:v", "100", "-f", "framemd5", "-"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            relay.wait_line(r"source: the sender closed the connection")
            first.stop()
            second = Sender()
            self.assertEqual(second.port, first.port, "the second sender got another port")
            relay.wait_line(r"source: connected")
            out, err = reader.communicate(timeout=WAIT)
            second.stop()
        finally:
            out_relay = relay.stop()
        frames = [l for l in out.splitlines() if l and not l.startswith("#")]
        self.assertEqual(reader.returncode, 0, err)
        self.assertEqual(len(frames), 100, "\n".join(relay.seen) + "\n" + err)
        s = summary(out_relay)
        self.assertEqual(s["source_connections"], "2")
        # MPEG-TS over SRT carries on through the restart: the reader stayed.
        self.assertEqual(s["output_opens"], "1")

    def test_mkv_holds_every_frame_the_relay_got(self):
        sender = Sender(cs="rec2100pq", duration=3)
        mkv = os.path.join(WORK, "take.mkv")
        relay = self.relay("127.0.0.1:%d" % sender.port, mkv)
        try:
            relay.wait_line(r"output: writing .*take\.mkv \(matroska\)")
            relay.wait_line(r"source: the sender closed the connection")
        finally:
            out = relay.stop()
            sender.stop()
        self.assertEqual(relay.proc.returncode, 0, relay.seen)
        s = summary(out)
        self.assertEqual(s["dropped"], "0")
        self.assertEqual(s["frames_out"], s["frames_in"])
        # The sender ran 3 s at 25 fps; the relay joined within its first second.
        self.assertGreaterEqual(int(s["frames_in"]), 40)
        r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", mkv],
                           capture_output=True, text=True, timeout=WAIT)
        st = json.loads(r.stdout)["streams"][0]
        self.assertEqual(int(st["nb_read_frames"]), int(s["frames_out"]))
        self.assertEqual((st["profile"], st.get("color_transfer"), st.get("color_primaries")),
                         ("Main 10", "smpte2084", "bt2020"))
        rc, err, count = decode(mkv, 100000)
        self.assertEqual((rc, err, count), (0, "", int(s["frames_out"])))

    def test_refusing_output_is_retried_with_back_off(self):
        sender = Sender()
        # Nothing listens there: each attempt is refused.
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        relay = self.relay("127.0.0.1:%d" % sender.port, "rtsp://127.0.0.1:%d/halvex" % port)
        try:
            waits = [relay.wait_line(r"output: rtsp://.*: (.*); trying again in ([0-9.]+) s").group(2)
                     for _ in range(5)]
        finally:
            relay.stop()
            sender.stop()
        self.assertEqual(waits, ["0.25", "0.5", "1", "2", "2"])
        self.assertEqual(relay.proc.returncode, 0)

    def test_found_by_name_whatever_its_case(self):
        if not AVAHI_ENV:
            self.skipTest("no avahi-env.sh")
        avahi = os.path.join(WORK, "avahi")
        subprocess.run(["bash", AVAHI_ENV, "start", avahi], check=True, timeout=120, capture_output=True)
        try:
            unavailable = os.path.join(avahi, "unavailable")
            if os.path.exists(unavailable):
                with open(unavailable) as f:
                    self.skipTest("no DNS-SD here: " + f.read().strip())
            bus = "unix:path=" + os.path.join(avahi, "bus")
            saved = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus
            try:
                sender = Sender("--name", "Edit Bay Relay")
                ts = os.path.join(WORK, "named.ts")
                try:
                    r = subprocess.run([RELAY, "-q", "--name", "edit bay relay", "--frames", "10", ts],
                                       capture_output=True, text=True, timeout=WAIT)
                finally:
                    sender.stop()
            finally:
                if saved is None:
                    del os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
                else:
                    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = saved
        finally:
            subprocess.run(["bash", AVAHI_ENV, "stop", avahi], timeout=120, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("source: connected to 'Edit Bay Relay' at ", r.stderr)
        s = summary(r.stdout)
        self.assertEqual((s["frames_out"], s["end"]), ("10", "frames"))
        rc, err, count = decode(ts, 1000)
        self.assertEqual((rc, err, count), (0, "", 10))

    def test_an_output_that_stalls_drops_to_a_keyframe(self):
        sender = Sender()
        fifo = os.path.join(WORK, "stall.fifo")
        os.mkfifo(fifo)
        relay = self.relay("--format", "mpegts", "127.0.0.1:%d" % sender.port, fifo)
        got = bytearray()
        try:
            fd = os.open(fifo, os.O_RDONLY)  # the relay's open goes through now
            try:
                while len(got) < 100000:
                    got += os.read(fd, 65536)
                # The reader stops: the pipe fills, the relay's writes wait,
                # and what waits behind them is dropped, not kept.
                relay.wait_line(r"output: falling behind; dropping to the next keyframe")
                status = relay.wait_line(r"in=(\d+) out=(\d+) dropped=(\d+)")
                self.assertGreater(int(status.group(3)), 0)
                with open("/proc/%d/status" % relay.proc.pid) as f:
                    rss_kib = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                self.assertLess(rss_kib, 256 * 1024, "the relay holds what it cannot write")
                # It reads again: the pictures go on, from a keyframe.
                until = time.monotonic() + 2
                while time.monotonic() < until:
                    got += os.read(fd, 65536)
                stopper = threading.Thread(target=relay.stop)
                stopper.start()
                while True:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        break
                    got += chunk
                stopper.join()
            finally:
                os.close(fd)
        finally:
            relay.stop()
            sender.stop()
        out = summary(relay.stop())
        self.assertGreater(int(out["dropped"]), 0)
        ts = os.path.join(WORK, "stall.ts")
        with open(ts, "wb") as f:
            f.write(got)
        rc, err, count = decode(ts, 100000)
        self.assertEqual((rc, err), (0, ""), "a picture after the drop lacks its references")
        self.assertEqual(count, int(out["frames_out"]))

    def test_usage_and_output_errors(self):
        missing = os.path.join(WORK, "no-such-folder", "x.mkv")
        cases = [
            ("no arguments", [], 2, "no stream and no output"),
            ("no output", ["127.0.0.1:47810"], 2, "no output given"),
            ("bad address", ["localhost", "x.ts"], 2, "bad address"),
            ("port out of range", ["127.0.0.1:99999", "x.ts"], 2, "port 1-65535"),
            ("unknown container", ["127.0.0.1:47810", "x.xyz"], 2, "cannot tell the container"),
            ("unknown protocol", ["127.0.0.1:47810", "nosuch://host/x"], 2, "cannot write to nosuch://"),
            ("unknown option", ["--bogus"], 2, "unknown option --bogus"),
        ]
        for what, args, code, message in cases:
            with self.subTest(what):
                r = subprocess.run([RELAY, *args], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
        with self.subTest("a file that cannot be written"):
            sender = Sender()
            try:
                r = subprocess.run([RELAY, "-q", "127.0.0.1:%d" % sender.port, missing], capture_output=True,
                                   text=True, timeout=WAIT)
            finally:
                sender.stop()
            self.assertEqual(r.returncode, 5, r.stderr)
            self.assertIn("cannot write " + missing, r.stderr)
            self.assertEqual(summary(r.stdout)["end"], "output-error")
        with self.subTest("--help"):
            r = subprocess.run([RELAY, "--help"], capture_output=True, text=True, timeout=WAIT)
            self.assertEqual(r.returncode, 0)
            for fragment in ("passphrase=", "rtsp://", "take1.mkv", "Exit status"):
                self.assertIn(fragment, r.stdout)


def main():
    global WORK
    if not (PLAY and RELAY and shutil.which("ffprobe") and shutil.which("ffmpeg")):
        print("skipped: needs halvex-play, halvex-relay, ffmpeg and ffprobe")
        return SKIP
    # Ports of our own: a network namespace, where root may make one.
    if os.environ.get("HALVEX_RELAY_NETNS") != "1" and os.geteuid() == 0 and shutil.which("unshare"):
        env = dict(os.environ, HALVEX_RELAY_NETNS="1")
        r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                            os.path.abspath(__file__)] + sys.argv[1:], env=env)
        if r.returncode != 126 and r.returncode != 127:
            return r.returncode
    WORK = tempfile.mkdtemp(prefix="halvex-relay-test-")
    os.makedirs(os.path.join(WORK, "home"))
    try:
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
