#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++ and Python).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -x "$BUILD_DIR/zandrel_cpp_tests" ]; then
  "$BUILD_DIR/zandrel_cpp_tests" --gtest_brief=1
fi
PYTHONPATH="$PWD/$BUILD_DIR${PYTHONPATH:+:$PYTHONPATH}" ${PYTHON:-python3} -m pytest -q tests "$@"
