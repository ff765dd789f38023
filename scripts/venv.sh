#!/usr/bin/env bash
# The project's virtual environment, .venv, made once.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || "${PYTHON:-python3}" -m venv .venv
