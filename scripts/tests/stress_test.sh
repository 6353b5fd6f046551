#!/usr/bin/env bash
# Runs scripts/stress.sh (or the script given as $1) on small stand-in
# commands: interrupted in each way it can be, it leaves no process of a run
# behind, running or stopped; --stop stops the run's whole process tree as
# long and as often as asked; --parallel keeps N runs going while a long one
# holds a slot; a failed run's whole output is kept in the file it names; a
# run over --timeout is killed and counted; a bad flag ends it with status 2.
#
# Every process of a stress.sh run carries STRESS_TEST_TAG in its environment,
# so what is left of one is found however it was started, and this test ends
# whatever is left when it ends. Waits are polls for an event with a generous
# limit, which only a broken script reaches.
set -uo pipefail

script=$(realpath "${1:-$(dirname "$0")/../stress.sh}")
work=$(mktemp -d "${TMPDIR:-/tmp}/stress-test.XXXXXX")
tag=$$-${EPOCHREALTIME//[!0-9]/}
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# "PID STATE" of every process left of the stress.sh runs (a zombie shows no
# environment, and is neither running nor stopped).
tagged() {
  local f p stat files
  mapfile -t files < <(grep -lszxF "STRESS_TEST_TAG=$tag" /proc/[0-9]*/environ)
  for f in "${files[@]}"; do
    p=${f#/proc/} p=${p%/environ}
    read -r stat 2>/dev/null <"/proc/$p/stat" || continue
    stat=${stat##*) }
    echo "$p ${stat%% *}"
  done
}

end_tagged() {
  local p tries
  for ((tries = 0; tries < 100; tries++)); do
    if none_left; then return 0; fi
    while read -r p _; do
      kill -CONT "$p"
      kill -KILL "$p"
    done < <(tagged) 2>/dev/null
    sleep 0.05
  done
}
none_left() { [ -z "$(tagged)" ]; }
trap 'end_tagged; rm -rf "$work"' EXIT

# until LIMIT_S COMMAND...: polls until COMMAND succeeds; fails after LIMIT_S.
until_true() {
  local limit=$(($1 * 1000000)) start=${EPOCHREALTIME//[!0-9]/}
  shift
  until "$@"; do
    ((${EPOCHREALTIME//[!0-9]/} - start < limit)) || return 1
    sleep 0.05
  done
}

# Starts stress.sh with ARGS in a session of its own, as a shell runs a
# command in the foreground (SIGINT not ignored), its output in $work/NAME.out;
# sets stress_pid, which is also its process group.
launch() {
  local name=$1
  shift
  STRESS_TEST_TAG=$tag TMPDIR=$work setsid env --default-signal=INT,QUIT bash "$script" "$@" \
    >"$work/$name.out" 2>&1 </dev/null &
  stress_pid=$!
}

stress_ended() { ! kill -0 "$stress_pid"; }

# Waits for the launched stress.sh to end (LIMIT_S at most: then it is killed
# and the case fails) and sets status.
finish() {
  local name=$1 limit=$2
  # (The shell's own notice of a job that a signal ended goes too.)
  {
    if ! until_true "$limit" stress_ended; then
      fail "$name: stress.sh did not end within $limit s" 2>&1
      kill -KILL -- "-$stress_pid"
      end_tagged
    fi
    wait "$stress_pid"
    status=$?
  } 2>/dev/null
}

# Checks that nothing of the runs is left (after a moment for SIGKILLs to land).
nothing_left() {
  local name=$1
  if ! until_true 10 none_left; then
    fail "$name: processes left (PID STATE): $(tagged | tr '\n' ' ')"
    end_tagged
  fi
}

show_output() { sed 's/^/    | /' "$work/$1.out"; }

# --- Interrupted: a signal to the script's process group (Ctrl-C is INT to
# it), or TERM to the script alone, as `timeout` sends. Three runs at once,
# each a shell with a child, stopped and continued, and busy loops beside.
cat >"$work/with_child.sh" <<'EOF'
sleep 300 &
echo "$!" >"$1/child.$$"
wait
EOF
interrupt_cases=(
  "INT group 130"
  "TERM group 143"
  "HUP group 129"
  "TERM script 143"
)
some_stopped() { grep -q ' T$' <<<"$(tagged)"; }
three_started() { (($(find "$1" -name 'child.*' | wc -l) >= 3)); }
for row in "${interrupt_cases[@]}"; do
  read -r sig target want <<<"$row"
  name="interrupt-$sig-$target"
  dir="$work/$name" && mkdir "$dir"
  launch "$name" --runs 50 --parallel 3 --load 2 --stop 50/100 -- bash "$work/with_child.sh" "$dir"
  if ! until_true 30 three_started "$dir" || ! until_true 30 some_stopped; then
    fail "$name: three runs with a stopped process never came about"
    show_output "$name"
  fi
  if [ "$target" = group ]; then kill "-$sig" -- "-$stress_pid"; else kill "-$sig" "$stress_pid"; fi
  finish "$name" 30
  ((status == want)) || fail "$name: status $status, not $want"
  grep -q "^stress.sh: interrupted by SIG$sig after .* unfinished runs were killed" "$work/$name.out" ||
    { fail "$name: no count of what was done"; show_output "$name"; }
  nothing_left "$name"
done

# --- --stop 80/90 measured by the run's own process and by a child of it.
# What the script decides is how long each stop lasts (a stop it ended late
# is made up in the next) and how often it stops a run (on a grid from the
# run's start); how late it wakes to stop or continue is the scheduler's, and
# a script held up for a whole cycle starts the next one late. So a stop's
# length is asserted closely, how much of the time is stopped loosely, and
# the length of a cycle not at all.
#
# Each process counts the stops it takes: a busy loop of shell builtins never
# blocks, so each time the kernel switches it out of its own accord (a
# voluntary context switch) is a stop, also one that came before it ran again
# after the last (a continued process may wait longer than the 10 ms it is
# given, and no gap in its clock shows that stop). The time stopped is the
# time it was neither running nor ready to run, which a busy machine adds.
cat >"$work/measure.sh" <<'EOF'
# measure OUT: busy until it has seen stops for 2.5 s, then writes
# "STOPS STOPPED_US WALL_US", from just after one stop to just after another.
measure() {
  local out=$1 t prev start t0=0 busy0=0 switches0=-1 switches run wait last_t last_busy off
  t=${EPOCHREALTIME//[!0-9]/} prev=$t start=$t
  read -r run wait _ <"/proc/$BASHPID/schedstat"
  last_t=$t last_busy=$(((run + wait) / 1000))
  while :; do
    t=${EPOCHREALTIME//[!0-9]/}
    # Never stopped (or stopped for good): give up, so the check says so.
    if ((t - start > 10000000)); then echo "0 0 0" >"$out"; return; fi
    if ((t - prev > 30000)); then
      read -r run wait _ <"/proc/$BASHPID/schedstat"
      # Time off the processor without waiting for it, since the last look.
      off=$((t - last_t - ((run + wait) / 1000 - last_busy)))
      last_t=$t last_busy=$(((run + wait) / 1000))
      if ((off > 20000)) && { ((switches0 < 0)) || ((t - t0 >= 2500000)); }; then
        while read -r key switches; do
          [ "$key" != voluntary_ctxt_switches: ] || break
        done <"/proc/$BASHPID/status"
        ((switches0 >= 0)) && break
        t0=$t busy0=$last_busy switches0=$switches
      fi
    fi
    prev=$t
  done
  echo "$((switches - switches0)) $((t - t0 - (last_busy - busy0))) $((t - t0))" >"$out"
}
measure "$1/child" &
measure "$1/top"
wait
EOF
name=stop
dir="$work/$name" && mkdir "$dir"
launch "$name" --runs 1 --parallel 1 --load 0 --stop 80/90 -- bash "$work/measure.sh" "$dir"
finish "$name" 60
((status == 0)) || { fail "$name: status $status"; show_output "$name"; }
for who in top child; do
  if ! read -r stops stopped wall <"$dir/$who" 2>/dev/null || ((stops == 0 || wall == 0)); then
    fail "$name: the run's $who process was never stopped, or never continued"
    continue
  fi
  stop_ms=$((stopped / stops / 1000)) per_mille=$((stopped * 1000 / wall))
  seen="the run's $who process was stopped $stops times in $((wall / 1000)) ms, for $stop_ms ms on average, $((per_mille / 10)).$((per_mille % 10)) % of the time"
  echo "stop 80/90: $seen"
  # 80 ms asked, and late ones made up: over a few dozen, only the last is
  # left; 88.9 % of the time asked, less what a held-up script skips.
  if ((stops < 5 || stop_ms < 60 || stop_ms > 110 || per_mille < 500 || per_mille > 950)); then
    fail "$name: $seen; asked: stops of 80 ms, 88.9 % of the time"
  fi
done
nothing_left "$name"

# --- --parallel 2: the run that takes slot 1 lasts until every other has
# ended, so they must all run beside it; each of them counts the runs going
# when it starts (itself and the first: never more).
cat >"$work/pool.sh" <<'EOF'
dir=$1 i=1
until mkdir "$dir/slot.$i" 2>/dev/null; do i=$((i + 1)); done
if ((i == 1)); then
  touch "$dir/running.1"
  for ((n = 0; n < 400; n++)); do
    (($(find "$dir" -name 'ended.*' | wc -l) == 5)) && { rm "$dir/running.1"; exit 0; }
    sleep 0.05
  done
  echo "the others never ended"
  exit 1
fi
touch "$dir/running.$i"
until [ -e "$dir/running.1" ]; do sleep 0.01; done
find "$dir" -name 'running.*' | wc -l >"$dir/going.$i"
rm "$dir/running.$i"
touch "$dir/ended.$i"
EOF
name=pool
dir="$work/$name" && mkdir "$dir"
launch "$name" --runs 6 --parallel 2 --load 0 -- bash "$work/pool.sh" "$dir"
finish "$name" 60
if ((status != 0)) || ! grep -q "^stress.sh: 0 of 6 runs failed" "$work/$name.out"; then
  fail "$name: the runs beside the long one did not all run while it did (status $status)"
  show_output "$name"
fi
going=$(cat "$dir"/going.* 2>/dev/null | sort -u | tr '\n' ' ')
[ "$going" = "2 " ] || fail "$name: runs going at a start: '$going', not always 2"
nothing_left "$name"

# --- Failed runs: two that fail together, 100 lines each; each run's whole
# output is in the file its summary names, and each summary shows only its
# own run's lines.
name=failed
failures_before=$failures
# shellcheck disable=SC2016 # the run's own $$ and $i
launch "$name" --runs 2 --parallel 2 --load 0 -- \
  bash -c 'for ((i = 1; i <= 100; i++)); do echo "$$ line $i"; done; exit 3'
finish "$name" 60
((status == 1)) || fail "$name: status $status, not 1"
grep -q "^stress.sh: 2 of 2 runs failed" "$work/$name.out" || fail "$name: not counted as 2 failures"
mapfile -t kept < <(sed -n 's/^== run [0-9]* failed with status 3 .* is in \(.*\); its last lines:$/\1/p' "$work/$name.out")
((${#kept[@]} == 2)) || fail "$name: ${#kept[@]} files named, not 2"
for file in "${kept[@]}"; do
  first=$(head -n 1 "$file" 2>/dev/null)
  pid=${first%% *}
  if [ "$first" != "$pid line 1" ] || [ "$(wc -l <"$file")" != 100 ] ||
    [ "$(grep -c "^$pid line [0-9]*$" "$file")" != 100 ]; then
    fail "$name: $file does not hold its run's 100 lines"
  fi
  # The summary's lines up to the next one are all this run's.
  sed -n "\\|is in $file;|,/^\\(==\\|stress.sh:\\)/{/^\\(==\\|stress.sh:\\)/!p}" "$work/$name.out" |
    grep -qv "^$pid line " && fail "$name: the summary of $file holds lines of another run"
done
((failures == failures_before)) || show_output "$name"
nothing_left "$name"

# --- --timeout 1: a run that never ends (stopped now and then) is killed,
# its child too, and counted as failed.
name=timeout
launch "$name" --runs 1 --parallel 1 --load 0 --timeout 1 --stop 50/100 -- \
  bash -c 'echo started; sleep 300 & wait'
finish "$name" 60
((status == 1)) || fail "$name: status $status, not 1"
file=$(sed -n 's/^== run 1 timed out: .* is in \(.*\); its last lines:$/\1/p' "$work/$name.out")
if [ -z "$file" ] || [ "$(cat "$file")" != started ]; then fail "$name: the run's output is not kept"; fi
grep -q "^stress.sh: 1 of 1 runs failed, 1 of them over the time limit" "$work/$name.out" ||
  { fail "$name: not counted as failed over the time limit"; show_output "$name"; }
nothing_left "$name"

# --- Bad flags (with a command that would pass): status 2 and a message
# naming the flag, nothing started.
bad_flags=(
  "--runs|--runs x -- true"
  "--runs|--runs 0 -- true"
  "--runs|--runs 08 -- true"
  "--runs|--runs"
  "--parallel|--parallel 0 -- true"
  "--parallel|--parallel -2 -- true"
  "--load|--load -1 -- true"
  "--load|--load 1.5 -- true"
  "--timeout|--timeout 0 -- true"
  "--stop|--stop 90/80 -- true"
  "--stop|--stop 0/10 -- true"
  "--stop|--stop 80 -- true"
  "--frobnicate|--frobnicate 1 -- true"
  "no command|--runs 1 --"
)
for row in "${bad_flags[@]}"; do
  want=${row%%|*}
  read -ra args <<<"${row#*|}"
  name="flags ${args[*]}"
  launch flags "${args[@]}"
  finish "$name" 30
  if ((status != 2)) || ! grep -q -e "^stress.sh: .*$want" "$work/flags.out"; then
    fail "$name: status $status, not 2 with a message naming $want"
    show_output flags
  fi
  nothing_left "$name"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "stress.sh: every check passed"
