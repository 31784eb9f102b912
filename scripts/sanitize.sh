#!/usr/bin/env bash
# A by-hand check before a release, not part of CI: builds an AddressSanitizer +
# UndefinedBehaviorSanitizer copy (RelWithDebInfo) into build-sanitize/, runs the C++ tests and the
# Python suite under it, and exits non-zero on any sanitizer report or failing test. Arguments go to
# pytest after the tests/ folder (options such as -k or -m). Reports are written to
# build-sanitize/reports/ and printed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-sanitize}

bash scripts/install-deps.sh
source scripts/python-env.sh
zandrel_python_env
CMAKE=${CMAKE:-cmake}
# Warnings are not errors here: the instrumentation makes GCC warn falsely (ZANDREL_SANITIZE turns
# maybe-uninitialized off for that reason); the normal build is the one that keeps the code free of
# warnings.
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  "$CMAKE" -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANDREL_SANITIZE=ON \
    -DZANDREL_WERROR=OFF -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
if ! grep -q '^ZANDREL_SANITIZE:BOOL=ON$' "$BUILD_DIR/CMakeCache.txt"; then
  echo "sanitize.sh: $BUILD_DIR is not configured with ZANDREL_SANITIZE=ON" >&2
  exit 2
fi
"$CMAKE" --build "$BUILD_DIR"

REPORTS="$PWD/$BUILD_DIR/reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Every process writes its reports to a file of its own (<tool>.<pid>), so that reports of
# subprocesses (stand-in services, isolated runs) are seen too. UBSan stops at its first report.
asan_common="log_path=$REPORTS/asan:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"

status=0
# The one leg with leak checks. Before it exits, the binary waits for the work its tests left and
# swaps the pool's workers for fresh ones (tests/cpp/main.cpp): LeakSanitizer skips a live thread
# whose id an ended thread had, and reported what only such a thread held.
if [ -x "$BUILD_DIR/zandrel_cpp_tests" ]; then
  ASAN_OPTIONS="$asan_common" "$BUILD_DIR/zandrel_cpp_tests" --gtest_brief=1 || status=1
fi

# CPython is not built with the sanitizers: the ASan runtime is preloaded, with the C++ runtime after
# it (ASan resolves the real __cxa_throw when it starts, before the module would load libstdc++);
# Python's own allocator is replaced by malloc so that ASan sees every block, and leaks are not
# checked (CPython keeps many blocks alive until exit on purpose).
CXX_COMPILER=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
PRELOAD=()
for library in libasan.so libstdc++.so; do
  path=$("$CXX_COMPILER" -print-file-name="$library")
  if [ ! -e "$path" ]; then
    echo "sanitize.sh: $library not found for $CXX_COMPILER" >&2
    exit 2
  fi
  PRELOAD+=("$(readlink -f "$path")")
done
LD_PRELOAD="${PRELOAD[*]}" ASAN_OPTIONS="$asan_common:detect_leaks=0" PYTHONMALLOC=malloc \
  PYTHONPATH="$PWD/$BUILD_DIR${PYTHONPATH:+:$PYTHONPATH}" \
  "$PYTHON" -m pytest -q -p no:cacheprovider tests "$@" || status=1

if compgen -G "$REPORTS/*" >/dev/null; then
  for report in "$REPORTS"/*; do
    echo "==== $report"
    cat "$report"
  done
  echo "sanitize.sh: sanitizer reports above" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh: tests failed" >&2
  exit 1
fi
echo "sanitize.sh: no sanitizer reports, every test passed"
