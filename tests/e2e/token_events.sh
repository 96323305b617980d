#!/usr/bin/env bash
# Tokens removed and inserted while a page runs, and a token that goes away in the middle of an
# operation.
set -euo pipefail
source "$(dirname "$0")/flow_lib.sh"
flow_start
run_page token_events.js
