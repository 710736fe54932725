#!/usr/bin/env bash
# Builds the Debian package: a release build of the plugin in its own build
# directory, then CPack. The package lands in BUILD_DIR/deb/; its path is the
# last line printed.
#   scripts/package.sh [BUILD_DIR]      (default: build-package)
#
# Two runs on one commit give the same bytes, whatever the build directory:
# every time stamp is the last commit's (SOURCE_DATE_EPOCH), the compiler maps
# the source and build paths away, and the executable is stripped.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
dir=${1:-build-package}
mkdir -p "$dir"
build=$(cd "$dir" && pwd)
src=$(pwd)

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  if ! SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null); then
    echo "package: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2
    exit 2
  fi
fi
export SOURCE_DATE_EPOCH

# Debian's own flags: -O2, hardening, and -ffile-prefix-map for the source tree
# (dpkg-buildflags maps the current directory). The build tree is mapped too,
# last, so that it wins where it lies inside the source tree. Release adds only
# -DNDEBUG: its -O3 meets a false -Wrestrict alarm of g++ 12 in libstdc++.
maps="-ffile-prefix-map=$src=. -ffile-prefix-map=$build=."
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) $maps"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# A fresh cache each time, so that flags of an earlier run never linger.
rm -f "$build/CMakeCache.txt"
cmake -G Ninja -S . -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-g++}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DORV_PACKAGE=ON -DORV_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
# Only what the package holds, not the tests.
ninja -C "$build" docker-swarm-plugin package_docs
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/deb/*.deb)
echo "$deb"
