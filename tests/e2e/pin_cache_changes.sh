#!/usr/bin/env bash
# The token's user PIN and the PIN cache's entry for it change as one step, whichever way the PIN
# changes (the user, the administrator, the keypad, a format) and whatever the cache can do: no
# process tries a PIN the token has refused, and none spends the token's retries by itself. Each
# part checks what the token says (its PIN, retries left) and what the cache holds, over several
# browser processes on one plug-in folder and token.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
# shellcheck source=tests/e2e/pin_cache_lib.sh
source "$(dirname "$0")/pin_cache_lib.sh"

# lock_waiters: how many processes wait for the cache's lock (each marks its place in the queue
# with a shared lock on a byte range of the lock file of its own). The kernel hands /proc/locks out
# in pieces, so a lock taken or dropped meanwhile may be listed twice or missed: each range is
# counted once, and a reading that missed one is made again by the caller.
lock_waiters() {
  local inode
  inode=$(stat -c %i "$CACHE_LOCK")
  awk -v inode=":$inode" '$2 == "OFDLCK" && $4 == "READ" && substr($6, length($6) - length(inode) + 1) == inode {
      print $7, $8 }' /proc/locks | sort -u | wc -l
}

# wait_for_waiters <count> <pid>:<output>...: waits until that many processes wait for the cache's
# lock; a role that ends first, or a minute (times the build's factor) without them, ends the flow
# with the roles' output.
wait_for_waiters() {
  local count=$1 role ends=$((SECONDS + 60 * ${KL_TIME_FACTOR:-1}))
  shift
  until [ "$(lock_waiters)" = "$count" ]; do
    for role in "$@"; do
      if ! kill -0 "${role%%:*}" 2>/dev/null || [ $SECONDS -ge $ends ]; then
        echo "$count processes never waited for the cache's lock; the roles said:" >&2
        for role in "$@"; do cat "${role#*:}" >&2; done
        exit 1
      fi
    done
    sleep 0.02
  done
}

echo "A PIN change while another process holds the cache's lock is refused before the token is touched"
role changeWhileLocked >"$FLOW_WORK/locked.out" 2>&1 &
changer=$!
wait_for_mark ready-locked $changer "$FLOW_WORK/locked.out"
role savePin $USER_PIN
hold_lock
told_by flow "this shell holds the cache's lock"
mark locked
wait_role $changer "$FLOW_WORK/locked.out"
release_lock
[ "$(token_field 0 userpin)" = $USER_PIN ]
[ "$(token_field 0 sopin)" = 87654321 ]
told_by klsoftctl "the token's PINs are as they were"
cache_holds "$SERIAL"
role expect true true

echo "A cache file of a version this build does not know: the PIN changes answer as the token did"
reset
role savePin $USER_PIN
sed -i 's/<kVersion>1</<kVersion>2</' "$CACHE"
cp "$CACHE" "$FLOW_WORK/unknown.pcache"
role unknownVersionChanges
[ "$(token_field 0 userpin)" = $NEWER_PIN ]
cmp "$CACHE" "$FLOW_WORK/unknown.pcache"

echo "A cache that cannot be written (a read-only folder, a full disk): each process tries the old PIN once at most"
reset
role savePin $USER_PIN
cp "$CACHE" "$FLOW_WORK/unwritable.pcache"
# The cache writes a new file beside the old one and renames it into place: a folder where the new
# file goes fails every write as a folder that cannot be written does. (The folder itself stays
# writable: each browser copies the plug-in into it.)
mkdir "$CACHE.new"
told_by flow "the cache cannot be written"
role changeThenList 3
[ "$(token_field 0 userpin)" = $NEW_PIN ]
for left in 9 8; do
  # Another process tries the old PIN at its first listing, and never again.
  role listRepeatedly 3 $left
  [ "$(token_field 0 userleft)" = $left ]
done
cmp "$CACHE" "$FLOW_WORK/unwritable.pcache"
rmdir "$CACHE.new"

echo "The user PIN set by the administrator replaces the cached one"
reset
save_meanwhile setAfterSave ready-so $USER_PIN
[ "$(token_field 0 userpin)" = $NEW_PIN ]
role expect true true

