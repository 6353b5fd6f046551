#!/usr/bin/env bash
# Runs one test command many times on a machine made busy on purpose, to find
# tests that the scheduler can fail: busy loops on every core, several runs at
# once, and, if asked, each run stopped and continued again and again while it
# runs (as a loaded machine or a debugger does to it). Each run is a process
# group of its own, and what is stopped, continued and in the end killed is the
# whole group: the command and every process it starts (a test host, the tests
# under ctest). Exits 1 if any run failed.
#
#   scripts/stress.sh [--runs N] [--parallel N] [--load N] [--stop MS/EVERY_MS] [--timeout S] -- COMMAND...
#
#   --runs N          runs in all (default 100)
#   --parallel N      runs at once: a new one starts as soon as one ends
#                     (default: the number of cores)
#   --load N          busy loops beside them (default: two per core; 0 for none)
#   --stop MS/EVERY   stop each run for MS milliseconds every EVERY ms, timed
#                     against the clock so that it holds on average
#   --timeout S       a run still going after S seconds (stops included) is
#                     killed and counted as failed (default 600)
#
# A run reads /dev/null and writes to a file. A failed run's whole output is
# kept in a file of a new folder under $TMPDIR (or /tmp); each failure names
# its file and shows the output's last lines, and the end names the folder. Interrupted (Ctrl-C, or INT, TERM or HUP to it
# or its process group, as `timeout` sends), it ends every run and busy loop,
# prints what it counted so far and exits as the signal would (130 for INT,
# 143 for TERM). It leaves no process of a run behind, running or stopped:
# what a run leaves in its group is killed when the run ends, and so is any
# process that left the group but still carries the run's mark in its
# environment (STRESS_SH_RUN). Only a SIGKILL to this script itself leaves
# its runs as they are.
#
# For example, the test host's flood test under stops, then under load:
#   scripts/stress.sh --runs 8 --parallel 1 --load 0 --stop 80/90 -- \
#     build-asan/tools/vedo-testhost/vedo_testhost_tests --gtest_filter='*WhileAnotherStalls'
#   scripts/stress.sh --runs 100 --parallel 8 -- \
#     build-asan/tools/vedo-testhost/vedo_testhost_tests --gtest_filter='*WhileAnotherStalls'
set -uo pipefail
# Without job control a background job stays in this process group and
# setsid gives it a new session and group without forking, so $! is the group.
set +m

fail_usage() {
  echo "stress.sh: $* (see the top of this file)" >&2
  exit 2
}

cores=$(nproc)
runs=100 parallel=$cores load=$((2 * cores)) stop="" timeout=600
while (($#)); do
  case "$1" in
    --runs | --parallel | --load | --stop | --timeout)
      (($# >= 2)) || fail_usage "$1 wants a value"
      case "$1" in
        --runs) runs=$2 ;;
        --parallel) parallel=$2 ;;
        --load) load=$2 ;;
        --stop) stop=$2 ;;
        --timeout) timeout=$2 ;;
      esac
      shift 2
      ;;
    --) shift; break ;;
    *) fail_usage "unknown option $1" ;;
  esac
done
# Plain decimals only: bash would read 010 as octal and 08 as an error.
positive='^[1-9][0-9]{0,8}$'
[[ $runs =~ $positive ]] || fail_usage "--runs wants a whole number above 0, not '$runs'"
[[ $parallel =~ $positive ]] || fail_usage "--parallel wants a whole number above 0, not '$parallel'"
[[ $load =~ ^(0|[1-9][0-9]{0,8})$ ]] || fail_usage "--load wants a whole number, 0 or more, not '$load'"
[[ $timeout =~ $positive ]] || fail_usage "--timeout wants whole seconds above 0, not '$timeout'"
stop_ms="" every_ms=""
if [ -n "$stop" ]; then
  if ! [[ $stop =~ ^([1-9][0-9]{0,8})/([1-9][0-9]{0,8})$ ]] || ((BASH_REMATCH[2] <= BASH_REMATCH[1])); then
    fail_usage "--stop wants MS/EVERY_MS in whole milliseconds with EVERY_MS above MS, e.g. 80/90, not '$stop'"
  fi
  stop_ms=${BASH_REMATCH[1]} every_ms=${BASH_REMATCH[2]}
  stop_us=$((stop_ms * 1000)) every_us=$((every_ms * 1000)) run_us=$(((every_ms - stop_ms) * 1000))
