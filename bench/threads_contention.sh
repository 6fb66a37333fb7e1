#!/usr/bin/env bash
# The library's multi-threaded paths with the default thread set-up against one thread
# (KESTROVA_NUM_THREADS=1), on the cores 0-3, either side by side with four busy loops pinned to the same
# cores ("contended", the default) or alone ("quiet"). Every figure is the median of the repetitions
# (5 unless KESTROVA_BENCH_REPETITIONS says more) with the 1-minute load average read before and after it.
#
#   bench/threads_contention.sh [contended|quiet] [case ...]
#   KESTROVA_BUILD_DIR   the build directory (default build)
#   KESTROVA_BENCH_CORES the cores (default 0-3)
#
# Cases: ceiling (bench_Threads' BM_HostCeiling on as many plain threads as the cores, when they are 2, 4 or 8:
# the speed-up the machine itself gives work in registers, in cache and in memory, printed as "ceiling"),
# engine (bench_Threads: relinearise, rotate, rescale at 8192/4, 16384/9, 32768/20), tiles
# (bench_TileTensorProducts), convolution (bench_Convolution, interleaved), runner (bench_CircuitRunner,
# PolyTensor with parallel blocks, 1 and 4 workers), bootstrap (bench_OpenFheBootstrap at 2048 slots, depth 25,
# without security: the default size needs 18 GB), subbytes (bench_Aes, SubBytes on SEAL). All by default.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${KESTROVA_BUILD_DIR:-$ROOT/build}"
CORES="${KESTROVA_BENCH_CORES:-0-3}"
REPS="${KESTROVA_BENCH_REPETITIONS:-5}"
export KESTROVA_RESOURCES_DIR="${KESTROVA_RESOURCES_DIR:-$ROOT/resources}"
MODE="${1:-contended}"
shift || true
case "$MODE" in contended|quiet) ;; *) echo "usage: $0 [contended|quiet] [case ...]" >&2; exit 2 ;; esac
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(ceiling engine tiles convolution runner bootstrap subbytes)

BUSY=()
stop_busy() {
  for pid in "${BUSY[@]}"; do kill "$pid" 2>/dev/null || true; done
  BUSY=()
}
trap stop_busy EXIT
if [ "$MODE" = contended ]; then
  # Four single-threaded CPU-bound processes on the benchmark's cores, started before it.
  for _ in 1 2 3 4; do
    taskset -c "$CORES" bash -c 'while :; do :; done' &
    BUSY+=($!)
  done
  sleep 2
fi

load() { cut -d' ' -f1 /proc/loadavg; }

# run NAME SETTING PROGRAM FILTER [VAR=VALUE ...]: prints one line per benchmark, the median wall time.
run() {
  local name=$1 setting=$2 program=$3 filter=$4
  shift 4
  local before after out
  before=$(load)
  out=$(mktemp)
  if ! env "$@" taskset -c "$CORES" "$BUILD/bench/$program" --benchmark_filter="$filter" \
    --benchmark_repetitions="$REPS" --benchmark_report_aggregates_only=true \
    --benchmark_out="$out" --benchmark_out_format=json > /dev/null 2>"$out.err"; then
    echo "$name $setting: $program failed: $(tail -1 "$out.err")"
    rm -f "$out" "$out.err"
    return 0
  fi
  rm -f "$out.err"
  after=$(load)
  python3 - "$out" "$name" "$setting" "$before" "$after" <<'EOF'
import json, sys
path, name, setting, before, after = sys.argv[1:]
runs = json.load(open(path))["benchmarks"]
# One repetition has no aggregates: its run is the figure.
medians = [b for b in runs if b.get("aggregate_name") == "median"] or runs
for b in medians:
    ms = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    extra = f"   ceiling {b['ceiling']:.2f}" if "ceiling" in b else ""
    print(f"{name:12} {setting:8} {b['run_name']:70} {ms:12.3f} ms   load {before} -> {after}{extra}")
EOF
  rm -f "$out"
}

# both NAME PROGRAM FILTER [VAR=VALUE ...]: the default set-up, then one thread.
both() {
  local name=$1 program=$2 filter=$3
  shift 3
  run "$name" default "$program" "$filter" "$@"
  run "$name" one "$program" "$filter" KESTROVA_NUM_THREADS=1 "$@"
}

echo "mode $MODE, cores $CORES, $REPS repetitions, $(nproc) CPUs here; median wall time per benchmark"
for c in "${CASES[@]}"; do
  case "$c" in
    ceiling) run ceiling host bench_Threads "BM_HostCeiling/kind:[0-2]/threads:$(taskset -c "$CORES" nproc)/" ;;
    engine) both engine bench_Threads 'BM_EngineOp' ;;
    tiles) both tiles bench_TileTensorProducts 'TileTensorProducts/SEAL_CKKS/8192/MatMat/[2-9]' ;;
    convolution) both convolution bench_Convolution 'Convolution/SEAL_CKKS/8192/Interleaved/encrypted/4/' ;;
    runner) both runner bench_CircuitRunner 'BM_PolyTensorSpeedup/heft:0/workers:(1|4)/' ;;
    bootstrap) both bootstrap bench_OpenFheBootstrap 'BM_OpenFheBootstrapAllThreads' \
      KESTROVA_BENCH_SLOTS=2048 KESTROVA_BENCH_SECURITY=0 KESTROVA_BENCH_FRACTION=50 KESTROVA_BENCH_INTEGER=10 \
      KESTROVA_BENCH_DEPTH=25 ;;
    subbytes) both subbytes bench_Aes 'BM_SealStep/0/8/' ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
  esac
done
