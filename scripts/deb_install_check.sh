#!/usr/bin/env bash
# Installs the Debian package of a build on this machine, starts the
# installed program under Xvfb until its window is up, closes it and removes
# the package again. Runs only as root (a CI container) and only when
# kx71r-term is not installed already, so that nobody's own install is
# replaced or removed.
#
#   scripts/deb_install_check.sh [build-dir]
set -euo pipefail
build=$(realpath "${1:-build}")

if [ "$(id -u)" -ne 0 ]; then
  echo "deb_install_check: skipped (installing a package needs root)"
  exit 0
fi
if dpkg-query -W -f='${Status}' kx71r-term 2>/dev/null | grep -q "install ok installed"; then
  echo "deb_install_check: skipped (kx71r-term is installed on this machine already)"
  exit 0
fi

work=$(mktemp -d)
cleanup() {
  dpkg --purge kx71r-term >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

quiet() { "$@" >"$work/log.txt" 2>&1 || { cat "$work/log.txt" >&2; return 1; }; }
quiet cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work"
deb=$(echo "$work"/kx71r-term_*.deb)
# apt resolves the package's dependencies; all of them are run-time libraries.
DEBIAN_FRONTEND=noninteractive quiet apt-get install -y -qq --no-install-recommends "$deb"
for f in /usr/bin/kx71r-term /usr/lib/udev/rules.d/70-kx71r.rules \
         /usr/share/applications/com.tessolux.kx71r-vedo.desktop /usr/share/icons/hicolor/32x32/apps/kx71r-term.png; do
  dpkg -S "$f" >/dev/null || { echo "deb_install_check: $f is not installed by the package" >&2; exit 1; }
done

# The installed program, found on PATH as the desktop entry starts it.
mkdir -p "$work/data"
xvfb-run -a -s "-screen 0 1600x1200x24" bash -c '
  KX71R_UPDATE_CHECK=off XDG_DATA_HOME="$1" WEBKIT_DISABLE_COMPOSITING_MODE=1 kx71r-term >"$1/out.txt" 2>&1 &
  pid=$!
  for _ in $(seq 240); do
    if xwininfo -root -tree | grep -q "\"KX71R Vedo\""; then
      kill "$pid"; wait "$pid" || true
      exit 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" && status=0 || status=$?
      echo "deb_install_check: the installed program ended with status $status:" >&2
      cat "$1/out.txt" >&2
      exit 1
    fi
    sleep 0.5
  done
  kill "$pid"
  echo "deb_install_check: the installed program showed no window within 120 s" >&2
  exit 1' _ "$work/data"
echo "deb_install_check: installed $(basename "$deb"), its program opened its window, removed again"
