#!/usr/bin/env bash
# Device faults: a real token now and then fails one call. For every page operation that reaches
# the token, and for every PKCS#11 call it makes, one failure of that call (CKR_DEVICE_ERROR; for a
# few operations also CKR_TOKEN_NOT_PRESENT) must give the page that failure's error code or the
# work really done (told of a failure, the page finds the token's objects as they were), the next
# call must work, the token must still be listed with the login state the operation leaves, and no
# PIN retry may be spent. A token also does the work of a call and loses its answer: every call
# that made, changed or destroyed an object fails once more after doing its work, and the page
# must get the failure's code, list and read what the token then holds, and find the same
# operation answering what fits that. The officer's PIN steps (unblocking, a new user PIN set with
# the administrator PIN) are swept so at their login and logout too, also with a session of the
# page's process that the plug-in lost track of, and after each of their cases the page's calls (a
# logged-out certificate listing and verification, the login state, a wrong administrator PIN
# refused with one retry spent, a login and the listing under it) must answer as after the clean
# run. Another program also ends the token's logins just before a call: the operations that look
# at private objects (key deletion and listing, a label, a certificate listing, the deletion of a
# certificate, a private one among them, signatures) must answer the lost login or the work done,
# the same way (pages/device_faults.js tells the rules). The sweep runs in one browser process
# (pages/device_faults.js) from one saved token state; what only openssl can check (signatures,
# requests, the journal's signature, encrypted messages) is checked here while it goes on. Every
# failing case is printed as one line "FAIL setup=.. op=.. call=<function>#<occurrence> rv=.. ..."
# (grep and group them by their fields); the last line counts the cases and those that failed,
# and the flow fails when any did, or when no case ran.
#
# device_faults.sh [<operations>]   a regular expression over the operations' names (all when
#                                   left out or empty; KL_DEVICE_FAULTS_ONLY gives it too); one
#                                   that names no operation fails the flow
set -euo pipefail
# shellcheck source=tests/e2e/flow_lib.sh
source "$(dirname "$0")/flow_lib.sh"
only=${1:-${KL_DEVICE_FAULTS_ONLY:-}}
# The sweep has the token rewrite its state file at every call a fault rule counts, many thousand
# times: unless TMPDIR names a folder, the work area goes to memory where there is a memory file
# system, as a rename over a file on disk makes the file system write it out at once.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
flow_start
began=$(date +%s%N)
KLSOFTCTL="$KL_BUILD/platform/softtoken/klsoftctl"

# The time since a start taken with date +%s%N, in seconds.
seconds_since() {
  local ms=$((($(date +%s%N) - $1) / 1000000))
  printf '%d.%03d' $((ms / 1000)) $((ms % 1000))
}

echo "Preparing the token: key pairs of each kind, certificates, messages, a journal"
kinds="gost2001 gost2012_256 gost2012_512 rsa"
# shellcheck disable=SC2086 # one word per kind
enroll $kinds
text="Signed, encrypted and hashed while the token fails now and then"
printf '%s' "$text" >"$FILES/text.txt"

# An openssl signer under the issuing CA: its attached message is verified by the sweep and gets
# a second signature from the token, and the sweep encrypts to it.
ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$FLOW_WORK/signer.key"
ossl req -new -key "$FLOW_WORK/signer.key" -subj "/CN=Openssl Signer" -out "$FLOW_WORK/signer.csr"
ca_issue "$FLOW_WORK/issuing" "$FLOW_WORK/signer.csr" "$FLOW_WORK/signer.pem"
cp "$FLOW_WORK/signer.pem" "$FILES/signer.pem"
ossl cms -sign -binary -nodetach -outform DER -in "$FILES/text.txt" -signer "$FLOW_WORK/signer.pem" \
  -inkey "$FLOW_WORK/signer.key" -certfile "$FILES/issuing.pem" -out "$FLOW_WORK/signed.der"
base64 -w 64 "$FLOW_WORK/signed.der" >"$FILES/signed.b64"
say "Signed the text as an openssl signer under the issuing CA (openssl cms -sign)"

# Messages to the token's GOST R 34.10-2012 (256-bit) and RSA certificates.
for message in gost2012_256:gost89 rsa:aes256; do
  kind=${message%%:*}
  ossl cms -encrypt -binary -outform DER -in "$FILES/text.txt" "-${message#*:}" -out "$FLOW_WORK/message.der" \
    "$FILES/User-$kind.pem"
  base64 -w 64 "$FLOW_WORK/message.der" >"$FILES/enveloped-$kind.b64"
done
say "Encrypted the text to the token's certificates (openssl cms -encrypt)"

