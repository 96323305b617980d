#!/usr/bin/env bash
# The plug-in's cost per call: a page's sign, verify, digest and rawSign on a token GOST key
# against the same work done directly with OpenSSL in one process (kl_direct_openssl), as ratios,
# and the browser process's memory growth over the calls. Not a test.
#   scripts/benchmark.sh [calls]     (10000 by default; builds into build/ what it needs)
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-10000}
case "$calls" in
  '' | *[!0-9]*)
    echo "usage: scripts/benchmark.sh [calls]" >&2
    exit 2
    ;;
esac

if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j4 --target kalvern_plugin_bundle klbrowser kl_direct_openssl >/dev/null

export KL_BUILD="$PWD/build"
# shellcheck source=tests/e2e/flow_lib.sh
source tests/e2e/flow_lib.sh
flow_start

echo "Setting up: a GOST R 34.10-2012 (256-bit) key on a fresh software token and its certificate"
run_page bench_enroll.js
ca_create "$FLOW_WORK/ca" "Bench CA"
ca_issue "$FLOW_WORK/ca" "$FILES/Bench-User.csr" "$FILES/Bench-User.pem"
cp "$FLOW_WORK/ca/ca.pem" "$FILES/bench-ca.pem"
echo "$calls" >"$FILES/bench.calls"

echo "Page side: $calls calls of each method in the stand-in browser"
run_page bench_calls.js 3600000
echo "Direct side: the same calls with OpenSSL in one process"
"$KL_BUILD/tests/e2e/kl_direct_openssl" "$FLOW_WORK/plugin" "$(cat "$FILES/bench.handle")" \
  "$FILES/bench-ca.pem" "$calls" >"$FILES/bench.direct"

echo
printf '%-14s %14s %14s %8s %22s\n' method "page (us/call)" "direct (us)" ratio "page memory growth"
join <(sort "$FILES/bench.page") <(sort "$FILES/bench.direct") |
  awk -v calls="$calls" '{ printf "%-14s %14.1f %14.1f %8.2f %14d kB/%d\n", $1, $2, $4, $2 / $4, $3, calls }'
