#!/usr/bin/env bash
# Checks the installed type stubs against the modules they describe
# (mypy.stubtest; tests/typing/stubtest-allowlist.txt says what it cannot
# check, and why) and examples/demo.py with mypy --strict, on the Python of
# a venv where the package and its "typing" extra are installed:
#
#   scripts/typecheck.sh [PYTHON]          (default .venv/bin/python)
set -euo pipefail
cd "$(dirname "$0")/.."

python=${1:-.venv/bin/python}

run() {
    echo "+ $*"
    "$@"
}

run "$python" -m mypy.stubtest xattr memtree varnel.dcerpc.security
run "$python" -m mypy.stubtest dosxattr_cli \
    --allowlist tests/typing/stubtest-allowlist.txt
run "$python" -m mypy --strict examples/demo.py
