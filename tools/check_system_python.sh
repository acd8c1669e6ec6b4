#!/usr/bin/env bash
# Checks that the README's commands work with an interpreter that pip refuses to install into (a
# distribution's own python3, marked externally managed): in a copy of the work tree, the commands must
# make the project's virtual environment and install the Python packages there.
#
#   tools/check_system_python.sh [PYTHON] [--full]
#
# PYTHON defaults to /usr/bin/python3. The quick check (what CI runs) sets up the environment with
# `make deps` and looks at what `make demo` and `make test` would run; --full runs both commands, which
# build everything (long: run it by hand after changing the Makefile).
set -euo pipefail
cd "$(dirname "$0")/.."

python=/usr/bin/python3
full=no
for arg in "$@"; do
  case "$arg" in
    --full) full=yes ;;
    *) python="$arg" ;;
  esac
done

if [ ! -x "$python" ] || [ "$("$python" tools/externally_managed.py)" != yes ]; then
  echo "check_system_python: $python is missing or not externally managed; nothing to check"
  exit 0
fi

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
# The tracked files as they are in the work tree, and new files not ignored.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$copy"
cd "$copy"
venv="$copy/.venv"

if [ "$full" = yes ]; then
  make demo test PYTHON="$python" JOBS="${JOBS:-3}"
else
  make deps PYTHON="$python"
  "$venv/bin/python" -c "import numpy, pytest, scikit_build_core, cmake, ninja, mypy"
  # Every Python step runs in the environment, none in the refused interpreter.
  plan=$(make -n demo test PYTHON="$python")
  grep -q "^CMAKE_BUILD_PARALLEL_LEVEL=[0-9]* $venv/bin/python -m pip install" <<<"$plan"
  grep -q "^$venv/bin/python examples/demo.py" <<<"$plan"
  grep -q "PYTHONPATH=$copy/build/cpp $venv/bin/python -m pytest" <<<"$plan"
  if grep -E "(^|[ ;])$python -m (pip|pytest)" <<<"$plan"; then
    echo "check_system_python: a step runs in $python itself" >&2
    exit 1
  fi
fi
# A second run finds the environment in place and installs nothing more.
make deps PYTHON="$python" | tee "$copy/second.log"
if grep -q "making the virtual environment\|Collecting" "$copy/second.log"; then
  echo "check_system_python: the second run set the environment up again" >&2
  exit 1
fi
echo "check_system_python: $python ok (.venv made and used)"
