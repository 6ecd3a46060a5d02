#!/usr/bin/env python3
"""A second Halvex stream receiver, written from the wire format alone.

Connects to HOST:PORT, checks every message (hello or metadata first, then
metadata and frame messages), writes the pictures as an Annex B HEVC stream
and prints one summary line:

  frames=N keyframes=K bytes=B messages=M metadata=U duration=S end=REASON
  width=W height=H fps=F colorspace=CS name=NAME

bytes counts frame payload bytes; REASON is eof, frames or duration; NAME
runs to the end of the line. Exit status: 0 success, 1 protocol violation,
2 usage, 3 cannot connect, 4 the server closed before any message.

Standard library only, so that end-to-end tests can run it anywhere.
"""

import argparse
import json
import math
import socket
import struct
import sys
import time

HELLO_MAGIC = b"QZST"
PROTOCOL_VERSION = 1
TYPE_FRAME = 1
TYPE_METADATA = 2
JSON_LIMIT = 511
FRAME_CAP = 64 * 1024 * 1024
MEMBERS = ("proto", "name", "width", "height", "fps", "colorspace", "codec")
COLORSPACES = ("rec709", "rec2100pq", "rec2100hlg")
NAL_VPS, NAL_SPS, NAL_PPS = 32, 33, 34
INT32_MAX = 2**31 - 1


class Violation(Exception):
    def __init__(self, offset, text):
        super().__init__("offset %d: %s" % (offset, text))
        self.offset = offset
        self.text = text


class EndOfStream(Exception):
    """The server closed the connection; `partial` bytes of a message had arrived."""

    def __init__(self, partial):
        super().__init__(partial)
        self.partial = partial


class Stop(Exception):
    pass


class Source:
    """Exact-length reads from a socket, keeping the stream offset."""

    def __init__(self, sock, deadline):
        self.sock = sock
        self.deadline = deadline
        self.offset = 0
        self.pending = bytearray()

    def take(self, n, partial_before=0):
        while len(self.pending) < n:
            if self.deadline is not None:
                left = self.deadline - time.monotonic()
                if left <= 0:
                    raise Stop("duration")
                self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(max(65536, n - len(self.pending)))
            except socket.timeout:
                raise Stop("duration")
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise EndOfStream(partial_before + len(self.pending))
            self.pending += chunk
        out = bytes(self.pending[:n])
        del self.pending[:n]
        self.offset += n
        return out


