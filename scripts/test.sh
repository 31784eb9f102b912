#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (C++ and Python), with the Python
# of scripts/python-env.sh (the active virtual environment, or .venv/). Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "test.sh: builds everything and runs every test, from a cold cache about 23 minutes on two CPUs"
bash scripts/install-deps.sh
source scripts/python-env.sh
zandrel_python_env
ZANDREL_BUILD_STEP=1 bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -x "$BUILD_DIR/zandrel_cpp_tests" ]; then
  echo "test.sh: the C++ tests were not built: CMake found no GoogleTest (Debian: apt-get install libgtest-dev)" >&2
  exit 1
fi
echo "running the C++ tests"
"$BUILD_DIR/zandrel_cpp_tests" --gtest_brief=1
# A test that runs longer than 15 s is named every 15 s while it runs (tests/wait_report.py); the
# summary lists the slowest tests.
echo "running the Python tests"
PYTHONPATH="$PWD/$BUILD_DIR${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m pytest -q --durations=15 tests "$@"
