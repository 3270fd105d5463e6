#!/usr/bin/env bash
# Installs what building, testing and the demo need; does nothing when all is there.
set -euo pipefail

# clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes) build the fuzz targets.
# The GStreamer packages are an RTP peer of the multicast tests (rtpbin and the MPEG payloaders).
# libssl-dev gives the Digest hashes; nginx, lighttpd and apache2-utils (htdigest) are the web
# server peers of the tests, started by the tests themselves on loopback.
PACKAGES=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev ffmpeg iproute2 util-linux python3 time
          libavcodec-dev libswscale-dev libsdl2-dev xvfb clang libclang-rt-14-dev
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          gstreamer1.0-plugins-ugly libssl-dev nginx lighttpd apache2-utils)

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
# The web servers are test peers only: their packages must not start them as
# services (on port 80) when installed. A policy that refuses every start
# stands in while apt-get runs, unless the machine has one of its own.
POLICY=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$POLICY"
  chmod +x "$POLICY"
  trap 'rm -f "$POLICY"' EXIT
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
