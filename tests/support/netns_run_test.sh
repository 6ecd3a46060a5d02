#!/usr/bin/env bash
# scripts/netns-run.sh: the command gets a network namespace of its own with
# lo up (a port held outside is free inside), runs as the same process with
# its exit status, and where no namespace can be made it is skipped (77)
# with the reason, except GoogleTest's listing, which runs regardless.
#   netns_run_test.sh PATH-TO-netns-run.sh
set -u
run=$1
failures=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

if ! unshare -n true 2>/dev/null; then
  echo "skipped: this test needs to make network namespaces itself (root or CAP_SYS_ADMIN)"
  exit 77
fi

holds_and_binds() {
  # In a namespace of the test's own: hold 47810, then bind it again through
  # the wrapper, which must find it free.
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh python3 - "$run" <<'EOF'
import socket, subprocess, sys
held = socket.socket()
held.bind(("127.0.0.1", 47810))
held.listen(1)
inner = "import socket; s = socket.socket(); s.bind(('127.0.0.1', 47810)); s.listen(1)"
sys.exit(subprocess.run([sys.argv[1], sys.executable, "-c", inner]).returncode)
EOF
}
check "a port held outside is free inside" holds_and_binds

other_namespace() {
  [[ "$("$run" readlink /proc/self/ns/net)" != "$(readlink /proc/self/ns/net)" ]]
}
check "the command runs in another network namespace" other_namespace

lo_up() { "$run" ip -o link show lo | grep -q "<LOOPBACK,UP"; }
check "lo is up inside" lo_up

same_process() {
  local out
  out=$(bash -c 'echo $$; exec "$1" sh -c "echo \$\$"' bash "$run")
  [[ "$(sed -n 1p <<<"$out")" == "$(sed -n 2p <<<"$out")" && -n "$out" ]]
}
check "the command is the wrapper's own process (ctest's signals reach it)" same_process

status_passes() {
  "$run" sh -c 'exit 3'
  [[ $? == 3 ]]
}
check "the command's exit status comes back" status_passes

if command -v setpriv >/dev/null && [[ $(id -u) == 0 ]]; then
  nocap=(setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin)
  skips() {
    local err rc marker
    marker=$(mktemp -u)
    err=$("${nocap[@]}" "$run" touch "$marker" 2>&1 >/dev/null)
    rc=$?
    [[ $rc == 77 && "$err" == *"skipped: cannot make a network namespace"* && ! -e "$marker" ]]
  }
  check "without CAP_SYS_ADMIN: exit 77 with the reason, command not run" skips
  lists() { [[ "$("${nocap[@]}" "$run" echo --gtest_list_tests)" == --gtest_list_tests ]]; }
  check "without CAP_SYS_ADMIN: GoogleTest's listing still runs" lists
else
  echo "not checked: the skip without CAP_SYS_ADMIN (needs root and setpriv to drop it)"
fi

[[ $failures == 0 ]]
