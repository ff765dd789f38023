#!/usr/bin/env bash
# Installs the package with the benchmark references (matplotlib, msgspec)
# and the inventory's engines, and runs every benchmark, writing
# bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v getfattr >/dev/null || {
    if [ "$(id -u)" = 0 ]; then apt-get install -y -qq attr >/dev/null
    else sudo apt-get install -y -qq attr >/dev/null; fi
}
scripts/venv.sh
.venv/bin/pip install -q ".[bench,inventory,dask]"
.venv/bin/python bench/run.py "$@"
