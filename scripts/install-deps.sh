#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when everything is present. Debian
# packages go to the system (apt-get: as root, or through sudo); Python packages go to the active
# virtual environment, or to the project's .venv/, made here when missing (scripts/python-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/python-env.sh
source scripts/progress.sh

apt_packages=(g++ cmake ninja-build ccache pkg-config libxtensor-dev xtl-dev libxsimd-dev libfmt-dev
  libtsl-ordered-map-dev libboost-dev libcpp-httplib-dev libssl-dev zlib1g-dev rapidjson-dev
  libhdf5-dev libgtest-dev openssl)
# The interpreter that makes .venv/ (or the active environment's) needs the venv module and the
# headers to build against; Debian's own python3 has them in packages of their own.
base=$(zandrel_python_env 2>/dev/null && echo "$PYTHON") || base=${PYTHON:-python3}
if [ "$("$base" -c 'import sys; print(sys.base_prefix)')" = /usr ]; then
  version=$("$base" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  apt_packages+=("python${version}-venv" "python${version}-dev")
fi

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  # A fresh machine's automatic updates may hold the package locks for a while. The update and the
  # install share one wait of ten minutes at most: apt waits for dpkg's locks itself, given the time
  # left, and apt-get is run again every 5 s while it finds another lock held (the package lists',
  # the download folder's). Any other error stops at once.
  lock_wait=600
  deadline=$((SECONDS + lock_wait))
  apt_log=$(mktemp)
  trap 'rm -f "$apt_log"' EXIT
  # apt_get LABEL ARGS...: runs apt-get ARGS... under zandrel_heartbeat LABEL quiet and shows apt's
  # output only when it fails. apt runs in the C locale: a held lock is known by its English message.
  apt_get() {
    local label=$1 rc held last='' since='' noted
    shift
    while :; do
      # (a negative timeout would have apt wait for good)
      $SUDO env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>&1 |
        tee "$apt_log" | zandrel_heartbeat "$label" quiet && return 0 || rc=$?
      if ! held=$(grep -m1 "Could not get lock" "$apt_log") || [ $SECONDS -ge $deadline ]; then
        cat "$apt_log" >&2
        return "$rc"
      fi
      if [ "$held" != "$last" ]; then
        echo "waiting for the package lock: ${held#E: }"
        last=$held since=${since:-$SECONDS} noted=$SECONDS
      elif [ $((SECONDS - noted)) -ge 10 ]; then
        echo "  ... waiting for the package lock: $((SECONDS - since)) s"
        noted=$SECONDS
      fi
      sleep $((deadline - SECONDS < 5 ? deadline - SECONDS : 5))
    done
  }
  apt_get updating update -qq
  apt_get installing install -y -qq "${missing[@]}"
fi

zandrel_python_env make
# nanobind is pinned: the docstring pass reads its function records. minorminer (busclique) and
# dwave-networkx make clique embeddings; minorminer is pinned to the version whose find_embedding
# headers the build fetches. The D-Wave clients call dimod, dwave-system and dwave-cloud-client 0.13.x
# (the last with dwave.cloud.qpu and dwave.cloud.hybrid); dwave-samplers backs the tests' local samplers.
# h5py reads the Toshiba HDF5 request bodies (tests, local SQBM+ server).
# gurobipy ships the real Gurobi library, loaded by the tests (its licence serves gurobipy alone).
# pproxy is a real HTTP proxy that the transport tests open https tunnels through.
py_packages=(nanobind==3.1.0 scikit-build-core numpy pytest minorminer==0.2.22 dwave-networkx==0.8.19 h5py dimod==0.12.23 dwave-system==1.36.0
  dwave-cloud-client==0.13.6 dwave-samplers==1.8.0 gurobipy==13.0.3 pproxy==2.7.9)
py_missing=()
for p in "${py_packages[@]}"; do
  name=${p%%==*}
  mod=${name//-/_}
  if [[ "$p" == *==* ]]; then
    "$PYTHON" -c "import importlib.metadata as m, sys; sys.exit(m.version('${name}') != '${p#*==}')" 2>/dev/null \
      || py_missing+=("$p")
  else
    "$PYTHON" -c "import ${mod}" 2>/dev/null || py_missing+=("$p")
  fi
done
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "installing Python packages: ${py_missing[*]}"
  "$PYTHON" -m pip install -q "${py_missing[@]}" 2>&1 | zandrel_heartbeat installing
fi
