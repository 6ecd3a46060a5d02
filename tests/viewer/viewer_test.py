#!/usr/bin/env python3
"""halvex-view under Xvfb against real streams from the demo host
(halvex-play with the built bundle): the picture on screen, a size change
mid-stream, a PQ stream tone-mapped for an ordinary display, the sender
restarting, and --screenshot/--frames. Screenshots are taken of the window
(what is on screen) through mpv's IPC, at moments the viewer reports.

Exits 77 (skipped) when Xvfb is missing. Uses DNS-SD (a private
avahi-daemon from scripts/avahi-env.sh) when it can be had, else the port.
"""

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

VIEW = os.environ["HALVEX_VIEW"]
PLAY = os.environ["HALVEX_PLAY"]
AVAHI_ENV = os.environ.get("HALVEX_AVAHI_ENV", "")
SKIP = 77
WAIT = 60  # generous: a loaded 2-core machine under a sanitizer
ENV = dict(os.environ)
WORK = None

# The demo host's picture: seven 75% bars over the top two thirds, a
# black-to-white ramp below. (x, y) as fractions of the picture.
BARS = [((i + 0.5) / 7, 0.35, rgb) for i, rgb in enumerate(
    [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1)])]
RAMP_MID = (0.5, 0.85)


def png_rgb(path):
    """(width, height, rgb bytes) of a PNG, decoded by ffmpeg."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    w, h = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True, timeout=30).stdout
    assert len(raw) == w * h * 3, (len(raw), w, h)
    return w, h, raw


def pixel(shot, fx, fy):
    w, h, raw = shot
    # The mean of a small patch: coding noise stays out of the judgement.
    cx, cy, acc, n = int(fx * w), int(fy * h), [0, 0, 0], 0
    for y in range(cy - 2, cy + 3):
        for x in range(cx - 2, cx + 3):
            o = (y * w + x) * 3
            for c in range(3):
                acc[c] += raw[o + c]
            n += 1
    return tuple(v / n for v in acc)


def white_pixels(shot, fx0, fy1):
    """White pixels right of fx0 and above fy1 (where the overlay goes)."""
    w, h, raw = shot
    n = 0
    for y in range(int(fy1 * h)):
        for x in range(int(fx0 * w), w):
            o = (y * w + x) * 3
            n += min(raw[o], raw[o + 1], raw[o + 2]) > 150  # text, antialiased edges included
    return n


def view_env():
    # Under AddressSanitizer the viewer's leak check at exit would report
    # Mesa's driver allocations, made in a module already unloaded by then
    # (no name to suppress it by); everything else of ASan stays on.
    env = dict(ENV)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    return env


class Proc:
    """A child whose stderr lines are collected for waiting on."""

    def __init__(self, args, env=None, **kw):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env or ENV, text=True,
                                     errors="replace", **kw)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, pattern, timeout=WAIT):
        until = time.monotonic() + timeout
        rx = re.compile(pattern)
        while time.monotonic() < until:
            try:
                line = self.lines.get(timeout=max(0.01, until - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.seen.append(line)
            m = rx.search(line)
            if m:
                return m
        raise AssertionError("no line matching %r; saw:\n%s" % (pattern, "\n".join(self.seen[-30:])))

    def rest(self):
        """Lines not yet waited for (for failure messages)."""
        out = []
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                return out
            if line is None:
                return out
            out.append(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            out, _ = self.proc.communicate(timeout=WAIT)
        except (subprocess.TimeoutExpired, ValueError):
            self.proc.kill()
            out = ""
        return out


class Host(Proc):
    def __init__(self, name, size, cs, change=None):
        port_file = os.path.join(WORK, "port-%s-%s" % (cs, size))
        args = [PLAY, "--card", "--size", size, "--fps", "25", "--colorspace", cs, "--bitrate", "4", "--name", name,
                "--port-file", port_file, "--quiet", "--keep-home"]
        if change:
            args += ["--change", change]
        # The plug-in's log goes into our folder, removed at the end.
        home = os.path.join(WORK, "home")
        os.makedirs(home, exist_ok=True)
        super().__init__(args, env=dict(ENV, HOME=home))
        until = time.monotonic() + WAIT
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            if self.proc.poll() is not None or time.monotonic() > until:
                raise AssertionError("halvex-play did not start: " + self.stop())
            time.sleep(0.05)  # polling for the file the host writes, not a delay
        with open(port_file) as f:
            self.port = int(f.read())
        os.unlink(port_file)


class Ipc:
    def __init__(self, path):
        until = time.monotonic() + WAIT
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > until:
                    raise
                time.sleep(0.05)  # polling for mpv's socket to appear
        self.buf = b""
        self.next_id = 1

    def command(self, *args):
        rid = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({"command": list(args), "request_id": rid}).encode() + b"\n")
        self.sock.settimeout(WAIT)
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise AssertionError("mpv IPC closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\n", 1)
            msg = json.loads(line)
            if msg.get("request_id") == rid:
                return msg

    def screenshot(self, path):
        r = self.command("screenshot-to-file", path, "window")
        assert r.get("error") == "success", r
        return png_rgb(path)


class Viewer(unittest.TestCase):
    def assertBars(self, shot, size, on_min, off_max, what):
        self.assertEqual(shot[:2], size, what)
        for fx, fy, rgb in BARS:
            got = pixel(shot, fx, fy)
            for c, want_on in enumerate(rgb):
                if want_on:
                    self.assertGreaterEqual(got[c], on_min, "%s: bar at %.2f is %s" % (what, fx, got))
                else:
                    self.assertLessEqual(got[c], off_max, "%s: bar at %.2f is %s" % (what, fx, got))

    def assertHues(self, shot, size, what):
        """Each bar has its colour: the channels it lights clearly above the
        ones it does not, whatever the tone and gamut mapping did."""
        self.assertEqual(shot[:2], size, what)
        for fx, fy, rgb in BARS:
            got = pixel(shot, fx, fy)
            on = [got[c] for c in range(3) if rgb[c]]
            off = [got[c] for c in range(3) if not rgb[c]] or [0]
            self.assertGreater(min(on) - max(off), 40, "%s: bar at %.2f is %s" % (what, fx, got))

    def assertMoving(self, ipc, what):
        """Two window grabs a second apart differ and the current
        connection's shown position grows between them; retried until WAIT
        so that a slow machine only delays it."""
        until = time.monotonic() + WAIT
        last = None
        while True:
            t0 = ipc.command("get_property", "time-pos").get("data")
            a = ipc.screenshot(os.path.join(WORK, "m0.png"))
            time.sleep(1)  # the card's square moves within a second
            b = ipc.screenshot(os.path.join(WORK, "m1.png"))
            t1 = ipc.command("get_property", "time-pos").get("data")
            differ = sum(x != y for x, y in zip(a[2], b[2])) if a[:2] == b[:2] else len(a[2])
            last = (t0, t1, differ)
            if t0 is not None and t1 is not None and t1 > t0 and differ > 100:
                return
            if time.monotonic() > until:
                self.fail("%s: the picture stands still (time-pos %s -> %s, %d bytes differ)" % ((what,) + last))

    def test_picture_size_change_restart_and_pq(self):
        name = "Viewer Test %d" % os.getpid()
        sock = os.path.join(WORK, "ipc")
        # Growing is taken at once; shrinking would wait for a pause. The
        # change comes late enough for a slow viewer to show the first size.
        change = "4:size=480x270"
        if DNSSD:
            # The viewer first: it looks until the sender appears.
            view = Proc([VIEW, "--name", name, "--ipc", sock], env=view_env())
            view.wait_for(r"^halvex-view: mpv ready")
            host = Host(name, "320x180", "rec709", change=change)
        else:
            host = Host(name, "320x180", "rec709", change=change)
            view = Proc([VIEW, "127.0.0.1:%d" % host.port, "--ipc", sock], env=view_env())
        try:
            view.wait_for(r"connected to .* \(connection 1\)")
            ipc = Ipc(sock)
            view.wait_for(r"showing 320x180 bt\.1886")
            # 75% bars are 191 in 8 bits; coding and scaling stay well inside.
            self.assertBars(ipc.screenshot(os.path.join(WORK, "a.png")), (320, 180), 160, 40, "rec709 320x180")
            view.wait_for(r"showing 480x270 bt\.1886")
            self.assertEqual(ipc.command("get_property", "title")["data"], name)
            self.assertBars(ipc.screenshot(os.path.join(WORK, "b.png")), (480, 270), 160, 40, "after the size change")

            host.stop()
            view.wait_for(r"stream gone")
            # The sender comes back under the same name, now in PQ.
            host = Host(name, "480x270", "rec2100pq")
            if not DNSSD:
                view.proc.send_signal(signal.SIGTERM)
                view.stop()
                view = Proc([VIEW, "127.0.0.1:%d" % host.port, "--ipc", sock], env=view_env())
                ipc = None
            view.wait_for(r"connected to .* \(connection \d\)")
            if ipc is None:
                ipc = Ipc(sock)
            view.wait_for(r"showing 480x270 pq")
            # The picture moves again on the new connection (the card's
            # square sweeps), not just its first frame.
            self.assertMoving(ipc, "after the sender's restart")
            pq = ipc.screenshot(os.path.join(WORK, "c.png"))
            # 'i' draws the overlay top right, over the blue bar.
            ipc.command("keypress", "i")
            view.wait_for(r"overlay on")
            view.wait_for(r"overlay drawn")
            info = ipc.screenshot(os.path.join(WORK, "i.png"))
            self.assertGreater(white_pixels(info, 0.6, 0.4), white_pixels(pq, 0.6, 0.4) + 40, "no overlay text")
            # Tone-mapped, not shown as plain gamma (which would wash it out:
            # 75% white as a flat 191, the ramp's middle at 128). 75% PQ is
            # about 1000 cd/m2, above SDR white, so that bar comes out
            # brighter; the ramp's middle, PQ 0.5, is about 92 cd/m2 and comes
            # out darker; black stays black; the bars keep their hues.
            self.assertHues(pq, (480, 270), "rec2100pq")
            self.assertGreater(min(pixel(pq, *BARS[0][:2])), 200, "PQ white bar")
            self.assertLess(max(pixel(pq, *RAMP_MID)), 110, "PQ ramp middle")
            self.assertLess(max(pixel(pq, 0.02, 0.85)), 40, "PQ black stays black")
            # 'q' quits, with the summary line.
            ipc.sock.sendall(json.dumps({"command": ["keypress", "q"]}).encode() + b"\n")
            view.proc.wait(WAIT)
            ipc.sock.close()
            out = view.stop()
            self.assertEqual(view.proc.returncode, 0, "\n".join(view.seen[-20:]) + "\n" + "\n".join(view.rest()))
            summary = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
            self.assertIn("connections", summary, out)
            # The restart makes one more connection; a starved machine (a
            # sanitizer on two cores) may also let the stream go silent for
            # the viewer's 5 s and see it reconnect once more.
            self.assertGreaterEqual(int(summary["connections"]), 2 if DNSSD else 1, out)
            self.assertGreater(int(summary["displayed"]), 0)

            # --screenshot/--frames: the documented headless check.
            shot = os.path.join(WORK, "d.png")
            once = subprocess.run([VIEW, "127.0.0.1:%d" % host.port, "--screenshot", shot, "--frames", "5"],
                                  capture_output=True, text=True, env=view_env(), timeout=WAIT)
            self.assertEqual(once.returncode, 0, once.stderr)
            self.assertIn("wrote %s after 5 frames" % shot, once.stderr)
            self.assertHues(png_rgb(shot), (480, 270), "--screenshot")

            if DNSSD:
                self.chooseWithoutArguments(name)

        finally:
            view.stop()
            host.stop()

    def test_restart_same_address(self):
        """The sender stops and comes back at the same address in the same
        format: the viewer, opened by address, shows the new connection
        moving, and its summary counts frames of that connection."""
        name = "Viewer Restart %d" % os.getpid()
        sock = os.path.join(WORK, "ipc-restart")
        host = Host(name, "320x180", "rec709")
        view = Proc([VIEW, "127.0.0.1:%d" % host.port, "--ipc", sock], env=view_env())
        try:
            view.wait_for(r"connected to .* \(connection 1\)")
            ipc = Ipc(sock)
            view.wait_for(r"showing 320x180 bt\.1886")
            self.assertMoving(ipc, "first connection")
            port = host.port
            host.stop()
            view.wait_for(r"stream gone")
            host = Host(name, "320x180", "rec709")
            if host.port != port:
                self.skipTest("the sender came back on another port (%d, was %d)" % (host.port, port))
            view.wait_for(r"connected to .* \(connection 2\)")
            self.assertMoving(ipc, "after the sender's restart")
            ipc.sock.sendall(json.dumps({"command": ["keypress", "q"]}).encode() + b"\n")
            view.proc.wait(WAIT)
            ipc.sock.close()
            out = view.stop()
            self.assertEqual(view.proc.returncode, 0, "\n".join(view.seen[-20:]) + "\n" + "\n".join(view.rest()))
            summary = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
            self.assertGreater(int(summary.get("last_displayed", "0")), 0, out)
        finally:
            view.stop()
            host.stop()

    def chooseWithoutArguments(self, name):
        """No argument: the only stream opens at once; among several (other
        tests may advertise at the same time) it is chosen by number."""
        shot = os.path.join(WORK, "e.png")
        p = subprocess.Popen([VIEW, "--screenshot", shot, "--frames", "3"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=view_env())
        out = b""
        until = time.monotonic() + WAIT
        while time.monotonic() < until:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
            if b"Open which" in out:
                m = re.search(rb"(\d+)\) " + re.escape(name.encode()) + rb" ", out)
                self.assertTrue(m, out)
                p.stdin.write(m.group(1) + b"\n")
                p.stdin.flush()
                break
        rest, err = p.communicate(timeout=WAIT)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("received=", (out + rest).decode())
        self.assertHues(png_rgb(shot), (480, 270), "chosen without arguments")


DNSSD = False


def start_xvfb():
    if os.environ.get("HALVEX_TEST_DISPLAY"):
        ENV["DISPLAY"] = os.environ["HALVEX_TEST_DISPLAY"]
        return None
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None
    r, w = os.pipe()
    proc = subprocess.Popen([xvfb, "-displayfd", str(w), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset",
                             "-auth", "/dev/null"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        num = f.readline().strip()
    if not num:
        proc.kill()
        return None
    ENV["DISPLAY"] = ":" + num
    return proc


def main():
    global WORK, DNSSD
    if not shutil.which("Xvfb") and not os.environ.get("HALVEX_TEST_DISPLAY"):
        print("skipped: no Xvfb (apt-get install xvfb)")
        return SKIP
    WORK = tempfile.mkdtemp(prefix="halvex-view-test-")
    xvfb = avahi = None
    try:
        xvfb = start_xvfb()
        if "DISPLAY" not in ENV:
            print("skipped: Xvfb did not start")
            return SKIP
        # mpv wants a runtime folder; keep it inside ours.
        ENV["XDG_RUNTIME_DIR"] = WORK
        if AVAHI_ENV:
            avahi = os.path.join(WORK, "avahi")
            subprocess.run([AVAHI_ENV, "start", avahi], check=True, timeout=120)
            if os.path.exists(os.path.join(avahi, "unavailable")):
                print("no DNS-SD here; finding the stream by port")
            else:
                ENV["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(avahi, "bus")
                DNSSD = True
        ok = unittest.main(exit=False, verbosity=2).result.wasSuccessful()
        return 0 if ok else 1
    finally:
        if avahi:
            subprocess.run([AVAHI_ENV, "stop", avahi], timeout=120)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(30)
        shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
