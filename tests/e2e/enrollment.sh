#!/usr/bin/env bash
# Enrollment for each key kind: key pair, request checked by openssl req -verify, certificate
# issued by an openssl CA, imported, listed, parsed and its key found.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
enroll gost2001 gost2012_256 gost2012_512 rsa
