#!/usr/bin/env bash
# Prepares the benchmark's own environment: bench/.venv with NumPy, matplotlib and the peer
# libraries from PyPI, the two C++ floors, and zandrel installed from this repository.
# A peer that cannot be installed, or a zandrel that does not build yet, is reported and
# left out; the benchmark then shows it as unavailable.
set -uo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}

[ -x .venv/bin/python ] || "$PYTHON" -m venv .venv || exit 1
VPY=.venv/bin/python

# import name=pip requirement. pyqbpp is pinned: later releases download their native
# libraries from outside PyPI on first use, 2026.8.24 ships them in the wheel.
peers=(numpy=numpy matplotlib=matplotlib pyqubo=pyqubo dimod=dimod jijmodeling=jijmodeling
  ommx=ommx pyqbpp=pyqbpp==2026.8.24)
for entry in "${peers[@]}"; do
  module=${entry%%=*}
  requirement=${entry#*=}
  if ! "$VPY" -c "import ${module}" 2>/dev/null; then
    echo "installing ${requirement}"
    "$VPY" -m pip install -q "${requirement}" || echo "could not install ${requirement}: left out"
  fi
done

mkdir -p floor/build
for floor in floor_csr floor_hash; do
  g++ -O2 -std=c++20 -pthread -o "floor/build/${floor}" "floor/${floor}.cpp" || exit 1
done

if [ "${SKIP_ZANDREL:-0}" != 1 ]; then
  bash ../scripts/install-deps.sh >/dev/null
  # pip compiles the module in a build tree of its own, made afresh and removed afterwards: the
  # project's build/ (the default build-dir of pyproject.toml) stays configured for its own Python.
  build_dir=$PWD/.venv/zandrel-build
  rm -rf "$build_dir"
  echo "installing zandrel from the repository (compiles the module: minutes; log: bench/.venv/zandrel-install.log)"
  if "$VPY" -m pip install -q --force-reinstall --no-deps --config-settings=build-dir="$build_dir" .. \
      >.venv/zandrel-install.log 2>&1; then
    echo "zandrel installed from the repository"
  else
    echo "zandrel did not build or install (see bench/.venv/zandrel-install.log): reported as unavailable"
    "$VPY" -m pip uninstall -q -y zandrel 2>/dev/null
  fi
  rm -rf "$build_dir"
fi
