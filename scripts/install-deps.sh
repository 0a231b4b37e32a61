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
  # the backend's tests: a throw-away PostgreSQL 15 (pg_virtualenv)
  postgresql-15 postgresql-common
)

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
# The machine's own Node.js may carry npm already; Debian's npm conflicts with it.
command -v npm >/dev/null || missing+=(nodejs npm)
if [[ ${#missing[@]} -gt 0 ]]; then
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    as_root=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Deno, for the backend's functions: the npm package that carries its binary,
# pinned with its lockfile in tools/deno and installed into the git-ignored
# tools/deno/node_modules (npm checks the lockfile's integrity hash).
root=$(cd "$(dirname "$0")/.." && pwd)
deno_package=@deno/linux-x64-glibc
deno=$root/tools/deno/node_modules/$deno_package/deno
deno_version=$(node -p "require('$root/tools/deno/package.json').dependencies['$deno_package']")
if [[ $("$deno" --version 2>/dev/null | head -n 1) != "deno $deno_version "* ]]; then
  echo "Installing Deno $deno_version"
  npm ci --prefix "$root/tools/deno" --no-audit --no-fund --loglevel=error >/dev/null
  if ! "$deno" --version >/dev/null; then
    echo "Deno does not run: $deno" >&2
    exit 1
  fi
fi
