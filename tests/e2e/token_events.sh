#!/usr/bin/env bash
# A token that goes away in the middle of an operation, and tokens removed and inserted while a
# page runs.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
enroll gost2012_256
run_page token_events.js
