#!/usr/bin/env bash
# Configures and builds into build/ the module, the test extension and the C++ tests (or only the
# targets given as arguments), against the Python of scripts/python-env.sh (the active virtual
# environment, or .venv/), with the CMake named by $CMAKE (default: cmake on PATH; in CI, CI=true,
# Debian's /usr/bin/cmake where it is installed, the oldest the project supports). pip's build of
# the module (scripts/run-example.sh) uses the same build tree and the CMake that configured it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
source scripts/progress.sh
# The first build without an environment makes .venv/ and installs what the build needs.
zandrel_python_env 2>/dev/null || bash scripts/install-deps.sh
zandrel_python_env
BUILD_DIR=${BUILD_DIR:-build}
if [ -z "${CMAKE:-}" ] && [ "${CI:-}" = true ] && [ -x /usr/bin/cmake ]; then CMAKE=/usr/bin/cmake; fi
CMAKE=$(command -v "${CMAKE:-cmake}")
cmake_version=$("$CMAKE" --version | sed -n '1s/^cmake version //p')
# Warnings are errors in CI (CI=true) or with ZANDREL_WERROR=ON.
WERROR=${ZANDREL_WERROR:-$([ "${CI:-}" = true ] && echo ON || echo OFF)}

cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true; }
configured_version="$(cached CMAKE_CACHE_MAJOR_VERSION).$(cached CMAKE_CACHE_MINOR_VERSION).$(cached CMAKE_CACHE_PATCH_VERSION)"
fresh=()
if [ -f "$BUILD_DIR/CMakeCache.txt" ] && { [ "$(cached Python_EXECUTABLE)" != "$PYTHON" ] ||
    [ "$configured_version" != "$cmake_version" ]; }; then
  # A build tree made for another interpreter or by another CMake is configured afresh: the module
  # must load in the interpreter that runs the tests, and nanobind is found through it.
  fresh=(--fresh)
fi
if [ ! -f "$BUILD_DIR/build.ninja" ] || [ ${#fresh[@]} -gt 0 ] || [ "$(cached ZANDREL_WERROR)" != "$WERROR" ]; then
  echo "configuring $BUILD_DIR/ with CMake $cmake_version ($CMAKE) for $PYTHON"
  mkdir -p "$BUILD_DIR"
  # The configure output goes to configure.log; its errors reach the terminal.
  "$CMAKE" "${fresh[@]}" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZANDREL_WERROR="$WERROR" \
    -DPython_EXECUTABLE="$PYTHON" | tee "$BUILD_DIR/configure.log" | zandrel_heartbeat configuring quiet ||
    { echo "build.sh: configuring $BUILD_DIR/ failed (output: $BUILD_DIR/configure.log)" >&2; exit 1; }
fi

targets=()
for target in "$@"; do targets+=(--target "$target"); done
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(($(nproc) + 2))}
# The time is that of building everything; test.sh and run-example.sh, which run build.sh as a step,
# give their own time and set ZANDREL_BUILD_STEP.
about=""
if [ $# -eq 0 ] && [ -z "${ZANDREL_BUILD_STEP:-}" ]; then about=" (from a cold cache about 6 minutes on two CPUs)"; fi
echo "building ${*:-everything} in $BUILD_DIR/, up to $jobs jobs at once$about"
# Ninja names each step as it ends, with the time since the build started.
NINJA_STATUS=${NINJA_STATUS:-"[%f/%t %es] "} "$CMAKE" --build "$BUILD_DIR" "${targets[@]}" |
  zandrel_heartbeat building ||
  { echo "build.sh: the build in $BUILD_DIR/ failed (the error is above)" >&2; exit 1; }