echo "A PIN change the token took stands when a call after it fails: the page and the cache follow the token"
for change in "user C_GetTokenInfo" "admin C_GetTokenInfo" "admin C_Logout"; do
  reset
  # shellcheck disable=SC2086 # the change is the role's two words
  save_meanwhile changeDespiteFailure ready-changer $USER_PIN $change
  [ "$(token_field 0 userpin)" = $NEW_PIN ]
  role expect true true
  [ "$(token_field 0 userleft)" = 10 ]
  cache_holds "$SERIAL"
done

echo "A PIN changed on the keypad leaves the cache"
reset
"$KLSOFTCTL" reader add "Kalvern Dravel Reader" >/dev/null
"$KLSOFTCTL" insert 1 model="Kalvern Dravel 2" >/dev/null
KEYPAD_SERIAL=$(token_field 1 serial)
role savePin $USER_PIN 1
"$KLSOFTCTL" keypad 1 $USER_PIN $NEW_PIN >/dev/null
told_by klsoftctl "the user will type $NEW_PIN on the keypad"
role keypadChange 1
cache_lacks "$KEYPAD_SERIAL"
[ "$(token_field 1 userpin)" = $NEW_PIN ]
role expect false false $NEW_PIN 10 1

echo "A PIN the cache dropped after a change elsewhere (a format, the keypad) is not carried over by a listing"
"$KLSOFTCTL" token 1 userpin=$USER_PIN userleft=10 >/dev/null
for id in 0 1; do
  reset
  role relistAfterDrop $id >"$FLOW_WORK/relist.out" 2>&1 &
  relister=$!
  wait_for_mark ready-relist $relister "$FLOW_WORK/relist.out"
  if [ $id = 0 ]; then
    role format
  else
    "$KLSOFTCTL" keypad 1 $USER_PIN $NEW_PIN >/dev/null
    told_by klsoftctl "the user will type $NEW_PIN on the keypad"
    role keypadChange 1
  fi
  mark dropped
  wait_role $relister "$FLOW_WORK/relist.out"
  [ "$(token_field $id userleft)" = 10 ]
done
"$KLSOFTCTL" remove 1 >/dev/null

echo "Two processes change the PIN in turn while a third holds the cache's lock"
reset
role savePin $USER_PIN
role changeAtGo first $USER_PIN $NEW_PIN >"$FLOW_WORK/first.out" 2>&1 &
first=$!
role changeAtGo second $NEW_PIN $NEWER_PIN >"$FLOW_WORK/second.out" 2>&1 &
second=$!
wait_for_mark ready-first $first "$FLOW_WORK/first.out"
wait_for_mark ready-second $second "$FLOW_WORK/second.out"
hold_lock
told_by flow "this shell holds the cache's lock"
mark go
wait_for_waiters 2 "$first:$FLOW_WORK/first.out" "$second:$FLOW_WORK/second.out"
[ "$(token_field 0 userpin)" = $USER_PIN ]
told_by flow "both wait for the lock, the token's PIN untouched; the shell lets go"
release_lock
wait_role $first "$FLOW_WORK/first.out"
wait_role $second "$FLOW_WORK/second.out"
# The second may have come first and been refused: the one retry it spent was typed.
left=$(token_field 0 userleft)
role expect true true "" "$left"

echo "A process logging in again through the cache while another changes the PIN"
reset
role savePin $USER_PIN
"$KLSOFTCTL" log clear >/dev/null
"$KLSOFTCTL" log on >/dev/null
role changeBackAndForth 50 >"$FLOW_WORK/changer.out" 2>&1 &
changer=$!
role relistUntilChanged >"$FLOW_WORK/relister.out" 2>&1 &
relister=$!
wait_for_mark ready-changer $changer "$FLOW_WORK/changer.out"
wait_for_mark ready-relister $relister "$FLOW_WORK/relister.out"
mark go
wait_role $changer "$FLOW_WORK/changer.out"
wait_role $relister "$FLOW_WORK/relister.out"
"$KLSOFTCTL" log off >/dev/null
refused=$("$KLSOFTCTL" log | grep -c '^C_Login rv=0xa0' || true)
told_by klsoftctl "$refused logins refused"
[ "$refused" = 0 ]
[ "$(cat "$FILES/relister.misses")" = 0 ]
cache_holds "$SERIAL"
role expect true true
