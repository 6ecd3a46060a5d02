#!/usr/bin/env bash
# A private D-Bus system bus with an avahi-daemon on the loopback interface,
# for the DNS-SD tests, started and stopped without systemd.
#
#   avahi-env.sh start DIR     make DIR/bus a system bus with Avahi on it
#   avahi-env.sh stop DIR      let go of it (the last user stops the daemons)
#   avahi-env.sh stop-avahi DIR / start-avahi DIR
#                              stop or restart only avahi-daemon, when this
#                              run owns it alone (for tests of a missing daemon)
#   avahi-env.sh start-private DIR [PID]
#                              a bus and a daemon of DIR's own, which nobody
#                              else shares: avahi-daemon runs in its own mount
#                              and network namespace, so stop-avahi and
#                              start-avahi always work on it; both go when
#                              PID (if given) exits, or at stop (or
#                              stop-private, which leaves any other DIR be)
#
# Point DBUS_SYSTEM_BUS_ADDRESS at unix:path=DIR/bus. DIR/mode says how the
# daemon was found: "own" (started here), "shared" (started by another run,
# still in use by it) or "system" (a daemon this script did not start,
# reached on the normal system bus). When nothing works, start still exits 0
# and leaves the reason in DIR/unavailable, so tests can skip with it.
#
# Only one avahi-daemon can run per mount namespace (/run/avahi-daemon), so
# the daemons live in one shared state folder and runs count as its users.
set -u

cmd=${1:-}
dir=${2:-}
if [[ -z "$cmd" || -z "$dir" ]]; then
  echo "usage: $0 start|stop|stop-avahi|start-avahi|start-private DIR" >&2
  exit 2
fi
# The owner may have removed DIR already.
[[ "$cmd" == stop-private && ! -d "$dir" ]] && exit 0
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
owner=${3:-}

if [[ -w /run ]]; then
  state=/run/halvex-avahi-env
else
  state=${TMPDIR:-/tmp}/halvex-avahi-env-$(id -u)
fi
avahi_pidfile=/run/avahi-daemon/pid
mkdir -p "$state/users"

alive() {  # pid [expected command name]
  local pid=$1 comm=${2:-}
  [[ -n "$pid" && -r /proc/$pid/stat ]] || return 1
  local st
  st=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ "$st" != Z && "$st" != X ]] || return 1
  [[ -z "$comm" ]] || [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$comm"* ]]
}

avahi_state() {  # bus socket path -> prints Avahi's server state, if any
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1" timeout 5 dbus-send --system --print-reply \
    --reply-timeout=2000 --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState \
    2>/dev/null | awk '/int32/ {print $2}'
}

wait_running() {  # bus socket path, tenths of a second
  local i
  for ((i = 0; i < $2; i++)); do
    [[ "$(avahi_state "$1")" == 2 ]] && return 0
    sleep 0.1
  done
  return 1
}

