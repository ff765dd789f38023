#!/usr/bin/env bash
# Installs the package and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/venv.sh
.venv/bin/pip install -q .
.venv/bin/dosxattr demo
