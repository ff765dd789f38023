#!/usr/bin/env bash
# Installs what the tests need and runs every test: the C++ suites (plain
# and with AddressSanitizer/UndefinedBehaviorSanitizer) and the Python
# suites against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -f /usr/include/gtest/gtest.h ]; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq && apt-get install -y -qq libgtest-dev >/dev/null
    else
        sudo apt-get update -qq && sudo apt-get install -y -qq libgtest-dev >/dev/null
    fi
fi

jobs=$(nproc)
for variant in cpp:OFF asan:ON; do
    dir=build/${variant%%:*}
    cmake -S . -B "$dir" -DXATTR_PYTHON=OFF -DXATTR_TESTS=ON \
        -DXATTR_SANITIZE="${variant##*:}" -DXATTR_WERROR=ON >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

scripts/venv.sh
.venv/bin/pip install -q ".[test]"
.venv/bin/python -m pytest -q
