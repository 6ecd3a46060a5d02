#!/usr/bin/env python3
"""Glass-to-glass latency of halvex-view against the ffplay pipe, measured
the same way for both under Xvfb: halvex-play renders a white square that
sweeps across the picture every 4 s, so its position on screen tells which
moment of the sender is being shown; the screen row is grabbed with
ffmpeg's x11grab and compared with the sender's clock.

    tools/halvex-view/latency.py BUILD_DIR [seconds]

Prints a table (ms). Run it inside a network namespace of its own when other
streams may be on the ports."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 8
W, H = 1280, 720
SW, SH = 1920, 1080
PLAY = os.path.join(BUILD, "tools/halvex-play/halvex-play")
VIEW = os.path.join(BUILD, "tools/halvex-view/halvex-view")
RECV = os.path.join(BUILD, "tools/halvex-recv/halvex-recv")


def grab(display, size, at, frames, rate=50):
    args = ["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-framerate", str(rate), "-video_size", size,
            "-i", "%s+%d,%d" % (display, at[0], at[1]), "-frames:v", str(frames), "-f", "rawvideo",
            "-pix_fmt", "rgb24", "-"]
    return subprocess.Popen(args, stdout=subprocess.PIPE)


def find_picture(display):
    p = grab(display, "%dx%d" % (SW, SH), (0, 0), 1)
    raw = p.stdout.read()
    p.wait()
    ys, xs = [], []
    for y in range(0, SH, 4):
        row = raw[y * SW * 3:(y + 1) * SW * 3]
        for x in range(0, SW, 4):
            r, g, b = row[x * 3:x * 3 + 3]
            if r > 150 and g > 150 and b < 60:  # the yellow bar
                ys.append(y)
                xs.append(x)
    if not xs:
        return None
    bar = max(xs) - min(xs) + 4
    left = min(xs) - bar
    width = bar * 7
    top = min(ys)
    return left, top, width


def measure(display, t0, label, player):
    # Let the player settle, then find where the picture is.
    time.sleep(3)
    pic = None
    for _ in range(20):
        pic = find_picture(display)
        if pic:
            break
        time.sleep(0.5)
    if not pic:
        return label, None
    left, top, width = pic
    scale = width / W
    box = H // 8
    row = top + int((H * 2 // 3 - box // 4) * scale)
    n = int(SECONDS * 50)
    p = grab(display, "%dx1" % SW, (0, row), n)
    lat = []
    for _ in range(n):
        line = p.stdout.read(SW * 3)
        now = time.monotonic()
        if len(line) < SW * 3:
            break
        xs = [x for x in range(left, min(SW, left + width))
              if min(line[x * 3:x * 3 + 3]) > 235]
        if not xs:
            continue
        x = (min(xs) - left) / scale
        shown = x / (W - box) * 4.0
        t = now - t0
        d = (t - shown) % 4.0
        lat.append(d * 1000)
    p.wait()
    return label, lat


def main():
    work = tempfile.mkdtemp(prefix="halvex-latency-")
    procs = []
    try:
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (SW, SH), "-nolisten",
                                 "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(w)
        display = ":" + os.fdopen(r).readline().strip()
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=work, HOME=work)
        rows = []
        for label, cmd in [
            ("halvex-view", lambda port: [VIEW, "127.0.0.1:%d" % port]),
            ("ffplay pipe, defaults", lambda port: ["sh", "-c", "%s 127.0.0.1:%d -q -o - | ffplay -v quiet -"
                                                          % (RECV, port)]),
            ("ffplay pipe, -fflags nobuffer -flags low_delay -framedrop -sync ext",
             lambda port: ["sh", "-c", "%s 127.0.0.1:%d -q -o - | ffplay -v quiet -fflags nobuffer -flags low_delay "
                           "-framedrop -probesize 32 -analyzeduration 0 -sync ext -" % (RECV, port)]),
        ]:
            port_file = os.path.join(work, "port")
            play = subprocess.Popen([PLAY, "--card", "--size", "%dx%d" % (W, H), "--fps", "25", "--port-file", port_file,
                                     "--quiet", "--keep-home"], stdout=subprocess.PIPE, text=True, env=env)
            first = play.stdout.readline()
            t0 = time.monotonic()
            assert "rendering" in first, first
            while not os.path.exists(port_file) or not os.path.getsize(port_file):
                time.sleep(0.05)
            port = int(open(port_file).read())
            os.unlink(port_file)
            player = subprocess.Popen(cmd(port), env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            label, lat = measure(display, t0, label, player)
            os.killpg(player.pid, 15)
            out = player.communicate()[0].decode(errors="replace")
            play.terminate()
            play.communicate()
            added = re.search(r"added_latency_p50_ms=(\S+)", out)
            rows.append((label, lat, added.group(1) if added else "-"))
        # Positions repeat every 4 s: a delay beyond that would read short.
        print("| receiver | samples | glass-to-glass p50 ms | p90 ms | first 2 s vs last 2 s p50 ms | "
              "arrival -> shown p50 ms |")
        print("|---|---|---|---|---|---|")
        for label, lat, added in rows:
            if not lat:
                print("| %s | 0 | - | - | - | %s |" % (label, added))
                continue
            q = sorted(lat)
            k = min(len(lat), 100)  # 2 s of grabs
            print("| %s | %d | %.0f | %.0f | %.0f / %.0f | %s |" % (
                label, len(lat), statistics.median(q), q[int(len(q) * 0.9)],
                statistics.median(lat[:k]), statistics.median(lat[-k:]), added))
    finally:
        for p in procs:
            p.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
