#!/usr/bin/env bash
# Makes a release directory that `quillfen update` can be pointed at:
#   OUT/version.json
#   OUT/releases/quillfen_<v>_<OS>_<arch>.tar.gz     (one entry: the stripped executable "quillfen")
#   OUT/releases/quillfen_<v>_checksums.txt           (sha256sum format; update refuses without it)
#   OUT/quillfen_<v>_<OS>_<arch>.debug                (its debug information, not served)
#   OUT/quillfen_<v>_<arch>.deb                       (Debian package of the same build)
# A version with "snapshot" in it goes to snapshots/ and is published as the latest snapshot.
#
#   scripts/release.sh VERSION [OUT]                    optimised build in build-release/, then pack
#   scripts/release.sh --package BINARY VERSION OUT     pack an executable built elsewhere
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "release: $*" >&2; exit 1; }

os_label() { uname -s; }
arch_label() {
  # The same labels `update` asks for.
  case "$(uname -m)" in
    aarch64) echo arm64 ;;
    *) uname -m ;;
  esac
}

package() {
  local binary=$1 version=${2#v} out=$3
  [ -x "$binary" ] || die "no executable at $binary"
  [[ $version =~ ^[0-9A-Za-z][0-9A-Za-z.+-]*$ ]] || die "not a version: $version"
  local kind=releases
  [[ $version == *snapshot* ]] && kind=snapshots
  local asset="quillfen_${version}_$(os_label)_$(arch_label)"
  mkdir -p "$out/$kind"
  out=$(cd "$out" && pwd)

  local stage
  stage=$(mktemp -d)
  cp "$binary" "$stage/quillfen"
  chmod 0755 "$stage/quillfen"
  # Debug information goes beside the archive; the shipped file only links to it.
  objcopy --only-keep-debug "$stage/quillfen" "$out/$asset.debug"
  strip --strip-unneeded "$stage/quillfen"
  (cd "$out" && objcopy --add-gnu-debuglink="$asset.debug" "$stage/quillfen")
  # The single top-level entry "quillfen" is what update extracts (no "." in its name).
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --mtime=@0 -czf "$out/$kind/$asset.tar.gz" quillfen
  rm -rf "$stage"
  (cd "$out/$kind" && sha256sum "quillfen_${version}"_*.tar.gz > "quillfen_${version}_checksums.txt")

  local date
  date=$(date -u +%Y-%m-%d)
  if [ "$kind" = releases ]; then
    printf '{\n  "latest_snapshot": "",\n  "latest_release": "%s",\n  "snapshot_date": "",\n  "release_date": "%s"\n}\n' \
      "$version" "$date" > "$out/version.json"
  else
    printf '{\n  "latest_snapshot": "%s",\n  "latest_release": "none",\n  "snapshot_date": "%s",\n  "release_date": ""\n}\n' \
      "$version" "$date" > "$out/version.json"
  fi
  echo "release $version in $out:"
  (cd "$out" && find . -type f | sort | sed 's/^\.\//  /')
}

if [ "${1:-}" = "--package" ]; then
  [ $# -eq 4 ] || die "usage: $0 --package BINARY VERSION OUT"
  package "$2" "$3" "$4"
  exit 0
fi

[ $# -ge 1 ] && [ -n "$1" ] || die "usage: $0 VERSION [OUT]   (make release VERSION=x.y.z)"
version=${1#v}
out=${2:-dist}
build=${RELEASE_BUILD:-build-release}
commit=$(git rev-parse --short HEAD 2>/dev/null || echo none)
git diff --quiet HEAD 2>/dev/null || commit="$commit-dirty"

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DQUILLFEN_WARNINGS_AS_ERRORS=ON -DQUILLFEN_VERSION="$version" -DQUILLFEN_COMMIT="$commit" \
  -DQUILLFEN_BUILD_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)" -DQUILLFEN_BUILT_BY=release >/dev/null
cmake --build "$build" --target quillfen
package "$build/quillfen" "$version" "$out"
(cd "$build" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
mv "$build"/cpack/quillfen_*.deb "$out/"
echo "  $(basename "$(ls "$out"/quillfen_"$version"_*.deb)")"
