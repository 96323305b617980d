#!/usr/bin/env bash
# The demo: installs what is missing, builds the plug-in and the stand-in browser into build/
# and runs a page against a fresh software token, step by step (tests/e2e/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "Building the plug-in and the stand-in browser into build/ ..."
cmake --build build --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kalvern_plugin_bundle klbrowser \
  >/dev/null
KL_BUILD="$PWD/build" exec tests/e2e/demo.sh
