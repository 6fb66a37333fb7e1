#!/usr/bin/env bash
# Installs what is missing for building and testing Kestrova. Safe to run again.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  # Go fetches the Lattigo module (and its toolchain) over TLS; a minimal system lacks the CA roots.
  ca-certificates
  libboost-dev libboost-filesystem-dev libboost-system-dev libboost-math-dev
  nlohmann-json3-dev zlib1g-dev libzstd-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  # Model weight files (HDF5) are read through the system's HDF5 library.
  libhdf5-dev
  # ONNX models are read through ONNX's own message schema (onnx/onnx.proto) compiled with protoc, over the
  # protobuf lite runtime.
  libonnx-dev protobuf-compiler libprotobuf-dev
  # clang builds the sanitizer tests and the libFuzzer targets (runtime in libclang-rt, OpenMP in libomp).
  clang libclang-rt-14-dev libomp-14-dev
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing Debian packages: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Go for the Lattigo backend: a go of at least GO_MIN from PATH or Go's standard
# install location; else Debian's golang-1.23-go from bookworm-backports, which
# builds with the go1.24.0 toolchain served by the Go module proxy.
GO_MIN="1.24"
GO_TOOLCHAIN="go1.24.0"
go_version() { GOTOOLCHAIN=local "$1" env GOVERSION 2>/dev/null | sed 's/^go//'; }
version_at_least() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]; }
find_go() {
  local c v
  for c in "$(command -v go 2>/dev/null || true)" /usr/local/go/bin/go; do
    [ -n "$c" ] && [ -x "$c" ] || continue
    v="$(go_version "$c")"
    if [ -n "$v" ] && version_at_least "$v" "$GO_MIN"; then echo "$c"; return 0; fi
  done
  for c in /usr/lib/go-1.2[3-9]/bin/go; do
    [ -x "$c" ] || continue
    v="$(go_version "$c")"
    if [ -n "$v" ] && version_at_least "$v" "1.21"; then echo "$c"; return 0; fi
  done
  return 1
}
if ! GO="$(find_go)"; then
  codename="$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")"
  if [ "$codename" = "bookworm" ]; then
    echo "[setup] installing golang-1.23-go from bookworm-backports"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
      echo "deb http://deb.debian.org/debian bookworm-backports main" |
        $SUDO tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
    fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      -t bookworm-backports golang-1.23-go
  fi
  if ! GO="$(find_go)"; then
    echo "[setup] Go $GO_MIN or later is needed for the Lattigo backend (looked on PATH and in /usr/local/go)." >&2
    exit 1
  fi
fi
GO_ENV=()
if ! version_at_least "$(go_version "$GO")" "$GO_MIN"; then GO_ENV=("GOTOOLCHAIN=$GO_TOOLCHAIN"); fi
# The Lattigo module (and, for an older go, the toolchain) into Go's own caches,
# outside the checkout.
(cd "$ROOT/src/hebase/lattigo/go" && env "${GO_ENV[@]}" "$GO" mod download)
echo "[setup] Go: $GO ($(go_version "$GO")${GO_ENV:+, building with $GO_TOOLCHAIN})"

# Python: a virtual environment made from CPython 3.13 (pyenv's when present).
VENV="${KESTROVA_VENV:-$ROOT/.venv}"
find_python() {
  local cands=()
  # pyenv's versions, also when pyenv itself is not on PATH (a non-interactive CI shell).
  local root="${PYENV_ROOT:-$HOME/.pyenv}"
  if command -v pyenv >/dev/null 2>&1; then root="$(pyenv root)"; fi
  for d in "$root"/versions/3.13*; do [ -x "$d/bin/python3" ] && cands+=("$d/bin/python3"); done
  for c in python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
    command -v "$c" >/dev/null 2>&1 && cands+=("$(command -v "$c")")
  done
  if [ ${#cands[@]} -gt 0 ]; then echo "${cands[0]}"; return 0; fi
  return 1
}
if [ ! -x "$VENV/bin/python" ]; then
  if PY="$(find_python)"; then
    :
  else
    echo "[setup] CPython 3.13 was not found (looked in pyenv and on PATH)." >&2
    # Fall back to the newest CPython 3 available; the module is then built for that version.
    PY=""
    best=0
    for c in $(compgen -c python3. | sort -u); do
      v="$($c -c 'import sys;print(sys.version_info[1])' 2>/dev/null || true)"
      if [ -n "$v" ] && [ "$v" -gt "$best" ]; then best="$v"; PY="$(command -v "$c")"; fi
    done
    if [ -z "$PY" ]; then echo "[setup] no CPython 3 found" >&2; exit 1; fi
    echo "[setup] building for $($PY --version) instead" >&2
    # Debian's own CPython needs its venv module and headers as separate packages.
    if [ "${PY#/usr/bin/}" != "$PY" ]; then
      pydeb=()
      for p in python3-venv python3-dev; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || pydeb+=("$p")
      done
      if [ ${#pydeb[@]} -gt 0 ]; then
        SUDO=""
        if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
        echo "[setup] installing Debian packages: ${pydeb[*]}"
        $SUDO apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${pydeb[@]}"
      fi
    fi
  fi
  echo "[setup] creating virtual environment $VENV from $PY"
  "$PY" -m venv "$VENV"
fi
# pybind11 is pinned: the module's generated signatures ("x: int",
# "numpy.ndarray[numpy.float64]", "Optional[int]") are part of its documented
# surface, and pybind11 3 writes them differently.
PYBIND11_VERSION="2.13.6"
if ! "$VENV/bin/python" -c "import numpy, pytest, pybind11, sys; sys.exit(pybind11.__version__ != '$PYBIND11_VERSION')" >/dev/null 2>&1; then
  echo "[setup] installing numpy, pybind11 $PYBIND11_VERSION, pytest into $VENV"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "numpy>=2.1" "pybind11==$PYBIND11_VERSION" "pytest>=8"
fi
# The generators of the model-family test fixtures and the reference libraries the
# tests compare with (model files and oracle values are generated, never checked in).
# xgboost-cpu is the CPU-only wheel: the plain xgboost wheel pulls a GPU
# communication library of several hundred MB.
FIXTURE_PACKAGES=(h5py==3.16.0 onnx==1.23.2 onnxruntime==1.32.0 scikit-learn==1.10.0 xgboost-cpu==3.4.1 statsmodels==0.15.0)
if ! "$VENV/bin/python" - "${FIXTURE_PACKAGES[@]}" >/dev/null 2>&1 <<'PYEOF'
import sys
from importlib.metadata import version
for spec in sys.argv[1:]:
    name, want = spec.split("==")
    if version(name) != want:
        sys.exit(1)
PYEOF
then
  echo "[setup] installing fixture generators into $VENV: ${FIXTURE_PACKAGES[*]}"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "${FIXTURE_PACKAGES[@]}"
fi
echo "[setup] done"
