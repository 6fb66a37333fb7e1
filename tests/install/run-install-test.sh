#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then configures, builds and runs a consumer project.
set -euo pipefail
BUILD_DIR="$1"; SOURCE_DIR="$2"
WORK="$BUILD_DIR/install-test"
rm -rf "$WORK"
cmake --install "$BUILD_DIR" --prefix "$WORK/prefix" >/dev/null
cmake -S "$SOURCE_DIR/tests/install" -B "$WORK/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$WORK/prefix" >/dev/null
cmake --build "$WORK/consumer" >/dev/null
# Through a relative library path: the consumer changes directory before it
# first uses Lattigo, whose bridge the library finds beside itself.
cd "$WORK"
LD_LIBRARY_PATH=prefix/lib ./consumer/consumer
