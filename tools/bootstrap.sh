#!/usr/bin/env bash
# Everything a fresh Debian machine needs, then the build: system packages,
# Python build and test requirements, the CMake build (nrom-run, tests,
# benchmarks) in build/, and the Python package installed with pip.
set -euo pipefail
cd "$(dirname "$0")/.."

# xvfb and xdotool: the play window is tested on an X server of its own,
# with keys pressed on it.
packages=(g++ cmake ninja-build pkg-config libssl-dev libgtest-dev libbenchmark-dev libpng-dev
    xvfb xdotool)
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
# The command line's optional libraries, so that its tests run: the window
# (pygame), recordings (imageio, imageio-ffmpeg, Pillow) and progress bars (tqdm).
python3 -m pip install -q "pygame>=2.5" "imageio>=2.31" "imageio-ffmpeg>=0.4.9" "pillow>=10" tqdm
# Ray, so that the tests of lanes in Ray actors run on a local cluster.
python3 -m pip install -q "ray>=2.9"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

python3 -m pip install -q .
