#!/usr/bin/env python3
"""halvex-relay's cost: the added latency (a frame's arrival at the relay to
its write into the muxer returning, p50/p99 from the relay's own summary)
and its CPU time per frame, at 1080p25 and 2160p25, over SRT to a local
ffmpeg reader and into a Matroska file. The demo host streams the panning
texture; halvex-recv -o /dev/null on the same stream, at the same time, is
the reference: what reading our protocol and writing Annex B costs alone.

    halvex-bench-relay [seconds per row, default 8]
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PLAY, RELAY, RECV = os.environ["HALVEX_PLAY"], os.environ["HALVEX_RELAY"], os.environ["HALVEX_RECV"]


def run_timed(args, **kw):
    """Runs args to its end; returns (stdout, cpu seconds)."""
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, **kw)
    out = p.stdout.read()
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p, out, ru.ru_utime + ru.ru_stime


def start(args):
    return subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def row(work, size, output, seconds):
    port_file = os.path.join(work, "port")
    if os.path.exists(port_file):
        os.unlink(port_file)
    play = start([PLAY, "--size", size, "--fps", "25", "--bitrate", "20", "--port-file", port_file, "--quiet"])
    try:
        until = time.monotonic() + 60
        while not (os.path.exists(port_file) and os.path.getsize(port_file)):
            if play.poll() is not None or time.monotonic() > until:
                raise SystemExit("halvex-play did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            source = "127.0.0.1:" + f.read().strip()
        reader = None
        if output == "srt":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            url = "srt://127.0.0.1:%d?mode=listener&passphrase=bench-passphrase&latency=200000" % port
        else:
            url = os.path.join(work, "bench.mkv")
        relay = subprocess.Popen([RELAY, "-q", "--duration", str(seconds), source, url], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        if output == "srt":
            time.sleep(0.3)  # the listener's socket, before the reader calls
            reader = start(["ffmpeg", "-nostdin", "-v", "quiet", "-i",
                            "srt://127.0.0.1:%d?passphrase=bench-passphrase&latency=200000" % port, "-c", "copy",
                            "-f", "null", "-"])
        recv, recv_out, recv_cpu = run_timed([RECV, source, "-o", "/dev/null", "--duration", str(seconds), "-q",
                                              "--json"])
        out = relay.stdout.read()
        _, _, ru = os.wait4(relay.pid, 0)
        relay_cpu = ru.ru_utime + ru.ru_stime
        if reader:
            reader.terminate()
            reader.wait()
    finally:
        play.terminate()
        play.wait()
    s = dict(kv.split("=", 1) for kv in re.search(r"^frames_in=.*$", out, re.M).group(0).split())
    recv_frames = int(re.search(r'"frames":\s*(\d+)', recv_out).group(1))
    frames = int(s["frames_in"])
    relay_ms = relay_cpu * 1000 / max(1, frames)
    recv_ms = recv_cpu * 1000 / max(1, recv_frames)
    return (size, output, frames, int(s["frames_out"]), int(s["dropped"]), float(s["added_latency_p50_ms"]),
            float(s["added_latency_p99_ms"]), relay_ms, recv_ms, relay_ms / recv_ms if recv_ms else float("nan"))


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 8
    if not shutil.which("ffmpeg"):
        raise SystemExit("needs ffmpeg")
    work = tempfile.mkdtemp(prefix="halvex-bench-relay-")
    try:
        print("| size | output | frames in | out | dropped | added latency p50 / p99 ms | relay CPU ms/frame "
              "| halvex-recv CPU ms/frame | ratio |")
        print("|---|---|---|---|---|---|---|---|---|")
        for size in ("1920x1080", "3840x2160"):
            for output in ("srt", "mkv"):
                r = row(work, size, output, seconds)
                print("| %s | %s | %d | %d | %d | %.3f / %.3f | %.3f | %.3f | %.2f |" % r, flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