stop_pid() {  # pid name
  local pid=$1 i
  alive "$pid" "$2" || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    alive "$pid" "$2" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

write_configs() {  # folder
  cat >"$1/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="method_return"/>
    <allow send_type="signal"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="signal"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
EOF
  cat >"$1/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-aaaa-on-ipv4=no
EOF
}

# --- A daemon of DIR's own -------------------------------------------------

private_alive() {
  alive "$(cat "$dir/dbus.pid" 2>/dev/null)" dbus-daemon
}

private_start_avahi() {
  # A /run and a loopback of its own: no other daemon's pid file, socket
  # or multicast traffic meets it.
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" setsid unshare --mount --net --propagation private \
    bash -c 'mount -t tmpfs tmpfs /run && ip link set lo up && exec avahi-daemon -f "$1" \
      --no-drop-root --no-chroot --no-rlimits' avahi "$dir/avahi.conf" \
    </dev/null >>"$dir/avahi.log" 2>&1 &
  echo $! >"$dir/avahi.pid"
  wait_running "$dir/bus" 100
}

private_stop_all() {
  stop_pid "$(cat "$dir/avahi.pid" 2>/dev/null)" avahi-daemon
  stop_pid "$(cat "$dir/dbus.pid" 2>/dev/null)" dbus-daemon
  rm -f "$dir/avahi.pid" "$dir/dbus.pid" "$dir/bus" "$dir/mode"
}

private_unavailable() {
  private_stop_all
  echo "$*" >"$dir/unavailable"
  echo "avahi-env: $*" >&2
  exit 0
}

private_start() {
  rm -f "$dir/unavailable"
  for tool in dbus-daemon avahi-daemon dbus-send unshare ip; do
    command -v "$tool" >/dev/null || private_unavailable "$tool is not installed"
  done
  case "$dir" in /run | /run/*) private_unavailable "DIR must not lie under /run" ;; esac
  # The daemon's own /run is made in a mount namespace of its own.
  unshare --mount --net --propagation private true 2>/dev/null ||
    private_unavailable "cannot make a mount and network namespace (needs root or CAP_SYS_ADMIN)"
  write_configs "$dir"
  rm -f "$dir/bus"
  setsid dbus-daemon --nofork --config-file="$dir/dbus.conf" </dev/null >>"$dir/dbus.log" 2>&1 &
  echo $! >"$dir/dbus.pid"
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -S "$dir/bus" ]] && break
    sleep 0.1
  done
  [[ -S "$dir/bus" ]] || private_unavailable "dbus-daemon did not start (see $dir/dbus.log)"
  private_start_avahi || private_unavailable "avahi-daemon did not come up (see $dir/avahi.log)"
  echo private >"$dir/mode"
  if [[ -n "$owner" ]]; then
    # Gone with its owner, however that ends.
    setsid bash -c 'tail --pid="$1" -f /dev/null; exec bash "$2" stop-private "$3"' watch "$owner" "$0" "$dir" \
      </dev/null >/dev/null 2>&1 &
  fi
}

ours_alive() {
  alive "$(cat "$state/dbus.pid" 2>/dev/null)" dbus-daemon &&
    alive "$(cat "$state/avahi.pid" 2>/dev/null)" avahi-daemon
}

start_avahi() {
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$state/bus" setsid avahi-daemon -f "$state/avahi.conf" \
    --no-drop-root --no-chroot --no-rlimits </dev/null >>"$state/avahi.log" 2>&1 9>&- &
  echo $! >"$state/avahi.pid"
  wait_running "$state/bus" 100
}

stop_all() {
  stop_pid "$(cat "$state/avahi.pid" 2>/dev/null)" avahi-daemon
  stop_pid "$(cat "$state/dbus.pid" 2>/dev/null)" dbus-daemon
  rm -f "$state/avahi.pid" "$state/dbus.pid" "$state/bus" "$state/users/"*
}

unavailable() {
  echo "$*" >"$dir/unavailable"
  echo "avahi-env: $*" >&2
  exit 0
}

start_own() {
  for tool in dbus-daemon avahi-daemon dbus-send; do
    command -v "$tool" >/dev/null || unavailable "$tool is not installed"
  done
  [[ -w /run ]] || unavailable "avahi-daemon needs to run as root (it keeps its state in /run)"
  write_configs "$state"
  rm -f "$state/bus"
  setsid dbus-daemon --nofork --config-file="$state/dbus.conf" </dev/null \
    >>"$state/dbus.log" 2>&1 9>&- &
  echo $! >"$state/dbus.pid"
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -S "$state/bus" ]] && break
    sleep 0.1
  done
  [[ -S "$state/bus" ]] || { stop_all; unavailable "dbus-daemon did not start (see $state/dbus.log)"; }
  start_avahi || { stop_all; unavailable "avahi-daemon did not come up (see $state/avahi.log)"; }
}

# Another run may have stopped avahi-daemon for a moment (stop-avahi): wait
# for it to come back rather than take the bus for dead.
wait_unpaused() {
  local i
  for ((i = 0; i < 300; i++)); do
    [[ -e "$state/paused" ]] || return 0
    if [[ $(($(date +%s) - $(stat -c %Y "$state/paused"))) -gt 60 ]]; then
      rm -f "$state/paused"  # its run died meanwhile
      return 0
    fi
    flock -u 9
    sleep 0.1
    flock -w 60 9 || exit 1
  done
}

case "$cmd" in
start-private) private_start; exit 0 ;;
stop-private)
  [[ "$(cat "$dir/mode" 2>/dev/null)" == private ]] && private_stop_all
  exit 0
  ;;
esac
if [[ "$(cat "$dir/mode" 2>/dev/null)" == private ]]; then
  case "$cmd" in
  stop) private_stop_all; rm -f "$dir/unavailable" ;;
  stop-avahi) stop_pid "$(cat "$dir/avahi.pid" 2>/dev/null)" avahi-daemon; rm -f "$dir/avahi.pid" ;;
  start-avahi)
    private_alive || exit 1
    alive "$(cat "$dir/avahi.pid" 2>/dev/null)" avahi-daemon || private_start_avahi || exit 1
    ;;
  *) echo "avahi-env: $cmd does not apply to a private daemon" >&2; exit 2 ;;
  esac
  exit 0
fi

# One caller at a time changes the shared state.
exec 9>"$state/lock"
flock -w 60 9 || { echo "avahi-env: cannot lock $state" >&2; exit 1; }

user_key=$(printf '%s' "$dir" | md5sum | cut -c1-16)

case "$cmd" in
start)
  rm -f "$dir/unavailable" "$dir/mode" "$dir/bus"
  wait_unpaused
  if ours_alive && [[ "$(avahi_state "$state/bus")" == 2 ]]; then
    mode=shared
  else
    [[ -s "$state/dbus.pid" ]] && stop_all  # left over from a run that died
    foreign=$(cat "$avahi_pidfile" 2>/dev/null)
    if alive "$foreign" avahi-daemon; then
      # Someone else's daemon: usable through the bus the caller names, or
      # the normal system bus.
      sysbus=""
      candidates=(/run/dbus/system_bus_socket)
      case "${DBUS_SYSTEM_BUS_ADDRESS:-}" in
      unix:path=*) candidates=("${DBUS_SYSTEM_BUS_ADDRESS#unix:path=}" "${candidates[@]}") ;;
      esac
      for c in "${candidates[@]}"; do
        c=${c%%,*}
        if [[ "$c" != "$dir/bus" && "$(avahi_state "$c")" == 2 ]]; then
          sysbus=$c
          break
        fi
      done
      [[ -n "$sysbus" ]] ||
        unavailable "avahi-daemon (pid $foreign) is running but not reachable on ${candidates[*]}"
      ln -s "$sysbus" "$dir/bus"
      echo system >"$dir/mode"
      exit 0
    fi
    start_own
    mode=own
  fi
  touch "$state/users/$user_key"
  ln -s "$state/bus" "$dir/bus"
  echo "$mode" >"$dir/mode"
  ;;
stop)
  rm -f "$state/users/$user_key"
  [[ -z "$(ls -A "$state/users")" ]] && rm -f "$state/paused"
  if [[ "$(cat "$dir/mode" 2>/dev/null)" != system ]] && [[ -z "$(ls -A "$state/users")" ]]; then
    stop_all
  fi
  rm -f "$dir/bus" "$dir/mode" "$dir/unavailable"
  ;;
stop-avahi | start-avahi)
  # Only when no other run depends on the daemon.
  others=$(ls -A "$state/users" | grep -v -x "$user_key")
  if [[ "$(cat "$dir/mode" 2>/dev/null)" == system || -n "$others" ]] || ! alive "$(cat "$state/dbus.pid" 2>/dev/null)" dbus-daemon; then
    echo "avahi-env: the daemon is not this run's alone" >&2
    exit 3
  fi
  if [[ $cmd == stop-avahi ]]; then
    touch "$state/paused"
    stop_pid "$(cat "$state/avahi.pid" 2>/dev/null)" avahi-daemon
    rm -f "$state/avahi.pid"
  else
    alive "$(cat "$state/avahi.pid" 2>/dev/null)" avahi-daemon || start_avahi || exit 1
    rm -f "$state/paused"
  fi
  ;;
*)
  echo "usage: $0 start|stop|stop-avahi|start-avahi DIR" >&2
  exit 2
  ;;
esac
exit 0
