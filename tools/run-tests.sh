#!/usr/bin/env bash
# Runs every test: the C++ suites through CTest, the Python suites through
# pytest, and the decoder fuzz loops under AddressSanitizer. Expects
# tools/bootstrap.sh to have run. The game image and the processor test image
# are found through KVQ_ROM and KVQ_NESTEST; they default to ../shared when
# present there.
set -euo pipefail
cd "$(dirname "$0")/.."

shared="$(pwd)/../shared"
if [ -z "${KVQ_ROM:-}" ] && [ -f "$shared/rom/game.nes" ]; then
    export KVQ_ROM="$shared/rom/game.nes"
fi
if [ -z "${KVQ_NESTEST:-}" ] && [ -d "$shared/test-roms/nestest" ]; then
    export KVQ_NESTEST="$shared/test-roms/nestest"
fi
# The runner that the command-line tests drive.
export KVQ_NROM_RUN="$(pwd)/build/nrom-run"
echo "KVQ_ROM=${KVQ_ROM:-<unset>} KVQ_NESTEST=${KVQ_NESTEST:-<unset>}"

# What only the tests need (tools/bootstrap.sh installs what the package needs).
python3 -m pip install -q -r tests/requirements.txt

ctest --test-dir build --output-on-failure -j "$(nproc)"

if [ -n "$(ls tests/cpp/test_state_fuzz.cpp 2>/dev/null)" ]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVQ_SANITIZE=ON \
        -DKVQ_BUILD_MODULE=OFF -DKVQ_BUILD_BENCH=OFF -DKVQ_BUILD_TOOLS=OFF >/dev/null
    cmake --build build-asan -j "$(nproc)" --target kvq_tests
    ./build-asan/kvq_tests --gtest_filter='StateFuzz.*' --gtest_brief=1
fi

# The package lives under src/, so the installed one (with the compiled
# module) is what the tests import, from the repository root as anywhere.
python3 -m pytest -q -p no:cacheprovider tests/python
