#!/usr/bin/env bash
# Configures and builds the module, the test extension and the C++ tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
BUILD_DIR=${BUILD_DIR:-build}
# Warnings are errors in CI (CI=true) or with ZANDREL_WERROR=ON.
WERROR=${ZANDREL_WERROR:-$([ "${CI:-}" = true ] && echo ON || echo OFF)}
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_WERROR="$WERROR" \
    -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
fi
cmake --build "$BUILD_DIR"
