#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Safe to run again: it installs nothing when everything is there.
#   scripts/deps.sh [PACKAGE...]    default: the list below
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-tidy-14 pkg-config
  libboost-dev libsimdjson-dev libutf8proc-dev libcurl4-openssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps
  dpkg-dev lintian man-db
)
# libboost-dev: Boost.Beast's HTTP parser (header-only) for the Engine
# client. libcurl4-openssl-dev: only the fake Engine's own test, which asks
# it through libcurl. clang-tidy-14: the naming check (scripts/tidy.sh).
# dpkg-dev, lintian and man-db: the Debian package (scripts/package.sh) and
# its test. The real-Engine suites install what they need themselves
# (tests/engine/lib.sh).
if (($#)); then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi
echo "deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "deps: not root; install these packages first: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
