# Sourced by the other scripts: sets and exports PYTHON, the interpreter that they install into,
# build against and test with. That is the python of the active virtual environment ($VIRTUAL_ENV)
# when one is active, else that of the project's own environment .venv/ at the project root.
# pip never installs into the base interpreter: a virtual environment is never externally managed
# (PEP 668), whatever Python it was made from.
#
# zandrel_python_env [make]: with "make", a missing .venv/ is made from ${PYTHON:-python3} (which
# must have the venv module; Debian's python3 needs the python3-venv package).

zandrel_python_env() {
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    PYTHON="$VIRTUAL_ENV/bin/python"
  else
    if [ ! -x "$root/.venv/bin/python" ]; then
      if [ "${1:-}" != make ]; then
        echo "no Python environment: activate one, or run 'bash scripts/install-deps.sh' to make .venv/" >&2
        return 1
      fi
      local base=${PYTHON:-python3}
      echo "making the project's Python environment .venv/ from $(command -v "$base")"
      "$base" -m venv "$root/.venv"
    fi
    PYTHON="$root/.venv/bin/python"
  fi
  export PYTHON
}
