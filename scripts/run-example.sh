#!/usr/bin/env bash
# Installs what is missing, installs zandrel with pip and runs the example, with the Python of
# scripts/python-env.sh (the active virtual environment, or .venv/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/python-env.sh
zandrel_python_env
"$PYTHON" -m pip install -q .
"$PYTHON" examples/main.py
