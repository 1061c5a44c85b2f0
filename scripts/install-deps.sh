#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run the client.
# Idempotent: only missing packages are fetched.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qtbase5-dev libqt5svg5-dev
  xvfb xauth openbox
  libx11-dev libxext-dev libxcomposite-dev libxtst-dev libxss-dev
  libssl-dev openssl ca-certificates
  libsrtp2-dev libusrsctp-dev libiksemel-dev
  libvpx-dev libopenh264-dev libopus-dev libspeexdsp-dev libyuv-dev libturbojpeg0-dev libjpeg62-turbo-dev
  zlib1g-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  iproute2 util-linux
  tshark
  ccache lld elfutils gdb
  dbus-daemon
  libpulse-dev pulseaudio pulseaudio-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
