#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Murmo need.
# Idempotent and quiet: does nothing when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libsodium-dev libsecret-1-dev
  libcurl4-openssl-dev libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxi-dev libxtst-dev libxres-dev libatspi2.0-dev libpulse-dev
  # the test desktop
  xvfb x11-utils xdotool xclip openbox xcompmgr trayer dbus at-spi2-core gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils espeak-ng sox chromium python3
  # signed releases and the Debian package
  minisign dpkg-dev desktop-file-utils
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
# The machine's own Node.js may carry npm already; Debian's npm conflicts with it.
command -v npm >/dev/null || missing+=(nodejs npm)
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  as_root=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
