#!/usr/bin/env bash
# Installs what is missing, installs zandrel with pip and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q . 
"$PYTHON" examples/main.py
