#!/usr/bin/env bash
# Builds, with AddressSanitizer + UndefinedBehaviorSanitizer into build-asan, the library and the test programs
# labelled "sanitize" (loaders, parsers, memory management, threads: see tests/cpp/CMakeLists.txt) and runs
# their fast tests (ctest -L sanitize -LE long) under them; with clang, the same build holds the libFuzzer
# targets, and each of them then runs for KESTROVA_FUZZ_SECONDS (default 20) seconds. Without clang the build
# uses g++ and there is no fuzzing.
#   scripts/sanitize.sh [build|test]   build: only configure and build; test: only the tests and the fuzzing of
#                                      what an earlier "build" made (scripts/test.sh builds behind the other tests)
#   KESTROVA_ASAN_BUILD_DIR  build directory (default build-asan)
#   KESTROVA_JOBS            parallel compile and test jobs
#   KESTROVA_FUZZ_SECONDS    seconds per fuzz target; 0 skips fuzzing
#   KESTROVA_WERROR          1: a compiler warning in Kestrova's own sources fails the build (scripts/test.sh)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTROVA_ASAN_BUILD_DIR:-$ROOT/build-asan}"
STEP="${1:-all}"
case "$STEP" in
  all | build | test) ;;
  *) echo "usage: scripts/sanitize.sh [build|test]" >&2; exit 2 ;;
esac
JOBS="${KESTROVA_JOBS:-$(nproc)}"
# The wall time of each part, for the CI log.
mark=$SECONDS
took() { echo "[time] $1: $((SECONDS - mark)) s"; mark=$SECONDS; }
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/kestrova-ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

WERROR=OFF
if [ "${KESTROVA_WERROR:-0}" = 1 ]; then WERROR=ON; fi
if [ "$STEP" != test ]; then
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    # -O1 keeps the build quick and the stacks readable; line tables only, for symbolised reports.
    if command -v clang++ >/dev/null 2>&1; then
      COMPILER=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTROVA_BUILD_FUZZ=ON)
      FLAGS="-O1 -gline-tables-only -DNDEBUG"
    else
      echo "[sanitize] clang++ not found: sanitizer build with g++, no fuzz targets" >&2
      COMPILER=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKESTROVA_BUILD_FUZZ=OFF)
      FLAGS="-O1 -g1 -DNDEBUG"
    fi
    # Only the library and its tests: no benchmarks, examples or Python module. The library in batches of 32
    # sources (16 in a Release build): the inline functions that sources share are instrumented once per batch,
    # and this build is not one a developer rebuilds after each edit of a source.
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${COMPILER[@]}" \
      "-DCMAKE_C_FLAGS_RELEASE=$FLAGS" "-DCMAKE_CXX_FLAGS_RELEASE=$FLAGS" \
      -DKESTROVA_SANITIZE=ON -DKESTROVA_BUILD_TESTS=ON -DKESTROVA_BUILD_BENCH=OFF \
      -DKESTROVA_BUILD_EXAMPLES=OFF -DKESTROVA_BUILD_PYTHON=OFF -DKESTROVA_UNITY_BATCH_SIZE=32 \
      "-DKESTROVA_WERROR=$WERROR"
  elif [ "$(sed -n 's/^KESTROVA_WERROR:BOOL=//p' "$BUILD_DIR/CMakeCache.txt")" != "$WERROR" ]; then
    cmake "$BUILD_DIR" "-DKESTROVA_WERROR=$WERROR"
  fi
  # Only what runs below: the library, the test programs labelled "sanitize" and the fuzz targets.
  cmake --build "$BUILD_DIR" -j "$JOBS" --target kestrova_sanitize_tests
  took "sanitizer build"
fi
if [ "$STEP" = build ]; then
  exit 0
fi

export KESTROVA_RESOURCES_DIR="${KESTROVA_RESOURCES_DIR:-$ROOT/resources}"
# Initialisation order too: a global whose initialiser reads or writes another unit's global before that one is
# initialised fails at every load (the check costs no measurable time).
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Side by side test programs: OpenMP threads wait asleep (see scripts/test.sh).
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
status=0
# Only the programs built above (the install test, for one, builds a separate project against the installed
# library, which has no sanitizer runtime). Not here: the worker-process tests that fork from several threads
# at once; a child can inherit the sanitizer allocator's lock held by another thread and wait forever (clang
# 14's runtime does not take its locks around fork). They run in the Release ctest. A test that hangs fails
# after 300 s instead of holding up the run.
NO_FORK_FROM_THREADS='^WorkerProcessTest\.(ThreeProcessesPassElevenBarriers|MultiProcessRunsEndWithAnErrorAndLeaveNothingBehind)$'
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -L sanitize -LE long -E "$NO_FORK_FROM_THREADS" \
  --timeout 300 || status=$?
took "sanitizer tests"

SECONDS_EACH="${KESTROVA_FUZZ_SECONDS:-20}"
if [ "$SECONDS_EACH" != 0 ] && compgen -G "$BUILD_DIR/tests/fuzz/fuzz_*" >/dev/null; then
  KESTROVA_ASAN_BUILD_DIR="$BUILD_DIR" bash "$ROOT/scripts/fuzz.sh" "$SECONDS_EACH" || status=1
  took fuzz
fi
exit $status
