#!/usr/bin/env bash
# Builds the package on every other CPython from 3.11 up that the machine
# has and runs the Python suites and the stub checks there.  The
# interpreter of 3.X is python3.X when it runs, else the newest pyenv build
# of 3.X; free-threaded builds are left out, and so is the version of
# .venv, which scripts/test.sh tests itself.  Each version keeps its venv,
# build/venv-3.X, and its build folder, build/python-3.X, for the next
# run.  Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

pyenv_root=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "${HOME:-}/.pyenv")}

# Prints the path of a CPython 3.X with the GIL, if one runs here.
interpreter() {
    local p candidates=("python$1")
    mapfile -t -O 1 candidates < <(sort -V -r < <(ls -d \
        "$pyenv_root/versions/$1".[0-9]*/bin/"python$1" 2>/dev/null))
    for p in "${candidates[@]}"; do
        if "$p" -c 'import sys, sysconfig
sys.exit(sysconfig.get_config_var("Py_GIL_DISABLED") == 1)' 2>/dev/null; then
            "$p" -c 'import sys; print(sys.executable)'
            return
        fi
    done
}

tested=$(.venv/bin/python -c 'import sys; print("3.%d" % sys.version_info[1])' \
    2>/dev/null || echo none)
found=0
for minor in $(seq 11 19); do
    version=3.$minor
    [ "$version" != "$tested" ] || continue
    python=$(interpreter "$version")
    [ -n "$python" ] || continue
    found=1
    venv=build/venv-$version
    "$venv/bin/python" -c '' 2>/dev/null || "$python" -m venv --clear "$venv"
    "$venv/bin/pip" install -q ".[test,typing]" \
        --config-settings=build-dir="build/python-$version"
    echo "=== $("$venv/bin/python" -V) in $venv ($python)"
    "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
    scripts/typecheck.sh "$venv/bin/python"
done
[ "$found" = 1 ] || echo "test-pythons.sh: no other CPython here"
