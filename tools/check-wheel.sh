#!/usr/bin/env bash
# Usage: tools/check-wheel.sh WHEEL COMMAND
# Installs WHEEL into a fresh virtual environment and runs the shell COMMAND
# from the repository root with only that environment on PATH: no compiler,
# no CMake, no Ninja, so the package must come whole from the wheel.
set -euo pipefail
wheel="$(realpath "$1")"
command="$2"
cd "$(dirname "$0")/.."

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
venv="$home/venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q "$wheel"

in_venv=(env PATH="$venv/bin")
for tool in cc gcc g++ c++ cmake ninja; do
    if "${in_venv[@]}" python3 -c "import shutil, sys; sys.exit(shutil.which('$tool') is None)"; then
        echo "check-wheel: $tool is on the path of the fresh environment" >&2
        exit 1
    fi
done
where="$("${in_venv[@]}" python3 -c 'import korvoquestnes_vantra as k; print(k.__file__)')"
case "$where" in
    "$venv"/*) echo "check-wheel: the package comes from $where" ;;
    *) echo "check-wheel: the package comes from $where, not the fresh environment" >&2; exit 1 ;;
esac
echo "+ $command"
"${in_venv[@]}" /bin/bash -c "$command"
