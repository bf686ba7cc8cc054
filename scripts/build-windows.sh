#!/usr/bin/env bash
# Cross-builds the Windows programs with Debian's mingw-w64:
#   scripts/build-windows.sh [DIR [cmake options...]]     default DIR: build-windows
# The C libraries are built once from Debian's source packages into a cache
# outside the source tree ($QUORVEL_WINDOWS_DEPS, default
# ~/.cache/quorvel-windows-deps) and reused by every later build.
# QUORVEL_TARGETS (space-separated) limits what is built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-windows}
shift || true
deps=${QUORVEL_WINDOWS_DEPS:-$HOME/.cache/quorvel-windows-deps}
host=x86_64-w64-mingw32

# librsvg2-bin, python3 and Node.js draw the icons and build the screen
# that the program embeds, as in the Linux build.
packages=(mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev
          cmake make pkg-config autoconf automake libtool googletest nlohmann-json3-dev
          librsvg2-bin python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A node already on the PATH serves; otherwise Debian's own.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

# Source packages come from the same suites as the machine's own entries.
src_list=/etc/apt/sources.list.d/quorvel-deb-src.sources
updated=yes
if [[ ! -f $src_list && ! -f ${src_list%.sources}.list ]]; then
  echo "build-windows: adding deb-src entries"
  updated=no
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${src_list%.sources}.list"
  fi
fi
if ((${#missing[@]})) || [[ $updated == no ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -q
  if ((${#missing[@]})); then
    echo "build-windows: install ${missing[*]}"
    apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
  fi
fi

prefix=$deps/$host
mkdir -p "$deps/src" "$prefix"
jobs=${QUORVEL_JOBS:-2}
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib

# One source package: fetched and unpacked once (prints the unpacked folder);
# with paths after the name, only the files at those paths are unpacked.
fetch() {
  local pkg=$1
  shift
  local d=$deps/src/$pkg
  if [[ ! -f $d/.fetched ]]; then
    rm -rf "$d" && mkdir -p "$d"
    # Only the upstream tarball is used; a missing Debian file (qrencode's
    # has been) does not matter.
    (cd "$d" && apt-get source --download-only -q "$pkg" >/dev/null 2>&1) || true
    local orig
    orig=$(ls "$d"/*.orig.tar.* 2>/dev/null | head -n1)
    if [[ -z $orig ]]; then
      echo "build-windows: cannot fetch the source package $pkg" >&2
      return 1
    fi
    mkdir -p "$d/tree"
    if (($#)); then
      tar -xf "$orig" -C "$d/tree" --strip-components=1 --wildcards "${@/#/*/}"
    else
      tar -xf "$orig" -C "$d/tree" --strip-components=1
    fi
    touch "$d/.fetched"
  fi
  echo "$d/tree"
}

autotools_lib() {  # autotools_lib <source package> <stamp> [configure options...]
  local pkg=$1 stamp=$prefix/.$2
  shift 2
  [[ -f $stamp ]] && return 0
  local tree
  tree=$(fetch "$pkg") || exit 1
  echo "build-windows: building $pkg"
  (cd "$tree"
   [[ -x configure ]] || autoreconf -fi >/dev/null
   ./configure -q --host=$host --prefix="$prefix" --enable-static --disable-shared "$@" >/dev/null
   make -s -j"$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
  touch "$stamp"
}

autotools_lib opus opus --disable-doc --disable-extra-programs
autotools_lib speexdsp speexdsp --disable-examples
if [[ ! -f $prefix/.qrencode ]]; then
  tree=$(fetch qrencode) || exit 1
  echo "build-windows: building qrencode"
  cmake -S "$tree" -B "$deps/build-qrencode" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DWITH_TOOLS=NO \
    -DBUILD_SHARED_LIBS=OFF -Wno-dev >/dev/null
  cmake --build "$deps/build-qrencode" -j"$jobs" >/dev/null
  cmake --install "$deps/build-qrencode" >/dev/null
  touch "$prefix/.qrencode"
fi
# civetweb, the window's loopback server: its one C file, as Linux's
# libcivetweb but with neither TLS, CGI nor scripting (the server speaks
# plain HTTP and WebSocket on 127.0.0.1 only).
if [[ ! -f $prefix/.civetweb ]]; then
  tree=$(fetch civetweb) || exit 1
  echo "build-windows: building civetweb"
  mkdir -p "$deps/build-civetweb"
  $CC -O2 -c "$tree/src/civetweb.c" -I"$tree/include" -o "$deps/build-civetweb/civetweb.o" \
    -DNO_SSL -DNO_CGI -DUSE_WEBSOCKET -D_WIN32_WINNT=0x0A00
  rm -f "$prefix/lib/libcivetweb.a"
  $AR rcs "$prefix/lib/libcivetweb.a" "$deps/build-civetweb/civetweb.o"
  install -D -m 644 "$tree/include/civetweb.h" "$prefix/include/civetweb.h"
  touch "$prefix/.civetweb"
fi
# googletest: Debian ships its sources in /usr/src/googletest.
if [[ ! -f $prefix/.googletest ]]; then
  echo "build-windows: building googletest"
  cmake -S /usr/src/googletest -B "$deps/build-googletest" -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$deps/build-googletest" -j"$jobs" >/dev/null
  cmake --install "$deps/build-googletest" >/dev/null
  touch "$prefix/.googletest"
fi
# The runtime that -static puts into every program is Debian's mingw-w64,
# whose licence texts data/THIRD-PARTY-NOTICES.txt carries; they are taken
# from its source package so that a test can compare the two. The build
# itself does not need them.
fetch mingw-w64 COPYING.MinGW-w64-runtime/COPYING.MinGW-w64-runtime.txt \
  mingw-w64-libraries/winpthreads/COPYING >/dev/null ||
  echo "build-windows: without mingw-w64's licence texts, test_windows_notices.py fails" >&2
# nlohmann-json is header-only: Debian's headers serve every target.
if [[ ! -d $prefix/include/nlohmann ]]; then
  cp -r /usr/include/nlohmann "$prefix/include/"
fi

unset CC CXX AR RANLIB
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQUORVEL_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
  -DQUORVEL_BENCH=OFF "$@" >/dev/null
targets=()
for t in ${QUORVEL_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j"$jobs" "${targets[@]}"
