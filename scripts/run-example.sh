#!/usr/bin/env bash
# Installs what is missing, builds the module in build/, installs zandrel with pip and runs the
# example, with the Python of scripts/python-env.sh (the active virtual environment, or .venv/).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "run-example.sh: builds and installs zandrel and runs the example, from a cold cache about 6 minutes on two CPUs"
bash scripts/install-deps.sh
source scripts/python-env.sh
source scripts/progress.sh
zandrel_python_env
# The module is compiled by build.sh, which shows each step, into the build tree that
# scripts/test.sh uses as well; pip's build (pyproject.toml) then finds it up to date there.
ZANDREL_BUILD_STEP=1 bash scripts/build.sh zandrel
echo "installing zandrel into $(dirname "$(dirname "$PYTHON")") with pip"
# Without build isolation pip builds with the environment's own nanobind and scikit-build-core
# (install-deps.sh installs them), so that its configure matches build.sh's and compiles nothing;
# the CMake that configured the build tree serves both.
CMAKE_EXECUTABLE=$(sed -n 's/^CMAKE_COMMAND:[A-Z]*=//p' "${BUILD_DIR:-build}/CMakeCache.txt") "$PYTHON" -m pip install -q --no-build-isolation . 2>&1 |
  zandrel_heartbeat installing
echo "running examples/main.py"
"$PYTHON" examples/main.py
