#!/usr/bin/env bash
# Runs the formulation benchmark: prepares bench/.venv (setup.sh), then bench.py with the
# given options (see: bash bench/run.sh --help). Writes bench/results/latest.{csv,png}.
set -euo pipefail
cd "$(dirname "$0")"
bash setup.sh
exec .venv/bin/python bench.py "$@"
