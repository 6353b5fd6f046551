#!/usr/bin/env bash
# Builds and runs every test: the fuzzers briefly, the whole suite under
# ASan+UBSan, the threaded tests under TSan, the page's tests, then the plain
# build's suite last.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stages in their order. Each says how long it took when it ends (but the
# last: ctest's summary ends the run and gives its time); when one fails, the
# run ends by naming it and the stages that did not run.
stages=(
  "Debian packages"
  "fuzz (libFuzzer, clang)"
  "ASan + UBSan"
  "TSan (threaded tests)"
  "build"
  "page: unit tests, production build, browser tests"
  "Debian package: lintian, install, start under Xvfb, remove"
  "tests"
)
current=-1
started=$SECONDS
elapsed() { printf '%dm%02ds' $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }
stage() {
  if [ "${stages[current + 1]:-}" != "$1" ]; then
    echo "test.sh: stage '$1' is not the next one in the list of stages" >&2
    current=-1
    exit 1
  fi
  if ((current >= 0)); then echo "== ${stages[current]}: done in $(elapsed)"; fi
  current=$((current + 1))
  started=$SECONDS
  echo "== $1"
}
report_failure() {
  local status=$? not_run="" name
  if ((status == 0 || current < 0)); then return; fi
  for name in "${stages[@]:current + 1}"; do not_run+="${not_run:+, }'$name'"; done
  echo "test.sh: stage '${stages[current]}' failed after $(elapsed); not run: ${not_run:-none}" >&2
}
trap report_failure EXIT

stage "Debian packages"
bash scripts/deps.sh
# nproc counts only the CPUs this process may use (taskset, a container's
# cpuset); every build and test run is given that many jobs.
jobs=$(nproc)

# programs=(what the tests of build folder $1 run, of label $2 if given): each
# sanitizer build makes only that.
test_programs() {
  local list
  list=$(cmake -DBUILD_DIR="$1" ${2:+-DLABEL="$2"} -P scripts/test_programs.cmake)
  mapfile -t programs <<<"$list"
}

stage "fuzz (libFuzzer, clang)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX71R_FUZZ=ON -DBUILD_TESTING=OFF -DKX71R_BENCH=OFF -DKX71R_WERROR=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_parse_frames fuzz_decode_event
for f in parse_frames decode_event; do
  mkdir -p "build-fuzz/corpus-$f"
  "build-fuzz/libs/kx71r-core/fuzz_$f" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 \
    "build-fuzz/corpus-$f" 2>&1 | tail -n 3
done

stage "ASan + UBSan"
# Without the page: its one test reads the carried production page, whose
# serving code the shell's tests run under the sanitizers already; the plain
# build runs it.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKX71R_SANITIZE=address,undefined -DKX71R_BENCH=OFF \
  -DKX71R_BUILD_PAGE=OFF -DKX71R_WERROR=ON >/dev/null
test_programs build-asan
cmake --build build-asan -j "$jobs" --target "${programs[@]}"
ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "TSan (threaded tests)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX71R_SANITIZE=thread -DKX71R_BENCH=OFF -DKX71R_BUILD_PAGE=OFF \
  -DKX71R_WERROR=ON >/dev/null
test_programs build-tsan tsan
cmake --build build-tsan -j "$jobs" --target "${programs[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -L tsan -j "$jobs"

stage "build"
# Release flags (-O3), as a packager builds: some warnings show only there.
# Every target is built once, the tests, the benchmarks and the icon tool too.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX71R_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target all vedo_make_icons

# The browser tests drive the production page against build/'s vedo-testhost
# and tester-sim, each test in WebKitGTK's MiniBrowser through WebKitWebDriver
# (on an X server of its own) and in Debian's Chromium.
stage "page: unit tests, production build, browser tests"
(
  cd apps/vedo/ui
  npm ci --no-audit --no-fund
  npm test
  npm run build
  KX71R_BUILD_DIR=build npm run e2e
)

# lintian as any user; the install only as root on a machine without its own
# install of the program (CI).
stage "Debian package: lintian, install, start under Xvfb, remove"
bash scripts/deb_lintian_check.sh build
bash scripts/deb_install_check.sh build

# Last, so that the run ends with ctest's summary.
stage "tests"
ctest --test-dir build --output-on-failure -j "$jobs"
