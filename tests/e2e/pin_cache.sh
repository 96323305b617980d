#!/usr/bin/env bash
# Several browser processes over one plug-in folder and one token share the PIN cache: no token is
# locked or hidden by it, a damaged or replaced cache keeps no token from being used, what one
# process saves or removes the others follow, and no process hangs on its lock or waits for it
# more than once. Each part checks what the token says (logged in, retries left) and what the
# cache holds. The changes of the token's PIN with the cache are in pin_cache_changes.sh.
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
flow_start
# shellcheck source=tests/e2e/pin_cache_lib.sh
source "$(dirname "$0")/pin_cache_lib.sh"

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

echo "A PIN changed in one process is the one every process logs in with again"
reset
role savePin $USER_PIN
declare -A users
for name in A B C; do
  role waitThenUse $name >"$FLOW_WORK/use-$name.out" 2>&1 &
  users[$name]=$!
done
for name in A B C; do wait_for_mark "ready-$name" "${users[$name]}" "$FLOW_WORK/use-$name.out"; done
role changePin $USER_PIN $NEW_PIN
"$KLSOFTCTL" drop-logins 0 >/dev/null
told_by klsoftctl "the token dropped every login"
mark go
for name in A B C; do wait_role "${users[$name]}" "$FLOW_WORK/use-$name.out"; done
[ "$(token_field 0 userleft)" = 10 ]
role expect true true

echo "A PIN changed in a process that found none cached replaces the one saved since"
role removePin
save_meanwhile changeAfterSave ready-changer $NEW_PIN
[ "$(token_field 0 userpin)" = $NEWER_PIN ]
role expect true true
[ "$(token_field 0 userleft)" = 10 ]

echo "A PIN removed in one process is no longer cached in the others"
reset
role savePin $USER_PIN
role waitForRemoval >"$FLOW_WORK/removal.out" 2>&1 &
waiter=$!
wait_for_mark ready-removal $waiter "$FLOW_WORK/removal.out"
role removePin
mark removed
wait_role $waiter "$FLOW_WORK/removal.out"
cache_lacks "$SERIAL"

echo "A PIN saved in one process is cached in the others, which sign with it"
reset
role waitForSave >"$FLOW_WORK/save.out" 2>&1 &
waiter=$!
role saveWithKey
wait_role $waiter "$FLOW_WORK/save.out"
cache_holds "$SERIAL"
[ "$(token_field 0 userleft)" = 10 ]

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

echo "A device error at the cached login hides no token, in a listing or in slot events"
reset
role savePin $USER_PIN
role deviceError "$SERIAL" "$SERIAL1"

echo "A link or a folder in the cache file's place: the cache answers 90, the token works"
for what in link folder; do
  reset
  role savePin $USER_PIN
  cp "$CACHE" "$FLOW_WORK/saved.pcache"
  cp "$CACHE" "$FLOW_WORK/pristine.pcache"
  role cacheReplaced >"$FLOW_WORK/replaced.out" 2>&1 &
  user=$!
  wait_for_mark ready-replaced $user "$FLOW_WORK/replaced.out"
  rm "$CACHE"
  case $what in
    link) ln -s "$FLOW_WORK/saved.pcache" "$CACHE" ;;
    folder) mkdir "$CACHE" ;;
  esac
  told_by flow "a $what in the cache file's place"
  mark replaced
  wait_role $user "$FLOW_WORK/replaced.out"
  role cacheNotAFile
  [ "$(token_field 0 userleft)" = 10 ]
  cmp "$FLOW_WORK/saved.pcache" "$FLOW_WORK/pristine.pcache"
  rm -r "$CACHE"
done

echo "Busy writers starve no waiter: every save beside them gets the cache's lock"
reset
"$KLSOFTCTL" reader add "Kalvern Lum Reader 2" >/dev/null
"$KLSOFTCTL" insert 2 >/dev/null
declare -A writers
for id in 1 2; do
  role busyWriter $id >"$FLOW_WORK/writer-$id.out" 2>&1 &
  writers[$id]=$!
done
role busyWaiter 30 >"$FLOW_WORK/waiter.out" 2>&1 &
waiter=$!
wait_for_mark ready-writer1 "${writers[1]}" "$FLOW_WORK/writer-1.out"
wait_for_mark ready-writer2 "${writers[2]}" "$FLOW_WORK/writer-2.out"
wait_for_mark ready-waiter $waiter "$FLOW_WORK/waiter.out"
mark go
wait_role $waiter "$FLOW_WORK/waiter.out"
for id in 1 2; do wait_role "${writers[$id]}" "$FLOW_WORK/writer-$id.out"; done

echo "A process that holds the cache's lock and never lets go costs a page one wait"
reset
role savePin $USER_PIN
hold_lock
told_by flow "this shell holds the cache's lock"
# The page times its own calls after its first listing, which waits once.
role lockBound 20 100 9>&-
release_lock
cache_holds "$SERIAL"
role expect true true
