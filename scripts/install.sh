#!/usr/bin/env bash
# Installs the system packages quorvel needs:
#   scripts/install.sh program    what building and running the program needs
#   scripts/install.sh [all]      that, and every tool, peer and service the tests use
#   scripts/install.sh windows-package   what packs the Windows build (msitools)
# (the Windows cross-build's own toolchain: scripts/build-windows.sh)
# This is the one place that lists them; it is idempotent and quick when
# everything is already there.
set -euo pipefail
what=${1:-all}

packages=(
  # toolchain
  build-essential cmake pkg-config
  # libraries the program links
  libpulse-dev libopus-dev libspeexdsp-dev libssl-dev libqrencode-dev nlohmann-json3-dev libicu-dev
  libwebkit2gtk-4.1-dev libcivetweb-dev
  # the icon set is drawn from its SVG source when the program is built
  librsvg2-bin python3
  # opening a link from the screen in the desktop's browser
  xdg-utils
)
if [[ $what == all ]]; then
  packages+=(
    # sanitizer and fuzzing builds, the format check
    clang clang-format libclang-rt-14-dev
    # test and benchmark frameworks
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    # real peers and services the tests run against
    pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
    python3-numpy python3-pytest python3-cryptography python3-zeroconf
    # the voice clean-up's fixtures: speech, and the noise under it
    espeak-ng sox
    avahi-daemon avahi-utils dbus-daemon
    zbar-tools adb
    # the window under test: a private X server, WebDriver, X tools, packaging checks
    xvfb webkit2gtk-driver x11-utils xdotool imagemagick
    desktop-file-utils appstream dpkg-dev chromium chromium-driver
    iproute2 util-linux procps
    # a decimal-comma locale for the number conversion tests
    locales
  )
elif [[ $what == windows-package ]]; then
  packages=(wixl msitools)
elif [[ $what != program ]]; then
  echo "usage: scripts/install.sh [program|all|windows-package]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -q
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# The control screen is built with Node.js (18 or newer). A node already on
# the PATH serves; otherwise Debian's own, which is 18.
if [[ $what != windows-package ]] && ! command -v node >/dev/null 2>&1; then
  echo "install: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -q
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 nodejs npm
fi

# German (decimal comma): the tests check that no number depends on the locale.
if [[ $what == all ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "install: locale de_DE.UTF-8"
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
