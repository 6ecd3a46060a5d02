#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one.
#   scripts/fuzz.sh [SECONDS]          each fuzzer SECONDS (default 10) from its seeds; for CI
#   scripts/fuzz.sh --long SECONDS     each fuzzer SECONDS on a corpus kept in the build folder
# Options:
#   --only a,b        run only these fuzzers (convert, messages, recvparse, plugin)
#   --jobs N          N worker processes per fuzzer (libFuzzer fork mode; --long only)
#   --parallel        run the fuzzers at the same time instead of one after the other
#   --build DIR       build folder (default build-fuzz)
#   --no-build        use the fuzzers already built there (for runs side by side)
# Seeds are tests/fuzz/corpus/<fuzzer>, replayed with tests/fuzz/regressions/<fuzzer>
# at every start. Findings (crashes, leaks, timeouts, out-of-memory) land in
# DIR/findings/<fuzzer>; the exit status is non-zero when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=10
long=0
jobs=1
parallel=0
nobuild=0
only=""
build=$root/build-fuzz

while [ $# -gt 0 ]; do
  case $1 in
    --long) long=1; seconds=${2:?--long needs seconds}; shift 2 ;;
    --jobs) jobs=${2:?--jobs needs a count}; shift 2 ;;
    --only) only=${2:?--only needs names}; shift 2 ;;
    --parallel) parallel=1; shift ;;
    --no-build) nobuild=1; shift ;;
    --build) build=$(realpath -m "${2:?--build needs a folder}"); shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    [0-9]*) seconds=$1; shift ;;
    *) echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

for tool in clang clang++; do
  command -v $tool >/dev/null || { echo "fuzz.sh: $tool missing (apt-get install clang libclang-rt-14-dev)" >&2; exit 2; }
done

if [ $nobuild = 0 ]; then
  echo "== building fuzzers in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHALVEX_FUZZ=ON -DHALVEX_SANITIZE=address,undefined \
    -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DHALVEX_BUILD_BENCH=OFF >/dev/null
fi
[ -f "$build/fuzzers.txt" ] || { echo "fuzz.sh: nothing built in $build" >&2; exit 2; }
mapfile -t built < <(grep -v '^$' "$build/fuzzers.txt")
if [ -n "$only" ]; then
  IFS=, read -r -a fuzzers <<<"$only"
  for f in "${fuzzers[@]}"; do
    printf '%s\n' "${built[@]}" | grep -qx "$f" || { echo "fuzz.sh: no fuzzer '$f' (built: ${built[*]})" >&2; exit 2; }
  done
else
  fuzzers=("${built[@]}")
fi
[ $nobuild = 1 ] || cmake --build "$build" -j"$(nproc)" --target $(printf 'halvex_fuzz_%s ' "${fuzzers[@]}") >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_one NAME: fuzzes NAME, leaves "executions findings status" in DIR/logs/NAME.result
run_one() {
  local name=$1 bin=$build/tests/fuzz/halvex_fuzz_$1
  local seeds=$root/tests/fuzz/corpus/$name regress=$root/tests/fuzz/regressions/$name
  local findings=$build/findings/$name log=$build/logs/$name.log work
  mkdir -p "$findings" "$build/logs"
  if [ $long = 1 ]; then
    work=$build/fuzz-corpus/$name
    mkdir -p "$work"
  else
    work=$(mktemp -d)
  fi
  local args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$findings/")
  [ -f "$root/tests/fuzz/$name.dict" ] && args+=(-dict="$root/tests/fuzz/$name.dict")
  # Many workers keep going past a finding so that a long run is not cut short.
  [ $long = 1 ] && [ "$jobs" -gt 1 ] && args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  local dirs=("$work" "$seeds")
  [ -d "$regress" ] && dirs+=("$regress")
  local before after status=0
  # Slow units are only reported: a busy machine makes them too.
  local pattern=(-type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))
  before=$(find "$findings" "${pattern[@]}" | wc -l)
  # The plug-in's engines listen on TCP: in a network namespace of their own
  # when allowed, so they never take the ports that other runs expect.
  local wrap=()
  [ "$name" = plugin ] && unshare -n true 2>/dev/null && wrap=(unshare -n)
  (cd "$work" && "${wrap[@]}" "$bin" "${args[@]}" "${dirs[@]}") >"$log" 2>&1 || status=$?
  after=$(find "$findings" "${pattern[@]}" | wc -l)
  [ $long = 1 ] || rm -rf "$work"
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # Fork mode reports only progress lines: "#<executions>: cov: ..."
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9][0-9]*\):* .*/\1/p' "$log" | tail -1)
  echo "${execs:-0} $((after - before)) $status" >"$build/logs/$name.result"
}

start=$(date +%s)
if [ $parallel = 1 ]; then
  echo "== fuzzing ${fuzzers[*]} for ${seconds}s each, at the same time"
  for f in "${fuzzers[@]}"; do run_one "$f" & done
  wait
else
  for f in "${fuzzers[@]}"; do
    echo "== fuzzing $f for ${seconds}s"
    run_one "$f"
  done
fi

failed=0
printf '\n%-10s %8s %12s %9s %8s  %s\n' fuzzer seconds executions exec/s findings result
for f in "${fuzzers[@]}"; do
  read -r execs found status <"$build/logs/$f.result"
  result=ok
  if [ "$found" -gt 0 ]; then
    result="FINDINGS in $build/findings/$f"
  elif [ "$status" -ne 0 ]; then
    result="FAILED (exit $status), see $build/logs/$f.log"
  fi
  [ "$result" = ok ] || failed=1
  printf '%-10s %8s %12s %9s %8s  %s\n' "$f" "$seconds" "$execs" $((execs / (seconds > 0 ? seconds : 1))) "$found" "$result"
done
echo "total wall time $(( $(date +%s) - start ))s"
if [ $failed = 1 ]; then
  for f in "${fuzzers[@]}"; do
    read -r _ found status <"$build/logs/$f.result"
    if [ "$found" -gt 0 ] || [ "$status" -ne 0 ]; then
      echo "== $f: first report"
      grep -m1 -A15 -E '^==[0-9]+==ERROR|runtime error|^(conversion|messages|recvparse|plugin):' "$build/logs/$f.log" || tail -30 "$build/logs/$f.log"
    fi
  done
  exit 1
fi
