#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent: when everything is
# present it returns at once without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config ccache git mold
  # database
  libsqlite3-dev sqlite3
  # HTTP(S)/WebSocket server, UDP, timers, URL, Describe, Uuid
  libboost1.81-dev libboost-url1.81-dev
  # outgoing HTTP
  libcurl4-openssl-dev curl
  # crypto
  libssl-dev openssl
  # codecs
  nlohmann-json3-dev libprotobuf-dev protobuf-compiler libpugixml-dev
  # text
  libre2-dev libfmt-dev
  # archives, compression
  libarchive-dev zlib1g-dev
  # images
  libturbojpeg0-dev libstb-dev
  # calendars
  libical-dev
  # WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-bad1.0-dev gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-good gstreamer1.0-nice libnice-dev
  # results with errors
  libexpected-dev
  # symbols, source files and lines for the profiles
  libdw-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # network namespaces for the LAN discovery tests
  iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
