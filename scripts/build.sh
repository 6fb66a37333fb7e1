#!/usr/bin/env bash
# Configures and builds Kestrova (Release) into build/. Usage: scripts/build.sh [extra cmake args]
#   KESTROVA_BUILD_DIR      build directory (default build)
#   KESTROVA_JOBS           parallel compile jobs (default: every core)
#   KESTROVA_BUILD_TARGETS  the targets to build, separated by spaces (default: all of them)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTROVA_BUILD_DIR:-$ROOT/build}"
# The compiler cache lives outside the checkout.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrova-ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# The test programs use a precompiled header: ccache caches its users only with these.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
VENV="${KESTROVA_VENV:-$ROOT/.venv}"
PYARGS=()
if [ -x "$VENV/bin/python" ]; then
  PYARGS+=("-DPython_EXECUTABLE=$VENV/bin/python")
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${PYARGS[@]}" "$@"
elif [ $# -gt 0 ]; then
  cmake "$BUILD_DIR" "$@"
fi
TARGETS=()
if [ -n "${KESTROVA_BUILD_TARGETS:-}" ]; then
  read -r -a names <<< "$KESTROVA_BUILD_TARGETS"
  TARGETS=(--target "${names[@]}")
fi
cmake --build "$BUILD_DIR" -j "${KESTROVA_JOBS:-$(nproc)}" "${TARGETS[@]}"
