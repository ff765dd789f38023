#!/usr/bin/env bash
# Source coverage of the codecs and of what a descriptor means, reached by
# each fuzz target's corpus: the targets are rebuilt with clang's coverage
# instrumentation (no sanitizers), each runs once over its corpus, and
# llvm-cov reports the lines and regions of those sources that the inputs
# reached.
#
#   fuzz/coverage.sh [FUZZ_BUILD]
#
# FUZZ_BUILD is where scripts/fuzz.sh kept its corpora (default
# build/fuzz); the instrumented build goes to $FUZZ_BUILD-coverage.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_build=${1:-build/fuzz}
build=$fuzz_build-coverage
llvm_cov=$(command -v llvm-cov-14 || command -v llvm-cov)
llvm_profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
flags="-fprofile-instr-generate -fcoverage-mapping"

CC=clang CXX=clang++ cmake -S . -B "$build" -DXATTR_PYTHON=OFF \
    -DXATTR_FUZZ=ON -DXATTR_SANITIZE=OFF -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
mapfile -t targets <"$build/fuzz/targets.txt"

sources=(outside/ndr/*.cpp outside/include/ndr/ndr_layout.h
         outside/security/ndr_security.cpp
         outside/security/selfrel.cpp outside/security/sid.cpp
         outside/security/sddl.cpp outside/security/access.cpp
         outside/security/inherit.cpp outside/security/canonical.cpp)
rm -rf "$build/profiles"
mkdir -p "$build/profiles"
objects=()
printf '%-30s %8s %16s %16s\n' target inputs "lines reached" "regions reached"
for t in "${targets[@]}"; do
    dirs=()
    for d in "$fuzz_build/corpus/$t" "$fuzz_build/seeds/$t" "fuzz/corpus/$t"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    LLVM_PROFILE_FILE="$build/profiles/$t.profraw" \
        "$build/fuzz/fuzz_$t" -runs=0 "${dirs[@]}" >/dev/null 2>&1
    "$llvm_profdata" merge -o "$build/profiles/$t.profdata" \
        "$build/profiles/$t.profraw"
    inputs=$(find "${dirs[@]}" -type f | wc -l)
    read -r lines regions < <("$llvm_cov" report "$build/fuzz/fuzz_$t" \
        -instr-profile="$build/profiles/$t.profdata" "${sources[@]}" \
        2>/dev/null | awk '/^TOTAL/ {print $8 - $9, $2 - $3}')
    printf '%-30s %8s %16s %16s\n' "$t" "$inputs" "$lines" "$regions"
    objects+=(-object "$build/fuzz/fuzz_$t")
done

# All targets together: what no input of any target reaches.
"$llvm_profdata" merge -o "$build/profiles/all.profdata" \
    "$build"/profiles/*.profraw
echo
# (Functions of the targets' own source differ between the binaries:
# llvm-cov warns about them, and they are not among the sources.)
"$llvm_cov" report "${objects[@]:1}" \
    -instr-profile="$build/profiles/all.profdata" "${sources[@]}" 2>/dev/null
echo "Uncovered lines: $llvm_cov show ${objects[*]:1} -instr-profile=$build/profiles/all.profdata -show-line-counts-or-regions ${sources[*]}"
