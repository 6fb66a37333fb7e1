#!/usr/bin/env bash
# Installs what is missing, builds what the quickstart needs (the library, the Python module and the C++
# example; scripts/test.sh builds the rest), and runs the quickstart example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTROVA_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh"
KESTROVA_BUILD_TARGETS="kestrova _pykestrova_cppwrappers quickstart" bash "$ROOT/scripts/build.sh"
export KESTROVA_RESOURCES_DIR="$ROOT/resources"
mkdir -p "$BUILD_DIR/example-work"
cd "$BUILD_DIR/example-work"
export PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
exec "${KESTROVA_VENV:-$ROOT/.venv}/bin/python" "$ROOT/examples/quickstart.py"
