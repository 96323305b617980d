#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; then builds the tree once more
# with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs every test that
# can run instrumented there (tests/sanitizer/sanitizer.cmake names those that cannot).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300
