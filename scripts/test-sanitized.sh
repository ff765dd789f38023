#!/usr/bin/env bash
# Runs the Python suites against the package built with AddressSanitizer
# and UndefinedBehaviorSanitizer (XATTR_SANITIZE) in a debug build, so the
# allocator's validity checks run too, installed into a venv of
# its own, $SANITIZE_VENV (default build/venv-sanitize).  Any sanitizer
# report fails the run.  Arguments go to pytest.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes of
# the compiler that built the modules (gcc) are preloaded; leak detection
# is off because the interpreter leaks at exit by design (the suites check
# the allocator's live block count instead).  Python objects are allocated
# with malloc rather than the interpreter's pools, so that one freed while
# a module still uses it is a use after free the sanitizer sees.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${SANITIZE_VENV:-build/venv-sanitize}
[ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"

# gcc, whatever CC says: the preloaded runtimes below are gcc's.
CC=gcc CXX=g++ "$venv/bin/pip" install -q ".[test]" \
    --config-settings=cmake.define.XATTR_SANITIZE=ON \
    --config-settings=cmake.define.XATTR_WERROR=ON \
    --config-settings=cmake.build-type=Debug \
    --config-settings=build-dir=build/python-sanitize

asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    if [ ! -f "$lib" ]; then
        echo "test-sanitized.sh: $lib not found" >&2
        exit 1
    fi
done

PYTHONMALLOC=malloc \
LD_PRELOAD="$asan $ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