# A peer's GOST R 34.10-2012 (256-bit) public value for derivation: the last bytes of its DER.
ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$FLOW_WORK/peer.key"
ossl pkey -in "$FLOW_WORK/peer.key" -pubout -outform DER -out "$FLOW_WORK/peer.pub"
tail -c 64 "$FLOW_WORK/peer.pub" >"$FLOW_WORK/value"
colon_hex_of "$FLOW_WORK/value" >"$FILES/peer.value"

# Hashes of the text for raw signatures.
ossl dgst -md_gost12_256 -binary -out "$FLOW_WORK/hash" "$FILES/text.txt"
colon_hex_of "$FLOW_WORK/hash" >"$FILES/text.gost2012_256"
ossl dgst -md_gost12_512 -binary -out "$FLOW_WORK/hash" "$FILES/text.txt"
colon_hex_of "$FLOW_WORK/hash" >"$FILES/text.gost2012_512"

"$KLSOFTCTL" journal 0 "$(printf 'journal of the token, entry %02d;' $(seq 1 12) | od -An -v -tx1 | tr -d ' \n')"
run_page device_faults_prepare.js
# A user certificate that another program stored as a private object, seen only under a login: the
# sweep lists it and deletes it while the token's logins end.
ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$FLOW_WORK/private.key"
ossl req -new -key "$FLOW_WORK/private.key" -subj "/CN=Private Holder" -out "$FLOW_WORK/private.csr"
ca_issue "$FLOW_WORK/issuing" "$FLOW_WORK/private.csr" "$FILES/private.pem"
openssl x509 -in "$FILES/private.pem" -outform DER -out "$FLOW_WORK/private.der"
"$KLSOFTCTL" object add 0 0x0=0100000000000000 0x80=0000000000000000 0x1=01 0x2=01 0x87=0100000000000000 \
  0x102="$(printf 'Private' | od -An -v -tx1 | tr -d ' \n')" \
  0x11="$(od -An -v -tx1 "$FLOW_WORK/private.der" | tr -d ' \n')" >/dev/null
told_by klsoftctl "A private user certificate stored as another program stores one (object add)"
# The certificates the sweep may find on the token, by which the page tells what the token holds:
# "<name> <SHA-1 of the DER, the certificate's handle> <DER>" in hex, one a line.
# shellcheck disable=SC2086 # one word per kind
for name in $(printf 'User-%s ' $kinds) root issuing signer private; do
  openssl x509 -in "$FILES/$name.pem" -outform DER -out "$FLOW_WORK/certificate.der"
  echo "$name $(openssl sha1 -r "$FLOW_WORK/certificate.der" | cut -d' ' -f1) $(od -An -v -tx1 "$FLOW_WORK/certificate.der" | tr -d ' \n')"
done >"$FILES/certificates.known"
"$KLSOFTCTL" snapshot save sweep
told_by klsoftctl "The token's state saved as the sweep's start (snapshot save)"

# The checks below run side by side, one worker per processor; each worker has files of its own.
# quietly <command>...: openssl with the gost engine, its messages in the worker's file.
quietly() {
  local command=$1
  shift
  openssl "$command" -engine gost "$@" 2>"$work.log"
}

# signed_by_token <tag> <attached|detached> <signers> [<content pattern>]: the message (<tag>.pem)
# verifies up to the root CA with that many signers, over the text or a content matching the
# pattern.
signed_by_token() {
  local tag=$1 form=$2 signers=$3 pattern=${4:-} content=() found marks
  if [ "$form" = detached ]; then
    content=(-content "$FILES/text.txt")
  fi
  quietly cms -verify -binary -inform PEM -in "$FILES/$tag.pem" "${content[@]}" -CAfile "$FILES/chain.pem" \
    -signer "$work.signers" -out "$work.out" || return 1
  [[ $(<"$work.log") == *"Verification successful"* ]] || return 1
  found=$(<"$work.signers")
  marks=${found//BEGIN CERTIFICATE/}
  [ $(((${#found} - ${#marks}) / 17)) -eq "$signers" ] || return 1
  if [ -n "$pattern" ]; then
    [[ $(<"$work.out") =~ ^$pattern$ ]]
  else
    [ "$(<"$work.out")" = "$(<"$FILES/text.txt")" ]
  fi
}

# signs_hash <kind> <hash file> <signature file>: openssl pkeyutl -verify accepts the bare
# signature of the hash by the token key of the kind.
signs_hash() {
  bytes_of_hex <"$3" >"$work.sig"
  [ "$(quietly pkeyutl -verify -pubin -inkey "$FLOW_WORK/public-$1.pem" -in "$2" -sigfile "$work.sig")" = \
    "Signature Verified Successfully" ]
}

# check <tag> <kind> [<words>]: one line of a checks list.
check() {
  local tag=$1 kind=$2
  shift 2
  case "$kind" in
    cms) signed_by_token "$tag" "$@" ;;
    challenge) signed_by_token "$tag" attached 1 'sweep-challenge[0-9a-f]{2}(:[0-9a-f]{2}){31}' ;;
    raw) signs_hash "$1" "$FLOW_WORK/text.$1" "$FILES/$tag.sig" ;;
    journal)
      bytes_of_hex <"$FILES/$tag.journal" >"$work.journal" &&
        quietly dgst -md_gost12_256 -binary -out "$work.hash" "$work.journal" &&
        signs_hash gost2012_256 "$work.hash" "$FILES/$tag.sig"
      ;;
    enveloped)
      quietly cms -decrypt -binary -inform PEM -in "$FILES/$tag.pem" -recip "$FLOW_WORK/signer.pem" \
        -inkey "$FLOW_WORK/signer.key" -out "$work.out" &&
        [ "$(<"$work.out")" = "$(<"$FILES/text.txt")" ]
      ;;
    req)
      quietly req -verify -noout -in "$FILES/$tag.csr" &&
        [[ $(<"$work.log") == *"verify OK"* ]]
      ;;
    *) false ;;
  esac
}

