#!/usr/bin/env bash
# Installs the Debian packages Halvex needs to build, test and demo.
# Quiet and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libx265-dev libnuma-dev libzimg-dev
  avahi-daemon avahi-utils dbus dbus-daemon
  libavahi-client-dev iproute2 util-linux
  groff-base file
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev
  libmpv-dev xvfb xauth libgl1-mesa-dri libegl-mesa0 libglx-mesa0
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
