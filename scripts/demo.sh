#!/usr/bin/env bash
# Builds felto and runs it in a demo: the sample felto.ini beside the binary
# supervises a heartbeat child that exits every few seconds. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target felto demo
echo "felto runs from build/ with build/felto.ini; press Ctrl-C to stop it."
export LD_LIBRARY_PATH="$PWD/build/stub${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
exec build/felto
