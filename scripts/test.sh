#!/usr/bin/env bash
# Installs what the tests need and runs every test: the C++ suites (plain,
# as released, and with AddressSanitizer/UndefinedBehaviorSanitizer in a
# debug build, where the allocator's validity checks and their death test
# run), the Python suites and the type stub checks against the installed
# package, the demonstration that a field added to a record takes three
# edits (scripts/field-demo.sh), the Python suites on the Python of .venv
# and on every other CPython from 3.11 up that the machine has, a
# manylinux wheel tried in a venv without build tools, the Python suites
# again against a sanitizer build, and every fuzz target for a few seconds
# ($FUZZ_SECONDS each, default 5).
set -euo pipefail
cd "$(dirname "$0")/.."

# From the distribution when missing: GoogleTest, and clang with its
# libFuzzer runtime for the fuzz targets.
packages=()
[ -f /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
if ! command -v clang++ >/dev/null || [ ! -f "$(clang++ \
        -print-file-name="libclang_rt.fuzzer-$(uname -m).a")" ]; then
    packages+=(clang libclang-rt-14-dev)
fi
if [ ${#packages[@]} -gt 0 ]; then
    sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq "${packages[@]}" >/dev/null
fi

jobs=$(nproc)
for variant in cpp:OFF:RelWithDebInfo asan:ON:Debug; do
    IFS=: read -r name sanitize type <<<"$variant"
    dir=build/$name
    cmake -S . -B "$dir" -DXATTR_PYTHON=OFF -DXATTR_TESTS=ON \
        -DXATTR_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE="$type" \
        -DXATTR_WERROR=ON >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

scripts/venv.sh
.venv/bin/pip install -q ".[test,typing,inventory,dask,inventory-test]"
echo "=== $(.venv/bin/python -V) in .venv"
.venv/bin/python -m pytest -q
scripts/typecheck.sh
scripts/field-demo.sh
scripts/test-pythons.sh
scripts/wheel.sh

scripts/test-sanitized.sh
scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
