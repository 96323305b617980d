# shellcheck shell=bash
# Shared by the PIN cache flows (sourced after flow_lib.sh and flow_start): browser processes that
# each run one role of pages/pin_cache.js over one plug-in folder and token, what the software
# token and the cache file say, marks the pages leave, and the cache's lock held from the shell.
# shellcheck disable=SC2034 # the flows that source this use what it sets
KLSOFTCTL="$KL_BUILD/platform/softtoken/klsoftctl"
CACHE="$FLOW_WORK/plugin/pcache"
CACHE_LOCK="$FLOW_WORK/plugin/klplugin-pcache-$(id -u).lock"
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

# wait_for_mark <name> <pid> <output>: waits until the role run in the background (as for
# wait_role) has left the mark in the work folder; a role that ended without leaving it ends the
# flow with the role's output, rather than leaving the flow to wait for ever.
wait_for_mark() {
  until [ -e "$FILES/$1" ]; do
    if ! kill -0 "$2" 2>/dev/null && [ ! -e "$FILES/$1" ]; then
      echo "a role ended without leaving the mark $1:" >&2
      cat "$3" >&2
      exit 1
    fi
    sleep 0.02
  done
}

# save_meanwhile <role> <mark> <PIN> [<word>...]: runs the role (with the words) in a process of its
# own; once the role has left the mark, another process logs in with the PIN and saves it, and marks
# saved. Waits for the role.
save_meanwhile() {
  local out="$FLOW_WORK/$1.out" pid
  role "$1" "${@:4}" >"$out" 2>&1 &
  pid=$!
  wait_for_mark "$2" $pid "$out"
  role savePin "$3"
  mark saved
  wait_role $pid "$out"
}

# mark <name>: leaves a mark for the pages.
mark() {
  : >"$FILES/$1"
}

# hold_lock, release_lock: this shell takes the cache's lock and keeps it, as a browser process
# stopped while it holds it would, until it lets go.
hold_lock() {
  exec 9>>"$CACHE_LOCK"
  flock 9
}
release_lock() {
  flock -u 9
  exec 9>&-
}

# A fresh start for the next part: the token's PIN and retries as they came, no cache, no marks.
reset() {
  "$KLSOFTCTL" token 0 userpin=$USER_PIN userleft=10 sopin=87654321 >/dev/null
  rm -f "$CACHE" "$FILES"/ready-* "$FILES"/done-* "$FILES"/{go,saved,removed,replaced,locked,dropped}
}

SERIAL=$(token_field 0 serial)
reset