def check_metadata(raw, at):
    """Validates a metadata JSON text that starts at stream offset `at`."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Violation(at + e.start, "metadata JSON is not valid UTF-8")

    def no_constants(word):
        raise ValueError("non-standard JSON literal " + word)

    try:
        pairs = json.loads(text, object_pairs_hook=lambda p: p, parse_constant=no_constants)
    except ValueError as e:
        pos = getattr(e, "pos", 0) or 0
        hint = " (511 bytes: likely cut by the sender)" if len(raw) == JSON_LIMIT else ""
        raise Violation(at + len(text[:pos].encode("utf-8")), "metadata JSON does not parse: %s%s" % (e, hint))
    if not isinstance(pairs, list):
        raise Violation(at, "metadata JSON is not an object")
    keys = tuple(k for k, _ in pairs)
    if keys != MEMBERS:
        raise Violation(at, "metadata JSON members are %s, expected %s" % (list(keys), list(MEMBERS)))
    meta = dict(pairs)

    def is_int(v):
        return type(v) is int

    if not is_int(meta["proto"]) or meta["proto"] != PROTOCOL_VERSION:
        raise Violation(at, "metadata member proto is %r, expected 1" % (meta["proto"],))
    if not isinstance(meta["name"], str):
        raise Violation(at, "metadata member name is not a string")
    try:
        meta["name"].encode("utf-8")
    except UnicodeEncodeError:
        raise Violation(at, "metadata member name holds a lone surrogate escape")
    for key in ("width", "height"):
        v = meta[key]
        if not is_int(v) or not 1 <= v <= INT32_MAX:
            raise Violation(at, "metadata member %s is %r, expected an integer >= 1" % (key, v))
    if type(meta["fps"]) not in (int, float) or not math.isfinite(meta["fps"]):
        raise Violation(at, "metadata member fps is not a number")
    if meta["colorspace"] not in COLORSPACES:
        raise Violation(at, "metadata member colorspace is %r, expected one of %s" % (meta["colorspace"], COLORSPACES))
    if meta["codec"] != "hevc-main10":
        raise Violation(at, "metadata member codec is %r, expected 'hevc-main10'" % (meta["codec"],))
    return meta


def nal_units(payload, at, keyframe):
    """Splits a length-prefixed payload (4-byte big-endian lengths)."""
    units = []
    i = 0
    while i < len(payload):
        if len(payload) - i < 4:
            raise Violation(at + i, "frame payload ends inside a NAL length field")
        (size,) = struct.unpack_from(">I", payload, i)
        if size < 2:
            raise Violation(at + i, "NAL unit length %d is too short for its header" % size)
        if size > len(payload) - i - 4:
            raise Violation(at + i, "NAL unit length %d overruns the frame payload" % size)
        unit = payload[i + 4 : i + 4 + size]
        if unit[0] & 0x80:
            raise Violation(at + i + 4, "NAL unit header has forbidden_zero_bit set")
        units.append(unit)
        i += 4 + size
    if not units:
        raise Violation(at, "frame payload holds no NAL unit")
    if keyframe:
        types = [(u[0] >> 1) & 0x3F for u in units[:3]]
        if types != [NAL_VPS, NAL_SPS, NAL_PPS]:
            raise Violation(at, "keyframe NAL types begin %s, expected VPS, SPS, PPS (32, 33, 34)" % types)
    return units


class Receiver:
    def __init__(self, src, out, max_frames):
        self.src = src
        self.out = out
        self.max_frames = max_frames
        self.frames = 0
        self.keyframes = 0
        self.payload_bytes = 0
        self.messages = 0
        self.metadata_changes = 0
        self.meta = None
        self.last_json = None
        self.msg_start = 0

    def got_metadata(self, raw, at):
        meta = check_metadata(raw, at)
        if raw != self.last_json:
            self.metadata_changes += 1
            self.last_json = raw
        self.meta = meta

    def first_message(self):
        start = self.msg_start = self.src.offset
        head = self.src.take(4)
        if head == HELLO_MAGIC:
            rest = self.src.take(8, 4)
            version, length = struct.unpack("<II", rest)
            if version != PROTOCOL_VERSION:
                raise Violation(start + 4, "hello version %d, expected 1" % version)
            if length > JSON_LIMIT:
                raise Violation(start + 8, "hello JSON length %d over the 511-byte limit" % length)
            self.got_metadata(self.src.take(length, 12), start + 12)
        else:
            (mtype,) = struct.unpack("<I", head)
            if mtype != TYPE_METADATA:
                raise Violation(start, "bad magic %r: neither the hello nor a metadata message (type 2)" % head)
            self.framed(mtype, start, 4)
        self.messages += 1

    def framed(self, mtype, start, have):
        (length,) = struct.unpack("<I", self.src.take(4, have))
        if mtype == TYPE_METADATA:
            if length > JSON_LIMIT:
                raise Violation(start + 4, "metadata length %d over the 511-byte limit" % length)
            self.got_metadata(self.src.take(length, 8), start + 8)
            return
        if length < 16:
            raise Violation(start + 4, "frame length %d below 16" % length)
        if length > FRAME_CAP:
            raise Violation(start + 4, "frame length %d over the %d-byte cap" % (length, FRAME_CAP))
        body = self.src.take(length, 8)
        pts, keyflag = struct.unpack_from("<QB", body, 0)
        if keyflag not in (0, 1):
            raise Violation(start + 16, "keyframe byte %d, expected 0 or 1" % keyflag)
        for k in range(9, 16):
            if body[k]:
                raise Violation(start + 8 + k, "reserved byte %d is %d, expected 0" % (8 + k, body[k]))
        if self.frames == 0 and not keyflag:
            raise Violation(start + 16, "the first frame is not a keyframe")
        units = nal_units(body[16:], start + 24, keyflag)
        if self.out:
            self.out.write(b"".join(b"\x00\x00\x00\x01" + u for u in units))
        self.frames += 1
        self.keyframes += keyflag
        self.payload_bytes += length - 16
        if self.max_frames and self.frames >= self.max_frames:
            raise Stop("frames")

    def next_message(self):
        start = self.msg_start = self.src.offset
        (mtype,) = struct.unpack("<I", self.src.take(4))
        if mtype not in (TYPE_FRAME, TYPE_METADATA):
            raise Violation(start, "unknown message type %d" % mtype)
        try:
            self.framed(mtype, start, 4)
        finally:
            self.messages += 1


def main(argv):
    ap = argparse.ArgumentParser(description="Independent Halvex stream receiver.")
    ap.add_argument("address", help="HOST:PORT or [IPv6]:PORT")
    ap.add_argument("-o", dest="output", help="write Annex B HEVC here")
    ap.add_argument("--frames", type=int, default=0, help="stop after N frames")
    ap.add_argument("--duration", type=float, default=0, help="stop after S seconds")
    ap.add_argument("--timeout", type=float, default=5, help="connect timeout in seconds")
    args = ap.parse_args(argv)

    host, sep, port = args.address.rpartition(":")
    if not sep or not port.isdigit():
        print("independent_receiver: bad address %r" % args.address, file=sys.stderr)
        return 2
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        sock = socket.create_connection((host, int(port)), timeout=args.timeout)
    except OSError as e:
        print("independent_receiver: cannot connect to %s: %s" % (args.address, e), file=sys.stderr)
        return 3
    sock.settimeout(None)
    started = time.monotonic()
    deadline = started + args.duration if args.duration > 0 else None
    out = open(args.output, "wb") if args.output else None
    rx = Receiver(Source(sock, deadline), out, args.frames)
    status, end = 0, "eof"
    try:
        rx.first_message()
        while True:
            rx.next_message()
    except Stop as s:
        end = str(s)
    except EndOfStream as e:
        if e.partial:
            print("independent_receiver: protocol violation at offset %d: stream ended inside a message "
                  "(%d bytes of it)" % (rx.msg_start, e.partial), file=sys.stderr)
            status, end = 1, "error"
        elif rx.messages == 0:
            print("independent_receiver: the server closed before any message", file=sys.stderr)
            status = 4
    except Violation as v:
        print("independent_receiver: protocol violation at %s" % v, file=sys.stderr)
        status, end = 1, "error"
    finally:
        sock.close()
        if out:
            out.close()
    m = rx.meta or {}
    print("frames=%d keyframes=%d bytes=%d messages=%d metadata=%d duration=%.3f end=%s width=%s height=%s fps=%.3f "
          "colorspace=%s name=%s" % (rx.frames, rx.keyframes, rx.payload_bytes, rx.messages, rx.metadata_changes,
                                     time.monotonic() - started, end, m.get("width", 0), m.get("height", 0),
                                     float(m.get("fps", 0)), m.get("colorspace", "none"),
                                     "".join(c if c.isprintable() else "?" for c in m.get("name", ""))))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
