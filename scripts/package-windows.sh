#!/usr/bin/env bash
# Builds the Windows programs and packs them for users:
#   scripts/package-windows.sh [DIR [cmake options...]]     default DIR: build-windows
# makes DIR/quorvel-<version>-x64.msi, the per-user installer (data/quorvel.wxs),
# and DIR/quorvel-<version>-x64.zip, the same files to run from any folder:
# quorvel.exe, quorvel-phone.exe and THIRD-PARTY-NOTICES.txt. The version is
# the CMake project's. Options after DIR go to the build's configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${1:-build-windows}
shift || true

scripts/install.sh windows-package
QUORVEL_TARGETS="quorvel quorvel-phone" scripts/build-windows.sh "$dir" "$@"
dir=$(realpath "$dir")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-windows: no project version in $dir/CMakeCache.txt" >&2
  exit 1
fi
name=quorvel-$version-x64

# The shipped files, without the debugging information of the build.
stage=$dir/package
rm -rf "$stage"
mkdir -p "$stage"
for exe in quorvel.exe quorvel-phone.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$dir/$exe"
done
cp data/THIRD-PARTY-NOTICES.txt "$stage/"
files=(quorvel.exe quorvel-phone.exe THIRD-PARTY-NOTICES.txt)

rm -f "$dir/$name.msi" "$dir/$name.zip"
cp "$dir/icons/icon.ico" "$stage/quorvel.ico"
# wixl takes the sources' names relative to the folder it runs in.
(cd "$stage" && wixl --arch x64 -D Version="$version" -o "$dir/$name.msi" "$root/data/quorvel.wxs")
# The same version replaces an installed build of itself (one entry, never
# two side by side): the older-versions row gets an inclusive maximum.
upgrade_code=$(msiinfo export "$dir/$name.msi" Property | sed -n 's/^UpgradeCode\t//p' | tr -d '\r')
msibuild "$dir/$name.msi" \
  -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'QUORVEL_REPLACED'" \
  -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`)
      VALUES ('$upgrade_code', '0.0.0', '$version', 768, 'QUORVEL_REPLACED')"

(cd "$stage" && cmake -E tar cf "$dir/$name.zip" --format=zip -- "${files[@]}")
rm "$stage/quorvel.ico"
echo "package-windows: $dir/$name.msi ($(stat -c %s "$dir/$name.msi") bytes)"
echo "package-windows: $dir/$name.zip ($(stat -c %s "$dir/$name.zip") bytes)"
