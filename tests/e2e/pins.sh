#!/usr/bin/env bash
# PINs: wrong PINs down to a locked PIN, unblocking with the administrator PIN, a changed PIN, and
# the PIN cache shared by browser processes one after the other; pkcs11-tool, over the same
# token module, sees each state.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
echo 24681357 >"$FILES/new.pin"

# pkcs11_login <PIN>: pkcs11-tool's login with the PIN, ending with its status; its output is in
# $login.
pkcs11_login() {
  login=$(foreign_tool pkcs11-tool --module "$FLOW_WORK/plugin/libklpkcs11lum.dylib" --slot 0 --login \
    --pin "$1" --list-objects 2>&1)
}

# pkcs11_refuses <PIN> <result>: pkcs11-tool's login with the PIN fails with the result, and
# pkcs11-tool ends with its status for a failed login (1), not with any other.
pkcs11_refuses() {
  local status=0
  pkcs11_login "$1" || status=$?
  if [ "$status" -ne 1 ]; then
    echo "pkcs11-tool's login with the PIN $1 ended with status $status:" >&2
    echo "$login" >&2
    return 1
  fi
  grep -q "$2" <<<"$login"
}

run_page pins_lock.js
pkcs11_refuses 12345678 CKR_PIN_LOCKED
told_by pkcs11-tool "the right PIN is refused too, CKR_PIN_LOCKED"

run_page pins_unblock.js
pkcs11_login "$(cat "$FILES/new.pin")"
pkcs11_refuses 12345678 CKR_PIN_INCORRECT
told_by pkcs11-tool "the new PIN logs in, the old one is incorrect"

run_page pins_cached.js
run_page pins_uncached.js
