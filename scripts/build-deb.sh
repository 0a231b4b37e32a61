#!/usr/bin/env bash
# Builds Murmo's Debian package from a build tree's programs:
#   scripts/build-deb.sh <output.deb> <version> <murmo> <murmo-update> <make_icons> <desktop entry>
# The programs are stripped; the dependencies are what dpkg-shlibdeps finds
# the programs linked against.
set -euo pipefail

[[ $# -eq 6 ]] || { echo "usage: ${0##*/} <output.deb> <version> <murmo> <murmo-update> <make_icons> <desktop entry>" >&2; exit 2; }
output=$1 version=$2 program=$3 helper=$4 make_icons=$5 desktop=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/murmo-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Staged where dpkg-shlibdeps expects a package's files: debian/<package>.
root=$work/debian/murmo

install -D -m 0755 -s "$program" "$root/usr/bin/murmo"
install -D -m 0755 -s "$helper" "$root/usr/libexec/murmo/murmo-update"
install -D -m 0644 "$desktop" "$root/usr/share/applications/murmo.desktop"
mkdir -p "$work/icons"
"$make_icons" "$work/icons"
for size in 32x32 128x128 256x256; do
  install -D -m 0644 "$work/icons/$size.png" "$root/usr/share/icons/hicolor/$size/apps/murmo.png"
done

# dpkg-shlibdeps reads the package's name from a control file of a source
# tree, and finds the package's root by its DEBIAN folder.
mkdir -p "$root/DEBIAN"
printf 'Source: murmo\n\nPackage: murmo\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -edebian/murmo/usr/bin/murmo -edebian/murmo/usr/libexec/murmo/murmo-update)
depends=${depends#shlibs:Depends=}

cat >"$root/DEBIAN/control" <<CONTROL
Package: murmo
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Murmo <murmo@murmo.dev>
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: pkexec
Section: utils
Priority: optional
Description: Murmo — App Desktop de Ditado por Voz
 Ditado por voz para o desktop Linux (X11): segure Ctrl+Shift, fale e solte;
 o Murmo transcreve a gravação e cola o texto na janela que estava em foco.
CONTROL

dpkg-deb --root-owner-group -Zxz --build "$root" "$output" >/dev/null
