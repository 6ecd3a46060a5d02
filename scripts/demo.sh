#!/usr/bin/env bash
# The main job: builds Halvex, streams a moving test pattern through the
# plug-in with the demo host (halvex-play), receives it for a few seconds
# with halvex-recv, and reports what arrived. Writes demo-out/stream.hevc
# and demo-out/frame.png.
#   scripts/demo.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVEX_BUILD_DIR:-$root/build}
out=${HALVEX_DEMO_OUT:-$root/demo-out}
seconds=${1:-6}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target HalvexOFX halvex-play halvex-recv halvex-view >/dev/null

mkdir -p "$out"
work=$(mktemp -d /tmp/halvex-demo-XXXXXX)
play_pid=""
avahi_started=""
dnssd=""
cleanup() {
  [ -n "$play_pid" ] && kill "$play_pid" 2>/dev/null && wait "$play_pid" 2>/dev/null || true
  [ -n "$avahi_started" ] && "$root/scripts/avahi-env.sh" stop "$work/avahi" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# DNS-SD when a private avahi-daemon can be started here; by port otherwise.
if "$root/scripts/avahi-env.sh" start "$work/avahi" >/dev/null 2>&1; then
  avahi_started=1
  if [ -e "$work/avahi/unavailable" ]; then
    echo "demo: no DNS-SD here ($(cat "$work/avahi/unavailable")); receiving by port"
  else
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/avahi/bus"
    dnssd=1
  fi
fi

name="Halvex Demo"
# The plug-in's log goes into the demo's own folder, removed at exit.
mkdir -p "$work/home"
HOME="$work/home" "$build/tools/halvex-play/halvex-play" --size 1920x1080 --fps 25 --colorspace rec709 --bitrate 8 \
  --name "$name" --duration $((seconds + 4)) --port-file "$work/port" --quiet --keep-home \
  --change "$((seconds / 2 + 1)):bitrate=4" >"$work/play.log" 2>&1 &
play_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
if [ ! -s "$work/port" ]; then
  cat "$work/play.log"
  echo "demo: halvex-play did not start streaming" >&2
  exit 1
fi
port=$(cat "$work/port")

target=("127.0.0.1:$port")
how="by port $port"
if [ -n "$dnssd" ]; then
  target=(--name "$name")
  how="through DNS-SD as \"$name\" (port $port)"
fi
"$build/tools/halvex-recv/halvex-recv" "${target[@]}" --duration "$seconds" -q -o "$out/stream.hevc" >"$work/recv.txt"
wait "$play_pid" || true
play_pid=""

summary=$(grep '^frames=' "$work/recv.txt" | tail -1)
field() { printf '%s\n' "$summary" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -1; }
probe=$(ffprobe -v error -select_streams v:0 \
  -show_entries stream=codec_name,profile,pix_fmt,width,height,color_range,color_space,color_transfer,color_primaries \
  -of default=nw=1 "$out/stream.hevc" | tr '\n' ' ')
ffmpeg -nostdin -v error -y -i "$out/stream.hevc" -vf "select=eq(n\,25)" -frames:v 1 "$out/frame.png" ||
  ffmpeg -nostdin -v error -y -i "$out/stream.hevc" -frames:v 1 "$out/frame.png"

cat "$work/play.log" | grep '^halvex-play:' || true
echo
echo "Received $how for ${seconds}s:"
echo "  frames:        $(field frames) ($(field keyframes) keyframes)"
echo "  bitrate:       $(field bitrate_mbps) Mb/s (capped at 8, then 4 from t=$((seconds / 2 + 1))s)"
echo "  latency:       p50 $(field latency_p50_ms) ms, p99 $(field latency_p99_ms) ms"
echo "  stream:        $(field width)x$(field height) at $(field fps) fps, $(field colorspace)"
echo "  ffprobe:       $probe"
echo "  written:       $out/stream.hevc, $out/frame.png"
echo
echo "Watch it live: $build/tools/halvex-play/halvex-play   (in one terminal)"
echo "               $build/tools/halvex-view/halvex-view    (in another; i: overlay, f: fullscreen, q: quit)"
echo "  without DNS-SD: $build/tools/halvex-view/halvex-view 127.0.0.1:47810"
