#!/usr/bin/env bash
# Runs the formulation benchmark: prepares bench/.venv (setup.sh), then bench.py with the
# given options (see: bash bench/run.sh --help). Writes bench/results/latest.{csv,png}.
set -euo pipefail
cd "$(dirname "$0")"
for arg in "$@"; do
  if [ "$arg" = -h ] || [ "$arg" = --help ]; then
    # The help needs nothing prepared: bench.py parses its options before it imports NumPy.
    python=.venv/bin/python
    [ -x "$python" ] || python=${PYTHON:-python3}
    exec "$python" bench.py --help
  fi
done
bash setup.sh
exec .venv/bin/python bench.py "$@"
