#!/usr/bin/env bash
# Makes a release of KX71R Vedo: builds the program, packages it (the Debian
# package and the release archive that the program's self-update installs),
# signs the archive with the minisign secret key given to it, and writes the
# update manifest that the update feed serves. The key stays with whoever
# makes the release: it is never part of the repository, and minisign asks
# for its password when it has one. Its public half must be the key that the
# program is configured with, or the program refuses the update.
#
#   scripts/release.sh --key ~/keys/kx71r-update.key \
#       --base-url https://updates.tessolux.com/dist/kx71r/vedo/ [--notes notes.md] \
#       [--build-dir build-release] [--out DIR] [--no-build]
#
# Writes into DIR (default <build-dir>/release): kx71r-term_<version>_<arch>.deb,
# kx71r-term-<version>-linux-<arch>.tar.gz with its .minisig, and latest.json,
# whose package address is the base URL followed by the archive's name.
set -euo pipefail

usage() {
  echo "usage: scripts/release.sh --key SECRET_KEY --base-url URL [--notes FILE] [--build-dir DIR] [--out DIR] [--no-build]" >&2
  exit 2
}

key='' base_url='' notes='' build_dir='' out='' build=1
while (($#)); do
  case "$1" in
    --key) key=$(realpath -m "${2:?}"); shift 2 ;;
    --base-url) base_url=${2:?}; shift 2 ;;
    --notes) notes=$(realpath -m "${2:?}"); shift 2 ;;
    --build-dir) build_dir=$(realpath -m "${2:?}"); shift 2 ;;
    --out) out=$(realpath -m "${2:?}"); shift 2 ;;
    --no-build) build=0; shift ;;
    *) usage ;;
  esac
done
[ -n "$key" ] && [ -n "$base_url" ] || usage
[ -f "$key" ] || { echo "release.sh: no secret key at $key" >&2; exit 2; }
[ -z "$notes" ] || [ -f "$notes" ] || { echo "release.sh: no release notes at $notes" >&2; exit 2; }
cd "$(dirname "$0")/.."
build_dir=${build_dir:-$PWD/build-release}
out=${out:-$build_dir/release}

if ((build)); then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKX71R_BENCH=OFF >/dev/null
  cmake --build "$build_dir"
fi

config="$build_dir/CPackConfig.cmake"
[ -f "$config" ] || { echo "release.sh: $build_dir has no packaging (was the program built?)" >&2; exit 1; }
read_setting() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$config"; }
version=$(read_setting CPACK_PACKAGE_VERSION)
archive="$(read_setting CPACK_PACKAGE_FILE_NAME).tar.gz"

mkdir -p "$out"
cpack --config "$config" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
# The trusted comment ties the signature to this release: the program installs
# a package only when its comment is exactly the offered version and its own
# target's archive, so that neither an older release nor another target's
# archive passes under a manifest's word (the manifest itself is not signed).
minisign -S -s "$key" -m "$out/$archive" -x "$out/$archive.minisig" -t "kx71r-term $version $archive"
args=(--version "$version" --url "${base_url%/}/$archive" --signature "$out/$archive.minisig"
      --pub-date "$(date -u +%Y-%m-%dT%H:%M:%SZ)")
[ -z "$notes" ] || args+=(--notes "$notes")
# Written beside its place and moved there only when the tool succeeds: a
# failing tool must not leave an empty or cut manifest ready to be uploaded
# with the signed archive.
manifest_part="$out/latest.json.part"
trap 'rm -f "$manifest_part"' EXIT
"$build_dir/libs/updater/kx71r-release-manifest" "${args[@]}" >"$manifest_part"
mv -f "$manifest_part" "$out/latest.json"
echo "release $version in $out:"
ls -1 "$out"
