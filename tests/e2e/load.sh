#!/usr/bin/env bash
# Load and faults: browser processes side by side over one token, logged in through the PIN cache;
# in each, elements sign texts of their own and verify the signatures (queued calls, round after
# round) while the page makes synchronous token digests (pages/load.js). Every call ends with
# exactly one result or one coded error. Three runs:
#   clean    every signature verifies; openssl verifies each element's last one;
#   faults   device errors injected at C_SignInit, C_Sign and C_DigestFinal give their code to
#            exactly as many calls, and the calls after them succeed; the logins, dropped from
#            outside, come back through the cached PIN;
#   removal  the token is taken out: coded errors, no hang, the browsers end.
# The faults and the removal come once every process has started its rounds (each page marks it).
#
# load.sh [<processes> [<elements> [<rounds>]]]   (2 4 12 when left out)
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
processes=${1:-2}
elements=${2:-4}
rounds=${3:-12}
signatures=$((processes * elements * rounds))
# The faults run: each fault injected this many times; the code a device error gives.
fault_times=5
device_error=26
flow_start
began=$(date +%s%N)

enroll gost2012_256
printf '%s' "hashed by the token under load" >"$FILES/load.text"
ossl dgst -md_gost12_256 -binary -out "$FLOW_WORK/load.digest" "$FILES/load.text"
colon_hex_of "$FLOW_WORK/load.digest" >"$FILES/load.digest"
run_page load_cache_pin.js

# The time since a start taken with date +%s%N, in seconds.
seconds_since() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}

# load_run <run>: the browser processes of a run side by side; the sum of their results
# ("<count> <what>" lines) in $FLOW_WORK/<run>.total.
load_run() {
  local run=$1 p pids=() failed=0 start
  start=$(date +%s%N)
  rm -f "$FILES"/load-*.result "$FILES"/load-*.ready
  for ((p = 0; p < processes; ++p)); do
    echo "var LOAD = {process: $p, processes: $processes, elements: $elements, rounds: $rounds, run: '$run'," \
      "faultTimes: $fault_times};" \
      >"$FLOW_WORK/load-$p.js"
    (run_page load.js $((60000 + elements * rounds * 200)) "$FLOW_WORK/load-$p.js") >"$FLOW_WORK/load-$p.out" 2>&1 &
    pids+=($!)
  done
  for ((p = 0; p < processes; ++p)); do
    if ! wait "${pids[$p]}"; then
      echo "browser process $p of the $run run failed:" >&2
      cat "$FLOW_WORK/load-$p.out" >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ]
  awk '{ n = $1; $1 = ""; total[substr($0, 2)] += n } END { for (what in total) print total[what], what }' \
    "$FILES"/load-*.result | sort -k2 >"$FLOW_WORK/$run.total"
  told_by browsers "$run run: $processes processes x $elements elements x $rounds rounds in $(seconds_since "$start") s:" \
    "$(paste -sd, "$FLOW_WORK/$run.total" | sed 's/,/, /g')"
}

# total <run> <what>: the count of what in the run's results, 0 when there is none.
total() {
  awk -v what="$2" '{ n = $1; $1 = ""; if (substr($0, 2) == what) found = n } END { print found + 0 }' \
    "$FLOW_WORK/$1.total"
}

# errors_other_than <run> <call> <code>...: the errors of the call with any other code.
errors_other_than() {
  local run=$1 call=$2
  shift 2
  grep " $call error " "$FLOW_WORK/$run.total" | grep -Ev " error ($(
    IFS='|'
    echo "$*"
  ))\$" || true
}

load_run clean
[ "$(total clean signed)" -eq "$signatures" ]
[ "$(total clean verified)" -eq "$signatures" ]
[ "$(total clean digest)" -eq "$signatures" ]
[ "$(total clean calls)" -eq $((2 * signatures)) ]
[ "$(grep -c " error " "$FLOW_WORK/clean.total")" -eq 0 ]
for ((p = 0; p < processes; ++p)); do
  for ((e = 0; e < elements; ++e)); do
    name=load-$p-$e
    base64_to_der "$name.b64" "$name.der"
    ossl cms -verify -binary -inform DER -in "$FILES/$name.der" -content "$FILES/$name.txt" \
      -CAfile "$FILES/chain.pem" -out /dev/null
    grep -q "Verification successful" "$FLOW_LOG.last"
  done
done
say "every element's last signature verifies (openssl cms -verify, $((processes * elements)) signatures)"

load_run faults
[ "$(total faults 'faults injected')" -eq 1 ]
[ "$(total faults 'logins dropped')" -eq 1 ]
faults_left=$("$KL_BUILD/platform/softtoken/klsoftctl" faults)
[ -z "$faults_left" ]
[ "$(total faults "sign error $device_error")" -eq $((2 * fault_times)) ]
[ "$(total faults "digest error $device_error")" -eq "$fault_times" ]
# Only the logins dropped give other errors: a session or login error for a call or two in each
# process, until the cached PIN logs the page in again. A call whose session was checked just before
# the drop meets the token's refusal of a private key it no longer shows, and is told the lost login
# too.
[ -z "$(errors_other_than faults sign "$device_error" 9 19)$(errors_other_than faults digest "$device_error")" ]
[ $(($(total faults 'sign error 9') + $(total faults 'sign error 19'))) -le $((2 * processes)) ]
[ "$(grep -c " verify error " "$FLOW_WORK/faults.total")" -eq 0 ]
[ "$(total faults verified)" -eq "$(total faults signed)" ]
[ $(($(total faults signed) + $(grep " sign error " "$FLOW_WORK/faults.total" | awk '{ n += $1 } END { print n + 0 }'))) \
  -eq "$signatures" ]
say "the injected faults gave error $device_error to $((3 * fault_times)) calls, the later calls succeeded"

load_run removal
[ "$(total removal 'token removed')" -eq 1 ]
say "the token removed: every call ended with a result or a coded error, and the browsers ended"
say "load and faults: $(seconds_since "$began") s in all"
