#!/usr/bin/env bash
# Configures and builds the module, the test extension and the C++ tests into build/, against the
# Python of scripts/python-env.sh (the active virtual environment, or .venv/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
# The first build without an environment makes .venv/ and installs what the build needs.
zandrel_python_env 2>/dev/null || bash scripts/install-deps.sh
zandrel_python_env
BUILD_DIR=${BUILD_DIR:-build}
# Warnings are errors in CI (CI=true) or with ZANDREL_WERROR=ON.
WERROR=${ZANDREL_WERROR:-$([ "${CI:-}" = true ] && echo ON || echo OFF)}
configured=$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ "$configured" != "$PYTHON" ]; then
  # A build tree made for another interpreter is configured afresh: the module must load in the
  # interpreter that runs the tests, and nanobind is found through it.
  fresh=(); [ -f "$BUILD_DIR/CMakeCache.txt" ] && fresh=(--fresh)
  cmake "${fresh[@]}" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_WERROR="$WERROR" \
    -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
cmake --build "$BUILD_DIR"
