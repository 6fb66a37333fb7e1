#!/usr/bin/env bash
# Runs every libFuzzer target of a sanitizer build for a fixed time each.
# Usage: scripts/fuzz.sh [seconds per target] [target name regex]
#   KESTROVA_ASAN_BUILD_DIR  the clang build with KESTROVA_BUILD_FUZZ=ON (default build-asan)
#   KESTROVA_FUZZ_JOBS       parallel fuzzing processes per target (default 1; libFuzzer's -fork mode)
#   KESTROVA_FUZZ_TARGETS_AT_ONCE  targets fuzzed side by side (default: the CPUs this process may use divided by
#                             KESTROVA_FUZZ_JOBS, from 1 to 4); each keeps its full time
# Each target first writes its seed corpus (files the library saves) into <build>/fuzz/<target>/seeds, and a
# second process checks that every seed reaches the parser it is for (the target fails otherwise); what a
# run learns is kept in <build>/fuzz/<target>/corpus, so later runs start from there. Crashing inputs are
# written as <build>/fuzz/<target>/crash-*; replay one with: <build>/tests/fuzz/fuzz_<target> <file>. Inputs
# that once failed are kept in tests/fuzz/regressions/<target> and run first, with the seeds.
#   KESTROVA_FUZZ_SKIP_CASES  comma separated case names the targets skip (to look past a known fault)
#   KESTROVA_FUZZ_KEEP_GOING  1: with KESTROVA_FUZZ_JOBS above 1, the run goes on after a crash, an allocation
#                             above the limit or a timeout, writes each such input and fails at its end when
#                             it wrote any (to survey a target whose inputs reach known faults)
# Targets run by hand only (their seeds are still checked): fuzz_Hdf5Weights, whose inputs reach faults inside
# the system's libhdf5 1.10.8 while it opens a damaged file's metadata, before the reader can check anything
# (docs/persistence-and-security.md, "HDF5 weight files"; the inputs are kept in
# tests/fuzz/known-libhdf5-faults/Hdf5Weights and replay as crash inputs do); name it to fuzz it:
# scripts/fuzz.sh 600 Hdf5Weights.
BY_HAND="Hdf5Weights"
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${KESTROVA_ASAN_BUILD_DIR:-$ROOT/build-asan}"
SECONDS_EACH="${1:-20}"
FILTER="${2:-.}"
JOBS="${KESTROVA_FUZZ_JOBS:-1}"
# Targets fuzzed side by side: as many as there are CPUs for their processes (at most 4; each may take 2.5 GiB).
CPUS="$(nproc)"
AT_ONCE="${KESTROVA_FUZZ_TARGETS_AT_ONCE:-$(( CPUS / JOBS < 1 ? 1 : (CPUS / JOBS > 4 ? 4 : CPUS / JOBS) ))}"
shopt -s nullglob
targets=("$BUILD_DIR"/tests/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "[fuzz] no fuzz targets in $BUILD_DIR/tests/fuzz (configure with clang and -DKESTROVA_BUILD_FUZZ=ON)" >&2
  exit 1
fi
export KESTROVA_RESOURCES_DIR="${KESTROVA_RESOURCES_DIR:-$ROOT/resources}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks inside libhdf5 on damaged files are its own (see the file); leaks in our code still fail.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tests/fuzz/lsan-suppressions.txt}"
# One target: its seeds, their check, then the run. Everything it prints goes to <dir>/summary.log; it exits
# non-zero when the target failed.
fuzz_one() {
  local exe="$1" name="$2" dir="$3" status=0
  rm -rf "$dir/seeds"
  mkdir -p "$dir/seeds" "$dir/corpus"
  if ! KESTROVA_FUZZ_SEEDS_DIR="$dir/seeds" "$exe" >/dev/null; then
    echo "[fuzz] $name: writing its seeds failed"
    return 1
  fi
  # Another process, so other context ids than the writer's: seeds must reach their parser all the same.
  if ! KESTROVA_FUZZ_CHECK_SEEDS="$dir/seeds" "$exe" > "$dir/seed-check.log" 2>&1; then
    echo "[fuzz] $name: seeds that do not reach their parser; $dir/seed-check.log:"
    cat "$dir/seed-check.log"
    return 1
  fi
  tail -n 1 "$dir/seed-check.log"
  if [[ " $BY_HAND " == *" $name "* ]] && [ "$FILTER" = "." ]; then
    echo "[fuzz] $name: seeds checked; fuzzed by hand only (scripts/fuzz.sh <seconds> $name)"
    return 0
  fi
  echo "[fuzz] $name: ${SECONDS_EACH}s"
  # A single input may run 60 s at most (far above any real input; a loaded machine stalls short runs); inputs up to 1 MiB (the largest seeds are a saved SEAL context and keys).
  local args=(-max_total_time="$SECONDS_EACH" -timeout=60 -rss_limit_mb=2560 -max_len=1048576 -print_final_stats=1)
  # The HDF5 reader bounds what HDF5 allocates for a read far below the memory limit: an allocation above 1 GiB,
  # in the reader or in libhdf5, is a finding.
  if [ "$name" = Hdf5Weights ]; then args+=(-malloc_limit_mb=1024); fi
  # Several processes through libFuzzer's fork mode, which stops at the first crash as one process does.
  if [ "$JOBS" -gt 1 ]; then args+=(-fork="$JOBS"); fi
  local keep_going=0
  if [ "${KESTROVA_FUZZ_KEEP_GOING:-0}" = 1 ] && [ "$JOBS" -gt 1 ]; then
    keep_going=1
    args+=(-ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)
  fi
  local inputs=(corpus seeds)
  if [ -d "$ROOT/tests/fuzz/regressions/$name" ]; then inputs+=("$ROOT/tests/fuzz/regressions/$name"); fi
  local found_before=("$dir"/crash-* "$dir"/oom-* "$dir"/timeout-* "$dir"/leak-*)
  if ! (cd "$dir" && "$exe" "${args[@]}" "${inputs[@]}" > "$dir/last-run.log" 2>&1); then
    echo "[fuzz] $name FAILED; the end of $dir/last-run.log:"
    tail -n 60 "$dir/last-run.log"
    status=1
  else
    grep -E "^(stat::number_of_executed_units|Done)" "$dir/last-run.log" | tail -n 2 || true
    # libFuzzer's fork mode prints no totals; its last status line has them.
    grep -E "^#[0-9]+: cov" "$dir/last-run.log" | tail -n 1 || true
  fi
  local found=("$dir"/crash-* "$dir"/oom-* "$dir"/timeout-* "$dir"/leak-*)
  if [ "$keep_going" = 1 ] && [ ${#found[@]} -gt ${#found_before[@]} ]; then
    echo "[fuzz] $name: $(( ${#found[@]} - ${#found_before[@]} )) inputs that failed, in $dir:"
    ls -t "${found[@]}" | head -n $(( ${#found[@]} - ${#found_before[@]} ))
    status=1
  fi
  return $status
}

# Each target is one process (or JOBS of them); targets run side by side, so that every CPU fuzzes while each
# target keeps its full time on a CPU of its own.
names=() dirs=()
running=0
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || continue
  name="$(basename "$exe")"; name="${name#fuzz_}"
  [[ "$name" =~ $FILTER ]] || continue
  dir="$BUILD_DIR/fuzz/$name"
  mkdir -p "$dir"
  if [ "$running" -ge "$AT_ONCE" ]; then wait -n || true; running=$((running - 1)); fi
  rm -f "$dir/summary.log" "$dir/summary.status"
  ( status=0; fuzz_one "$exe" "$name" "$dir" > "$dir/summary.log" 2>&1 || status=$?; echo "$status" > "$dir/summary.status" ) &
  names+=("$name") dirs+=("$dir")
  running=$((running + 1))
done
wait
status=0
for i in "${!names[@]}"; do
  dir="${dirs[$i]}"
  code="$(cat "$dir/summary.status" 2>/dev/null || echo 1)"
  if [ "$code" = 0 ]; then cat "$dir/summary.log"; else cat "$dir/summary.log" >&2; status=1; fi
done
exit $status