fi
if (($# == 0)); then fail_usage "no command given"; fi

# Times are whole microseconds of $EPOCHREALTIME (its decimal point is the
# locale's), read without starting a process.
now() { now=${EPOCHREALTIME//[!0-9]/}; }
seconds() { printf -v "$1" '%d.%06d' $(($2 / 1000000)) $(($2 % 1000000)); }

interrupted="" ended=""
# A signal only marks the run as interrupted and wakes the main loop, which
# ends everything itself: the loop is never cut between starting a run and
# noting its process group.
on_signal() {
  [ -n "$interrupted" ] || interrupted=$1
  if [ -n "${done_fd:-}" ]; then echo wake >&"$done_fd"; fi
}
# shellcheck disable=SC2064 # each trap is given its own signal's name now
for sig in INT TERM HUP PIPE; do trap "on_signal $sig" "$sig"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/stress.XXXXXX") || exit 1
# Each run's wrapper writes its number here when its command has ended; read
# with a time-out, it is also the main loop's clock. "tick" is never written:
# reading it is a sleep without a process.
mkfifo "$work/done" "$work/tick" || { rm -rf "$work"; exit 1; }
exec {done_fd}<>"$work/done" {tick_fd}<>"$work/tick"
# Every process of run N starts with STRESS_SH_RUN=$mark-N in its environment.
mark=$$-${EPOCHREALTIME//[!0-9]/}

# Set for each run from its start to its end, by run number.
# stopped: when the run was stopped, 0 while it runs; owed: how much longer
# than asked its next stop is to be (negative: shorter).
pid=() limit=() began=() cycle=() stopped=() cont_due=() owed=()
loops=()
started=0 finished=0 failed=0 timed_out=0 failures="" next=0 wait_for=""

# Ends every process whose environment carries the mark matching $1 (an
# extended regular expression) and waits until none is left: what of a run
# left its process group. A zombie shows no environment.
end_marked() {
  local files f tries=0
  while :; do
    mapfile -t files < <(grep -lszE "^STRESS_SH_RUN=$1\$" /proc/[0-9]*/environ)
    ((${#files[@]})) || return 0
    for f in "${files[@]}"; do
      f=${f#/proc/} f=${f%/environ}
      kill -CONT "$f"
      kill -KILL "$f"
    done 2>/dev/null
    if ((++tries == 200)); then
      echo "stress.sh: processes of runs marked $1 outlive SIGKILL: ${files[*]}" >&2
      return 1
    fi
    read -r -t 0.05 -u "$tick_fd"
  done
}

end_group() {
  kill -CONT -- "-$1" 2>/dev/null
  kill -KILL -- "-$1" 2>/dev/null
}

# The command runs under a bash of its own in a new session, so that stops
# reach every process of the run; that bash writes the run's number and the
# command's status when the command has ended (it may be stopped before it
# can exit, so its own exit is not waited for). A background job of a script
# starts with SIGINT and SIGQUIT ignored, which the command would inherit:
# env gives it their default back.
# shellcheck disable=SC2016 # expanded by that bash
wrapper='n=$1 fifo=$2
shift 2
env --default-signal=INT,QUIT -- "$@"
status=$?
echo "$n $status" 1<>"$fifo"
exit "$status"'

start_run() {
  local n=$((++started))
  STRESS_SH_RUN=$mark-$n setsid bash -c "$wrapper" stress-run "$n" "$work/done" "$@" \
    <"/dev/null" >"$work/run-$n.log" 2>&1 {done_fd}<&- {tick_fd}<&- &
  pid[n]=$!
  now
  began[n]=$now limit[n]=$((now + timeout * 1000000))
  if [ -n "$stop" ]; then cycle[n]=$now stopped[n]=0 owed[n]=0; fi
}

# Ends run $1, which ended with status $2 or, if $3 is set, was killed at
# its time limit: its group is killed in case something of it is left.
finish_run() {
  local n=$1 status=$2 over=${3:-} took log lines
  end_group "${pid[n]}"
  wait "${pid[n]}" 2>/dev/null
  end_marked "$mark-$n"
  now
  took=$((now - began[n]))
  unset 'pid[n]' 'limit[n]' 'began[n]' 'cycle[n]' 'stopped[n]' 'cont_due[n]' 'owed[n]'
  ((++finished))
  log="$work/run-$n.log"
  if [ -z "$over" ] && ((status == 0)); then
    rm -f "$log"
    return
  fi
  ((++failed))
  if [ -z "$failures" ]; then failures=$(mktemp -d "${TMPDIR:-/tmp}/stress-failures.XXXXXX"); fi
  mv "$log" "$failures/run-$n.log"
  log="$failures/run-$n.log"
  lines=$(wc -l <"$log")
  if [ -n "$over" ]; then
    ((++timed_out))
    echo "== run $n timed out: killed with its process group after $timeout s; its whole output ($lines lines) is in $log; its last lines:"
  else
    seconds took "$took"
    echo "== run $n failed with status $status after ${took%????} s; its whole output ($lines lines) is in $log; its last lines:"
  fi
  tail -n 20 "$log"
}

# Acts on every run whose moment has come: its time limit, a stop or a
# continue. Sets next to the earliest moment still to come.
tend() {
  local n due status carry
  now
  next=$((now + 1000000))
  for n in "${!pid[@]}"; do
    if ((now >= limit[n])); then
      finish_run "$n" "" over
      continue
    fi
    # A wrapper killed from outside has written nothing; one that is gone
    # cannot be stopped, so its status is there to be had.
    if ! kill -0 "${pid[n]}" 2>/dev/null; then
      wait "${pid[n]}" 2>/dev/null
      status=$?
      # Unless a signal cut the wait short: the run ends with the others.
      [ -n "$interrupted" ] || finish_run "$n" "$status"
      continue
    fi
    ((limit[n] < next)) && next=${limit[n]}
    [ -n "$stop" ] || continue
    # Stops start on a grid laid out from the run's start, so late wake-ups
    # do not stretch the cycle; a stop that came out shorter or longer than
    # asked (this loop woke late to stop or to continue) is made up in the
    # next ones, by up to half a stop, so that the time stopped holds too.
    if ((stopped[n])); then
      due=${cont_due[n]}
      if ((now >= due)); then
        kill -CONT -- "-${pid[n]}" 2>/dev/null
        carry=$((owed[n] + stop_us - (now - stopped[n])))
        ((carry <= stop_us / 2)) || carry=$((stop_us / 2))
        ((carry >= -stop_us / 2)) || carry=$((-stop_us / 2))
        owed[n]=$carry stopped[n]=0 cycle[n]=$((cycle[n] + every_us))
        due=$((cycle[n] + run_us))
      fi
    else
      due=$((cycle[n] + run_us))
      if ((now >= cycle[n] + every_us)); then
        # Held up for a whole cycle: start the next one now rather than
        # stop the run for what is left of this one.
        cycle[n]=$now due=$((now + run_us))
      elif ((now >= due)); then
        kill -STOP -- "-${pid[n]}" 2>/dev/null
        stopped[n]=$now cont_due[n]=$((now + stop_us + owed[n]))
        due=${cont_due[n]}
      fi
    fi
    ((due < next)) && next=$due
  done
}

# Whatever ends the script: every run's group and the busy loops are killed
# and waited for, and the work folder goes.
end_all() {
  local n
  [ -z "$ended" ] || return 0
  ended=1
  trap '' INT TERM HUP PIPE
  for n in "${!pid[@]}"; do end_group "${pid[n]}"; done
  if ((${#loops[@]})); then
    kill -KILL "${loops[@]}" 2>/dev/null
    wait "${loops[@]}" 2>/dev/null
  fi
  if ((${#pid[@]})); then wait "${pid[@]}" 2>/dev/null; fi
  end_marked "$mark-[0-9]+"
  exec {done_fd}<&- {tick_fd}<&-
  done_fd=""
  rm -rf "$work"
}
trap end_all EXIT

for ((i = 0; i < load; i++)); do
  (while :; do :; done) &
  loops+=($!)
done

while [ -z "$interrupted" ]; do
  while ((${#pid[@]} < parallel && started < runs)) && [ -z "$interrupted" ]; do start_run "$@"; done
  ((${#pid[@]})) || break
  tend
  [ -z "$interrupted" ] || break
  ((${#pid[@]})) || continue
  now
  if ((next > now)); then
    seconds wait_for $((next - now))
    if read -r -t "$wait_for" -u "$done_fd" n status && [[ $n =~ ^[0-9]+$ ]] && [ -n "${pid[n]:-}" ]; then
      finish_run "$n" "$status"
    fi
  fi
done

unfinished=${#pid[@]}
end_all
settings="$parallel at once, $load busy loops${stop:+, stopped $stop_ms ms every $every_ms ms}, time limit $timeout s"
over=""
((timed_out == 0)) || over=", $timed_out of them over the time limit"
if [ -n "$interrupted" ]; then
  echo "stress.sh: interrupted by SIG$interrupted after $SECONDS s: $finished runs finished, $failed of them failed$over; $unfinished unfinished runs were killed, $((runs - started)) not started ($settings)"
else
  echo "stress.sh: $failed of $runs runs failed$over ($settings) in $SECONDS s"
fi
if [ -n "$failures" ]; then echo "stress.sh: the failed runs' whole output is in $failures"; fi
if [ -n "$interrupted" ]; then
  # Ends as the signal would have, so that a calling shell sees it.
  trap - "$interrupted" EXIT
  kill "-$interrupted" $$
fi
((failed == 0))
