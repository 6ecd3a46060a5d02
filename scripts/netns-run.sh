#!/usr/bin/env bash
# Runs a test in a network namespace of its own with only loopback up, so
# tests side by side each have ports 47810-47819 and mDNS to themselves.
# D-Bus and the avahi-daemons of scripts/avahi-env.sh are reached through
# sockets in the file system, which every namespace shares.
#
#   netns-run.sh COMMAND [ARGS...]
#
# Where no namespace can be made (no root or CAP_SYS_ADMIN, no unshare or
# ip) it prints the reason and exits 77, which ctest takes for a skip
# (SKIP_RETURN_CODE 77). GoogleTest's listing (--gtest_list_tests, at build
# time) runs without a namespace then, so the build still works.
#   HALVEX_NETNS=off   run the command as it is (e.g. under a debugger)
set -u

if [[ $# -eq 0 ]]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
[[ "${HALVEX_NETNS:-}" == off ]] && exec "$@"

reason=""
for tool in unshare ip; do
  command -v "$tool" >/dev/null || { reason="$tool is not installed"; break; }
done
if [[ -z "$reason" ]] && ! unshare -n true 2>/dev/null; then
  reason="cannot make a network namespace (needs root or CAP_SYS_ADMIN)"
fi
if [[ -n "$reason" ]]; then
  for a in "$@"; do
    [[ "$a" == --gtest_list_tests ]] && exec "$@"
  done
  echo "netns-run: skipped: $reason" >&2
  exit 77
fi

# unshare -n replaces itself with the shell, the shell with the test: one
# process all along, so ctest's timeout and signals reach the test itself.
exec unshare -n -- sh -c 'ip link set lo up || { echo "netns-run: cannot bring lo up" >&2; exit 1; }; exec "$@"' \
  netns-run "$@"
