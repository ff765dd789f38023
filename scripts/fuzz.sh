#!/usr/bin/env bash
# Builds the libFuzzer targets of the pull codecs (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each of them for a given time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 60); TARGETs by record name (default all, see
# fuzz/CMakeLists.txt).  Every run starts from the seeds that
# fuzz_make_corpus writes, the regression inputs in fuzz/corpus/<target>
# and what earlier runs found (kept in the build folder, $FUZZ_BUILD,
# default build/fuzz).  Up to $FUZZ_JOBS targets (default: the number of
# processors) run at once.  A finding stops with a non-zero status; the
# input that triggered it is left in $FUZZ_BUILD/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build/fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}

if ! command -v clang++ >/dev/null ||
    [ ! -f "$(clang++ -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
    echo "fuzz.sh: needs clang++ and libFuzzer (apt-get install clang" \
        "libclang-rt-14-dev)" >&2
    exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DXATTR_PYTHON=OFF \
    -DXATTR_FUZZ=ON -DXATTR_SANITIZE=ON -DXATTR_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets <"$build/fuzz/targets.txt"
fi

rm -rf "$build/seeds"
"$build/fuzz/fuzz_make_corpus" "$build/seeds" >/dev/null
mkdir -p "$build/artifacts" "$build/logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export FUZZ_STATS=1

run_target() {
    local t=$1 corpus=$build/corpus/$1 dirs
    mkdir -p "$corpus" "$build/seeds/$1"
    dirs=("$corpus" "$build/seeds/$t")
    [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "${dirs[@]}" \
        >"$build/logs/$t.log" 2>&1
}

pids=()
failed=()
for t in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/fuzz_$t" ]; then
        echo "fuzz.sh: no target $t" >&2
        exit 2
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_target "$t" &
    pids+=("$!")
done

printf '%-30s %10s %6s %7s %s\n' target executions cov ft "worst bytes/blocks per input byte"
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log=$build/logs/$t.log
    if ! wait "${pids[$i]}"; then
        failed+=("$t")
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    # (A target that fails on its first inputs prints no counters.)
    cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
    ft=$({ grep -o 'ft: [0-9]*' "$log" || true; } | tail -1 | cut -d' ' -f2)
    worst=$(sed -n 's/.*worst: \([0-9.]*\) bytes and \([0-9.]*\) blocks.*/\1 \2/p' "$log")
    printf '%-30s %10s %6s %7s %s\n' "$t" "${execs:--}" "${cov:--}" "${ft:--}" "${worst:--}"
done

if [ ${#failed[@]} -gt 0 ]; then
    for t in "${failed[@]}"; do
        echo "=== fuzz_$t failed; log $build/logs/$t.log ===" >&2
        grep -E -A30 '^(==[0-9]+==ERROR|.*runtime error|[A-Za-z_]+\(\): )' \
            "$build/logs/$t.log" | head -60 >&2 || tail -40 "$build/logs/$t.log" >&2
    done
    exit 1
fi
