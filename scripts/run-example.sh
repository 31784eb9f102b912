#!/usr/bin/env bash
# Installs what is missing, installs zandrel with pip and runs the example, with the Python of
# scripts/python-env.sh (the active virtual environment, or .venv/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/python-env.sh
zandrel_python_env
# Built with the environment's own build requirements (install-deps.sh installs them), so that
# build-pip/ and ccache serve the next run: an isolated build would use another nanobind every time.
"$PYTHON" -m pip install -q --no-build-isolation .
"$PYTHON" examples/main.py
