#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++ and Python), with the Python
# of scripts/python-env.sh (the active virtual environment, or .venv/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/python-env.sh
zandrel_python_env
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -x "$BUILD_DIR/zandrel_cpp_tests" ]; then
  "$BUILD_DIR/zandrel_cpp_tests" --gtest_brief=1
fi
PYTHONPATH="$PWD/$BUILD_DIR${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m pytest -q tests "$@"
