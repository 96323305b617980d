#!/usr/bin/env bash
# Several browser processes over one plug-in folder and one token share the PIN cache: no token is
# locked or hidden by it, a damaged cache keeps no token from being used, and no process hangs on
# its lock. Each part checks what the token says (logged in, retries left) and what the cache holds.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
KLSOFTCTL="$KL_BUILD/platform/softtoken/klsoftctl"
CACHE="$FLOW_WORK/plugin/pcache"
USER_PIN=12345678
NEW_PIN=24681357
NEWER_PIN=13572468

# role <role> [<word>...]: a browser process of its own runs that role of pages/pin_cache.js.
role() {
  local name=$1 words="" word
  shift
  for word in "$@"; do words+="'$word', "; done
  echo "var ROLE = '$name'; var ARGS = [${words%, }];" >"$FLOW_WORK/role-$BASHPID.js"
  run_page pin_cache.js 60000 "$FLOW_WORK/role-$BASHPID.js"
}

# A token field as the software token tells it.
token_field() {
  "$KLSOFTCTL" token "$1" | sed -n "s/^$2=//p"
}

# cache_holds <serial>, cache_lacks <serial>: whether the cache file has an entry for the serial
# number (serial numbers are stored as they are, PINs scrambled).
cache_holds() {
  grep -q "<first>$1</first>" "$CACHE"
}
cache_lacks() {
  ! grep -q "<first>$1</first>" "$CACHE"
}

# wait_role <pid> <output>: waits for a role run in the background with its output in a file, and
# shows that output; a failed role's goes to standard error and ends the flow.
wait_role() {
  if ! wait "$1"; then
    cat "$2" >&2
    exit 1
  fi
  cat "$2"
}

# wait_for_mark <name>: waits until a page has left the mark in the work folder.
wait_for_mark() {
  until [ -e "$FILES/$1" ]; do sleep 0.02; done
}

# A fresh start for the next part: the token's PIN and retries as they came, no cache, no marks.
reset() {
  "$KLSOFTCTL" token 0 userpin=$USER_PIN userleft=10 sopin=87654321 >/dev/null
  rm -f "$CACHE" "$FILES"/ready-* "$FILES"/go "$FILES"/saved "$FILES"/removed
}

SERIAL=$(token_field 0 serial)
reset

echo "A damaged cache file keeps no token from being used; the next save replaces it"
role savePin $USER_PIN
VALID="$FLOW_WORK/valid.pcache"
cp "$CACHE" "$VALID"
size=$(stat -c %s "$VALID")
# damaged <what>: the valid file damaged so, on standard output.
damaged() {
  case $1 in
    "cut in half") head -c $((size / 2)) "$VALID" ;;
    "cut after the header") head -n 3 "$VALID" ;;
    "cut before the closing tag") grep -av '^</boost_serialization>' "$VALID" ;;
    "overwritten with random bytes") head -c "$size" /dev/urandom ;;
    "empty") ;;
  esac
}
for damage in "cut in half" "cut after the header" "cut before the closing tag" \
  "overwritten with random bytes" "empty"; do
  reset
  damaged "$damage" >"$CACHE"
  told_by flow "the cache file $damage"
  role damaged
  cache_holds "$SERIAL"
  role expect true true
done

echo "A cache file of a version this build does not know is left as it is"
reset
sed 's/<kVersion>1</<kVersion>2</' "$VALID" >"$CACHE"
cp "$CACHE" "$FLOW_WORK/unknown.pcache"
role unknownVersion
cmp "$CACHE" "$FLOW_WORK/unknown.pcache"

echo "A process that holds the cache's lock and never lets go blocks no other"
reset
role savePin $USER_PIN
exec 9>>"$FLOW_WORK/plugin/klplugin-pcache-$(id -u).lock"
flock 9
told_by flow "this shell holds the cache's lock"
role lockHeld 9>&-
flock -u 9
exec 9>&-
cache_holds "$SERIAL"
role expect true true

echo "A PIN changed in one process is the one every process logs in with again"
reset
role savePin $USER_PIN
declare -A users
for name in A B C; do
  role waitThenUse $name >"$FLOW_WORK/use-$name.out" 2>&1 &
  users[$name]=$!
done
for name in A B C; do wait_for_mark "ready-$name"; done
role changePin $USER_PIN $NEW_PIN
"$KLSOFTCTL" drop-logins 0 >/dev/null
told_by klsoftctl "the token dropped every login"
: >"$FILES/go"
for name in A B C; do wait_role "${users[$name]}" "$FLOW_WORK/use-$name.out"; done
[ "$(token_field 0 userleft)" = 10 ]
role expect true true

echo "A PIN changed in a process that found none cached replaces the one saved since"
role removePin
role changeAfterSave >"$FLOW_WORK/changer.out" 2>&1 &
changer=$!
wait_for_mark ready-changer
role savePin $NEW_PIN
: >"$FILES/saved"
wait_role $changer "$FLOW_WORK/changer.out"
[ "$(token_field 0 userpin)" = $NEWER_PIN ]
role expect true true
[ "$(token_field 0 userleft)" = 10 ]

echo "A PIN removed in one process is no longer cached in the others"
reset
role savePin $USER_PIN
role waitForRemoval >"$FLOW_WORK/removal.out" 2>&1 &
waiter=$!
wait_for_mark ready-removal
role removePin
: >"$FILES/removed"
wait_role $waiter "$FLOW_WORK/removal.out"
cache_lacks "$SERIAL"

echo "After a format the token answers as it is"
reset
role savePin $USER_PIN
role format
cache_lacks "$SERIAL"
role expect false false $NEW_PIN

echo "A locked token with a cached PIN hides no other token"
reset
"$KLSOFTCTL" reader add "Kalvern Lum Reader 1" >/dev/null
"$KLSOFTCTL" insert 1 >/dev/null
SERIAL1=$(token_field 1 serial)
role savePin $USER_PIN
"$KLSOFTCTL" token 0 userleft=0 >/dev/null
told_by klsoftctl "the token's PIN is locked"
role lockedToken
cache_lacks "$SERIAL"

echo "A token without a serial number hides no other token"
"$KLSOFTCTL" token 1 serial= >/dev/null
role blankSerial
"$KLSOFTCTL" token 1 serial="$SERIAL1" >/dev/null

echo "Slot events: one slot whose device cannot be made loses no other slot's event"
reset
role savePin $USER_PIN
role events "$SERIAL" "$SERIAL1"
