#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ through ctest, then Python through pytest), then the
# sanitizer tests and a short run of each fuzz target (scripts/sanitize.sh).
#   KESTROVA_JOBS        parallel compile and test jobs (default: every core)
#   KESTROVA_CTEST_ARGS  more ctest arguments, e.g. "-LE long"
#   KESTROVA_SANITIZE    0 skips the sanitizer part
#   KESTROVA_WERROR      a compiler warning in Kestrova's own sources (library, engine, tests, benchmarks,
#                        examples, Python module) fails the build; on by default here (CI runs this script),
#                        0 turns it off. A plain cmake configure leaves it off.
#
# Every core stays busy: ctest runs KESTROVA_JOBS tests at a time, longest first (their COST), then pytest runs
# (one process); behind both, at the lowest priority, the sanitizer build takes whatever CPU they leave (the
# longest Lattigo bootstrap test, which runs alone at the end of ctest, and pytest leave all but one core).
# pytest does not run beside ctest: the largest test of each (the secure-size Lattigo bootstrap, and pytest's
# own process near its end) holds about 9 GB, and together they would not fit a machine of 16 GB.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTROVA_BUILD_DIR:-$ROOT/build}"
JOBS="${KESTROVA_JOBS:-$(nproc)}"
# The wall time of each part, for the CI log.
mark=$SECONDS
took() { echo "[time] $1: $((SECONDS - mark)) s"; mark=$SECONDS; }
bash "$ROOT/scripts/setup.sh"
took setup
export KESTROVA_WERROR="${KESTROVA_WERROR:-1}"
WERROR=OFF
if [ "$KESTROVA_WERROR" = 1 ]; then WERROR=ON; fi
bash "$ROOT/scripts/build.sh" "-DKESTROVA_WERROR=$WERROR"
took build
export KESTROVA_RESOURCES_DIR="$ROOT/resources"
# Test programs run side by side, each with OpenMP teams as wide as the machine: threads that wait by
# spinning would take the cores the others' threads need, so they wait asleep (tests are not timed).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
status=0
LOGS="$BUILD_DIR/test-logs"
mkdir -p "$LOGS"
SANITIZE="${KESTROVA_SANITIZE:-1}"
sanitize_build=""
if [ "$SANITIZE" != 0 ]; then
  nice -n 19 bash "$ROOT/scripts/sanitize.sh" build > "$LOGS/sanitizer-build.log" 2>&1 &
  sanitize_build=$!
fi
read -r -a CTEST_ARGS <<< "${KESTROVA_CTEST_ARGS:-}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "${CTEST_ARGS[@]}" || status=$?
took ctest
VENV="${KESTROVA_VENV:-$ROOT/.venv}"
if [ -d "$ROOT/tests/python" ]; then
  py=0
  PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" "$VENV/bin/python" -m pytest -q "$ROOT/tests/python" || py=$?
  # Exit 5 means no Python tests were collected; that is not a failure.
  if [ $py -ne 0 ] && [ $py -ne 5 ]; then status=$py; fi
  took pytest
fi
# The fast tests again under AddressSanitizer + UndefinedBehaviorSanitizer, then a short run of every fuzz
# target (clang only). KESTROVA_SANITIZE=0 skips this part.
if [ -n "$sanitize_build" ]; then
  built=0
  wait "$sanitize_build" || built=$?
  cat "$LOGS/sanitizer-build.log"
  took "rest of the sanitizer build after the tests"
  if [ $built -eq 0 ]; then
    bash "$ROOT/scripts/sanitize.sh" test || status=1
  else
    status=1
  fi
fi
exit $status
