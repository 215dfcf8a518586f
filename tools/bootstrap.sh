#!/usr/bin/env bash
# Everything a fresh Debian machine needs, then the build: system packages,
# Python build and test requirements, the CMake build (nrom-run, tests,
# benchmarks) in build/, and the Python package installed with pip.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config libssl-dev libgtest-dev libbenchmark-dev libpng-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing system packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python3 -m pip install -q "scikit-build-core>=0.10" "cmake>=3.26" ninja "numpy>=1.26" "pytest>=7"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

python3 -m pip install -q .