# check_worker <n> <workers>: the checks of every <workers>th list the page hands over
# (checks-<k>.list, k counted from 1), from the <n>th on, until the page has ended and handed
# over no more; the tags of those that fail in $FLOW_WORK/checks.failed.<n>, the number of
# checks made in $FLOW_WORK/checks.made.<n>.
check_worker() {
  local work="$FLOW_WORK/check-$1" k=$(($1 + 1)) made=0 list tag kind words
  : >"$FLOW_WORK/checks.failed.$1"
  while true; do
    list="$FILES/checks-$k.list"
    if [ ! -e "$list" ]; then
      # The page writes its lists in order, each through a rename: once it has ended, a list
      # not there is none.
      [ -e "$FLOW_WORK/page.ended" ] && [ ! -e "$list" ] && break
      sleep 0.1
      continue
    fi
    while read -r tag kind words; do
      [ -n "$tag" ] || continue
      made=$((made + 1))
      # shellcheck disable=SC2086 # the words are the check's arguments
      check "$tag" "$kind" $words || echo "$tag $kind" >>"$FLOW_WORK/checks.failed.$1"
    done <"$list"
    k=$((k + $2))
  done
  echo $made >"$FLOW_WORK/checks.made.$1"
}

# What openssl says of each result the page could not check itself, side by side with the sweep,
# one worker per processor; a failed check fails its case.
for kind in gost2012_256 gost2012_512; do
  ossl x509 -in "$FILES/User-$kind.pem" -noout -pubkey >"$FLOW_WORK/public-$kind.pem"
  bytes_of_hex <"$FILES/text.$kind" >"$FLOW_WORK/text.$kind"
done
workers=$(nproc)
checkers=()
for ((n = 0; n < workers; ++n)); do
  check_worker $n "$workers" &
  checkers+=($!)
done

echo "Sweeping: one failed call at a time, for every call of every operation"
printf '%s' "$only" >"$FILES/sweep.only"
sweep_status=0
run_page device_faults.js 900000 || sweep_status=$?
: >"$FLOW_WORK/page.ended"
for pid in "${checkers[@]}"; do
  wait "$pid"
done
[ "$sweep_status" -eq 0 ]

while read -r tag kind; do
  # Tags: <case>.faulted, <case>.next, or ref.<setup>.<operation>.clean for a clean run.
  id=${tag%.*}
  if [[ $id == ref.* ]]; then
    rest=${id#ref.}
    description="setup=${rest%%.*} op=${rest#*.} call=none"
  else
    description=$(sed -n "s/^$id //p" "$FILES/sweep.cases")
  fi
  echo "FAIL $description at=${tag##*.} why=openssl refuses the $kind result"
  echo "$id" >>"$FLOW_WORK/checks.failed"
done < <(cat "$FLOW_WORK"/checks.failed.*)
told_by openssl "$(awk '{ n += $1 } END { print n }' "$FLOW_WORK"/checks.made.*) results checked by $workers workers" \
  "(signatures, requests, the journal's signature, encrypted messages)"

cases=$(grep -c . "$FILES/sweep.cases" || true)
if [ "$cases" -eq 0 ]; then
  echo "device faults: no case ran: the operations '${only:-(all)}' make no token call" >&2
  exit 1
fi
touch "$FLOW_WORK/checks.failed"
failed=$(cat "$FILES/sweep.failed" "$FLOW_WORK/checks.failed" | { grep . || true; } | sort -u | wc -l)
echo "device faults: $cases cases, $failed failed, $(seconds_since "$began") s"
[ "$failed" -eq 0 ]
