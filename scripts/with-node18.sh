#!/usr/bin/env bash
# Runs a command with Debian 12's own Node.js 18 as `node`, to check that the
# control screen still builds with it where a newer Node.js is installed.
#
#   scripts/with-node18.sh node node_modules/vite/bin/vite.js build ...
#
# The packages are downloaded from Debian (nodejs, libnode108 and the modules
# Debian's build keeps outside the binary), unpacked into a cache folder,
# never installed; a private mount namespace puts those modules where that
# build looks for them.
set -euo pipefail
cache=${QUORVEL_NODE18_CACHE:-/var/cache/quorvel-node18}
version=$(apt-cache show nodejs 2>/dev/null | awk '/^Version: 18\./ {print $2; exit}')
if [[ -z "$version" ]]; then
  echo "with-node18: Debian offers no Node.js 18 here" >&2
  exit 1
fi
root="$cache/$version"
if [[ ! -x "$root/usr/bin/node" ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q "nodejs=$version" "libnode108=$version" \
     node-acorn node-cjs-module-lexer node-undici >/dev/null 2>&1)
  mkdir -p "$root"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$root"; done
fi
exec unshare -m bash -c '
  set -e
  root=$1; shift
  mkdir -p /usr/share/nodejs  # the mount point; stays empty outside
  mount --bind "$root/usr/share/nodejs" /usr/share/nodejs
  export LD_LIBRARY_PATH="$root/usr/lib/x86_64-linux-gnu" PATH="$root/usr/bin:$PATH"
  exec "$@"' with-node18 "$root" "$@"
