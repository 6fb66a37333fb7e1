#!/usr/bin/env bash
# Configures and builds Kestrova (Release) into build/. Usage: scripts/build.sh [extra cmake args]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTROVA_BUILD_DIR:-$ROOT/build}"
# The compiler cache lives outside the checkout.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrova-ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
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
cmake --build "$BUILD_DIR" -j "${KESTROVA_JOBS:-$(nproc)}"
