#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (C++ through ctest and Python through pytest, side by
# side), then the sanitizer tests and a short run of each fuzz target (scripts/sanitize.sh).
#   KESTROVA_JOBS        parallel compile and test jobs (default: every core)
#   KESTROVA_CTEST_ARGS  more ctest arguments, e.g. "-LE long"
#   KESTROVA_SANITIZE    0 skips the sanitizer part
#   KESTROVA_WERROR      a compiler warning in Kestrova's own sources (library, engine, tests, benchmarks,
#                        examples, Python module) fails the build; on by default here (CI runs this script),
#                        0 turns it off. A plain cmake configure leaves it off.
#
# Every core stays busy: ctest runs KESTROVA_JOBS tests at a time, longest first (their COST), and pytest runs
# beside it (one process, which leaves part of a core idle, as does the longest Lattigo bootstrap test, which runs
# alone); behind both, at the lowest priority, the sanitizer build takes whatever CPU they leave. What pytest
# prints comes in one piece when it ends.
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
VENV="${KESTROVA_VENV:-$ROOT/.venv}"
pytest_run=""
if [ -d "$ROOT/tests/python" ]; then
  (
    start=$SECONDS
    set +e
    PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}" "$VENV/bin/python" -m pytest -q "$ROOT/tests/python" \
      > "$LOGS/pytest.log" 2>&1
    py=$?
    echo "[time] pytest: $((SECONDS - start)) s (beside ctest)" >> "$LOGS/pytest.log"
    exit $py
  ) &
  pytest_run=$!
fi
read -r -a CTEST_ARGS <<< "${KESTROVA_CTEST_ARGS:-}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "${CTEST_ARGS[@]}" || status=$?
took "ctest (beside pytest)"
if [ -n "$pytest_run" ]; then
  py=0
  wait "$pytest_run" || py=$?
  cat "$LOGS/pytest.log"
  # Exit 5 means no Python tests were collected; that is not a failure.
  if [ $py -ne 0 ] && [ $py -ne 5 ]; then status=$py; fi
  took "rest of pytest after ctest"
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
