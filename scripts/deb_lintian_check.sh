#!/usr/bin/env bash
# Checks a build's Debian package with lintian, Debian's package checker: any
# error or warning fails (a warning that must stay is overridden in the
# package, with the reason). Its info and pedantic notes are shown and may
# stay. Needs no root.
#
#   scripts/deb_lintian_check.sh [build-dir]
set -euo pipefail
build=$(realpath "${1:-build}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/log.txt" 2>&1 || { cat "$work/log.txt" >&2; exit 1; }
deb=$(echo "$work"/kx71r-term_*.deb)

# Exit status 2: lintian reported an error or a warning; anything else but 0
# is lintian failing to check.
status=0
lintian --display-info --pedantic --fail-on error,warning "$deb" >"$work/tags.txt" 2>"$work/stderr.txt" || status=$?
cat "$work/tags.txt"
# As root it says it would rather not be; nothing else on its standard error
# is expected.
grep -v '^running with root privileges is not recommended!$' "$work/stderr.txt" >&2 || true
if ((status != 0)); then
  echo "deb_lintian_check: lintian found errors or warnings in $(basename "$deb") (status $status)" >&2
  exit 1
fi
echo "deb_lintian_check: $(basename "$deb"): no errors or warnings"
