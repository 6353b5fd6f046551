#!/usr/bin/env bash
# Runs one test command many times on a machine made busy on purpose, to find
# tests that the scheduler can fail: busy loops on every core, several
# instances at once, and, if asked, each instance's process stopped and
# continued again and again while it runs (as a loaded machine or a debugger
# does to it). Prints each failure's output and a count; exits 1 on any.
#
#   scripts/stress.sh [--runs N] [--parallel N] [--load N] [--stop MS/EVERY_MS] -- COMMAND...
#
#   --runs N          runs in all (default 100)
#   --parallel N      instances at once (default: the number of cores)
#   --load N          busy loops beside them (default: two per core; 0 for none)
#   --stop MS/EVERY   stop each instance for MS milliseconds every EVERY ms
#
# For example, the test host's flood test under stops, then under load:
#   scripts/stress.sh --runs 8 --parallel 1 --load 0 --stop 80/90 -- \
#     build-asan/tools/vedo-testhost/vedo_testhost_tests --gtest_filter='*WhileAnotherStalls'
#   scripts/stress.sh --runs 100 --parallel 8 -- \
#     build-asan/tools/vedo-testhost/vedo_testhost_tests --gtest_filter='*WhileAnotherStalls'
set -euo pipefail

cores=$(nproc)
runs=100 parallel=$cores load=$((2 * cores)) stop=""
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --parallel) parallel=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --stop) stop=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "stress.sh: unknown option $1 (see the top of this file)" >&2; exit 2 ;;
  esac
done
if (($# == 0)); then
  echo "stress.sh: no command given (see the top of this file)" >&2
  exit 2
fi
stop_ms="" every_ms=""
if [ -n "$stop" ]; then
  stop_ms=${stop%/*} every_ms=${stop#*/}
  if ! [[ $stop_ms =~ ^[0-9]+$ && $every_ms =~ ^[0-9]+$ ]] || ((every_ms <= stop_ms)); then
    echo "stress.sh: --stop wants MS/EVERY_MS with EVERY_MS above MS, e.g. 80/90" >&2
    exit 2
  fi
fi

work=$(mktemp -d)
helpers=()
cleanup() {
  local pid
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  helpers+=($!)
done

seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

# One run: the command in the background, stopped and continued meanwhile.
run_one() {
  local n=$1 log="$work/run-$1.log" pid pauser="" status
  shift
  "$@" >"$log" 2>&1 &
  pid=$!
  if [ -n "$stop_ms" ]; then
    (
      while kill -0 "$pid" 2>/dev/null; do
        sleep "$(seconds $((every_ms - stop_ms)))"
        kill -STOP "$pid" 2>/dev/null || break
        sleep "$(seconds "$stop_ms")"
        kill -CONT "$pid" 2>/dev/null || break
      done
    ) &
    pauser=$!
  fi
  status=0
  wait "$pid" || status=$?
  if [ -n "$pauser" ]; then
    kill "$pauser" 2>/dev/null || true
    wait "$pauser" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true
  fi
  if ((status != 0)); then
    echo "== run $n failed with status $status:"
    tail -n 60 "$log"
    touch "$work/failed-$n"
  fi
  rm -f "$log"
}

started=$SECONDS
next=0
while ((next < runs)); do
  batch=()
  for ((j = 0; j < parallel && next < runs; j++, next++)); do
    run_one "$next" "$@" &
    batch+=($!)
  done
  for pid in "${batch[@]}"; do wait "$pid" || true; done
done

failed=$(find "$work" -name 'failed-*' | wc -l)
echo "stress.sh: $failed of $runs runs failed ($parallel at once, $load busy loops${stop:+, stopped ${stop_ms} ms every ${every_ms} ms}) in $((SECONDS - started)) s"
((failed == 0))
