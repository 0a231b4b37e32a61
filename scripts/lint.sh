#!/usr/bin/env bash
# clang-format check and clang-tidy over our sources.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
clang-format --dry-run --Werror "${files[@]}"
mapfile -t sources < <(git ls-files 'src/*.cpp')
run-clang-tidy -quiet -p "$build" "${sources[@]}" >/dev/null 2>&1 || clang-tidy -quiet -p "$build" "${sources[@]}"
