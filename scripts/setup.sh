#!/usr/bin/env bash
# Installs what building, testing and the demo need; does nothing when all is there.
set -euo pipefail

# clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes) build the fuzz targets.
# libssl-dev gives the Digest hashes; nginx, lighttpd and apache2-utils (htdigest) are the web
# server peers of the tests, started by the tests themselves on loopback.
PACKAGES=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev ffmpeg iproute2 util-linux python3 time
          libavcodec-dev libswscale-dev libsdl2-dev xvfb clang libclang-rt-14-dev
          libssl-dev nginx lighttpd apache2-utils)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root (or install: ${missing[*]})" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
